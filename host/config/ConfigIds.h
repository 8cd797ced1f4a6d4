#pragma once

#include <cstddef>
#include <cstdint>

// Every configuration id the client reads or writes, one constant each. Each comment gives the
// type (the getter/setter pair to use), what a reader does when the id is absent, and the
// meaning. "written back" means a loader that finds nothing stores the default it used.
//
// Ranges: the hundreds are server-delivered data files (IZefConfig::getDataFile); 1000-1199 are
// values the servers tune; 3000s start-up switches; 5000s facts about this machine; 7000s the
// user's settings; 8003 the time difference to the server.
namespace Config {
namespace Ids {

// --- Server-delivered data files (bytes, enciphered and compressed) -------------------------

// Recommended avatar catalogue (XML, root "datafile"); absent: no categories.
inline constexpr uint32_t kAvatarCatalogueFile = 103;
// Region list (XML, root "regionlist"); absent: empty region list.
inline constexpr uint32_t kRegionListFile = 106;
// Module switch rules (XML, root "datafile"); absent: the rules in force stay, none at start.
inline constexpr uint32_t kModuleSwitchRulesFile = 117;
// Audio dampener process white and black lists (XML, root "datafile"); absent: empty lists.
inline constexpr uint32_t kDampenerProcessListsFile = 118;
// Voice overlay list (JSON array of {"app_id", "process_name"}), decoded by the store itself
// (IZefConfig::decodeDataFile); absent or undecodable: empty table.
inline constexpr uint32_t kVoiceOverlayListFile = 120;
// Official theme list (XML, root "datafile"); absent: no official themes.
inline constexpr uint32_t kThemeListFile = 125;

// --- Values the servers tune ------------------------------------------------------------------

// string; absent: empty. Address start of shared (bit 31 clear) avatar pictures.
inline constexpr uint32_t kSharedAvatarUrlBase = 1010;
// unsigned; absent: 1296000. Renewal window of the long-term login token, seconds.
inline constexpr uint32_t kLongTermLoginTokenRenewWindow = 1011;
// unsigned; absent: 0. Margin taken off the single-sign-on key's expiry, seconds.
inline constexpr uint32_t kSsoKeyExpiryMargin = 1012;
// unsigned; absent: 300. Margin taken off a session token's expiry, seconds.
inline constexpr uint32_t kSessionTokenExpiryMargin = 1013;
// unsigned; absent: 900. Renewal window of the short-term login token, seconds.
inline constexpr uint32_t kShortTermLoginTokenRenewWindow = 1014;
// string; absent: empty. Path part that follows kSharedAvatarUrlBase in shared avatar addresses.
inline constexpr uint32_t kSharedAvatarUrlPath = 1015;
// string; absent: empty. Address start of users' own (bit 31 set) avatar pictures.
inline constexpr uint32_t kUserAvatarUrlBase = 1016;
// string; absent: empty. Server that avatar uploads go to.
inline constexpr uint32_t kAvatarUploadServer = 1022;
// string; absent: empty. Address start of avatars named by their 32-byte hex name.
inline constexpr uint32_t kNamedAvatarUrlBase = 1023;
// list of signed; absent: no id is packed (asked again at the next test). Avatar ids whose
// pictures ship with the client.
inline constexpr uint32_t kPackedAvatarIds = 1035;
// unsigned; absent or 0: no delayed check. Delay from start-up to the first installer pop-up
// check, milliseconds.
inline constexpr uint32_t kInstallerPopupCheckDelayMs = 1042;
// signed; absent: 20. Login history entries examined by the many-accounts rule.
inline constexpr uint32_t kManyAccountsHistorySize = 1043;
// signed; absent: 5. Most distinct accounts allowed among those entries on a personal machine.
inline constexpr uint32_t kManyAccountsMaxDistinct = 1044;
// unsigned; absent: 86400. Lifetime of a recent game list and of a game record, seconds.
inline constexpr uint32_t kGameInfoLifetime = 1045;
// unsigned 64-bit; absent: 0 (read again while 0). Refresh period of recommended buddies, seconds.
inline constexpr uint32_t kBuddyRecommendRefreshPeriod = 1046;
// unsigned; absent: 900. Interval before a user's game data is asked for again, seconds.
inline constexpr uint32_t kGameDataRefreshInterval = 1047;
// unsigned; absent: 2. Send count at which a failing start-up information request is given up.
inline constexpr uint32_t kInitInfoMaxSends = 1071;
// string; absent: empty. Address of the application list service ("app/lite_info_list").
inline constexpr uint32_t kAppListServiceUrl = 1082;
// list of signed; absent or empty: 5, 10, 30, 60, 120 (not stored). Reconnect delay brackets,
// seconds, expected to ascend; a bracket that does not gives its lower entry.
inline constexpr uint32_t kReconnectDelayBrackets = 1087;
// string; absent: empty. Address of the captcha image service ("image").
inline constexpr uint32_t kCaptchaServiceUrl = 1096;
// signed; absent: 3. Wait for the logout reply before the forced exit, seconds.
inline constexpr uint32_t kLogoutReplyWait = 1101;
// signed; absent: 10. Longest wait of the blocking token getters, seconds.
inline constexpr uint32_t kTokenGetterMaxWait = 1114;
// unsigned; absent: 100 (a stored 0 is read again). Shortest interval between amplitude meter
// blocks, milliseconds.
inline constexpr uint32_t kAmplitudeMeterIntervalMs = 1117;
// unsigned; absent: 40. Server default of the dampener percentage, read only when
// kDampenerPercentage is absent.
inline constexpr uint32_t kServerDampenerPercentage = 1132;
// unsigned; absent: 600. Interval between requests for one user's recent game list, seconds.
inline constexpr uint32_t kRecentGameListRequestInterval = 1138;
// unsigned; absent: 1296000. Lifetime given to an OAuth token on arrival, seconds.
inline constexpr uint32_t kOAuthTokenLifetime = 1146;
// unsigned; absent: 10004. Application id whose status marks a joined voice room.
inline constexpr uint32_t kVoiceRoomAppId = 1148;
// signed; absent: 5. History size needed by the single-account rule, and entries it examines.
inline constexpr uint32_t kSingleAccountHistorySize = 1158;
// signed; absent: 86400. Span one account's logins must exceed for the single-account rule,
// seconds.
inline constexpr uint32_t kSingleAccountMinSpan = 1159;
// unsigned; absent: 0. Kez value needed to upload stickers.
inline constexpr uint32_t kStickerUploadMinKez = 1168;
// string; absent: the built-in theme content address. Base address of theme images (used as
// is: nothing is inserted before a file name).
inline constexpr uint32_t kThemeBaseUrl = 1172;

// --- Start-up switches ------------------------------------------------------------------------

// bool; absent: false. Launch flag handed out by the session manager.
inline constexpr uint32_t kLaunchFlag = 3002;
// bool; absent: false. Treat this machine as personal.
inline constexpr uint32_t kTreatAsPersonalPc = 3011;

// --- Facts about this machine -----------------------------------------------------------------

// string; absent: "en". Language code of the user interface.
inline constexpr uint32_t kLanguage = 5001;
// unsigned; absent: 0x220A. Presence status resumed when the application comes back
// (0, 0x1100, 0x1200 and 0x2101 also mean 0x220A).
inline constexpr uint32_t kSavedPresenceStatus = 5002;
// string; absent: "SG" where a region is needed. Real region of the account, as the servers
// report it.
inline constexpr uint32_t kRealRegion = 5003;
// unsigned; absent: 0. File version of the installed client, written by the updater.
inline constexpr uint32_t kInstalledFileVersion = 5005;
// unsigned; absent: 0. Version of the installer that has already been downloaded.
inline constexpr uint32_t kDownloadedInstallerVersion = 5006;
// string; absent: empty path. Installer path when the application version mode is not 1.
inline constexpr uint32_t kInstallerPath = 5007;
// string; absent or empty: "apps" in the data folder. Application install root folder chosen
// by the user; the host's path helper reads it (ZefPathHelper::getDefaultAppInstallPath).
inline constexpr uint32_t kAppInstallRootPath = 5010;
// string; absent: empty path. Installer path when the application version mode is 1.
inline constexpr uint32_t kInstallerPathVersionMode1 = 5014;
// bool; absent: false. DisableCefProxy.
inline constexpr uint32_t kDisableCefProxy = 5016;
// bool; absent: false, written true when a rule finds the machine personal.
inline constexpr uint32_t kIsPersonalPc = 5017;
// bool; absent: nothing happens. First-launch flag, read and cleared by the hardware report.
inline constexpr uint32_t kFirstLaunch = 5019;
// string; absent or empty: nothing stored. Unsent statistics records as one JSON array.
inline constexpr uint32_t kUnsentStats = 5021;

// --- The user's settings ------------------------------------------------------------------------

// bool; absent: true, written back. KeepMessageHistory.
inline constexpr uint32_t kKeepMessageHistory = 7004;
// bool; absent: true, written back. AcceptMessagesFromStrangers.
inline constexpr uint32_t kAcceptMessagesFromStrangers = 7005;
// bool; absent: true, written back. AcceptRequestsFromStrangers.
inline constexpr uint32_t kAcceptRequestsFromStrangers = 7006;
// bool; absent: true, written back. EnableSound.
inline constexpr uint32_t kEnableSound = 7007;
// bool; absent: true, written back. ReceiveNudges.
inline constexpr uint32_t kReceiveNudges = 7008;
// bool; absent: true, written back. EnableScreenshotCapture.
inline constexpr uint32_t kEnableScreenshotCapture = 7009;
// bool; absent: true, written back. HideWhenGameStart.
inline constexpr uint32_t kHideWhenGameStart = 7011;
// bool; absent: true, written back (the buddy-online test reads absent as false).
// NotifyWhenBuddyOnline.
inline constexpr uint32_t kNotifyWhenBuddyOnline = 7013;
// bool; absent: false, written back. PromptBeforeSavingFile.
inline constexpr uint32_t kPromptBeforeSavingFile = 7014;
// string; absent or empty: "Downloads" in the home folder. DefaultFileSaveDir; the host's path
// helper reads it (ZefPathHelper::getDefaultFileSavePath).
inline constexpr uint32_t kDefaultFileSaveDir = 7016;
// unsigned 64-bit; absent: 0. Time (seconds since 1970) after which the buddies' Kez records are
// due again.
inline constexpr uint32_t kBuddyKezDueTime = 7017;
// string; absent: kept, falls back to kRealRegion or "SG" when not a valid region. Region chosen
// by the user.
inline constexpr uint32_t kSelectedRegion = 7018;
// string; absent: theme 1 is selected. Full image path of the selected theme.
inline constexpr uint32_t kSelectedThemeImagePath = 7019;
// signed; absent: 100. Playback volume, percent (the client never writes it).
inline constexpr uint32_t kPlaybackVolume = 7020;
// signed; absent: 100 kept. ChatFontZoom, percent.
inline constexpr uint32_t kChatFontZoom = 7030;
// unsigned; absent: kServerDampenerPercentage, else 40 (not written back). DampenerPercentage.
// Stored unsigned by the settings, so the voice engine must read it with getUInt too.
inline constexpr uint32_t kDampenerPercentage = 7031;
// bool; absent: true kept. AutoUpdateApp.
inline constexpr uint32_t kAutoUpdateApp = 7033;
// bool; absent: false kept. UserActionForAutoUpdateApp.
inline constexpr uint32_t kUserActionForAutoUpdateApp = 7038;
// bool; absent: true kept. UseAvatarAsChatBackground.
inline constexpr uint32_t kUseAvatarAsChatBackground = 7039;
// signed; absent: 0 kept. EmojiStyle.
inline constexpr uint32_t kEmojiStyle = 7040;
// bool; absent: the module switch answer for "voice_overlay_defon" (not written back).
// EnableIngameVoiceOverlay.
inline constexpr uint32_t kEnableIngameVoiceOverlay = 7041;
// unsigned; absent: 100 kept. CapturerVolume, percent. Stored unsigned by the settings, so the
// voice engine must read it with getUInt too.
inline constexpr uint32_t kCapturerVolume = 7042;
// signed; absent: -1 kept (none chosen) in the settings; the voice engine uses the voice
// library's default hardware boost instead. MicBoostValue, percent.
inline constexpr uint32_t kMicBoostValue = 7044;
// bool; absent: true kept in the settings; the voice engine leaves the gain filter as the voice
// library configured it. EnableAutoAdjustCaptureVolume.
inline constexpr uint32_t kEnableAutoAdjustCaptureVolume = 7045;
// string; absent: soft boost unchanged. Soft microphone boost of one capture device, as the JSON
// object {"guid": device GUID text, "value": percent}.
inline constexpr uint32_t kSoftMicBoost = 7049;

// --- Time -------------------------------------------------------------------------------------

// unsigned; not read by the module. The server's time minus the machine's uptime, seconds
// (modulo 2^32); IZefConfig::getServerTime adds the uptime back.
inline constexpr uint32_t kServerTimeOffset = 8003;

// Every id above, so that a duplicated number fails the build.
inline constexpr uint32_t kAll[] = {
    kAvatarCatalogueFile, kRegionListFile, kModuleSwitchRulesFile, kDampenerProcessListsFile,
    kVoiceOverlayListFile, kThemeListFile,
    kSharedAvatarUrlBase, kLongTermLoginTokenRenewWindow, kSsoKeyExpiryMargin,
    kSessionTokenExpiryMargin, kShortTermLoginTokenRenewWindow, kSharedAvatarUrlPath,
    kUserAvatarUrlBase, kAvatarUploadServer, kNamedAvatarUrlBase, kPackedAvatarIds,
    kInstallerPopupCheckDelayMs, kManyAccountsHistorySize, kManyAccountsMaxDistinct,
    kGameInfoLifetime, kBuddyRecommendRefreshPeriod, kGameDataRefreshInterval, kInitInfoMaxSends,
    kAppListServiceUrl, kReconnectDelayBrackets, kCaptchaServiceUrl, kLogoutReplyWait,
    kTokenGetterMaxWait, kAmplitudeMeterIntervalMs, kServerDampenerPercentage,
    kRecentGameListRequestInterval, kOAuthTokenLifetime, kVoiceRoomAppId,
    kSingleAccountHistorySize, kSingleAccountMinSpan, kStickerUploadMinKez, kThemeBaseUrl,
    kLaunchFlag, kTreatAsPersonalPc,
    kLanguage, kSavedPresenceStatus, kRealRegion, kInstalledFileVersion,
    kDownloadedInstallerVersion, kInstallerPath, kAppInstallRootPath, kInstallerPathVersionMode1,
    kDisableCefProxy, kIsPersonalPc, kFirstLaunch, kUnsentStats,
    kKeepMessageHistory, kAcceptMessagesFromStrangers, kAcceptRequestsFromStrangers, kEnableSound,
    kReceiveNudges, kEnableScreenshotCapture, kHideWhenGameStart, kNotifyWhenBuddyOnline,
    kPromptBeforeSavingFile, kDefaultFileSaveDir, kBuddyKezDueTime, kSelectedRegion,
    kSelectedThemeImagePath, kPlaybackVolume, kChatFontZoom, kDampenerPercentage, kAutoUpdateApp,
    kUserActionForAutoUpdateApp, kUseAvatarAsChatBackground, kEmojiStyle,
    kEnableIngameVoiceOverlay, kCapturerVolume, kMicBoostValue, kEnableAutoAdjustCaptureVolume,
    kSoftMicBoost,
    kServerTimeOffset,
};

namespace detail {
constexpr bool allDistinct() {
    const size_t n = sizeof(kAll) / sizeof(kAll[0]);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (kAll[i] == kAll[j]) return false;
    return true;
}
}  // namespace detail
static_assert(detail::allDistinct(), "two configuration id constants share a number");

// Data files are the ids from 100 to 999.
inline constexpr uint32_t kFirstDataFileId = 100;
inline constexpr uint32_t kLastDataFileId = 999;
constexpr bool isDataFileId(uint32_t id) { return id >= kFirstDataFileId && id <= kLastDataFileId; }

}  // namespace Ids
}  // namespace Config
