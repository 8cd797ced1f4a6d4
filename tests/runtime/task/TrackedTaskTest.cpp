/*
 * Exercises the tracking of tasks posted to the shared pool's logic thread: when finished records
 * are purged, what cancelling guarantees, and how a method call is moved to that thread. Most
 * tests park the logic thread behind a blocker so that posted work stays pending, inspect the
 * holder meanwhile, then let the blocker's scope end and drain the thread before reading results.
 * Counters and flags are atomics because tasks write them on the logic thread while the test reads
 * them on its own. An owner class at the end shows the same holder at work behind ordinary
 * methods.
 */
#include "runtime/task/TrackedTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadNames.h"
#include "runtime/task/CallbackHolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"

namespace {

using namespace std::chrono_literals;
using Framework::CallbackHolder;
using Framework::CallbackInfo;
using Framework::runTrackedTask;
using ZefTaskManager::TaskPool;
using ZefTest::Event;

boost::shared_ptr<TaskPool> pool() { return TaskPool::getInstance(); }

bool onLogicThread() { return pool()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC); }

// Fills a holder with records, `done` of them finished.
void fill(CallbackHolder& holder, size_t count, size_t done) {
    for (size_t i = 0; i < count; ++i) {
        boost::shared_ptr<CallbackInfo> info(new CallbackInfo());
        // The first `done` records are the finished ones: with count 1000 and done 300, records 0
        // to 299. Each record goes through add, so the purge rule already applies while filling,
        // and a case holding more than the threshold must have none finished.
        info->done = i < done;
        holder.add(info);
    }
}

TEST(CallbackHolder, PurgesFinishedRecordsOnlyFromTheThreshold) {
    struct Case {
        size_t held;
        size_t done;
        bool newIsDone;
        size_t expected;  // records after one more add
    };
    // In the second row the add finds 1000 held, drops the 300 finished and inserts one, giving
    // 701. In the last row the 1000 finished go first and the new record stays although it is
    // done, giving 1, so purging must come before inserting.
    const Case cases[] = {
        {999, 500, false, 1000},   // below the threshold: plain insert
        {1000, 300, false, 701},   // at the threshold: finished ones go first
        {1000, 0, false, 1001},    // nothing finished: the set grows past the threshold
        {1500, 0, false, 1501},
        {1000, 1000, true, 1},     // a record that is done already is still inserted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " held, " << c.done << " done");
        CallbackHolder holder;
        fill(holder, c.held, c.done);
        // Proves that filling purged nothing; otherwise the expected size after one more add would
        // be measured from a wrong start.
        ASSERT_EQ(holder.size(), c.held);
        boost::shared_ptr<CallbackInfo> extra(new CallbackInfo());
        extra->done = c.newIsDone;
        holder.add(extra);
        EXPECT_EQ(holder.size(), c.expected);
    }

    // Adding the same pointer twice must leave both the size and the count of posts at 1.
    CallbackHolder holder;
    boost::shared_ptr<CallbackInfo> info(new CallbackInfo());
    holder.add(info);
    holder.add(info);
    EXPECT_EQ(holder.size(), 1u) << "a record is held at most once";
    EXPECT_EQ(holder.postCount(), 1u) << "and counted once";
}

