/*
 * Pairs each interface of the header with its registry key, so that callers need not know the key
 * or how the lookup is done. Every getter is one line over two file-local templates: get asks the
 * registry, and getAndKeep does the same and then gives the plug-in object a share in the result.
 * Nothing is cached here, so each call looks its key up again. Callers share ownership of what
 * they receive and have to test it before use.
 */
#include "runtime/ObjectGetters.h"

#include "host/framework/ZefBasePlugin.h"
#include "host/linkhub/Keys.h"
#include "host/net/IZefHttpDownloader.h"
#include "host/linkhub/ObjBase.h"

namespace {

// T has to be the interface the key was registered with. The module's own creators hand the
// registry an Interface pointer as void*, so asking with another type, even the concrete class,
// could yield a wrong address. The key is only a wide string, so the compiler accepts any pairing
// of the two.
template <class T>
std::shared_ptr<T> get(const wchar_t* key) {
    return Framework::GetObjBase()->getObject<T>(key);
}

// Gets the object and hands it to the plug-in object to keep (also when it is empty).
template <class T>
std::shared_ptr<T> getAndKeep(const wchar_t* key) {
    // Looked up once, so that the pointer kept and the pointer returned name the same object.
    std::shared_ptr<T> obj = get<T>(key);
    // The conversion to shared_ptr<void> shares the control block: the kept copy counts as a
    // further owner, and the last owner to go still runs the original deleter although the type is
    // erased.
    Framework::ZefBasePlugin::keepWithInstance(std::shared_ptr<void>(obj));
    return obj;
}

}  // namespace

