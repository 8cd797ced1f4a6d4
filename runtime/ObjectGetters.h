#pragma once

#include <memory>

// Typed getters: each gets or creates one object through the object registry and returns it as
// its interface, empty when it cannot be had. The getters of the module's own managers (except
// my info and session) also hand the object to the plug-in object, which keeps it alive while
// the plug-in lives. Callable on any thread.

namespace ZefCore {
class IAppUpdateManager;
class IAvatarManager;
class IDiscussionAvatarManager;
class IDiscussionManager;
class IFileTransHelper;
class ILoginHistoryManager;
class ILoginManager;
class IModuleSwitchManager;
class IMyInfoManager;
class INetworkRouterManager;
class IRegionManager;
class ISessionManager;
class ISettingsManager;
class IThemeManager;
class ISoundManager;
class IStatsManager;
class ITagManager;
class IUpdateCheckManager;
class IUserGameInfoManager;
class IUserInfoManager;
class IVersionControlManager;
class IVoiceEngineManager;
}  // namespace ZefCore
namespace ZefTray { class IShelfAddon; }
namespace ZefIm {
class IMessageSessionManager;
class ITalkRoomManager;
}  // namespace ZefIm
class IProcessHelper;
namespace ZefGame {
class IAppInfoManager;
class IUpdateProcessManager;
}  // namespace ZefGame
namespace AutoTask { class IAutoTaskManager; }
namespace Config { class IZefConfig; }
namespace Database { class IDatabaseManager; }
namespace Download { class IZefHttpDownloader; }
namespace Net {
class IZefHttpNetManager;
class IZefNetworkManager;
}  // namespace Net
namespace ZefUtils {
class IAppVersion;
class IJupHelper;
}  // namespace ZefUtils
namespace Framework { class IZefPlatform; }
namespace ZefLogin { class ILoginManager; }
namespace ZefUtils { class ISkinChangeNotifier; }

std::shared_ptr<ZefCore::IAppUpdateManager> getAppUpdateManager();
std::shared_ptr<ZefCore::IAvatarManager> getAvatarManager();
std::shared_ptr<ZefCore::IDiscussionAvatarManager> getDiscussionAvatarManager();
std::shared_ptr<ZefCore::IDiscussionManager> getDiscussionManager();
std::shared_ptr<ZefCore::IFileTransHelper> getFileTransHelper();
std::shared_ptr<ZefCore::ILoginHistoryManager> getLoginHistoryManager();
std::shared_ptr<ZefCore::ILoginManager> getLoginManager();
std::shared_ptr<ZefCore::IModuleSwitchManager> getModuleSwitchManager();
std::shared_ptr<ZefCore::IMyInfoManager> getMyInfoManager();
std::shared_ptr<ZefCore::INetworkRouterManager> getNetworkRouterManager();
std::shared_ptr<ZefCore::IRegionManager> getRegionManager();
std::shared_ptr<ZefCore::ISessionManager> getSessionManager();
std::shared_ptr<ZefCore::ISettingsManager> getSettingsManager();
std::shared_ptr<ZefCore::IThemeManager> getThemeManager();
std::shared_ptr<ZefCore::ISoundManager> getSoundManager();
std::shared_ptr<ZefCore::IStatsManager> getStatsManager();
std::shared_ptr<ZefCore::ITagManager> getTagManager();
std::shared_ptr<ZefCore::IUpdateCheckManager> getUpdateCheckManager();
std::shared_ptr<ZefCore::IUserGameInfoManager> getUserGameInfoManager();
std::shared_ptr<ZefCore::IUserInfoManager> getUserInfoManager();
std::shared_ptr<ZefCore::IVersionControlManager> getVersionControlManager();
std::shared_ptr<ZefCore::IVoiceEngineManager> getVoiceEngineManager();
std::shared_ptr<ZefTray::IShelfAddon> getShelfAddon();
// The chat module's managers (a sibling module); empty while it does not run.
std::shared_ptr<ZefIm::IMessageSessionManager> getMessageSessionManager();
std::shared_ptr<ZefIm::ITalkRoomManager> getTalkRoomManager();
std::shared_ptr<IProcessHelper> getProcessHelper();
std::shared_ptr<ZefGame::IAppInfoManager> getAppInfoManager();
std::shared_ptr<ZefGame::IUpdateProcessManager> getUpdateProcessManager();
std::shared_ptr<AutoTask::IAutoTaskManager> getAutoTaskManager();
std::shared_ptr<Config::IZefConfig> getConfig();
std::shared_ptr<Database::IDatabaseManager> getDatabaseManager();
std::shared_ptr<Net::IZefHttpNetManager> getHttpNetManager();
std::shared_ptr<Download::IZefHttpDownloader> getHttpDownloader();
std::shared_ptr<ZefUtils::IAppVersion> getAppVersion();
std::shared_ptr<ZefUtils::IJupHelper> getJupHelper();
std::shared_ptr<Net::IZefNetworkManager> getNetworkManager();
std::shared_ptr<Framework::IZefPlatform> getPlatform();
// The login module's manager. The login module's plug-in object would keep it; no login module
// runs here, so the host's stand-in lives as long as the host.
std::shared_ptr<ZefLogin::ILoginManager> getLoginModuleLoginManager();
std::shared_ptr<ZefUtils::ISkinChangeNotifier> getSkinChangeNotifier();
