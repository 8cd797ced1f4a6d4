#include "host/basekit/TaskPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/setup/HostSetup.h"
#include "runtime/ThreadNames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ZefTaskManager::TaskHandle;
using ZefTaskManager::TaskPool;
using ZefTest::Event;

const std::string kLogic = ZEF_THREADNAME_COMMON_LOGIC;
const std::string kTimer = ZEF_THREADNAME_TIMER;

// Milliseconds on the process clock (the test clock when one is installed).
long long testMsSince(::Clock::TimePoint start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(::Clock::steadyNow() - start).count();
}

// Shuts a pool down when it goes out of scope. Declared after the locals that a pool's tasks use,
// it makes sure no task still runs while they are destroyed, also when a test fails early.
struct StopAtEnd {
    boost::shared_ptr<TaskPool> pool;
    ~StopAtEnd() { pool->shutdown(); }
};

// Waits (generously) until `done` holds.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(TaskPool, OneThreadRunsEachPostersTasksInOrder) {
    auto pool = TaskPool::create();
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 250;

    struct Seen {
        int poster;
        int seq;
        std::thread::id thread;
        bool inLogic;
        bool inOther;
    };
    std::vector<Seen> seen;  // touched only on the logic thread until `all` is set
    seen.reserve(kPosters * kPerPoster);
    Event all;
    std::atomic<bool> go{false};
    std::atomic<int> posterInLogic{0};
    StopAtEnd stop{pool};

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            if (pool->IsInThread(kLogic)) ++posterInLogic;
            std::vector<TaskHandle> keep;  // dropping a handle would cancel its task
            for (int i = 0; i < kPerPoster; ++i) {
                keep.push_back(pool->Run({[&, p, i] {
                                              seen.push_back(Seen{p, i, std::this_thread::get_id(),
                                                                  pool->IsInThread(kLogic),
                                                                  pool->IsInThread(kTimer) || pool->IsInThread("")});
                                              if (seen.size() == kPosters * kPerPoster) all.set();
                                          },
                                          ""},
                                         true, kLogic));
                if (!keep.back()) ADD_FAILURE() << "post refused";
            }
            all.wait();
        });
    }
    go = true;
    for (auto& t : posters) t.join();

    ASSERT_TRUE(all.isSet());
    ASSERT_EQ(seen.size(), size_t(kPosters * kPerPoster));
    EXPECT_EQ(posterInLogic.load(), 0);
    EXPECT_FALSE(pool->IsInThread(kLogic));
    std::vector<int> next(kPosters, 0);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.thread, seen.front().thread);
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_TRUE(s.inLogic);
        EXPECT_FALSE(s.inOther);
        EXPECT_EQ(s.seq, next[s.poster]) << "poster " << s.poster;
        next[s.poster] = s.seq + 1;
    }
}

TEST(TaskPool, ThreadNamesBelongToTheirPool) {
    auto first = TaskPool::create();
    auto second = TaskPool::create();
    Event ran;
    std::atomic<int> answers{-1};
    TaskHandle h = first->Run({[&] {
                                   answers = (first->IsInThread(kLogic) ? 1 : 0) + (second->IsInThread(kLogic) ? 2 : 0) +
                                             (first->IsInThread("ZEF_THREADNAME_COMMON_LOGIC ") ? 4 : 0);
                                   ran.set();
                               },
                               ""},
                              true, kLogic);
    ASSERT_TRUE(ran.wait());
    EXPECT_EQ(answers.load(), 1);
}

