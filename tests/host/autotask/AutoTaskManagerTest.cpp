/*
 * Checks how named periodic tasks are registered, created, run and withdrawn by the manager. The
 * usual path is to register a creator, start the task by name, wait for one pass in which the
 * scheduler's thread makes it, then move a hand-driven clock and wait for the next pass. Because
 * time stands still between those moves, run counts can be compared exactly. A probe shared by the
 * test and its tasks records creations, runs and destructions, and can make a creation or run
 * fail, or hold a run open. The last tests use the process-wide test clock instead of an injected
 * one, mainly to catch removal and shutdown while a run is under way.
 */
#include "host/autotask/AutoTaskManager.h"

#include "host/basekit/Clock.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/host/autotask/AutoTaskTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace AutoTaskTest;
using AutoTask::AutoTaskManager;

TEST(BaseAutoTask, DueOnceTheIntervalHasPassedSinceTheStartOrTheLastRun) {
    ManualClock clock;
    auto probe = std::make_shared<Probe>();

    ProbeTask task(probe, "t", 0, false);
    task.setClock(clock.fn());
    EXPECT_EQ(task.intervalSeconds(), BaseAutoTask::kDefaultIntervalSeconds);  // 0 stands for the default
    EXPECT_FALSE(task.isTimeToExecute());                                      // not started
    // Anchors the schedule at the current time. Before this call the task is not due at all; after
    // it, the first run is due 60 s later, so 59 s is too early and one more second is enough.
    task.markStarted();
    EXPECT_FALSE(task.isTimeToExecute());
    clock.advance(59s);
    EXPECT_FALSE(task.isTimeToExecute());
    clock.advance(1s);
    EXPECT_TRUE(task.isTimeToExecute());
    clock.advance(500s);  // long overdue: one run, not a burst
    // Returns the number of the run, counted from 1, and moves the schedule on, so the 500 s
    // overdue leave nothing to catch up.
    EXPECT_EQ(task.markRun(), 1u);
    EXPECT_FALSE(task.isTimeToExecute());

    // The constructor takes 0 as a request for the default, but the setter refuses it and keeps
    // the 60 s in force.
    EXPECT_FALSE(task.setIntervalSeconds(0));
    EXPECT_EQ(task.intervalSeconds(), 60u);
    EXPECT_TRUE(task.setIntervalSeconds(10));
    // The shortened interval applies to the wait already in progress: 10 s after the last run the
    // task is due, without another start.
    clock.advance(10s);
    EXPECT_TRUE(task.isTimeToExecute());
    EXPECT_EQ(task.markRun(), 2u);

    // This many seconds fits an unsigned 32-bit number but not a signed one. Counted in
    // nanoseconds it is 4e18, which still fits a signed 64-bit count with its limit of about
    // 9.2e18.
    ProbeTask atStart(probe, "t", 4000000000u, true);
    atStart.setClock(clock.fn());
    EXPECT_EQ(atStart.intervalSeconds(), 4000000000u);  // no overflow in the clock's units
    atStart.markStarted();
    EXPECT_TRUE(atStart.isTimeToExecute());  // the flag makes the first run due at once
    // The start flag is used up by the first run. From here the interval alone decides, and 100000
    // s is a small part of it.
    atStart.markRun();
    clock.advance(100000s);
    EXPECT_FALSE(atStart.isTimeToExecute());
}

// Gives each test a fresh manager with its own clock and probe. Members are destroyed in reverse
// order, so their order here matters.
class AutoTaskManagerTest : public ::testing::Test {
protected:
    // Waits up to 5 s of real time for the scheduler to go over its tasks. A failed ASSERT leaves
    // only this helper, so the calling test still carries on with its later checks.
    void pass() { ASSERT_TRUE(manager.waitForPass(5s)); }
    // The clock must move before the wait, so that the pass waited for sees the new time. Tests
    // read run counts directly after this returns.
    void advance(BaseAutoTask::Clock::duration d) {
        clock.advance(d);
        pass();
    }
    // An unknown name is reported as a test failure, with the name in the message, and a
    // default-made struct is returned.
    AutoTaskManager::TaskStats stats(const std::string& name = "heartbeat") {
        AutoTaskManager::TaskStats s;
        EXPECT_TRUE(manager.taskStats(name, &s)) << name;
        return s;
    }

