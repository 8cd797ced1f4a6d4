/*
 * Checks how a change of application state reaches observers: the old and new state they are told,
 * the thread they are told on, and what happens when an observer changes the state or detaches
 * during a call. A StateObserver records its calls while a test drives setAppState, directly or
 * through Utilities::AppState. The records have no lock, so a test that changes the state on
 * another thread joins it, or waits for its future, before reading them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "host/basekit/AppState.h"
#include "host/platform/ZefBaseStateObj.h"
#include "host/platform/ZefPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHost.h"

namespace {

using Changes = std::vector<std::pair<Zef::AppState, Zef::AppState>>;

// Attaches as the last step of its constructor and detaches first in its destructor.
class StateObserver : public Framework::ZefBaseStateObj {
public:
    // The callback uses seen, threads and onChange, which are all built before this body runs.
    StateObserver() { attachStateObserver(); }
    // Runs while the members still exist. After an explicit detach() this is a second detach,
    // which has to be harmless.
    ~StateObserver() override { detachStateObserver(); }
    void onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) override {
        seen.emplace_back(oldState, newState);
        threads.push_back(std::this_thread::get_id());
        // Comes after the recording, so a change made inside onChange is listed behind the one
        // that caused it.
        if (onChange) onChange(newState);
    }
    void detach() { detachStateObserver(); }
    Changes seen;
    std::vector<std::thread::id> threads;
    std::function<void(Zef::AppState)> onChange;
};

TEST(AppState, PlatformAnnouncesEachChangeOnTheChangingThread) {
    Framework::ZefPlatform platform;
    ZefTest::LogCapture log;
    StateObserver attached, detached;
    detached.detach();
    EXPECT_EQ(platform.getAppState(), Zef::kAppStateStarting);

    // Joining finishes this change before the next one starts, which fixes the order of the
    // entries.
    std::thread([&] { platform.setAppState(Zef::kAppStateSigningIn); }).join();
    platform.setAppState(Zef::kAppStateSigningIn);  // no change, nothing told
    platform.setAppState(Zef::kAppStateRunning);
    // Values outside 1..4 are refused and change nothing.
    platform.setAppState(static_cast<Zef::AppState>(0));
    platform.setAppState(static_cast<Zef::AppState>(5));

    // Five calls leave two entries: the repeated state and the values 0 and 5 add none.
    EXPECT_EQ(attached.seen, (Changes{{Zef::kAppStateStarting, Zef::kAppStateSigningIn},
                                      {Zef::kAppStateSigningIn, Zef::kAppStateRunning}}));
    ASSERT_EQ(attached.threads.size(), 2u);
    EXPECT_NE(attached.threads[0], std::this_thread::get_id());
    EXPECT_EQ(attached.threads[1], std::this_thread::get_id());
    EXPECT_TRUE(detached.seen.empty());
    EXPECT_EQ(platform.getAppState(), Zef::kAppStateRunning);
    // Only 0 and 5 count as refused; setting the current state again is not logged as a refusal.
    EXPECT_EQ(log.count("set_app_state_refused"), 2u);
}

TEST(AppState, AnObserverMayChangeTheStateFromItsOwnCall) {
    Framework::ZefPlatform platform;
    StateObserver observer;
    // The nested call arrives with kAppStateExiting, fails the test for kAppStateRunning, and so
    // ends the recursion.
    observer.onChange = [&platform](Zef::AppState state) {
        if (state == Zef::kAppStateRunning) platform.setAppState(Zef::kAppStateExiting);
    };
    // A deadlock would hang here; the future turns it into a failure.
    auto done = std::async(std::launch::async, [&] { platform.setAppState(Zef::kAppStateRunning); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(observer.seen, (Changes{{Zef::kAppStateStarting, Zef::kAppStateRunning},
                                      {Zef::kAppStateRunning, Zef::kAppStateExiting}}));
    EXPECT_EQ(platform.getAppState(), Zef::kAppStateExiting);
}

TEST(AppState, DetachingWaitsForACallInProgress) {
    Framework::ZefPlatform platform;
    StateObserver observer;
    // entered reports that the callback is running and release holds it there. A promise can be
    // set only once, so this test must cause just one change.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callDone{false};
    observer.onChange = [&](Zef::AppState) {
        entered.set_value();
        released.wait();
        callDone = true;
    };
    std::thread changer([&] { platform.setAppState(Zef::kAppStateRunning); });
    // Without this wait the detach could come before the call, and there would be nothing to wait
    // for.
    entered.get_future().wait();
    bool doneWhenDetached = false;
    std::thread detacher([&] {
        observer.detach();
        // Reads false if detach() returned while the callback was still held.
        doneWhenDetached = callDone.load();
    });
    // Gives a detach that does not wait the chance to return early; the result does not depend
    // on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    changer.join();
    detacher.join();
    EXPECT_TRUE(doneWhenDetached);
}

TEST(AppState, UtilitiesSetAndGetThePlatformsState) {
    ZefTest::LogCapture log;
    // Without a host there is no platform object: the initial state, and a set does nothing.
    EXPECT_EQ(Utilities::AppState::get(), Zef::kAppStateStarting);
    {
        StateObserver observer;
        Utilities::AppState::set(Zef::kAppStateExiting);
        EXPECT_TRUE(observer.seen.empty());
        // The 4 is the numeric value of kAppStateExiting.
        EXPECT_EQ(log.count("set_app_state_no_platform|state=4"), 1u);
    }

    ZefTest::TestHost testHost;
    // Declared after testHost, so it is destroyed, and detached, first.
    StateObserver observer;
    Utilities::AppState::set(Zef::kAppStateSigningIn);
    Utilities::AppState::set(Zef::kAppStateRunning);
    EXPECT_EQ(Utilities::AppState::get(), Zef::kAppStateRunning);
    EXPECT_EQ(testHost.host().platform()->getAppState(), Zef::kAppStateRunning);
    EXPECT_EQ(observer.seen, (Changes{{Zef::kAppStateStarting, Zef::kAppStateSigningIn},
                                      {Zef::kAppStateSigningIn, Zef::kAppStateRunning}}));
}

}  // namespace
