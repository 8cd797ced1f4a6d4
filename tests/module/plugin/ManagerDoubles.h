/*
 * Gives the plug-in tests short names for the shared fakes, a compile-time lookup from a manager
 * interface to its fake class, and a way to register a fake with the object base. A test picks a
 * type by alias or lookup, hands it to registerDouble, and holds the returned handle for as long
 * as the key should resolve.
 */
#pragma once

// The plug-in tests' names for the shared manager fakes (tests/support/ManagerFakes.h).

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ManagerFakes.h"

namespace ZefTest {

using NetworkRouterDouble = NetworkRouterManagerFake;
using MyInfoDouble = MyInfoManagerFake;
using LoginDouble = LoginManagerFake;
using SessionDouble = SessionManagerFake;
using VersionControlDouble = VersionControlManagerFake;
using SettingsDouble = SettingsManagerFake;
using AvatarDouble = AvatarManagerFake;
using VoiceDouble = VoiceEngineManagerFake;
using LoginHistoryDouble = LoginHistoryManagerFake;
using AutoTaskDouble = AutoTaskManagerFake;

// Declared without a body, so asking for an interface that has no entry in the list below fails to
// compile.
template <class Interface>
struct FakeFor;
#define ZEF_FAKE_FOR(Interface, Fake) \
    template <>                       \
    struct FakeFor<Interface> {       \
        using type = Fake;            \
    };
ZEF_FAKE_FOR(ZefCore::ISoundManager, SoundManagerFake)
ZEF_FAKE_FOR(ZefCore::IRegionManager, RegionManagerFake)
ZEF_FAKE_FOR(ZefCore::IUpdateCheckManager, UpdateCheckManagerFake)
ZEF_FAKE_FOR(ZefCore::IModuleSwitchManager, ModuleSwitchManagerFake)
ZEF_FAKE_FOR(ZefCore::IDiscussionAvatarManager, DiscussionAvatarManagerFake)
ZEF_FAKE_FOR(ZefCore::IThemeManager, ThemeManagerFake)
ZEF_FAKE_FOR(ZefCore::IAppUpdateManager, AppUpdateManagerFake)
ZEF_FAKE_FOR(ZefCore::IUserGameInfoManager, UserGameInfoManagerFake)
ZEF_FAKE_FOR(ZefCore::IUserInfoManager, UserInfoManagerFake)
ZEF_FAKE_FOR(ZefCore::ITagManager, TagManagerFake)
ZEF_FAKE_FOR(ZefCore::IDiscussionManager, DiscussionManagerFake)
#undef ZEF_FAKE_FOR
template <class Interface>
using CreatedOnly = typename FakeFor<Interface>::type;
template <class Interface>
using DatabaseLoaded = typename FakeFor<Interface>::type;

// The hardware report records under one category and action.
class StatsDouble : public StatsManagerFake {
public:
    StatsDouble(Journal& j, const std::string& name) : StatsManagerFake(j, name) {
        expectedCategory = "Login";
        expectedAction = "Info";
    }
};

// Registers Double (requested as Interface) under `key`; each creation makes a new object that
// writes to `journal`. The handle withdraws the key.
template <class Interface, class Double>
std::shared_ptr<void> registerDouble(const wchar_t* key, Journal& journal, const std::string& name,
                                     std::vector<Double*>* made = nullptr) {
    // The factory holds the journal by reference and `made` as a plain pointer, so both must
    // outlive its last call; only `name` is copied. Pointers collected in `made` own nothing and
    // dangle once the deleter has run.
    return Framework::GetObjBase()->registerClass(
        key,
        [&journal, name, made]() -> void* {
            auto* d = new Double(journal, name);
            if (made) made->push_back(d);
            // Convert to Interface before the pointer becomes void*, because the deleter casts
            // back to exactly that type; with several bases, a Double* may hold a different
            // address.
            return static_cast<Interface*>(d);
        },
        [](void* p) { delete static_cast<Interface*>(p); });
}

}  // namespace ZefTest
