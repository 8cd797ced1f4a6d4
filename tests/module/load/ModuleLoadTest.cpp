// Loads the real libhubaddon.so through the object registry, as the host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "host/platform/ZefPlatform.h"
#include "host/autotask/AutoTaskManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

namespace {

// The module's keys in the order they are registered at load.
const std::vector<std::wstring> kModuleKeys = {
    Keys::kHubAddon,
    Keys::kAppUpdateManager,
    Keys::kAvatarManager,
    Keys::kDiscussionAvatarManager,
    Keys::kDiscussionManager,
    Keys::kFileTransHelper,
    Keys::kLoginHistoryManager,
    Keys::kLoginManager,
    Keys::kModuleSwitchManager,
    Keys::kMyInfoManager,
    Keys::kNetworkRouterManager,
    Keys::kVoiceOverlayManager,
    Keys::kRegionManager,
    Keys::kSessionManager,
    Keys::kSettingsManager,
    Keys::kSkinManager,
    Keys::kSoundManager,
    Keys::kStatsManager,
    Keys::kTagManager,
    Keys::kUpdateCheckManager,
    Keys::kUserGameInfoManager,
    Keys::kUserInfoManager,
    Keys::kVersionControlManager,
    Keys::kVoiceEngineManager,
};

TEST(ModuleLoad, RegistersItsKeysWithoutCreatingObjectsAndWithdrawsThemInReverse) {
    ZefTest::TempDir data;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(data.path(), ""), &error)) << error;

    ZefTest::LogCapture log;
    auto taskEvents = [&log](const std::string& event) {
        std::vector<std::string> names;
        for (const auto& line : log.lines()) {
            if (line.message.rfind(event + "|name=", 0) != 0) continue;
            std::string name = line.message.substr(event.size() + 6);
            names.push_back(name.substr(0, name.find('|')));
        }
        return names;
    };
    auto registry = Framework::GetObjBase();
    std::vector<std::pair<std::wstring, bool>> events;
    registry->setRegistrationObserver([&events](const std::wstring& key, bool registered) {
        if (key.rfind(L"hubaddon.dll@", 0) == 0) events.emplace_back(key, registered);
    });

    // Finding the plug-in's class loads the module without creating the plug-in.
    ASSERT_TRUE(registry->loadModule(Keys::kHubAddon));
    std::vector<std::wstring> registered;
    for (const auto& e : events) {
        if (e.second) registered.push_back(e.first);
    }
    EXPECT_EQ(registered, kModuleKeys);
    // The auto tasks' creators reach the host's auto-task manager.
    EXPECT_EQ(taskEvents("register_task"), (std::vector<std::string>{"app_update", "heartbeat", "token_update"}));
    for (const std::wstring& key : kModuleKeys) {
        EXPECT_TRUE(registry->isRegistered(key));
        EXPECT_FALSE(registry->findObject<void>(key));
    }

    // The named signals exist.
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    using State = Framework::SignalManager2::EntryState;
    EXPECT_EQ(signals->entryState("BuddyListUpdated"), State::Created);
    EXPECT_EQ(signals->entryState("MyUserKezUnfoUpdated"), State::Created);

    // The host's stop withdraws the keys, last first; the module stays loaded.
    const std::string path = registry->moduleFolder() + "/libhubaddon.so";
    events.clear();
    host.stop();
    std::vector<std::wstring> withdrawn;
    for (const auto& e : events) {
        if (!e.second) withdrawn.push_back(e.first);
    }
    EXPECT_EQ(withdrawn, std::vector<std::wstring>(kModuleKeys.rbegin(), kModuleKeys.rend()));
    EXPECT_EQ(taskEvents("unregister_task"), (std::vector<std::string>{"token_update", "heartbeat", "app_update"}));
    for (const std::wstring& key : kModuleKeys) EXPECT_FALSE(registry->isRegistered(key));
    EXPECT_NE(signals->entryState("BuddyListUpdated"), State::Created);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_TRUE(handle) << "module unloaded";
    if (handle) ::dlclose(handle);

    // A host started again gets the registrations back from the loaded module.
    ZefTest::TempDir again;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(again.path(), ""), &error)) << error;
    events.clear();
    ASSERT_TRUE(registry->loadModule(Keys::kNetworkRouterManager));
    registered.clear();
    for (const auto& e : events) {
        if (e.second) registered.push_back(e.first);
    }
    EXPECT_EQ(registered, kModuleKeys);
    EXPECT_EQ(signals->entryState("BuddyListUpdated"), State::Created);

    registry->setRegistrationObserver(nullptr);
    host.stop();
}

