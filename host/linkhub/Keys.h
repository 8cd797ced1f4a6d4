/*
 * Names the process's shared objects by wide-string constants, which callers pass to the object
 * registry; ZefBasePlugin::getInstance, for example, gives kHubAddon to findObject to reach the
 * plug-in object. A key carries no type, so the caller's template argument has to match the object
 * registered under it, and nothing here checks that. The constants are inline, so every source
 * file that includes them shares one definition. kHostServices repeats the keys of the host and
 * voice groups, and has to be kept in step with them by hand.
 */
#pragma once

// Registry keys: the module's file name, "@" and an object name. One definition each.
namespace Keys {

// The plug-in object and the module's service objects.
inline constexpr const wchar_t* kHubAddon = L"hubaddon.dll@hubaddon";
// From here to the end of the group the part before "@" is the same as in kHubAddon, and the
// object name gains the prefix "ZefCore.". None of these keys is in kHostServices, so the rule
// given there for a missing service does not cover them.
inline constexpr const wchar_t* kAppUpdateManager = L"hubaddon.dll@ZefCore.AppUpdateManager";
inline constexpr const wchar_t* kAvatarManager = L"hubaddon.dll@ZefCore.AvatarManager";
inline constexpr const wchar_t* kDiscussionAvatarManager = L"hubaddon.dll@ZefCore.DiscussionAvatarManager";
inline constexpr const wchar_t* kDiscussionManager = L"hubaddon.dll@ZefCore.DiscussionManager";
inline constexpr const wchar_t* kFileTransHelper = L"hubaddon.dll@ZefCore.FileTransHelper";
inline constexpr const wchar_t* kLoginHistoryManager = L"hubaddon.dll@ZefCore.LoginHistoryManager";
inline constexpr const wchar_t* kLoginManager = L"hubaddon.dll@ZefCore.LoginManager";
inline constexpr const wchar_t* kModuleSwitchManager = L"hubaddon.dll@ZefCore.ModuleSwitchManager";
inline constexpr const wchar_t* kMyInfoManager = L"hubaddon.dll@ZefCore.MyInfoManager";
inline constexpr const wchar_t* kNetworkRouterManager = L"hubaddon.dll@ZefCore.NetworkRouterManager";
inline constexpr const wchar_t* kVoiceOverlayManager = L"hubaddon.dll@ZefCore.VoiceOverlayManager";
inline constexpr const wchar_t* kRegionManager = L"hubaddon.dll@ZefCore.RegionManager";
inline constexpr const wchar_t* kSessionManager = L"hubaddon.dll@ZefCore.SessionManager";
inline constexpr const wchar_t* kSettingsManager = L"hubaddon.dll@ZefCore.SettingsManager";
inline constexpr const wchar_t* kSkinManager = L"hubaddon.dll@ZefCore.SkinManager";
inline constexpr const wchar_t* kSoundManager = L"hubaddon.dll@ZefCore.SoundManager";
inline constexpr const wchar_t* kStatsManager = L"hubaddon.dll@ZefCore.StatsManager";
inline constexpr const wchar_t* kTagManager = L"hubaddon.dll@ZefCore.TagManager";
inline constexpr const wchar_t* kUpdateCheckManager = L"hubaddon.dll@ZefCore.UpdateCheckManager";
inline constexpr const wchar_t* kUserGameInfoManager = L"hubaddon.dll@ZefCore.UserGameInfoManager";
inline constexpr const wchar_t* kUserInfoManager = L"hubaddon.dll@ZefCore.UserInfoManager";
inline constexpr const wchar_t* kVersionControlManager = L"hubaddon.dll@ZefCore.VersionControlManager";
inline constexpr const wchar_t* kVoiceEngineManager = L"hubaddon.dll@ZefCore.VoiceEngineManager";

// Host services.
inline constexpr const wchar_t* kConfig = L"zefconfigmanager.dll@ZefConfig";
// A key added to this group must also be added to kHostServices, since the array is a plain list
// and does not pick up new constants.
inline constexpr const wchar_t* kDatabaseManager = L"zefdatabase.dll@Database.DatabaseManager";
inline constexpr const wchar_t* kNetworkManager = L"zefnetwork.dll@Net.ZefNetworkManager";
inline constexpr const wchar_t* kHttpNetManager = L"zefnetwork.dll@Net.ZefHttpNetManager";
// Shares its module file with the two keys above but has the prefix "Download." instead of "Net.",
// so neither part of a key can be derived from the other.
inline constexpr const wchar_t* kHttpDownloader = L"zefnetwork.dll@Download.ZefHttpDownloader";
inline constexpr const wchar_t* kPlatform = L"zefplatform.dll@Framework.ZefPlatform";
inline constexpr const wchar_t* kAutoTaskManager = L"zefautotaskmanager.dll@AutoTask.AutoTaskManager";
inline constexpr const wchar_t* kAppVersion = L"basekit.dll@ZefUtils.AppVersion";
inline constexpr const wchar_t* kJupHelper = L"basekit.dll@ZefUtils.JupHelper";
// The prefix "ZefUtils." also occurs under basekit.dll, so it does not tell which module file a
// key names.
inline constexpr const wchar_t* kSkinChangeNotifier = L"zefuibase.dll@ZefUtils.SkinChangeNotifier";
inline constexpr const wchar_t* kAppInfoManager = L"zefappinfomanager.dll@ZefAppInfoManager";
inline constexpr const wchar_t* kUpdateProcessManager = L"zefappinfomanager.dll@ZefUpdateProcessManager";
inline constexpr const wchar_t* kProcessHelper = L"taskwatch.dll@IPROCESSHELPER";

// Sibling modules.
inline constexpr const wchar_t* kLoginModuleLoginManager = L"signaddon.dll@ZefLogin.LoginManager";
inline constexpr const wchar_t* kMessageSessionManager = L"chataddon.dll@ZefIm.MessageSessionManager";
inline constexpr const wchar_t* kTalkRoomManager = L"chataddon.dll@ZefIm.TalkRoomManager";
inline constexpr const wchar_t* kShelfAddon = L"shelfaddon.dll@shelfaddon";
// The text says "playaddon" on both sides of "@", so a search for the constant's name will not
// find the key's text.
inline constexpr const wchar_t* kGameModule = L"playaddon.dll@playaddon";

// Voice library.
inline constexpr const wchar_t* kVoiceDeviceManager = L"zefvoice.dll@VoiceDeviceManager";
// This and the next two keys have the prefix "ZefVoice.", which kVoiceDeviceManager lacks; all
// four are listed in kHostServices.
inline constexpr const wchar_t* kAudioCapture = L"zefvoice.dll@ZefVoice.AudioCapture";
inline constexpr const wchar_t* kAudioRender = L"zefvoice.dll@ZefVoice.AudioRender";
inline constexpr const wchar_t* kAudioDampener = L"zefvoice.dll@ZefVoice.AudioDampener";

// The objects the host layer registers itself when it starts. The module files they name are
// not files on disk: a look-up of one of their keys that finds nothing registered is a missing
// service (the host says so once, at start), never a module to load.
inline constexpr const wchar_t* kHostServices[] = {
    kConfig,          kDatabaseManager,     kNetworkManager, kHttpNetManager, kHttpDownloader,
    kPlatform,        kAutoTaskManager,     kAppVersion,     kJupHelper,      kSkinChangeNotifier,
    kAppInfoManager,  kUpdateProcessManager, kProcessHelper, kVoiceDeviceManager, kAudioCapture,
    kAudioRender,     kAudioDampener,
};

}  // namespace Keys
