// Load-time set-up of the module. The module stays loaded for the life of the process; its
// registrations are made when it is loaded (and again if a host withdrew them and then asks for
// one of its keys) and withdrawn when the host stops, in reverse order of the members below.
// None of them creates a registered object, posts work or connects to a signal.
#include <memory>
#include <string>

// Load-time set-up of the module, in one file so that its order is the order of the
// definitions below: they run when the host loads libhubaddon.so and are destroyed in reverse
// order when it unloads it, each withdrawing what it registered. None of them creates a
// registered object, posts work or connects to a signal.
#include "Manager/account/LoginHistoryManager.h"
#include "Manager/account/LoginManager.h"
#include "Manager/account/ModuleSwitchManager.h"
#include "Manager/account/RegionManager.h"
#include "Manager/account/SessionManager.h"
#include "Manager/account/SettingsManager.h"
#include "Manager/account/VersionControlManager.h"
#include "Manager/media/AvatarManager.h"
#include "Manager/media/VoiceOverlayConfigManager.h"
#include "Manager/media/SoundManager.h"
#include "Manager/media/ThemeManager.h"
#include "Manager/media/FileTransHelper.h"
#include "Manager/media/VoiceEngineManager.h"
#include "Manager/social/TagManager.h"
#include "Manager/social/UserGameInfoManager.h"
#include "Manager/social/MyInfoManager.h"
#include "Manager/social/UserInfoManager.h"
#include "Manager/social/DiscussionAvatarManager.h"
#include "Manager/social/DiscussionManager.h"
#include "Manager/updates/AppUpdateManager.h"
#include "Manager/updates/StatsManager.h"
#include "Manager/updates/UpdateCheckManager.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "module/autotask/AppUpdateAutoTask.h"
#include "runtime/autotask/AutoTaskRegistrar.h"
#include "module/autotask/HeartbeatAutoTask.h"
#include "module/autotask/TokenUpdateAutoTask.h"
#include "runtime/load/Registration.h"
#include "module/plugin/HubAddon.h"
#include "runtime/router/NetworkRouterManager.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/ZefDataSetup.h"

namespace {

struct ModuleRegistrations {
    // The auto tasks' creators, so the host's auto-task manager can make them; withdrawn last,
    // with "token_update" first.
    AutoTaskRegistrar appUpdateTaskRegistrar{ZefGame::AppUpdateAutoTask::kName, &createAppUpdateAutoTask};
    AutoTaskRegistrar heartbeatTaskRegistrar{ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask};
    AutoTaskRegistrar tokenUpdateTaskRegistrar{ZefCore::TokenUpdateAutoTask::kName, &createTokenUpdateAutoTask};

    // The plug-in object, then the module's named signals.
    std::shared_ptr<void> hubAddonRegistration =
        ZefCore::registerModuleClass<ZefCore::IHubAddon, ZefCore::HubAddon>(Keys::kHubAddon);
    NamedSignalHolder namedSignalHolder = createNamedSignals();