// A task whose every handle is gone before it starts never runs, and its callable (with what
// it holds) is freed at once; tasks posted as not tied to their handle run anyway.
TEST(TaskPool, DroppedHandleCancelsTheTask) {
    enum class Kind { Run, DelayRun };
    struct Case {
        const char* name;
        Kind kind;
        bool tiedToHandle;
        unsigned delayMs;
    };
    const Case cases[] = {
        {"Run tied", Kind::Run, true, 0},
        {"Run untied", Kind::Run, false, 0},
        {"DelayRun tied, already handed to the busy thread", Kind::DelayRun, true, 0},
        {"DelayRun tied, still waiting for its time", Kind::DelayRun, true, 300},
        {"DelayRun detached", Kind::DelayRun, false, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Clock::TestClock clock;
        auto pool = TaskPool::create();
        ZefTest::ThreadBlocker blocker(pool, kLogic);
        ASSERT_TRUE(blocker.waitStarted());

        std::atomic<bool> ran{false};
        auto token = std::make_shared<int>(7);
        StopAtEnd stop{pool};
        ZefTaskManager::CallbackStruct_t task{[&ran, token] { ran = true; }, "Test::task"};
        TaskHandle handle = c.kind == Kind::Run ? pool->Run(task, c.tiedToHandle, kLogic)
                                                : pool->DelayRun(task, c.delayMs, kLogic, !c.tiedToHandle);
        task = ZefTaskManager::CallbackStruct_t();
        ASSERT_TRUE(handle);
        handle.reset();
        if (c.tiedToHandle) {
            // Freed with the handle (the timer thread may hold it for the instant it hands it on).
            EXPECT_TRUE(eventually([&] { return token.use_count() == 1; })) << "callable not freed";
        }

        blocker.release();
        clock.advance(std::chrono::milliseconds(c.delayMs + 200));  // well past the delay
        ASSERT_TRUE(ZefTest::drainThread(pool, kLogic));
        EXPECT_EQ(ran.load(), !c.tiedToHandle);
    }
}

// A job of the caller's own making goes the way of a task: on the named thread, cancelled with
// its handle, run in place when asked, an exception logged under its name.
TEST(TaskPool, CallerMadeJobsRunAsTasksDo) {
    struct CountingJob : TaskPool::Job {
        CountingJob(std::string name, bool throws, TaskPool& pool) : name(std::move(name)), throws(throws), pool(pool) {}
        void run() override {
            onLogic = pool.IsInThread(kLogic);
            ++runs;
            if (throws) throw std::runtime_error("boom");
        }
        const std::string& jobName() const override { return name; }
        std::string name;
        bool throws;
        TaskPool& pool;
        std::atomic<int> runs{0};
        std::atomic<bool> onLogic{false};
    };
    auto pool = TaskPool::create();
    StopAtEnd stop{pool};
    ZefTest::LogCapture capture;

    auto thrower = boost::make_shared<CountingJob>("Test::job", true, *pool);
    auto follower = boost::make_shared<CountingJob>("Test::next", false, *pool);
    auto dropped = boost::make_shared<CountingJob>("Test::dropped", false, *pool);
    boost::weak_ptr<CountingJob> droppedWatch = dropped;
    {
        ZefTest::ThreadBlocker blocker(pool, kLogic);
        ASSERT_TRUE(blocker.waitStarted());
        TaskHandle a = pool->RunJob(thrower, true, kLogic);
        EXPECT_EQ(a, boost::static_pointer_cast<void>(thrower)) << "the handle is the job itself";
        TaskHandle b = pool->RunJob(dropped, true, kLogic);
        dropped.reset();
        b.reset();
        EXPECT_TRUE(droppedWatch.expired()) << "the queue holds a tied job only weakly";
        TaskHandle c = pool->RunJob(follower, false, kLogic);
    }
    ASSERT_TRUE(ZefTest::drainThread(pool, kLogic));
    EXPECT_EQ(thrower->runs.load(), 1);
    EXPECT_TRUE(thrower->onLogic.load());
    EXPECT_EQ(follower->runs.load(), 1) << "an exception stopped the thread";
    EXPECT_TRUE(capture.contains("task_exception|job=Test::job, what=boom"));

    // In place, before RunJob returns, when asked and already there.
    auto inlined = boost::make_shared<CountingJob>("Test::inline", false, *pool);
    std::atomic<int> seenRight{-1};
    TaskHandle outer = pool->Run({[&] {
                                      TaskHandle h = pool->RunJob(inlined, true, kLogic, true);
                                      seenRight = inlined->runs.load();
                                  },
                                  ""},
                                 true, kLogic);
    ASSERT_TRUE(ZefTest::drainThread(pool, kLogic));
    EXPECT_EQ(seenRight.load(), 1);

    pool->shutdown();
    EXPECT_FALSE(pool->RunJob(follower, true, kLogic));
    EXPECT_TRUE(capture.contains("task_refused|job=Test::next, thread=ZEF_THREADNAME_COMMON_LOGIC"));
}

// A thread that posted to one pool and then to another of the same thread name (the first gone,
// the second perhaps at its address) reaches the second pool's thread.
TEST(TaskPool, PostsFindTheCurrentPoolsThreadAfterAnotherPoolWent) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto pool = TaskPool::create();
        StopAtEnd stop{pool};
        Event ran;
        std::atomic<bool> onThisPool{false};
        TaskHandle h = pool->Run({[&] {
                                      onThisPool = pool->IsInThread(kLogic);
                                      ran.set();
                                  },
                                  ""},
                                 true, kLogic);
        ASSERT_TRUE(h);
        ASSERT_TRUE(ran.wait());
        EXPECT_TRUE(onThisPool.load());
    }
}

