/*
 * Checks the process clock, first with the machine's own readings and then with a test clock
 * installed in their place. While a test clock object exists, the steady time, wall time, tick
 * count and uptime move only through it, and its destruction brings the machine's readings back.
 * The later tests cover what hangs on that clock: waits with a deadline, and observers called on
 * each advance, including their removal while a call is running.
 */
#include "host/basekit/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/TaskSync.h"

namespace {

using namespace std::chrono_literals;

TEST(Clock, MachineReadingsWithoutATestClock) {
    ASSERT_FALSE(Clock::testClockInstalled());
    const auto a = Clock::steadyNow();
    const auto b = Clock::steadyNow();
    // Two readings in a row may be equal, so the check allows that and only rules out going
    // backwards.
    EXPECT_LE(a, b);
    EXPECT_GT(Clock::wallSeconds(), 1600000000);  // after 2020
    EXPECT_GT(Clock::uptimeSeconds(), 0u);
    const std::string id = Clock::bootId();
    EXPECT_EQ(36u, id.size()) << id;  // a uuid, no line end
    EXPECT_EQ(id, Clock::bootId());
}

TEST(Clock, TestClockMovesEveryReadingTogetherAndOnlyWhenAdvanced) {
    Clock::TestClock::Start start;
    start.steady = Clock::TimePoint(1000h);
    start.wallSeconds = 1700000000;
    start.tick = 5000;
    start.uptimeSeconds = 77;
    start.bootId = "boot-a";
    {
        Clock::TestClock clock(start);
        ASSERT_TRUE(Clock::testClockInstalled());
        EXPECT_EQ(Clock::TimePoint(1000h), Clock::steadyNow());
        EXPECT_EQ(1700000000, Clock::wallSeconds());
        EXPECT_EQ(5000u, Clock::GetTickCount());
        EXPECT_EQ(77u, Clock::uptimeSeconds());
        EXPECT_EQ("boot-a", Clock::bootId());

        std::this_thread::sleep_for(20ms);  // real time passing changes nothing
        EXPECT_EQ(Clock::TimePoint(1000h), Clock::steadyNow());

        // Wall time and uptime gain 2 s and drop the half second, while the tick goes from 5000 to
        // 7500.
        clock.advance(2500ms);
        EXPECT_EQ(Clock::TimePoint(1000h) + 2500ms, Clock::steadyNow());
        EXPECT_EQ(1700000002, Clock::wallSeconds());  // whole seconds only
        EXPECT_EQ(7500u, Clock::GetTickCount());
        EXPECT_EQ(79u, Clock::uptimeSeconds());

        clock.setWallSeconds(10);
        clock.setUptimeSeconds(3);
        clock.setBootId("boot-b");
        clock.advance(600ms);  // 0.5 s + 0.6 s since the first advance: the setters count from now
        EXPECT_EQ(10, Clock::wallSeconds());
        EXPECT_EQ(3u, Clock::uptimeSeconds());
        // 600 ms and 400 ms make one full second since the setters, so 10 becomes 11 and 3 becomes
        // 4. Had the old half second been kept, the 600 ms alone would have done it.
        clock.advance(400ms);
        EXPECT_EQ(11, Clock::wallSeconds());
        EXPECT_EQ(4u, Clock::uptimeSeconds());
        EXPECT_EQ("boot-b", Clock::bootId());
    }
    EXPECT_FALSE(Clock::testClockInstalled());
    EXPECT_GT(Clock::wallSeconds(), 1600000000);
}

TEST(Clock, TickWrapsAtThirtyTwoBits) {
    Clock::TestClock::Start start;
    // 256 ticks below the wrap. Advancing by 512 passes zero and ends at 256, which is 0x100.
    start.tick = 0xFFFFFF00u;
    Clock::TestClock clock(start);
    const uint32_t before = Clock::GetTickCount();
    clock.advance(512ms);
    const uint32_t after = Clock::GetTickCount();
    EXPECT_EQ(0x100u, after);
    // Unsigned subtraction wraps as well, so the elapsed time comes out right across the wrap.
    EXPECT_EQ(512u, static_cast<uint32_t>(after - before));
    clock.setTick(42);
    EXPECT_EQ(42u, Clock::GetTickCount());
}

// Deadline waits end when the test clock passes the deadline, not before, whatever real time
// does; the predicate form still ends at once on a notification.
TEST(Clock, DeadlineWaitsFollowTheTestClock) {
    Clock::TestClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable_any cvAny;
    bool flag = false;
    std::atomic<int> timedOut{0};
    ZefTest::Event started;
    const Clock::TimePoint deadline = Clock::steadyNow() + 5s;

    std::thread plain([&] {
        std::unique_lock<std::mutex> lock(mutex);
        started.set();
        // This deadline lies an hour beyond anything the test advances to, so only the flag can
        // end the wait. A timeout would return false and be counted.
        if (!Clock::waitUntil(cv, lock, deadline + 1h, [&] { return flag; })) ++timedOut;
    });
    std::thread any([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The form without a predicate may return early on a wake-up, so it is repeated until it
        // reports the timeout.
        while (Clock::waitUntil(cvAny, lock, deadline) != std::cv_status::timeout) {
        }
        ++timedOut;
    });
    ASSERT_TRUE(started.wait());
    std::this_thread::sleep_for(50ms);  // several real wake-ups of the waiters
    // One millisecond short of the 5 s deadline; the pause after it gives a wrong timeout the
    // chance to show.
    clock.advance(4999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, timedOut.load());

    clock.advance(1ms);
    any.join();
    EXPECT_EQ(1, timedOut.load());

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the waiter's mutex, so the change cannot fall between its check of the flag
        // and its going to sleep.
        flag = true;
    }
    cv.notify_all();
    plain.join();
    EXPECT_EQ(1, timedOut.load());
}