// What a host that unloads the module does: the test's own reference and the registry's.
void closeModuleLibrary() {
    const std::string path = Framework::GetObjBase()->moduleFolder() + "/libhubaddon.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(handle);
    ::dlclose(handle);
    ::dlclose(handle);
}

TEST(ModuleLoad, ASignalHeldByAnotherModuleOutlivesTheModulesStopAndUnloading) {
    ZefTest::TempDir data;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(data.path(), ""), &error)) << error;
    auto registry = Framework::GetObjBase();
    ASSERT_TRUE(registry->loadModule(Keys::kHubAddon));

    // Another module holds one of the module's signals and a connection to it.
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    auto held = signals->createSignal<void()>("BuddyListUpdated");
    ASSERT_TRUE(held);
    int calls = 0;
    auto connection = signals->connect<void()>("BuddyListUpdated", [&calls] { ++calls; }, "OtherModule::onBuddyListUpdated");
    signals->emitSignal<void()>("BuddyListUpdated");
    EXPECT_EQ(calls, 1);

    closeModuleLibrary();
    host.stop();
    // Emitting and releasing run the signal's own code and deleter, which must still be there.
    signals->emitSignal<void()>("BuddyListUpdated");
    EXPECT_EQ(calls, 2);
    connection.reset();
    held.reset();
    EXPECT_NE(signals->entryState("BuddyListUpdated"), Framework::SignalManager2::EntryState::Created);
}

TEST(ModuleLoad, StoppingWhileAModuleTaskRunsNeitherHangsNorLoadsTheModuleAgain) {
    ZefTest::TempDir data;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(data.path(), ""), &error)) << error;
    auto registry = Framework::GetObjBase();
    int loadFailures = 0;
    registry->setLoadFailureHook([&loadFailures](const std::wstring&, const std::wstring&) { ++loadFailures; });
    ASSERT_TRUE(registry->loadModule(Keys::kHubAddon));

    // The heartbeat's first step asks for the platform: the run pauses there until released,
    // then asks for a key of the module that is not registered, as its statistics step does.
    ZefTest::Event entered, release;
    std::atomic<bool> missFound{true};
    std::shared_ptr<Framework::ZefPlatform> platform = host.platform();
    std::shared_ptr<void> pausingPlatform = registry->registerClass(
        Keys::kPlatform,
        [&]() -> void* {
            entered.set();
            release.wait();
            missFound = static_cast<bool>(Framework::GetObjBase()->getObject<void>(Keys::kStatsManager));
            return static_cast<Framework::IZefPlatform*>(platform.get());
        },
        [](void*) {});
    ZefTest::Event pluginWithdrawn;
    registry->setRegistrationObserver([&pluginWithdrawn](const std::wstring& key, bool registered) {
        if (key == Keys::kHubAddon && !registered) pluginWithdrawn.set();
    });
    auto tasks = host.autoTaskManager();
    ASSERT_TRUE(tasks->configureTask("heartbeat", 1));
    ASSERT_TRUE(tasks->startTask("heartbeat"));
    ASSERT_TRUE(entered.wait());

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        closeModuleLibrary();
        host.stop();
        stopped = true;
    });
    // The run goes on once the module's registrations are being withdrawn.
    EXPECT_TRUE(pluginWithdrawn.wait());
    release.set();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!stopped) {
        std::fprintf(stderr, "the stop hangs on the running task\n");
        std::_Exit(1);
    }
    stopper.join();
    EXPECT_FALSE(missFound);
    EXPECT_EQ(loadFailures, 0);
    registry->setRegistrationObserver(nullptr);
    registry->setLoadFailureHook(nullptr);
    pausingPlatform.reset();
}

}  // namespace