    // Declared before the manager, so it is in place while the manager is constructed and until
    // after it is destroyed.
    ZefTest::LogCapture log;
    ManualClock clock;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    // Last on purpose: it is destroyed first, while the clock and the probe that its thread uses
    // still exist.
    AutoTaskManager manager{clock.fn()};
};

TEST_F(AutoTaskManagerTest, StartedTaskRunsAtItsIntervalOnTheManagersThread) {
    // The handle has to be kept for the whole test, because releasing it withdraws the
    // registration.
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(manager.startTask("heartbeat"));
    // This pass creates the task and anchors its schedule. Without it the clock could move before
    // the start is noted, and the 59 s and 1 s below would not add up to a full interval.
    pass();
    ASSERT_EQ(probe->creations().size(), 1u);
    EXPECT_EQ(probe->runs(), 0u);  // the first run is one interval after the start

    advance(59s);
    EXPECT_EQ(probe->runs(), 0u);
    advance(1s);
    EXPECT_EQ(probe->runs(), 1u);
    advance(30s);
    EXPECT_EQ(probe->runs(), 1u);
    advance(30s);
    EXPECT_EQ(probe->runs(), 2u);
    advance(600s);  // a long pause gives one run, not ten
    EXPECT_EQ(probe->runs(), 3u);

    EXPECT_EQ(probe->runNumbers(), (std::vector<uint32_t>{1, 2, 3}));
    const auto threads = probe->threads();
    // Three runs but a single thread id, which is not the test's own: the runs share the
    // scheduler's thread.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    const auto s = stats();
    EXPECT_TRUE(s.started);
    EXPECT_TRUE(s.created);
    EXPECT_EQ(s.runs, 3u);
    EXPECT_EQ(s.failedRuns, 0u);
}

TEST_F(AutoTaskManagerTest, ConfigureTaskSetsTheIntervalInSeconds) {
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    // Changes a task that already exists. Its first run now comes 5 s after the start instead of
    // 60 s.
    EXPECT_TRUE(manager.configureTask("heartbeat", 5));
    EXPECT_TRUE(log.contains("configure_task|name=heartbeat|interval=5"));
    EXPECT_EQ(stats().intervalSeconds, 5u);
    advance(5s);
    EXPECT_EQ(probe->runs(), 1u);
    // The second interval counts from the run just made, so 4 s is too early and the fifth second
    // makes it due.
    advance(4s);
    EXPECT_EQ(probe->runs(), 1u);
    advance(1s);
    EXPECT_EQ(probe->runs(), 2u);

    // 0 would make the task spin: refused, the interval stays.
    EXPECT_FALSE(manager.configureTask("heartbeat", 0));
    EXPECT_TRUE(log.contains("configure_task_ignored|name=heartbeat|val=0"));
    EXPECT_EQ(stats().intervalSeconds, 5u);

    // Longer again: the next run waits for the new interval.
    EXPECT_TRUE(manager.configureTask("heartbeat", 120));
    // Under the old 5 s this step would have given a run. With 120 s counted from the last run,
    // only the second step of 60 s reaches it.
    advance(60s);
    EXPECT_EQ(probe->runs(), 2u);
    advance(60s);
    EXPECT_EQ(probe->runs(), 3u);
}