// Each delayed task runs once the clock reached its due time, not a millisecond before.
TEST(TaskPool, DelayRunNeverRunsEarly) {
    ::Clock::TestClock clock;
    auto pool = TaskPool::create();
    const unsigned delays[] = {0, 1, 5, 40, 120, 250, 40, 0};
    constexpr size_t kCount = sizeof(delays) / sizeof(delays[0]);
    std::atomic<long long> elapsed[kCount];
    std::vector<TaskHandle> handles;
    StopAtEnd stop{pool};
    const auto start = clock.now();
    for (size_t i = 0; i < kCount; ++i) {
        elapsed[i] = -1;
        handles.push_back(pool->DelayRun({[&, i, start] {
                                              elapsed[i] = testMsSince(start);
                                              EXPECT_TRUE(pool->IsInThread(kTimer));
                                          },
                                          "Test::delayed"},
                                         delays[i], kTimer, false));
        ASSERT_TRUE(handles.back());
    }
    // Step to just before and onto every due time.
    std::vector<long long> stops{0, 300};
    for (unsigned d : delays) {
        if (d > 0) stops.push_back(d - 1);
        stops.push_back(d);
    }
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
    long long at = 0;
    for (long long t : stops) {
        clock.advance(std::chrono::milliseconds(t - at));
        at = t;
        ASSERT_TRUE(ZefTest::drainThread(pool, kTimer));
        for (size_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(elapsed[i].load() >= 0, (long long)delays[i] <= t) << "delay " << delays[i] << " at " << t;
        }
    }
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(elapsed[i].load(), (long long)delays[i]) << "delay " << delays[i];
}

TEST(TaskPool, PeriodicRunStartsOnePeriodLaterAndStopsWithItsHandle) {
    ::Clock::TestClock clock;
    auto pool = TaskPool::create();
    constexpr unsigned kPeriod = 150;
    std::atomic<int> runs{0};
    std::atomic<long long> firstRunAfter{-1};
    std::atomic<bool> wrongThread{false};
    StopAtEnd stop{pool};
    const auto start = clock.now();
    TaskHandle handle = pool->PeriodicRun({[&] {
                                               if (runs == 0) firstRunAfter = testMsSince(start);
                                               if (!pool->IsInThread(kTimer)) wrongThread = true;
                                               ++runs;
                                           },
                                           "Test::periodic"},
                                          kPeriod, kTimer, 0, 2147483647);
    ASSERT_TRUE(handle);
    auto step = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        return ZefTest::drainThread(pool, kTimer);
    };
    ASSERT_TRUE(step(std::chrono::milliseconds(kPeriod - 1)));
    EXPECT_EQ(runs.load(), 0);
    ASSERT_TRUE(step(1ms));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(firstRunAfter.load(), (long long)kPeriod);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(step(std::chrono::milliseconds(kPeriod)));
    EXPECT_EQ(runs.load(), 3);
    EXPECT_FALSE(wrongThread.load());

    handle.reset();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(step(std::chrono::milliseconds(kPeriod)));
    EXPECT_EQ(runs.load(), 3);
}

// On the test clock: nothing comes before its time, and once advance() returns every task that
// became due is queued on its thread, so draining that thread shows it ran.
TEST(TaskPool, DelayedAndPeriodicPostsFollowTheTestClock) {
    ::Clock::TestClock clock;
    auto pool = TaskPool::create();
    std::atomic<int> delayed{0}, periodic{0};
    StopAtEnd stop{pool};
    TaskHandle d = pool->DelayRun({[&] { ++delayed; }, "Test::delayed"}, 10000, kLogic);
    TaskHandle p = pool->PeriodicRun({[&] { ++periodic; }, "Test::periodic"}, 1000, kLogic, 500, 0);
    ASSERT_TRUE(d && p);
    auto step = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        return ZefTest::drainThread(pool, kLogic);
    };
    ASSERT_TRUE(step(1499ms));
    EXPECT_EQ(0, periodic.load());
    ASSERT_TRUE(step(1ms));
    EXPECT_EQ(1, periodic.load());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(1000ms));
    EXPECT_EQ(9, periodic.load());
    ASSERT_TRUE(step(499ms));
    EXPECT_EQ(0, delayed.load());
    ASSERT_TRUE(step(1ms));
    EXPECT_EQ(1, delayed.load());

    p.reset();
    ASSERT_TRUE(step(5000ms));
    EXPECT_EQ(9, periodic.load());
    EXPECT_EQ(1, delayed.load());
}

