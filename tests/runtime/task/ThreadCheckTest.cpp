/*
 * Checks that the thread and lifetime assertions stay silent in correct use and abort the process
 * otherwise. A method bound to the logic thread is run there through the task pool, then elsewhere
 * inside death tests. Small owner classes come in pairs, one that cancels or detaches in its
 * destructor and one that doesn't, to show that the report comes at destruction.
 */
#include "runtime/task/ThreadCheck.h"

#include <gtest/gtest.h>

#include <atomic>

#include "host/platform/ZefBaseRunModeObj.h"
#include "runtime/task/TrackedTask.h"
#include "tests/support/TaskSync.h"

namespace {

using ZefTest::Event;

// A manager's logic-thread half, with its assertion.
struct LogicOnly {
    int changes = 0;
    // The assertion comes first, so a call on the wrong thread aborts before it touches changes,
    // which has no lock of its own.
    void change() {
        Framework::assertOnLogicThread();
        ++changes;
    }
};

TEST(ThreadCheck, PassesOnTheLogicThread) {
    LogicOnly object;
    Event done;
    auto pool = ZefTaskManager::TaskPool::getInstance();
    ZefTaskManager::TaskHandle handle = pool->Run({[&] {
                                                       object.change();
                                                       // Set after change(), so once the wait returns true
                                                       // the increment is finished and the test thread can
                                                       // read it.
                                                       done.set();
                                                   },
                                                   "Test::change"},
                                                  true, ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(1, object.changes);
}

TEST(ThreadCheckDeathTest, LogicThreadMethodCalledElsewhereAborts) {
    if (!Framework::kChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    // Re-executes the test program for each death test rather than carrying on from a fork, which
    // matters once the pool has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LogicOnly object;
    EXPECT_DEATH(object.change(), "check_failed\\|what=not_on_thread ZEF_THREADNAME_COMMON_LOGIC, at=change@");
    // Another pool's thread of the same name is not the logic thread either.
    EXPECT_DEATH(
        {
            auto other = ZefTaskManager::TaskPool::create();
            Event done;
            ZefTaskManager::TaskHandle h = other->Run({[&] { object.change(); }, ""}, true, ZEF_THREADNAME_COMMON_LOGIC);
            done.wait();
        },
        "not_on_thread");
}

// An owner that posts through moveToLogicThread but forgets cancelAll() in its destructor.
class Forgetful {
public:
    void touch() {
        if (Framework::moveToLogicThread(callbacks_, this, &Forgetful::touch)) return;
    }

private:
    Framework::CallbackHolder callbacks_;
};

class Careful {
public:
    // The destructor body runs before members are destroyed, so callbacks_ is already cancelled
    // when its own destructor runs.
    ~Careful() { callbacks_.cancelAll(); }
    void touch() {
        if (Framework::moveToLogicThread(callbacks_, this, &Careful::touch)) return;
    }

private:
    Framework::CallbackHolder callbacks_;
};

struct ForgetfulObserver : Framework::ZefBaseRunModeObj {
    ForgetfulObserver() { attachRunModeObserver(); }
};
struct CarefulObserver : Framework::ZefBaseRunModeObj {
    CarefulObserver() { attachRunModeObserver(); }
    // Must happen here: the base class destructor runs after this one, and by then the observer
    // has to be detached.
    ~CarefulObserver() override { detachRunModeObserver(); }
};

TEST(LifetimeCheckDeathTest, OwnerThatDidNotCancelOrDetachFirstIsReported) {
    if (!Framework::kChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Forgetful owner;
            owner.touch();
        },
        "not_detached_by_owner Framework::CallbackHolder");
    EXPECT_DEATH({ ForgetfulObserver observer; }, "not_detached_by_owner Framework::ZefBaseRunModeObj");

    // In order, nothing is reported; a holder used on its own (not an owner's) is not either.
    {
        Careful owner;
        owner.touch();
    }
    { CarefulObserver observer; }
    {
        Framework::CallbackHolder holder;
        Framework::runTrackedTask(holder, false, ZefTaskManager::TaskPool::getInstance(), [] {}, "");
    }
    EXPECT_TRUE(ZefTest::drainLogicThread());
}

}  // namespace
