#include "host/framework/CallGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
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

// The two waits: a removal's (closes, then waits) and one that only waits for the calls before it.
struct Wait {
    const char* name;
    void (*run)(CallGate&);
    bool closes;
};
const Wait kWaits[] = {
    {"closeAndWait", [](CallGate& gate) { gate.closeAndWait(); }, true},
    {"waitForEarlierCalls", [](CallGate& gate) { gate.waitForEarlierCalls(); }, false},
};

TEST(CallGate, WaitsForACallOnAnotherThread) {
    for (const Wait& w : kWaits) {
        SCOPED_TRACE(w.name);
        CallGate gate;
        HeldCall call(gate);
        ASSERT_TRUE(call.waitIn());
        ASSERT_TRUE(call.entered());
        auto waiting = std::async(std::launch::async, [&] { w.run(gate); });
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
        call.release();
        EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready);
        CallGate::Scope late(gate);
        EXPECT_EQ(late.entered(), !w.closes) << "only a closed gate keeps calls out";
    }
}

// From inside a call, and from a call further down the own stack, the wait does not wait for
// the own calls (it would never end), but still for those of other threads.
TEST(CallGate, DoesNotWaitForCallsOnItsOwnStack) {
    for (const Wait& w : kWaits) {
        SCOPED_TRACE(w.name);
        CallGate gate;
        {
            CallGate::Scope outer(gate);
            ASSERT_TRUE(outer.entered());
            EXPECT_TRUE(gate.callingOnThisThread());
            CallGate other;
            CallGate::Scope unrelated(other);
            CallGate::Scope inner(gate);
            w.run(gate);  // returns at once: both calls are this thread's own
            CallGate::Scope afterWait(gate);
            EXPECT_EQ(afterWait.entered(), !w.closes);
        }
        EXPECT_FALSE(gate.callingOnThisThread());

        CallGate shared;
        HeldCall foreign(shared);
        ASSERT_TRUE(foreign.waitIn());
        std::atomic<bool> returned{false};
        std::thread inside([&] {
            CallGate::Scope own(shared);
            w.run(shared);
            returned = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load()) << "did not wait for the other thread's call";
        foreign.release();
        inside.join();
        EXPECT_TRUE(returned.load());
    }
}

// A wait for the earlier calls returns once they have ended, while calls that entered after it
// are still inside: a stream of calls cannot hold it up.
TEST(CallGate, WaitForEarlierCallsIgnoresLaterOnes) {
    CallGate gate;
    HeldCall earlier(gate);
    ASSERT_TRUE(earlier.waitIn());
    Event returned;
    std::atomic<bool> earlierReleased{false};
    std::atomic<bool> returnedTooSoon{false};
    std::thread waiter([&] {
        gate.waitForEarlierCalls();
        if (!earlierReleased) returnedTooSoon = true;
        returned.set();
    });
    // Each later call stays inside until the wait returns, or gives up after a while (it may have
    // entered before the wait began, and then the wait is right to wait for it).
    std::atomic<bool> sawReturnInside{false};
    std::thread later([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!sawReturnInside && std::chrono::steady_clock::now() < until) {
            CallGate::Scope scope(gate);
            if (returned.wait(20ms)) sawReturnInside = true;
        }
    });
    EXPECT_FALSE(returned.wait(50ms));
    earlierReleased = true;
    earlier.release();
    later.join();
    waiter.join();
    EXPECT_TRUE(sawReturnInside.load()) << "the wait waited for a call that entered after it";
    EXPECT_FALSE(returnedTooSoon.load());
    CallGate::Scope open(gate);
    EXPECT_TRUE(open.entered());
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

// Waits for the earlier calls on several threads at once, among calls on others: each returns
// only after every call it found inside has left.
TEST(CallGate, ConcurrentWaitsForEarlierCallsAndCalls) {
    CallGate gate;
    constexpr int kCallers = 3;
    // Per caller: how many calls it has finished, and whether one is inside now.
    std::atomic<long> finished[kCallers];
    std::atomic<bool> inside[kCallers];
    for (int i = 0; i < kCallers; ++i) {
        finished[i] = 0;
        inside[i] = false;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            while (!stop) {
                CallGate::Scope scope(gate);
                inside[i] = true;
                std::this_thread::yield();
                inside[i] = false;
                ++finished[i];
            }
        });
    }
    std::atomic<int> missed{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w) {
        waiters.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                long before[kCallers];
                bool wasInside[kCallers];
                for (int i = 0; i < kCallers; ++i) {
                    // In this order: a call seen inside is not among those counted as finished.
                    before[i] = finished[i];
                    wasInside[i] = inside[i];
                }
                gate.waitForEarlierCalls();
                // A call seen inside before the wait has finished after it.
                for (int i = 0; i < kCallers; ++i) {
                    if (wasInside[i] && finished[i] == before[i]) ++missed;
                }
            }
        });
    }
    for (auto& t : waiters) t.join();
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(missed.load(), 0);
}