TEST(TaskPool, PeriodicRunHonoursItsRunLimitAndNeverOverlapsItself) {
    {
        ::Clock::TestClock clock;
        std::atomic<int> runs{0};
        auto pool = TaskPool::create();
        StopAtEnd stop{pool};
        TaskHandle handle = pool->PeriodicRun({[&] { ++runs; }, "Test::limited"}, 10, kTimer, 0, 2);
        for (int i = 0; i < 6; ++i) {
            clock.advance(10ms);
            ASSERT_TRUE(ZefTest::drainThread(pool, kTimer));
        }
        EXPECT_EQ(runs.load(), 2);
    }
    {
        // The first run lasts many periods, on the workers (which would run copies in parallel):
        // the runs due meanwhile are skipped instead of piling up.
        ::Clock::TestClock clock;
        std::atomic<int> active{0}, maxActive{0}, started{0}, runs{0};
        Event release;
        auto pool = TaskPool::create();
        StopAtEnd stop{pool};
        TaskHandle handle = pool->PeriodicRun({[&] {
                                                   const int now = ++active;
                                                   int seen = maxActive.load();
                                                   while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
                                                   }
                                                   if (++started == 1) release.wait();
                                                   --active;
                                                   ++runs;
                                               },
                                               "Test::slow"},
                                              5, "", 0, 0);
        clock.advance(5ms);
        ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
        for (int i = 0; i < 12; ++i) clock.advance(5ms);
        // Anything handed on meanwhile was queued before this marker and taken by a free worker.
        // (Not drainThread: that waits for every worker, and one is held by the long run.)
        Event marker;
        TaskHandle markerHandle = pool->Run({[&] { marker.set(); }, "Test::marker"}, true, "");
        ASSERT_TRUE(markerHandle && marker.wait());
        EXPECT_EQ(started.load(), 1);
        release.set();
        // Runs come again once the long one has ended.
        ASSERT_TRUE(eventually([&] {
            clock.advance(5ms);
            return runs.load() >= 2;
        }));
        handle.reset();
        EXPECT_EQ(maxActive.load(), 1);
    }
}

TEST(TaskPool, EmptyNameRunsOnSeveralWorkers) {
    auto pool = TaskPool::create();
    // Two tasks that each wait for the other can only both finish on two threads at once.
    std::atomic<int> arrived{0};
    std::atomic<int> passed{0};
    std::atomic<bool> badIdentity{false};
    std::vector<TaskHandle> handles;
    StopAtEnd stop{pool};
    for (int i = 0; i < 2; ++i) {
        handles.push_back(pool->Run({[&] {
                                         if (!pool->IsInThread("") || pool->IsInThread(kLogic)) badIdentity = true;
                                         ++arrived;
                                         if (eventually([&] { return arrived.load() == 2; }, 10s)) ++passed;
                                     },
                                     "Test::worker"},
                                    true, ""));
    }
    ASSERT_TRUE(eventually([&] { return passed.load() == 2; }));
    EXPECT_FALSE(badIdentity.load());
    EXPECT_FALSE(pool->IsInThread(""));
}

TEST(TaskPool, CompletionFollowsTheTaskAndExceptionsStayInThePool) {
    auto pool = TaskPool::create();
    ZefTest::LogCapture capture;
    std::vector<std::string> order;  // logic thread only until `done`
    Event done;
    StopAtEnd stop{pool};
    TaskHandle a = pool->Run({[&] {
                                  order.push_back("task");
                                  throw std::runtime_error("boom");
                              },
                              "Test::boom"},
                             true, kLogic,
                             {[&] { order.push_back(pool->IsInThread(kLogic) ? "completion" : "elsewhere"); },
                              "Test::completion"},
                             false);
    TaskHandle b = pool->Run({[&] {
                                  order.push_back("next");
                                  done.set();
                              },
                              "Test::next"},
                             true, kLogic);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"task", "completion", "next"}));
    EXPECT_TRUE(capture.contains("task_exception|job=Test::boom, what=boom"));
}

