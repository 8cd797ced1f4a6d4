/*
 * Checks that a recorder attached to a signal manager captures calls emitted on another thread,
 * with their arguments and in order across signals of different signatures.
 */
#include "tests/support/SignalRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(SignalRecorder, RecordsArgumentsAndOrderFromOtherThreads) {
    Framework::SignalManager2 manager;
    auto named = manager.createSignal<void(unsigned int, std::string)>("Named");
    auto plain = manager.createSignal<void()>("Plain");
    ZefTest::SignalRecorder rec(manager);
    ASSERT_TRUE(rec.record<void(unsigned int, std::string)>("Named"));
    ASSERT_TRUE(rec.record<void()>("Plain"));
    EXPECT_FALSE(rec.record<void(int)>("Plain"));  // bound to void()

    std::thread emitter([&] {
        manager.emitSignal<void()>("Plain");
        manager.emitSignal<void(unsigned int, std::string)>("Named", 3u, std::string("x"));
    });
    // Plain is emitted before Named on the same thread, so waiting for the later one is enough
    // before the order is checked.
    EXPECT_TRUE(rec.waitFor("Named", 1));
    emitter.join();

    EXPECT_EQ(rec.sequence(), std::vector<std::string>({"Plain", "Named"}));
    const auto calls = rec.calls<void(unsigned int, std::string)>("Named");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(3u, std::string("x")));
    // Only one Named call was made, so this wait runs out after 10 ms.
    EXPECT_FALSE(rec.waitFor("Named", 2, std::chrono::milliseconds(10)));
}

}  // namespace