// Shows which source of the interval wins. A configured value beats the registered one, and a
// registered one beats the default of 60 s, or 3600 s for app_update. Defaults set by the host
// replace the built-in interval and also supply the start flag, as in the last row with 15 s and
// true.
TEST(AutoTaskManagerCreator, GetsTheRegisteredNameTheIntervalAndTheStartFlag) {
    struct Case {
        const char* name;
        unsigned registeredInterval;
        unsigned configuredBefore;  // 0: none
        bool setDefaults;           // host default of 15 s, run at start
        unsigned number;
        bool flag;
    };
    const Case cases[] = {
        {"heartbeat", 0, 0, false, 60, false},
        {"token_update", 0, 0, false, 60, false},
        {"app_update", 0, 0, false, 3600, false},
        {"something_else", 0, 0, false, 60, false},
        {"heartbeat", 30, 0, false, 30, false},    // the registration's own default
        {"heartbeat", 30, 120, false, 120, false},  // the server's setting wins, even when it came first
        {"something_else", 0, 0, true, 15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " registered=" + std::to_string(c.registeredInterval));
        ManualClock clock;
        auto probe = std::make_shared<Probe>();
        AutoTaskManager manager(clock.fn());
        if (c.setDefaults) manager.setTaskDefaults(c.name, AutoTaskManager::TaskDefaults{15, true});
        // Made before the name is registered, so the manager has to remember the setting and apply
        // it when the task is created later.
        if (c.configuredBefore) manager.configureTask(c.name, c.configuredBefore);
        auto handle = manager.registerTaskCreator(c.name, creatorFor(probe), c.registeredInterval);
        ASSERT_TRUE(manager.startTask(c.name));
        // The creator is called during a pass and not inside startTask(), so its arguments can be
        // read only after this wait.
        ASSERT_TRUE(manager.waitForPass(5s));
        const auto creations = probe->creations();
        ASSERT_EQ(creations.size(), 1u);
        EXPECT_EQ(creations[0].text, c.name);
        EXPECT_EQ(creations[0].number, c.number);
        EXPECT_EQ(creations[0].flag, c.flag);
        // Run at start means run in the very pass that made the task.
        EXPECT_EQ(probe->runs(), c.flag ? 1u : 0u);
    }
}

TEST_F(AutoTaskManagerTest, RefusedRegistrationsAndStartsAreLoggedAndIgnored) {
    EXPECT_FALSE(manager.startTask("heartbeat"));
    EXPECT_TRUE(log.contains("start_task_unknown|name=heartbeat"));
    EXPECT_FALSE(manager.registerTaskCreator("", creatorFor(probe), 0));
    EXPECT_FALSE(manager.registerTaskCreator("heartbeat", AutoTask::AutoTaskCreator(), 0));
    // The empty name and the empty creator are refused with the same log line, hence two.
    EXPECT_EQ(log.count("register_task_invalid"), 2u);

    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    ASSERT_TRUE(handle);
    auto other = std::make_shared<Probe>();
    // The first registration stays in force. The second probe is checked below to show that its
    // creator was never called.
    EXPECT_FALSE(manager.registerTaskCreator("heartbeat", creatorFor(other), 0));
    EXPECT_TRUE(log.contains("register_task_dup|name=heartbeat"));

    EXPECT_TRUE(manager.startTask("heartbeat"));
    // Being started is noted when the first call is accepted, so a second start is refused whether
    // or not the scheduler has made the task yet.
    EXPECT_FALSE(manager.startTask("heartbeat"));
    EXPECT_TRUE(log.contains("start_task_already_started|name=heartbeat"));
    pass();
    advance(60s);
    // One creation and one run show that neither the second start nor the duplicate registration
    // left a second task behind.
    EXPECT_EQ(probe->creations().size(), 1u);
    EXPECT_EQ(probe->runs(), 1u);
    EXPECT_TRUE(other->creations().empty());
    EXPECT_FALSE(manager.unregisterTaskCreator("nothing"));
    EXPECT_TRUE(log.contains("unregister_task_unknown|name=nothing"));
}