// The completion marks each record done and lets go of the task, so a later add purges them.
TEST(CallbackHolder, FinishedTrackedTasksAreMarkedDoneAndPurged) {
    CallbackHolder holder;
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    std::atomic<int> offLogic{0};
    for (size_t i = 0; i < CallbackHolder::kPurgeThreshold; ++i) {
        runTrackedTask(
            holder, false, pool(),
            [&, token] {
                if (!onLogicThread()) ++offLogic;
                ++ran;
            },
            "");
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(ran.load(), int(CallbackHolder::kPurgeThreshold));
    EXPECT_EQ(offLogic.load(), 0);
    // Each of these adds saw fewer records than the threshold, so all of them remain although
    // every task has finished.
    EXPECT_EQ(holder.size(), CallbackHolder::kPurgeThreshold);
    EXPECT_EQ(token.use_count(), 1) << "finished tasks are still held through their records";

    // Declared after the holder, so it is destroyed first and lets go of the logic thread while
    // the holder still exists.
    ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
    runTrackedTask(holder, false, pool(), [] {}, "");
    // This add meets a full threshold of finished records, removes them all and leaves its own.
    EXPECT_EQ(holder.size(), 1u);
}

// Past the threshold the set is not scanned on every add; it is again as soon as about half of it
// has finished since the last scan, not only when it has doubled.
TEST(CallbackHolder, PurgesOnceHalfHasFinishedSinceTheLastScan) {
    CallbackHolder holder;
    const size_t n = CallbackHolder::kPurgeThreshold;
    {
        ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
        // Posting starts once the blocker occupies the logic thread, so no task can finish before
        // the sizes are checked.
        ASSERT_TRUE(blocker.waitStarted());
        // The last of these n + 1 posts finds n records held and scans them, but none is finished,
        // so the set grows to n + 1.
        for (size_t i = 0; i < n + 1; ++i) runTrackedTask(holder, false, pool(), [] {}, "");
        EXPECT_EQ(holder.size(), n + 1) << "nothing had finished at the scan at the threshold";
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Finishing a task marks its record without removing it; removal waits for a later add.
    EXPECT_EQ(holder.size(), n + 1);

    ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(blocker.waitStarted());
    // All n + 1 records have finished since the fruitless scan, well over half, so this single add
    // removes them and leaves one. With n at 1000 the size falls from 1001 to 1, while the count
    // of posts rises to 1002.
    runTrackedTask(holder, false, pool(), [] {}, "");
    EXPECT_EQ(holder.size(), 1u) << "the finished records were kept until the set doubled";
    EXPECT_EQ(holder.postCount(), n + 2) << "a purge does not take back the count of posts";
}

TEST(CallbackHolder, AfterCancelAllNothingPendingRunsAndNothingIsAccepted) {
    auto holder = std::make_unique<CallbackHolder>();
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    {
        ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        for (int i = 0; i < 10; ++i) runTrackedTask(*holder, false, pool(), [&, token] { ++ran; }, "");
        EXPECT_EQ(holder->size(), 10u);

        // The ten tasks are queued behind the blocker and none is running. cancelAll must return
        // without waiting for them, since the logic thread cannot move on until this scope ends.
        holder->cancelAll();
        EXPECT_FALSE(holder->enabled());
        EXPECT_EQ(holder->size(), 0u);
        // The callables must be freed by the time cancelAll returns, not when the pool reaches
        // their places in the queue.
        EXPECT_EQ(token.use_count(), 1) << "cancelled tasks were not freed";

        runTrackedTask(*holder, false, pool(), [&, token] { ++ran; }, "");
        EXPECT_EQ(holder->size(), 0u);
        EXPECT_EQ(holder->postCount(), 10u) << "a refused post is not counted";
    }
    // Gives anything left in the queue its turn, so a zero count means the work was dropped and
    // not merely delayed.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(ran.load(), 0);

    // Not even when the pool would run it in place, on the logic thread.
    Event done;
    ZefTaskManager::TaskHandle handle = pool()->Run({[&] {
                                                         runTrackedTask(*holder, true, pool(), [&] { ++ran; }, "");
                                                         done.set();
                                                     },
                                                     ""},
                                                    true, ZEF_THREADNAME_COMMON_LOGIC);
    // An in-place run would have come before done was set, so the counter can be read right after
    // this wait, without a drain.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ran.load(), 0);
    holder.reset();
}

// A tracked task that throws: the pool logs it under the job name, the record is done and its
// callable freed, and the holder's later work runs.
TEST(CallbackHolder, ATrackedTaskThatThrowsIsDoneAndFreed) {
    CallbackHolder holder;
    ZefTest::LogCapture capture;
    auto token = std::make_shared<int>(0);
    std::atomic<bool> laterRan{false};
    runTrackedTask(
        holder, false, pool(), [token]() -> void { throw std::runtime_error("boom"); }, "Test::throws");
    // Queued behind the throwing task, this one shows that the exception did not stop the logic
    // thread or disable the holder.
    runTrackedTask(holder, false, pool(), [&] { laterRan = true; }, "");
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(laterRan.load());
    EXPECT_EQ(token.use_count(), 1) << "the thrown task's callable was kept";
    EXPECT_TRUE(capture.contains("task_exception|job=Test::throws, what=boom"));
    holder.cancelAll();
}

TEST(CallbackHolder, CancelAllWaitsForATaskRunningElsewhere) {
    CallbackHolder holder;
    Event started;
    std::atomic<bool> finished{false};
    runTrackedTask(
        holder, false, pool(),
        [&] {
            started.set();
            // The task sets its flag only after this pause. A cancelAll that did not wait would
            // return within it and the test would read false.
            std::this_thread::sleep_for(300ms);
            finished = true;
        },
        "");
    // Without this wait, cancelAll could catch the task still queued and drop it, and the running
    // case would go untested.
    ASSERT_TRUE(started.wait());
    holder.cancelAll();
    EXPECT_TRUE(finished.load()) << "cancelAll returned while its task was still running";
}

TEST(CallbackHolder, CancelAllFromItsOwnTaskDoesNotWaitForItself) {
    CallbackHolder holder;
    Event done;
    // A start value that cannot pass for the expected 0, so a store that never happened is
    // noticed.
    std::atomic<size_t> keptAfter{99};
    std::atomic<bool> laterRan{false};
    runTrackedTask(
        holder, false, pool(),
        [&] {
            // Waiting for all running tasks would include this one, which cannot end until the
            // call returns; done would then never be set.
            holder.cancelAll();
            // A post from inside the cancelled task must be refused too, leaving the size at 0.
            runTrackedTask(holder, false, pool(), [&] { laterRan = true; }, "");
            keptAfter = holder.size();
            done.set();
        },
        "");
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(keptAfter.load(), 0u);
    EXPECT_FALSE(laterRan.load());
}

// Tracked tasks race with cancelAll on another thread: whichever way each race goes, none may
// start once cancelAll has returned.
TEST(CallbackHolder, NoTrackedTaskStartsAfterCancelAllReturns) {
    std::atomic<int> lateStarts{0};
    for (int round = 0; round < 200; ++round) {
        auto holder = std::make_shared<CallbackHolder>();
        // Each round has its own flag, shared with its tasks, so it stays valid for any callable
        // that outlives the round.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        for (int i = 0; i < 20; ++i) {
            runTrackedTask(
                *holder, false, pool(),
                [cancelled, &lateStarts] {
                    if (*cancelled) ++lateStarts;
                },
                "");
        }
        // Odd rounds give the logic thread a chance to start some tasks, while even rounds cancel
        // at once, which varies where the race is decided.
        if (round % 2) std::this_thread::yield();
        // The flag is raised after cancelAll returns, so a task that reads true must have started
        // too late. One already running is waited for and reads false.
        holder->cancelAll();
        *cancelled = true;
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(lateStarts.load(), 0);
}

// An owner as every manager is written: entry points move to the logic thread, and the holder
// is cancelled first thing in the destructor.
class Owner {
public:
    struct Call {
        int number;
        std::string text;
        std::shared_ptr<int> shared;
        bool onLogic;
    };

    // Members are destroyed in reverse order, so calls_ and mutex_ go before callbacks_.
    // Cancelling here, while all of them are alive, keeps a queued or running record call from
    // touching destroyed members.
    ~Owner() { callbacks_.cancelAll(); }

    void record(int number, const std::string& text, std::shared_ptr<int> shared) {
        // Off the logic thread this posts the call and returns true, so the method leaves at once.
        // The posted call enters the same method again on the logic thread, gets false here and
        // goes on to the body.
        if (Framework::moveToLogicThread(callbacks_, this, &Owner::record, number, text, shared)) return;
        // Needed although the writes stay on the logic thread, because calls() reads the list from
        // the test's thread.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(Call{number, text, shared, onLogicThread()});
    }

    bool setAlive(bool alive) {
        // A moved call has no result yet, so false tells the caller that it was posted, and true
        // that it ran in place.
        if (Framework::moveToLogicThread(callbacks_, this, &Owner::setAlive, alive)) return false;
        alive_ = alive;
        return true;
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t tracked() const { return callbacks_.size(); }

private:
    CallbackHolder callbacks_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool alive_ = false;
};

TEST(MoveToLogicThread, PostsACopyOfTheCallOrRunsInPlace) {
    Owner owner;
    auto shared = std::make_shared<int>(5);
    {
        ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
        std::string text = "first";
        owner.record(1, text, shared);
        // Changed while the call is still queued; the recorded text must stay "first", which
        // proves that the argument was copied when posting.
        text = "changed";
        EXPECT_TRUE(owner.calls().empty()) << "ran on the calling thread";
        EXPECT_EQ(owner.tracked(), 1u);
        EXPECT_FALSE(owner.setAlive(true));
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());

    // Called on the logic thread, the method runs at once.
    Event done;
    std::atomic<size_t> seenInside{0};
    std::atomic<bool> setAliveResult{false};
    ZefTaskManager::TaskHandle handle = pool()->Run({[&] {
                                                         owner.record(2, "second", nullptr);
                                                         seenInside = owner.calls().size();
                                                         setAliveResult = owner.setAlive(false);
                                                         done.set();
                                                     },
                                                     ""},
                                                    true, ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(done.wait());
    // One call came from the drained queue and one ran in place, so the list already holds 2 when
    // read inside the task.
    EXPECT_EQ(seenInside.load(), 2u);
    EXPECT_TRUE(setAliveResult.load());

    auto calls = owner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, 1);
    EXPECT_EQ(calls[0].text, "first");
    EXPECT_EQ(calls[0].shared, shared);
    EXPECT_TRUE(calls[0].onLogic);
    EXPECT_EQ(calls[1].text, "second");
    EXPECT_TRUE(calls[1].onLogic);
}

// Destroying an owner with work still queued: the work never reaches the destroyed object
// (AddressSanitizer would see it if it did).
TEST(MoveToLogicThread, QueuedCallsDieWithTheirOwner) {
    auto shared = std::make_shared<int>(1);
    {
        ZefTest::ThreadBlocker blocker(pool(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        auto owner = std::make_unique<Owner>();
        for (int i = 0; i < 20; ++i) owner->record(i, "queued", shared);
        EXPECT_EQ(owner->tracked(), 20u);
        // The destructor cancels all 20 calls while the blocker still holds the thread, so their
        // copies of the shared pointer must be gone before any of them got a turn.
        owner.reset();
        EXPECT_EQ(shared.use_count(), 1) << "the queued copies outlived their owner";
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
}

}  // namespace
