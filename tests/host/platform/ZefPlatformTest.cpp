/*
 * Checks that run mode changes reach attached observers as pairs of old and new mode, that an
 * observer may set the mode from inside its own call, and that quit calls the installed hook. Each
 * test uses its own ZefPlatform, and the Observer lists what it was told.
 */
#include "host/platform/ZefPlatform.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

#include "host/platform/ZefBaseRunModeObj.h"

namespace {

class Observer : public Framework::ZefBaseRunModeObj {
public:
    explicit Observer(bool attach) {
        if (attach) attachRunModeObserver();
    }
    // Also runs for an observer that was not attached or has already detached, so detaching must
    // tolerate both.
    ~Observer() override { detachRunModeObserver(); }
    void onRunModeChanged(uint32_t oldMode, uint32_t newMode) override {
        seen.emplace_back(oldMode, newMode);
        // The pair is stored first, so a nested change is listed after the outer one.
        if (onChange) onChange(newMode);
    }
    void detach() { detachRunModeObserver(); }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    std::function<void(uint32_t)> onChange;
};

using Changes = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(ZefPlatform, OnlyAttachedObserversHearRunModeChanges) {
    Framework::ZefPlatform platform;
    Observer attached(true), notAttached(false), detached(true);
    detached.detach();
    platform.setRunMode(0x4);
    platform.setRunMode(0x4);  // no change, nothing told
    platform.setRunMode(0x1);
    // The first pair starts at 0x1, the mode of a new platform; the second 0x4 adds no entry.
    EXPECT_EQ(attached.seen, (Changes{{0x1, 0x4}, {0x4, 0x1}}));
    EXPECT_TRUE(notAttached.seen.empty());
    EXPECT_TRUE(detached.seen.empty());
    EXPECT_EQ(platform.getRunMode(), 0x1u);
}

TEST(ZefPlatform, AnObserverMayChangeTheRunModeFromItsOwnCall) {
    Framework::ZefPlatform platform;
    Observer observer(true);
    // Setting 0x4 leads to a nested call with 0x8, which does not match and ends the recursion.
    observer.onChange = [&platform](uint32_t mode) {
        if (mode == 0x4) platform.setRunMode(0x8);
    };
    // A deadlock would hang here; the future turns it into a failure.
    auto done = std::async(std::launch::async, [&] { platform.setRunMode(0x4); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(observer.seen, (Changes{{0x1, 0x4}, {0x4, 0x8}}));
    EXPECT_EQ(platform.getRunMode(), 0x8u);
}

TEST(ZefPlatform, QuitReachesTheHostsHook) {
    Framework::ZefPlatform platform;
    std::vector<int> calls;
    platform.setQuitHook([&calls](int mode, int second, int third, const std::wstring&) {
        calls.insert(calls.end(), {mode, second, third});
    });
    EXPECT_FALSE(platform.quitRequested());
    platform.quit(2, 1, 1, L"");
    EXPECT_TRUE(platform.quitRequested());
    // Each hook call appends three numbers, so exactly three also shows that the hook ran once.
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 1}));
}

}  // namespace