TEST_F(AutoTaskManagerTest, ATaskThatCannotBeMadeIsNotStartedAndMayBeStartedAgain) {
    struct Case {
        Probe::CreatorMode mode;
        const char* line;
    };
    const Case cases[] = {
        {Probe::CreatorMode::kNothing, "create_task_failed|name=heartbeat|err=no_task"},
        {Probe::CreatorMode::kThrowStd, "create_task_failed|name=heartbeat|err=no memory for it"},
        {Probe::CreatorMode::kThrowOther, "create_task_failed|name=heartbeat|err=unknown"},
    };
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    size_t creations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Changed before the start that leads to the next creation, while the creator is not in
        // use by the scheduler.
        probe->creatorMode = c.mode;
        // The start is accepted even when creation is going to fail, because the creator runs
        // later. The failure shows only in the log and the statistics after the pass.
        ASSERT_TRUE(manager.startTask("heartbeat"));
        pass();
        EXPECT_EQ(probe->creations().size(), ++creations);
        EXPECT_TRUE(log.contains(c.line));
        const auto s = stats();
        // The started mark has to be taken back after a failure. Otherwise the next round's start
        // would be refused as already started.
        EXPECT_FALSE(s.started);
        EXPECT_FALSE(s.created);
    }
    probe->creatorMode = Probe::CreatorMode::kTask;
    ASSERT_TRUE(manager.startTask("heartbeat"));
    pass();
    advance(60s);
    EXPECT_EQ(probe->runs(), 1u);
}

TEST_F(AutoTaskManagerTest, AFailingRunIsCountedAsFailedAndKeepsTheSchedule) {
    // Run 1 throws a standard exception, run 2 throws a plain int, run 3 returns false, and later
    // runs succeed.
    probe->behaviour = [](uint32_t run) -> bool {
        if (run == 1) throw std::runtime_error("bad thing");
        if (run == 2) throw 7;
        return run != 3;
    };
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    advance(60s);
    EXPECT_TRUE(log.contains("task_run_exception|name=heartbeat|run=1|err=bad thing"));
    // No retry right after a failure: the next run is one interval later.
    advance(59s);
    EXPECT_EQ(probe->runs(), 1u);
    advance(1s);
    EXPECT_EQ(probe->runs(), 2u);
    EXPECT_TRUE(log.contains("task_run_exception|name=heartbeat|run=2"));
    advance(60s);
    EXPECT_TRUE(log.contains("task_run_failed|name=heartbeat|run=3"));
    advance(60s);
    EXPECT_EQ(probe->runs(), 4u);

    const auto s = stats();
    EXPECT_EQ(s.runs, 4u);
    // The two runs that threw and the one that returned false all count as failed, while the
    // exceptions below count only the two. The total of 4 runs includes the failures.
    EXPECT_EQ(s.failedRuns, 3u);
    EXPECT_EQ(s.exceptions, 2u);
    EXPECT_TRUE(s.created);
    // A run that throws logs only the exception line and a run that returns false only the failure
    // line, so no failure is logged twice.
    EXPECT_EQ(log.count("task_run_exception"), 2u);
    EXPECT_EQ(log.count("task_run_failed"), 1u);
}

TEST_F(AutoTaskManagerTest, UnregisteringFromInsideTheRunNeitherWaitsNorRunsItAgain) {
    bool removed = false;
    int destroyedDuringRun = -1;
    probe->behaviour = [&](uint32_t) {
        // Called on the scheduler's own thread, in the middle of the run. Waiting here for the run
        // to end, as a call from another thread does, would wait for itself forever.
        removed = manager.unregisterTaskCreator("heartbeat");
        destroyedDuringRun = probe->destroyedCount();
        return true;
    };
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    advance(60s);
    EXPECT_TRUE(removed);
    EXPECT_EQ(destroyedDuringRun, 0);  // the running task is still in use...
    EXPECT_EQ(probe->destroyedCount(), 1);  // ...and let go as soon as its run returned
    // A null result pointer turns the call into a plain question of whether the name is
    // registered.
    EXPECT_FALSE(manager.taskStats("heartbeat", nullptr));
    advance(60s);
    EXPECT_EQ(probe->runs(), 1u);
    handle.reset();  // already withdrawn: nothing more happens
    EXPECT_EQ(log.count("unregister_task|name=heartbeat"), 1u);
}