// Calls nested deeper than a thread keeps in its record are counted on the gate instead; the
// waits treat both kinds alike: the own ones are not waited for, another thread's are. The first
// calls of the nest go through another gate, so that every call of this one is a counted one.
TEST(CallGate, DeeplyNestedCallsAreWaitedForLikeAnyOther) {
    constexpr int kDepth = 40;
    constexpr int kFiller = 20;
    for (const Wait& w : kWaits) {
        SCOPED_TRACE(w.name);
        CallGate gate, filler;
        Event in, release, waiting;
        std::atomic<bool> left{false};
        std::thread deep([&] {
            std::function<void(int)> nest = [&](int level) {
                CallGate::Scope scope(level < kFiller ? filler : gate);
                ASSERT_TRUE(scope.entered());
                if (level + 1 < kDepth) {
                    nest(level + 1);
                } else {
                    in.set();
                    release.wait();
                }
                // Set inside the gate's outermost scope: a wait that ends when the gate empties
                // always finds it, one that ends sooner never does.
                if (level == kFiller) left = true;
            };
            nest(0);
        });
        // EXPECT, not ASSERT, from here on: the threads are joined below whatever happens.
        EXPECT_TRUE(in.wait());
        // The waiter itself tells whether it returned before the nest had left: no timing.
        std::atomic<bool> returnedTooSoon{false};
        std::thread waiter([&] {
            waiting.set();
            w.run(gate);
            if (!left) returnedTooSoon = true;
        });
        // Released once the wait has begun (for a removal: once the gate is closed), so that a
        // wait that misses the nest returns while it is still inside.
        EXPECT_TRUE(waiting.wait());
        if (w.closes) {
            EXPECT_TRUE(ZefTest::eventually([&] { return gate.isClosed(); }));
        }
        release.set();
        deep.join();
        waiter.join();
        EXPECT_FALSE(returnedTooSoon.load()) << "returned while another thread was inside";

        // The same depth on the waiting thread's own stack: nothing to wait for.
        CallGate own;
        std::function<void(int)> nest = [&](int level) {
            CallGate::Scope scope(own);
            ASSERT_TRUE(scope.entered());
            EXPECT_TRUE(own.callingOnThisThread());
            if (level + 1 < kDepth) {
                nest(level + 1);
            } else {
                w.run(own);
            }
        };
        nest(0);
        EXPECT_FALSE(own.callingOnThisThread());
    }
}

// Threads come and go while calls are made: an ended thread leaves nothing a wait could take for
// a call, and a thread that takes over its record starts with nothing inside.
TEST(CallGate, EndedThreadsLeaveNoCallsBehind) {
    CallGate gate;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                CallGate other;
                CallGate::Scope a(gate);
                CallGate::Scope b(other);
                EXPECT_TRUE(gate.callingOnThisThread());
            });
        }
        for (auto& t : threads) t.join();
        auto waited = std::async(std::launch::async, [&] { gate.waitForEarlierCalls(); });
        ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
    }
    std::thread fresh([&] { EXPECT_FALSE(gate.callingOnThisThread()); });
    fresh.join();
    gate.closeAndWait();
}

// What a call did before it left is seen by the removal that waited for it (checked by the
// sanitizers: the data is plain, and freed right after the wait).
TEST(CallGate, ARemovalSeesWhatTheCallsDid) {
    for (int round = 0; round < 50; ++round) {
        CallGate gate;
        auto data = std::make_unique<std::vector<int>>(64, 0);
        std::vector<int>* shared = data.get();
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&, i] {
                while (!stop) {
                    CallGate::Scope scope(gate);
                    if (!scope.entered()) break;
                    (*shared)[i] += 1;
                }
            });
        }
        std::this_thread::yield();
        gate.closeAndWait();
        int sum = 0;
        for (int v : *data) sum += v;
        EXPECT_GE(sum, 0);
        data.reset();
        stop = true;
        for (auto& t : callers) t.join();
    }
}

}  // namespace