    // The managers, in the order of their table (those that exist so far).
    std::shared_ptr<void> appUpdateRegistration =
        ZefCore::registerModuleClass<ZefCore::IAppUpdateManager, ZefCore::AppUpdateManager>(Keys::kAppUpdateManager);
    std::shared_ptr<void> avatarRegistration =
        ZefCore::registerModuleClass<ZefCore::IAvatarManager, ZefCore::AvatarManager>(Keys::kAvatarManager);
    std::shared_ptr<void> discussionAvatarRegistration =
        ZefCore::registerModuleClass<ZefCore::IDiscussionAvatarManager, ZefCore::DiscussionAvatarManager>(
            Keys::kDiscussionAvatarManager);
    std::shared_ptr<void> discussionRegistration =
        ZefCore::registerModuleClass<ZefCore::IDiscussionManager, ZefCore::DiscussionManager>(Keys::kDiscussionManager);
    std::shared_ptr<void> fileTransHelperRegistration =
        ZefCore::registerModuleClass<ZefCore::IFileTransHelper, ZefCore::FileTransHelper>(Keys::kFileTransHelper);
    std::shared_ptr<void> loginHistoryRegistration =
        ZefCore::registerModuleClass<ZefCore::ILoginHistoryManager, ZefCore::LoginHistoryManager>(
            Keys::kLoginHistoryManager);
    std::shared_ptr<void> loginRegistration =
        ZefCore::registerModuleClass<ZefCore::ILoginManager, ZefCore::LoginManager>(Keys::kLoginManager);
    std::shared_ptr<void> moduleSwitchRegistration =
        ZefCore::registerModuleClass<ZefCore::IModuleSwitchManager, ZefCore::ModuleSwitchManager>(
            Keys::kModuleSwitchManager);
    std::shared_ptr<void> myInfoRegistration =
        ZefCore::registerModuleClass<ZefCore::IMyInfoManager, ZefCore::MyInfoManager>(Keys::kMyInfoManager);
    std::shared_ptr<void> networkRouterRegistration =
        ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
            Keys::kNetworkRouterManager);
    std::shared_ptr<void> voiceOverlayRegistration =
        ZefCore::registerLoadingModuleClass<ZefCore::IVoiceOverlayConfigManager, ZefCore::VoiceOverlayConfigManager>(
            Keys::kVoiceOverlayManager);
    std::shared_ptr<void> regionRegistration =
        ZefCore::registerModuleClass<ZefCore::IRegionManager, ZefCore::RegionManager>(Keys::kRegionManager);
    std::shared_ptr<void> sessionRegistration =
        ZefCore::registerModuleClass<ZefCore::ISessionManager, ZefCore::SessionManager>(Keys::kSessionManager);
    std::shared_ptr<void> settingsRegistration =
        ZefCore::registerModuleClass<ZefCore::ISettingsManager, ZefCore::SettingsManager>(Keys::kSettingsManager);
    std::shared_ptr<void> themeRegistration =
        ZefCore::registerModuleClass<ZefCore::IThemeManager, ZefCore::ThemeManager>(Keys::kSkinManager);
    std::shared_ptr<void> soundRegistration =
        ZefCore::registerModuleClass<ZefCore::ISoundManager, ZefCore::SoundManager>(Keys::kSoundManager);
    std::shared_ptr<void> statsRegistration =
        ZefCore::registerModuleClass<ZefCore::IStatsManager, ZefCore::StatsManager>(Keys::kStatsManager);
    std::shared_ptr<void> tagRegistration =
        ZefCore::registerModuleClass<ZefCore::ITagManager, ZefCore::TagManager>(Keys::kTagManager);
    std::shared_ptr<void> updateCheckRegistration =
        ZefCore::registerModuleClass<ZefCore::IUpdateCheckManager, ZefCore::UpdateCheckManager>(
            Keys::kUpdateCheckManager);
    std::shared_ptr<void> userGameInfoRegistration =
        ZefCore::registerModuleClass<ZefCore::IUserGameInfoManager, ZefCore::UserGameInfoManager>(
            Keys::kUserGameInfoManager);
    std::shared_ptr<void> userInfoRegistration =
        ZefCore::registerModuleClass<ZefCore::IUserInfoManager, ZefCore::UserInfoManager>(Keys::kUserInfoManager);
    std::shared_ptr<void> versionControlRegistration =
        ZefCore::registerModuleClass<ZefCore::IVersionControlManager, ZefCore::VersionControlManager>(
            Keys::kVersionControlManager);
    std::shared_ptr<void> voiceEngineRegistration =
        ZefCore::registerModuleClass<ZefCore::IVoiceEngineManager, ZefCore::VoiceEngineManager>(
            Keys::kVoiceEngineManager);
};

// Made and dropped only by the registry, which never runs the two at once.
std::unique_ptr<ModuleRegistrations>& registrations() {
    static std::unique_ptr<ModuleRegistrations> current;
    return current;
}

std::wstring moduleFile() {
    const std::wstring key = Keys::kHubAddon;
    return key.substr(0, key.find(L'@'));
}

// The wire messages first: they are the process's for good.
const bool schemaReady = (ZefData::protobuf_AddDesc_ZefData_2eproto(), true);

const bool attached = (Framework::GetObjBase()->addModule(
                           moduleFile(), [] { registrations() = std::make_unique<ModuleRegistrations>(); },
                           [] { registrations().reset(); }),
                       true);

}  // namespace