TEST_F(AutoTaskManagerTest, ReleasingTheHandleWithdrawsOnlyItsOwnRegistration) {
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    handle.reset();
    // No pass is needed in between: the task is already destroyed when the release of the handle
    // returns.
    EXPECT_EQ(probe->destroyedCount(), 1);
    EXPECT_FALSE(manager.taskStats("heartbeat", nullptr));

    // A stale handle leaves a later registration of the same name alone.
    auto first = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    EXPECT_TRUE(manager.unregisterTaskCreator("heartbeat"));
    auto second = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    ASSERT_TRUE(second);
    // The handle must recognise its own registration. Going by the name alone, it would withdraw
    // the second one, which is checked to be still there.
    first.reset();
    EXPECT_TRUE(manager.taskStats("heartbeat", nullptr));
    second.reset();
    EXPECT_FALSE(manager.taskStats("heartbeat", nullptr));

    // A handle that outlives its manager is harmless.
    ManualClock otherClock;
    boost::shared_ptr<void> orphan;
    {
        // Destroyed at the end of this block with its registration still active, so the later
        // release must not reach into the manager.
        AutoTaskManager other(otherClock.fn());
        orphan = other.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    }
    orphan.reset();
}

TEST_F(AutoTaskManagerTest, ShutdownReleasesEverythingAndRefusesWhatComesLater) {
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    advance(60s);
    EXPECT_EQ(probe->runs(), 1u);

    manager.shutdown();
    EXPECT_EQ(probe->destroyedCount(), 1);
    EXPECT_TRUE(log.contains("autotask_mgr_stopped"));
    // No pass can come after shutdown, so the wait reports failure. The short limit keeps the test
    // quick.
    EXPECT_FALSE(manager.waitForPass(100ms));
    clock.advance(600s);
    manager.wake();

    EXPECT_FALSE(manager.startTask("heartbeat"));
    EXPECT_TRUE(log.contains("start_task_refused_stopped|name=heartbeat"));
    EXPECT_FALSE(manager.registerTaskCreator("token_update", creatorFor(probe), 0));
    EXPECT_FALSE(manager.configureTask("heartbeat", 30));
    // A module unloading after the host stopped withdraws quietly.
    EXPECT_FALSE(manager.unregisterTaskCreator("heartbeat"));
    EXPECT_FALSE(log.contains("unregister_task_unknown"));
    // Neither the late release nor a second shutdown may do anything more: the stop line stays at
    // one.
    handle.reset();
    manager.shutdown();
    EXPECT_EQ(log.count("autotask_mgr_stopped"), 1u);
    EXPECT_EQ(probe->runs(), 1u);
}

TEST_F(AutoTaskManagerTest, ShutdownFromInsideARunDoesNotDeadlock) {
    probe->behaviour = [&](uint32_t) {
        manager.shutdown();
        return true;
    };
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    pass();
    // The clock is moved and the manager woken by hand, without waiting for a pass, since the run
    // itself stops the manager.
    clock.advance(60s);
    manager.wake();
    ASSERT_TRUE(probe->waitRuns(1));
    // The probe counts a run before its behaviour is called, so the wait above can end before
    // shutdown is even requested. The task's destruction is the later event, and it happens on the
    // scheduler's thread, so it is waited for as well.
    EXPECT_TRUE(probe->waitDestroyed(1));
    clock.advance(600s);
    manager.wake();
    EXPECT_FALSE(manager.startTask("heartbeat"));
    EXPECT_EQ(probe->runs(), 1u);
}

// --- On the real clock ------------------------------------------------------------------------