TEST(TaskPool, RunInlineOnlyWhenAskedAndAlreadyThere) {
    auto pool = TaskPool::create();
    std::vector<std::string> order;
    Event done;
    StopAtEnd stop{pool};
    TaskHandle outer = pool->Run({[&] {
                                      TaskHandle queued = pool->Run({[&] { order.push_back("queued"); }, ""}, false, kLogic);
                                      TaskHandle inlined = pool->Run({[&] { order.push_back("inline"); }, ""}, true,
                                                                     kLogic, {}, true);
                                      order.push_back("outer end");
                                      // Not tied to its handle: it runs although the handle is dropped.
                                      static_cast<void>(pool->Run({[&] { done.set(); }, ""}, false, kLogic));
                                  },
                                  ""},
                                 true, kLogic);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"inline", "outer end", "queued"}));
}

TEST(TaskPool, ShutdownJoinsDropsPendingWorkAndRefusesPosts) {
    auto pool = TaskPool::create();
    Event started;
    Event release;
    std::atomic<bool> finished{false};
    std::atomic<int> lateRuns{0};
    auto token = std::make_shared<int>(1);

    // The running task goes on until shutdown has begun and the shutting-down thread waits, so a
    // shutdown that did not wait for it would return before it finished.
    const pid_t self = ZefTest::currentThreadId();
    TaskHandle running = pool->Run({[&] {
                                        started.set();
                                        release.wait();
                                        ZefTest::waitUntilBlocked(self);
                                        finished = true;
                                    },
                                    ""},
                                   true, kLogic);
    ASSERT_TRUE(started.wait());
    std::thread releaser([&] {
        eventually([&] { return pool->isShutDown(); });
        release.set();
    });
    std::vector<TaskHandle> pending;
    pending.push_back(pool->Run({[&, token] { ++lateRuns; }, ""}, false, kLogic));
    pending.push_back(pool->DelayRun({[&, token] { ++lateRuns; }, ""}, 0, kLogic, true));
    pending.push_back(pool->DelayRun({[&, token] { ++lateRuns; }, ""}, 10000, kTimer, true));
    pending.push_back(pool->PeriodicRun({[&, token] { ++lateRuns; }, ""}, 10000, "", 0, 0));
    for (const auto& h : pending) ASSERT_TRUE(h);
    pending.pop_back();  // the untied and detached ones would still run without their handles
    pending.pop_back();

    pool->shutdown();
    releaser.join();
    EXPECT_TRUE(finished.load()) << "shutdown returned before the running task ended";
    EXPECT_TRUE(pool->isShutDown());
    pending.clear();
    EXPECT_EQ(token.use_count(), 1) << "dropped tasks were not freed";

    ZefTest::LogCapture capture;
    EXPECT_FALSE(pool->Run({[&] { ++lateRuns; }, "Test::late"}, true, kLogic));
    EXPECT_FALSE(pool->DelayRun({[&] { ++lateRuns; }, "Test::late"}, 0, kLogic, false));
    EXPECT_FALSE(pool->PeriodicRun({[&] { ++lateRuns; }, "Test::late"}, 1, kLogic, 0, 0));
    EXPECT_EQ(capture.count("task_refused|job=Test::late, thread=ZEF_THREADNAME_COMMON_LOGIC"), 3u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lateRuns.load(), 0);
    pool->shutdown();  // a second call does nothing

    // A host started again gets a working pool.
    ASSERT_TRUE(pool->reopen());
    Event again;
    TaskHandle h = pool->Run({[&] { again.set(); }, ""}, true, kLogic);
    ASSERT_TRUE(h);
    EXPECT_TRUE(again.wait());
    EXPECT_EQ(lateRuns.load(), 0);
}

TEST(TaskPool, ShutdownFromInsideATaskDoesNotDeadlock) {
    auto pool = TaskPool::create();
    Event other;
    TaskHandle busy = pool->Run({[&] { other.set(); }, ""}, true, kTimer);
    ASSERT_TRUE(other.wait());
    Event returned;
    std::atomic<bool> refusedInside{false};
    TaskHandle h = pool->Run({[&] {
                                  pool->shutdown();
                                  refusedInside = !pool->Run({[] {}, ""}, true, kLogic);
                                  returned.set();
                              },
                              ""},
                             true, kLogic);
    ASSERT_TRUE(returned.wait());
    EXPECT_TRUE(refusedInside.load());
    EXPECT_TRUE(pool->isShutDown());
}