TEST(Clock, AdvanceCallsObserversSynchronouslyUntilTheirHandleGoes) {
    Clock::TestClock clock;
    int calls = 0;
    Clock::ObserverHandle handle = Clock::addAdvanceObserver([&] { ++calls; });
    clock.advance(1ms);
    // An advance by zero still calls the observers, which makes the second of the two calls.
    clock.advance(0ms);
    EXPECT_EQ(2, calls);
    handle.reset();
    clock.advance(1ms);
    EXPECT_EQ(2, calls);
}

// Removal waits for a call under way on another thread, and does not wait (nor deadlock) when it
// is made from inside that call.
TEST(Clock, ObserverRemovalWaitsForARunningCallExceptFromInside) {
    Clock::TestClock clock;
    ZefTest::Event inCall;
    ZefTest::Event release;
    std::atomic<bool> callDone{false};
    // Stays inside the call until released, so that the removal below meets a call that is really
    // under way.
    Clock::ObserverHandle handle = Clock::addAdvanceObserver([&] {
        inCall.set();
        release.wait();
        callDone = true;
    });
    std::thread advancer([&] { clock.advance(1ms); });
    ASSERT_TRUE(inCall.wait());
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        handle.reset();
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());
    release.set();
    remover.join();
    // Read after the removal has returned but before the advancing thread is joined, so it shows
    // that the removal itself waited for the call to finish.
    EXPECT_TRUE(callDone.load());
    advancer.join();

    // Declared ahead of the registration so that the callback can refer to it and release its own
    // handle from within the call.
    Clock::ObserverHandle self;
    int calls = 0;
    self = Clock::addAdvanceObserver([&] {
        ++calls;
        self.reset();
    });
    clock.advance(1ms);
    // Finds no observer left, so the count stays at 1.
    clock.advance(1ms);
    EXPECT_EQ(1, calls);
}

TEST(ClockDeathTest, OnlyOneTestClockAtATime) {
    // In this style the child process runs the test program again from its start instead of going
    // on from a bare fork, which suits a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Clock::TestClock first;
            Clock::TestClock second;
        },
        "");
}

}  // namespace