std::shared_ptr<ZefCore::IAppUpdateManager> getAppUpdateManager() { return getAndKeep<ZefCore::IAppUpdateManager>(Keys::kAppUpdateManager); }
std::shared_ptr<ZefCore::IAvatarManager> getAvatarManager() { return getAndKeep<ZefCore::IAvatarManager>(Keys::kAvatarManager); }
std::shared_ptr<ZefCore::IDiscussionAvatarManager> getDiscussionAvatarManager() { return getAndKeep<ZefCore::IDiscussionAvatarManager>(Keys::kDiscussionAvatarManager); }
std::shared_ptr<ZefCore::IDiscussionManager> getDiscussionManager() { return getAndKeep<ZefCore::IDiscussionManager>(Keys::kDiscussionManager); }
std::shared_ptr<ZefCore::IFileTransHelper> getFileTransHelper() { return getAndKeep<ZefCore::IFileTransHelper>(Keys::kFileTransHelper); }
std::shared_ptr<ZefCore::ILoginHistoryManager> getLoginHistoryManager() { return getAndKeep<ZefCore::ILoginHistoryManager>(Keys::kLoginHistoryManager); }
std::shared_ptr<ZefCore::ILoginManager> getLoginManager() { return getAndKeep<ZefCore::ILoginManager>(Keys::kLoginManager); }
std::shared_ptr<ZefCore::IModuleSwitchManager> getModuleSwitchManager() { return getAndKeep<ZefCore::IModuleSwitchManager>(Keys::kModuleSwitchManager); }
// Fetched with get, so this call adds no owner but the returned pointer; a caller that needs the
// object for longer has to hold on to it. getSessionManager works the same way.
std::shared_ptr<ZefCore::IMyInfoManager> getMyInfoManager() { return get<ZefCore::IMyInfoManager>(Keys::kMyInfoManager); }
std::shared_ptr<ZefCore::INetworkRouterManager> getNetworkRouterManager() { return getAndKeep<ZefCore::INetworkRouterManager>(Keys::kNetworkRouterManager); }
std::shared_ptr<ZefCore::IRegionManager> getRegionManager() { return getAndKeep<ZefCore::IRegionManager>(Keys::kRegionManager); }
std::shared_ptr<ZefCore::ISessionManager> getSessionManager() { return get<ZefCore::ISessionManager>(Keys::kSessionManager); }
std::shared_ptr<ZefCore::ISettingsManager> getSettingsManager() { return getAndKeep<ZefCore::ISettingsManager>(Keys::kSettingsManager); }
// The key says skin where the interface says theme; search for kSkinManager when tracing the
// registration.
std::shared_ptr<ZefCore::IThemeManager> getThemeManager() { return getAndKeep<ZefCore::IThemeManager>(Keys::kSkinManager); }
std::shared_ptr<ZefCore::ISoundManager> getSoundManager() { return getAndKeep<ZefCore::ISoundManager>(Keys::kSoundManager); }
std::shared_ptr<ZefCore::IStatsManager> getStatsManager() { return getAndKeep<ZefCore::IStatsManager>(Keys::kStatsManager); }
std::shared_ptr<ZefCore::ITagManager> getTagManager() { return getAndKeep<ZefCore::ITagManager>(Keys::kTagManager); }
std::shared_ptr<ZefCore::IUpdateCheckManager> getUpdateCheckManager() { return getAndKeep<ZefCore::IUpdateCheckManager>(Keys::kUpdateCheckManager); }
std::shared_ptr<ZefCore::IUserGameInfoManager> getUserGameInfoManager() { return getAndKeep<ZefCore::IUserGameInfoManager>(Keys::kUserGameInfoManager); }
std::shared_ptr<ZefCore::IUserInfoManager> getUserInfoManager() { return getAndKeep<ZefCore::IUserInfoManager>(Keys::kUserInfoManager); }
std::shared_ptr<ZefCore::IVersionControlManager> getVersionControlManager() { return getAndKeep<ZefCore::IVersionControlManager>(Keys::kVersionControlManager); }
std::shared_ptr<ZefCore::IVoiceEngineManager> getVoiceEngineManager() { return getAndKeep<ZefCore::IVoiceEngineManager>(Keys::kVoiceEngineManager); }
// From here to the end each getter uses get, so none of these calls passes its object to the
// plug-in object.
std::shared_ptr<ZefTray::IShelfAddon> getShelfAddon() { return get<ZefTray::IShelfAddon>(Keys::kShelfAddon); }
std::shared_ptr<ZefIm::IMessageSessionManager> getMessageSessionManager() { return get<ZefIm::IMessageSessionManager>(Keys::kMessageSessionManager); }
std::shared_ptr<ZefIm::ITalkRoomManager> getTalkRoomManager() { return get<ZefIm::ITalkRoomManager>(Keys::kTalkRoomManager); }
std::shared_ptr<IProcessHelper> getProcessHelper() { return get<IProcessHelper>(Keys::kProcessHelper); }
std::shared_ptr<ZefGame::IAppInfoManager> getAppInfoManager() { return get<ZefGame::IAppInfoManager>(Keys::kAppInfoManager); }
std::shared_ptr<ZefGame::IUpdateProcessManager> getUpdateProcessManager() { return get<ZefGame::IUpdateProcessManager>(Keys::kUpdateProcessManager); }
// AutoTaskRegistrar calls this while the module loads, before the plug-in class is registered, so
// the lookup must not depend on a plug-in object.
std::shared_ptr<AutoTask::IAutoTaskManager> getAutoTaskManager() { return get<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager); }
std::shared_ptr<Config::IZefConfig> getConfig() { return get<Config::IZefConfig>(Keys::kConfig); }
std::shared_ptr<Database::IDatabaseManager> getDatabaseManager() { return get<Database::IDatabaseManager>(Keys::kDatabaseManager); }
std::shared_ptr<Net::IZefHttpNetManager> getHttpNetManager() { return get<Net::IZefHttpNetManager>(Keys::kHttpNetManager); }
std::shared_ptr<Download::IZefHttpDownloader> getHttpDownloader() { return get<Download::IZefHttpDownloader>(Keys::kHttpDownloader); }
std::shared_ptr<ZefUtils::IAppVersion> getAppVersion() { return get<ZefUtils::IAppVersion>(Keys::kAppVersion); }
std::shared_ptr<ZefUtils::IJupHelper> getJupHelper() { return get<ZefUtils::IJupHelper>(Keys::kJupHelper); }
std::shared_ptr<Net::IZefNetworkManager> getNetworkManager() { return get<Net::IZefNetworkManager>(Keys::kNetworkManager); }
std::shared_ptr<Framework::IZefPlatform> getPlatform() { return get<Framework::IZefPlatform>(Keys::kPlatform); }
// Not the type getLoginManager returns: that one is ZefCore::ILoginManager, with a key constant of
// its own.
std::shared_ptr<ZefLogin::ILoginManager> getLoginModuleLoginManager() { return get<ZefLogin::ILoginManager>(Keys::kLoginModuleLoginManager); }
std::shared_ptr<ZefUtils::ISkinChangeNotifier> getSkinChangeNotifier() { return get<ZefUtils::ISkinChangeNotifier>(Keys::kSkinChangeNotifier); }