// A named thread takes everything queued at once; what it took and has not started when the pool
// shuts down never runs and is freed by the time shutdown returns, whoever calls it.
TEST(TaskPool, ShutdownDropsTasksQueuedBehindTheRunningOne) {
    for (const bool fromOwnThread : {false, true}) {
        SCOPED_TRACE(fromOwnThread ? "shutdown from the running task" : "shutdown from another thread");
        auto pool = TaskPool::create();
        auto token = std::make_shared<int>(0);
        std::atomic<int> lateRuns{0};
        std::atomic<long> heldAfterShutdown{-1};
        Event blocked;
        Event unblock;
        Event shutdownDone;
        // Holds the thread while the others queue up behind it, so they are taken together.
        TaskHandle first = pool->Run({[&] {
                                          blocked.set();
                                          unblock.wait();
                                      },
                                      ""},
                                     true, kLogic);
        ASSERT_TRUE(blocked.wait());
        TaskHandle second = pool->Run({[&] {
                                           if (fromOwnThread) {
                                               pool->shutdown();
                                               heldAfterShutdown = token.use_count();
                                               shutdownDone.set();
                                           } else {
                                               eventually([&] { return pool->isShutDown(); });
                                           }
                                       },
                                       ""},
                                      true, kLogic);
        // Untied from their handles, so only the pool holds them.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Run({[&, token] { ++lateRuns; }, ""}, false, kLogic));
        unblock.set();
        if (fromOwnThread) {
            ASSERT_TRUE(shutdownDone.wait());
            EXPECT_EQ(heldAfterShutdown.load(), 1) << "tasks taken but not started were not freed by shutdown";
        } else {
            pool->shutdown();
        }
        EXPECT_EQ(token.use_count(), 1) << "tasks taken but not started were not freed";
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lateRuns.load(), 0);
        pool->shutdown();
    }
}

TEST(TaskPool, SharedPoolRefusesWorkAfterShutdownAndExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Run in a child process: the shared pool cannot be brought back for the other tests.
    EXPECT_EXIT(
        {
            auto pool = TaskPool::getInstance();
            Event ran;
            TaskHandle h = pool->Run({[&] { ran.set(); }, ""}, true, kLogic);
            if (!ran.wait()) std::_Exit(2);
            pool->shutdown();
            if (TaskPool::getInstance() != pool) std::_Exit(3);
            if (TaskPool::getInstance()->Run({[] {}, ""}, true, kLogic)) std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EXIT(
        {
            // Never shut down by anyone: exiting must still join the pool's threads cleanly.
            auto pool = TaskPool::getInstance();
            std::atomic<int> runs{0};
            TaskHandle periodic = pool->PeriodicRun({[&] { ++runs; }, ""}, 1, kTimer, 0, 0);
            TaskHandle worker = pool->Run({[&] { std::this_thread::sleep_for(50ms); }, ""}, true, "");
            while (runs.load() < 3) std::this_thread::sleep_for(1ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The host stops the shared pool with itself (a task still queued never runs) and gets a
// working pool back when it starts again.
TEST(TaskPoolHost, HostStopShutsThePoolDownAndStartReopensIt) {
    ZefTest::TempDir dir;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start({dir.path(), ""}, &error)) << error;
    auto pool = TaskPool::getInstance();

    std::atomic<bool> pendingRan{false};
    ZefTest::ThreadBlocker blocker(pool, kLogic);
    ASSERT_TRUE(blocker.waitStarted());
    TaskHandle pending = pool->Run({[&] { pendingRan = true; }, ""}, true, kLogic);
    ASSERT_TRUE(pending);
    std::thread stopper([&] { host.stop(); });
    EXPECT_TRUE(eventually([&] { return pool->isShutDown(); }));
    blocker.release();
    stopper.join();
    EXPECT_FALSE(pool->Run({[] {}, ""}, true, kLogic));

    ASSERT_TRUE(host.start({dir.path(), ""}, &error)) << error;
    EXPECT_TRUE(ZefTest::drainLogicThread());
    EXPECT_FALSE(pendingRan.load());
    host.stop();
}

}  // namespace
