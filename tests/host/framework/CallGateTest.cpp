#include "host/framework/CallGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/TaskSync.h"

namespace {

using namespace std::chrono_literals;
using Framework::CallGate;
using ZefTest::Event;

// A call through the gate on a thread of its own, held until released.
class HeldCall {
public:
    explicit HeldCall(CallGate& gate)
        : thread_([this, &gate] {
              CallGate::Scope scope(gate);
              entered_ = scope.entered();
              in_.set();
              release_.wait();
          }) {}
    ~HeldCall() {
        release_.set();
        thread_.join();
    }
    bool waitIn() { return in_.wait(); }
    void release() { release_.set(); }
    bool entered() const { return entered_; }

private:
    Event in_, release_;
    std::atomic<bool> entered_{false};
    std::thread thread_;
};

TEST(CallGate, WaitsForACallOnAnotherThread) {
    CallGate gate;
    HeldCall call(gate);
    ASSERT_TRUE(call.waitIn());
    ASSERT_TRUE(call.entered());
    auto waiting = std::async(std::launch::async, [&] { gate.closeAndWait(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    call.release();
    EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready);
    CallGate::Scope late(gate);
    EXPECT_FALSE(late.entered()) << "a closed gate lets no call in";
}

// From inside a call, and from a call further down the own stack, the wait does not wait for
// the own calls (it would never end), but still for those of other threads.
TEST(CallGate, DoesNotWaitForCallsOnItsOwnStack) {
    CallGate gate;
    {
        CallGate::Scope outer(gate);
        ASSERT_TRUE(outer.entered());
        EXPECT_TRUE(gate.callingOnThisThread());
        CallGate other;
        CallGate::Scope unrelated(other);
        CallGate::Scope inner(gate);
        gate.closeAndWait();  // returns at once: both calls are this thread's own
        CallGate::Scope afterClose(gate);
        EXPECT_FALSE(afterClose.entered());
    }
    EXPECT_FALSE(gate.callingOnThisThread());

    CallGate shared;
    HeldCall foreign(shared);
    ASSERT_TRUE(foreign.waitIn());
    std::atomic<bool> returned{false};
    std::thread inside([&] {
        CallGate::Scope own(shared);
        shared.closeAndWait();
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "did not wait for the other thread's call";
    foreign.release();
    inside.join();
    EXPECT_TRUE(returned.load());
}

// Several removals at once all wait, and all return once the call ends; calls keep entering
// until the close and never after it.
TEST(CallGate, ConcurrentRemovalsAndCallsAgree) {
    for (int round = 0; round < 50; ++round) {
        CallGate gate;
        std::atomic<bool> closedSeen{false};
        std::atomic<int> lateCalls{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&] {
                while (!stop) {
                    CallGate::Scope scope(gate);
                    if (scope.entered() && closedSeen) ++lateCalls;
                }
            });
        }
        std::vector<std::thread> removers;
        for (int i = 0; i < 3; ++i) {
            removers.emplace_back([&] {
                gate.closeAndWait();
                closedSeen = true;  // after a wait, no call may be inside any more
            });
        }
        for (auto& t : removers) t.join();
        stop = true;
        for (auto& t : callers) t.join();
        EXPECT_EQ(lateCalls.load(), 0);
    }
}

}  // namespace