// The manager on the process clock, moved by the test: no run comes before its time, whatever
// the machine's load.
class AutoTaskManagerProcessClockTest : public ::testing::Test {
protected:
    // Advances the clock and waits for the scheduler to look at its tasks afterwards.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        // The 20 s are real time, to allow for a loaded machine. They have no effect on when a
        // task is due.
        ASSERT_TRUE(manager.waitForPass(20s));
    }

    ZefTest::LogCapture log;
    ::Clock::TestClock clock;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    // Made without a clock function, so it reads the process clock. The test clock is declared
    // above it to be installed before the manager exists and removed after it is gone.
    AutoTaskManager manager;
};

TEST_F(AutoTaskManagerProcessClockTest, RunsEverySecondOnceConfiguredAndStopsAtShutdown) {
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.configureTask("heartbeat", 1);
    manager.startTask("heartbeat");
    ASSERT_TRUE(manager.waitForPass(20s));  // the task is made and its schedule anchored
    // 999 ms and then 1 ms pin the one-second interval to the millisecond, first from the start
    // and then from the first run.
    advance(999ms);
    EXPECT_EQ(probe->runs(), 0u);
    advance(1ms);
    EXPECT_EQ(probe->runs(), 1u);
    advance(999ms);
    EXPECT_EQ(probe->runs(), 1u);
    advance(1ms);
    EXPECT_EQ(probe->runs(), 2u);

    manager.shutdown();
    EXPECT_EQ(probe->destroyedCount(), 1);
    // Only the clock moves here. The fixture's advance() would fail, as no pass follows a
    // shutdown.
    clock.advance(5000ms);
    EXPECT_EQ(probe->runs(), 2u);
}

TEST_F(AutoTaskManagerProcessClockTest, UnregisterWaitsForTheRunUnderWayThenNothingRunsAgain) {
    probe->interval = 10ms;
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    ASSERT_TRUE(manager.waitForPass(20s));  // the task is made and its schedule anchored
    // Three separate steps, each with its own pass. A single step of 30 ms would give one run.
    for (int i = 0; i < 3; ++i) advance(10ms);
    EXPECT_EQ(probe->runs(), 3u);

    probe->blockNextRun();
    // Not the fixture's advance(): the run is about to block inside the pass, so waiting for that
    // pass would use up its whole limit.
    clock.advance(10ms);
    ASSERT_TRUE(probe->waitInRun());
    // Needs a thread of its own, because the call blocks until the gate opens and it is this
    // thread that opens it.
    auto removal = std::async(std::launch::async, [&] { return manager.unregisterTaskCreator("heartbeat"); });
    EXPECT_EQ(removal.wait_for(150ms), std::future_status::timeout);
    EXPECT_EQ(probe->destroyedCount(), 0);
    probe->openGate();
    EXPECT_TRUE(removal.get());
    // On return the task is gone, not merely due to go.
    EXPECT_EQ(probe->destroyedCount(), 1);
    advance(1000ms);
    // The three runs from the loop and the one that was held; the second after removal adds none.
    EXPECT_EQ(probe->runs(), 4u);
}

TEST_F(AutoTaskManagerProcessClockTest, ShutdownWaitsForTheRunUnderWay) {
    probe->interval = 10ms;
    auto handle = manager.registerTaskCreator("heartbeat", creatorFor(probe), 0);
    manager.startTask("heartbeat");
    ASSERT_TRUE(manager.waitForPass(20s));  // the task is made and its schedule anchored
    probe->blockNextRun();
    clock.advance(10ms);
    ASSERT_TRUE(probe->waitInRun());
    // Run on another thread for the same reason as the blocked removal: this thread must stay free
    // to open the gate.
    auto stopping = std::async(std::launch::async, [&] { manager.shutdown(); });
    EXPECT_EQ(stopping.wait_for(150ms), std::future_status::timeout);
    probe->openGate();
    stopping.get();
    EXPECT_EQ(probe->destroyedCount(), 1);
    EXPECT_EQ(probe->runs(), 1u);
}

}  // namespace
