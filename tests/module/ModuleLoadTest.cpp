// Loads the real libhubaddon.so through the object registry, as the host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// The module's keys in the order they are registered at load.
const std::vector<std::wstring> kModuleKeys = {
    Keys::kHubAddon,
    Keys::kNetworkRouterManager,
    Keys::kRegionManager,
    Keys::kModuleSwitchManager,
    Keys::kDiscussionManager,
    Keys::kDiscussionAvatarManager,
};

// The temporary folder is declared before the host, so it is destroyed after it and still exists
// while the host uses it. The host has to be started before the load, since loading already
// registers auto tasks with it.
TEST(ModuleLoad, RegistersItsKeysWithoutCreatingObjectsAndWithdrawsThemInReverse) {
    ZefTest::TempDir data;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(data.path(), ""), &error)) << error;

    ZefTest::LogCapture log;
    // Returns the task names from matching log lines, in log order. For
    // "register_task|name=heartbeat|x" the event has 13 characters and "|name=" has 6, so the name
    // starts at 19 and is cut at the next '|'; without another '|' the rest of the line is the
    // name. The match must begin at position 0, which keeps "unregister_task" lines out of the
    // "register_task" result.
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

    // Unloading withdraws the keys, last first.
    const std::string path = registry->moduleFolder() + "/libhubaddon.so";
    // RTLD_NOLOAD gives a handle only if the library is already loaded, and that handle counts as
    // one more reference. This is why two dlclose calls follow.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(handle);
    // Drops the load's events so that what the observer adds from here on comes from the unload.
    // The log needs no clearing, because taskEvents filters by event name.
    events.clear();
    ::dlclose(handle);  // ours
    ::dlclose(handle);  // the registry's
    EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "module still loaded";
    std::vector<std::wstring> withdrawn;
    for (const auto& e : events) {
        if (!e.second) withdrawn.push_back(e.first);
    }
    EXPECT_EQ(withdrawn, std::vector<std::wstring>(kModuleKeys.rbegin(), kModuleKeys.rend()));
    EXPECT_EQ(taskEvents("unregister_task"), (std::vector<std::string>{"token_update", "heartbeat", "app_update"}));
    for (const std::wstring& key : kModuleKeys) EXPECT_FALSE(registry->isRegistered(key));
    EXPECT_NE(signals->entryState("BuddyListUpdated"), State::Created);

    // The observer refers to the local events vector, so it is detached before the host stops and
    // the vector goes out of scope.
    registry->setRegistrationObserver(nullptr);
    host.stop();
}

}  // namespace
