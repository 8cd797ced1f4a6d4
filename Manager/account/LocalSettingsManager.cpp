/*
 * Copies this machine's settings between a snapshot and the places that keep them: most fields map
 * to one configuration id, four to bits of a login record in the database, and the two folders are
 * read through the path helper. Loaders fill fields by reference, and where a store has no answer
 * they mostly leave the field as it came in. Savers compare the edited value with the snapshot
 * field first, so loadAll has to run before saveAll for the comparison to mean anything. Follow-up
 * work collects in one queue, which the caller takes after saveAll while still holding its lock
 * and runs after releasing it.
 */
#include "Manager/account/LocalSettingsManager.h"

#include <memory>

#include "Manager/account/IModuleSwitchManager.h"
#include "Manager/media/IVoiceEngineManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/filesystem/ZefPathHelper.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"

namespace ZefCore {

namespace {

// The store, or the "[VERIFY]" line under the name of the loader or saver that needed it.
std::shared_ptr<Config::IZefConfig> configFor(const char* function, int line) {
    // The shared pointer is handed to the caller, so the store stays alive for the whole load or
    // save. A null result has already been logged here; callers only test it and give up, leaving
    // their field alone.
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) Logger::verify(function, __FILE__, line, "Failed to get config");
    return config;
}
// Has to be a macro: the function name and line expand where it is used, so the log names the
// loader or saver that failed. Called directly with its own name, configFor could only report
// itself.
#define ZEF_LOCAL_CONFIG() configFor(__PRETTY_FUNCTION__, __LINE__)

// A switch whose absence writes the field's current value back.
void loadSwitchWrittenBack(Config::IZefConfig& config, uint32_t id, bool& field) {
    // The default is whatever the field holds on entry, so callers must pass an initialised field.
    // After the first load the entry exists, and a later change of the built-in default no longer
    // reaches this machine.
    if (!config.getBool(id, field)) config.setBool(id, field);
}

}  // namespace

// Each loader works on its own field and reports nothing, so one that fails does not stop the
// rest. The four login option loaders each fetch the login record anew.
void LocalSettingsManager::loadAll(Data::SettingsInfo& s) {
    loadHideWhenGameStart(s.hideWhenGameStart);
    loadLoginOptionBit1(s.autoLogin);
    loadLoginOptionBit3(s.autoLoginOnAnyPC);
    loadLoginOptionBit0(s.rememberPassword);
    loadLoginOptionBit2(s.rememberPasswordOnAnyPC);
    loadNotifyWhenBuddyOnline(s.notifyWhenBuddyOnline);
    loadPromptBeforeSavingFile(s.promptBeforeSavingFile);
    loadDefaultFileSaveDir(s.defaultFileSaveDir);
    loadAppInstallRootPath(s.appInstallRootPath);
    loadEmojiStyle(s.emojiStyle);
    loadChatFontZoom(s.chatFontZoom);
    loadDampenerPercentage(s.dampenerPercentage);
    loadCapturerVolume(s.capturerVolume);
    loadMicBoostValue(s.micBoostValue);
    loadAutoUpdateApp(s.autoUpdateApp);
    loadUserActionForAutoUpdateApp(s.userActionForAutoUpdateApp);
    loadUseAvatarAsChatBackground(s.useAvatarAsChatBackground);
    loadEnableIngameVoiceOverlay(s.enableIngameVoiceOverlay);
    loadEnableAutoAdjustCaptureVolume(s.enableAutoAdjustCaptureVolume);
    loadDisableCefProxy(s.disableCefProxy);
}

// Passing the snapshot itself as the edited copy saves nothing, since every comparison finds equal
// values. The savers' results are dropped, so a failure in one does not hold back the next. The
// two remember-password fields are loaded by loadAll but not written here.
void LocalSettingsManager::saveAll(Data::SettingsInfo& s, boost::shared_ptr<Data::SettingsInfo> edited) {
    if (!edited) return;
    const Data::SettingsInfo& e = *edited;
    saveHideWhenGameStart(s.hideWhenGameStart, e.hideWhenGameStart);
    saveLoginOptionBit1(s.autoLogin, e.autoLogin);
    saveLoginOptionBit3(s.autoLoginOnAnyPC, e.autoLoginOnAnyPC);
    saveNotifyWhenBuddyOnline(s.notifyWhenBuddyOnline, e.notifyWhenBuddyOnline);
    savePromptBeforeSavingFile(s.promptBeforeSavingFile, e.promptBeforeSavingFile);
    saveDefaultFileSaveDir(s.defaultFileSaveDir, e.defaultFileSaveDir);
    saveAppInstsallRootPath(s.appInstallRootPath, e.appInstallRootPath);
    saveEmojiStyle(s.emojiStyle, e.emojiStyle);
    saveChatFontZoom(s.chatFontZoom, e.chatFontZoom);
    saveDampenerPercentage(s.dampenerPercentage, e.dampenerPercentage);
    saveCapturerVolume(s.capturerVolume, e.capturerVolume);
    saveMicBoostValue(s.micBoostValue, e.micBoostValue);
    saveAutoUpdateApp(s.autoUpdateApp, e.autoUpdateApp);
    saveUserActionForAutoUpdateApp(s.userActionForAutoUpdateApp, e.userActionForAutoUpdateApp);
    saveUseAvatarAsChatBackground(s.useAvatarAsChatBackground, e.useAvatarAsChatBackground);
    saveEnableIngameVoiceOverlay(s.enableIngameVoiceOverlay, e.enableIngameVoiceOverlay);
    saveEnableAutoAdjustCaptureVolume(s.enableAutoAdjustCaptureVolume, e.enableAutoAdjustCaptureVolume);
    saveDisableCefProxy(s.disableCefProxy, e.disableCefProxy);
}

// Swapping with an empty vector hands each queued action out exactly once and leaves the queue
// ready for the next save. The call itself touches the queue and so belongs under the settings
// mutex; only running the result belongs outside it.
std::vector<std::function<void()>> LocalSettingsManager::takeAfterUnlock() {
    std::vector<std::function<void()>> out;
    out.swap(afterUnlock_);
    return out;
}

// --- Loaders ------------------------------------------------------------------------------------

void LocalSettingsManager::loadHideWhenGameStart(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) loadSwitchWrittenBack(*config, Config::Ids::kHideWhenGameStart, field);
}

// Goes from the own uid to that user's login record in the database. Both outputs are written only
// after every step succeeded, so a caller that gets false still holds its own initial values. The
// uid handed back is the record's, and the savers use it as the key for writing.
bool LocalSettingsManager::readLoginOptions(uint64_t& uid, uint32_t& options) {
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!myInfo || !database) return false;
    uint64_t myUid = 0;
    if (!myInfo->getMyUid(myUid)) return false;
    Data::LoginInfo record;
    if (!database->getLoginInfo(myUid, record)) return false;
    uid = record.uid;
    options = record.options;
    return true;
}

// Without a login record the field keeps its value. Example for the inverted case: options 10 has
// bits 1 and 3 set, so the automatic-login field becomes false, while bit 3, read without
// inversion, gives true.
void LocalSettingsManager::loadLoginOptionBit(uint32_t bit, bool inverted, bool& field) {
    uint64_t uid = 0;
    uint32_t options = 0;
    if (!readLoginOptions(uid, options)) return;
    const bool set = (options & bit) != 0;
    field = inverted ? !set : set;
}

void LocalSettingsManager::loadLoginOptionBit1(bool& field) {
    // Inverted because the stored bit means off while the field means on; a record with no bits
    // set therefore loads as automatic login enabled.
    loadLoginOptionBit(Data::LoginInfo::kOptionAutoLoginOff, true, field);
}
void LocalSettingsManager::loadLoginOptionBit3(bool& field) {
    loadLoginOptionBit(Data::LoginInfo::kOptionAutoLoginOnAnyPC, false, field);
}
void LocalSettingsManager::loadLoginOptionBit0(bool& field) {
    loadLoginOptionBit(Data::LoginInfo::kOptionRememberPassword, false, field);
}
void LocalSettingsManager::loadLoginOptionBit2(bool& field) {
    loadLoginOptionBit(Data::LoginInfo::kOptionRememberOnAnyPC, false, field);
}

void LocalSettingsManager::loadNotifyWhenBuddyOnline(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) loadSwitchWrittenBack(*config, Config::Ids::kNotifyWhenBuddyOnline, field);
}

void LocalSettingsManager::loadPromptBeforeSavingFile(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) loadSwitchWrittenBack(*config, Config::Ids::kPromptBeforeSavingFile, field);
}

void LocalSettingsManager::loadDefaultFileSaveDir(std::string& field) {
    // Overwritten on every load, with no check for a missing store here. The path helper answers
    // in wide characters, while the snapshot keeps UTF-8.
    field = ZefUtils::WideToUtf8(ZefFile::ZefPathHelper::getDefaultFileSavePath());
}

void LocalSettingsManager::loadAppInstallRootPath(std::string& field) {
    field = ZefUtils::WideToUtf8(ZefFile::ZefPathHelper::getDefaultAppInstallPath());
}

void LocalSettingsManager::loadEmojiStyle(int32_t& field) {
    // Unlike the switches that are written back, a missing entry stays missing, so the default is
    // applied afresh at each load.
    if (auto config = ZEF_LOCAL_CONFIG()) config->getInt(Config::Ids::kEmojiStyle, field);
}

void LocalSettingsManager::loadChatFontZoom(int32_t& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getInt(Config::Ids::kChatFontZoom, field);
}

void LocalSettingsManager::loadDampenerPercentage(uint32_t& field) {
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return;
    // The server's tuned default stands in until the user chose; neither is written back.
    if (!config->getUInt(Config::Ids::kDampenerPercentage, field)) {
        // Asked only when the user's own entry is missing. With no user entry and a server value
        // of 40, the field loads as 40; once the user has saved 55, that wins whatever the server
        // says.
        config->getUInt(Config::Ids::kServerDampenerPercentage, field);
    }
}

void LocalSettingsManager::loadCapturerVolume(uint32_t& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getUInt(Config::Ids::kCapturerVolume, field);
}

void LocalSettingsManager::loadMicBoostValue(int32_t& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getInt(Config::Ids::kMicBoostValue, field);
}

void LocalSettingsManager::loadAutoUpdateApp(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getBool(Config::Ids::kAutoUpdateApp, field);
}

void LocalSettingsManager::loadUserActionForAutoUpdateApp(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getBool(Config::Ids::kUserActionForAutoUpdateApp, field);
}

void LocalSettingsManager::loadUseAvatarAsChatBackground(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getBool(Config::Ids::kUseAvatarAsChatBackground, field);
}

// Reads into a local first, so the field gets either the user's stored choice or the rule's
// answer, not its earlier value. The rule is consulted only when no entry exists.
void LocalSettingsManager::loadEnableIngameVoiceOverlay(bool& field) {
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return;
    bool value = false;
    // Not written back: the rule decides again at every load until the user saves a value.
    field = config->getBool(Config::Ids::kEnableIngameVoiceOverlay, value) ? value
                                                                          : loadDefaultEnableIngameVoiceOverlay();
}

bool LocalSettingsManager::loadDefaultEnableIngameVoiceOverlay() {
    std::shared_ptr<IModuleSwitchManager> switches = getModuleSwitchManager();
    if (!switches) {
        Logger::LogA(3, "ModuleSwitcher", "get_module_switch_failed");
        return false;
    }
    // May be asked with the settings mutex held, because the module switch manager takes only its
    // own rule lock and calls nothing back.
    return switches->isModuleEnabled("voice_overlay_defon");
}

void LocalSettingsManager::loadEnableAutoAdjustCaptureVolume(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getBool(Config::Ids::kEnableAutoAdjustCaptureVolume, field);
}

void LocalSettingsManager::loadDisableCefProxy(bool& field) {
    if (auto config = ZEF_LOCAL_CONFIG()) config->getBool(Config::Ids::kDisableCefProxy, field);
}

// --- Savers -------------------------------------------------------------------------------------

bool LocalSettingsManager::saveHideWhenGameStart(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kHideWhenGameStart, value);
    field = value;
    return stored;
}

// The options are read again from the database instead of being rebuilt from the snapshot, so the
// other bits of the word survive. The sense is inverted: with options 10, turning automatic login
// on clears bit 1 and stores 8; turning it off again gives 10.
bool LocalSettingsManager::saveLoginOptionBit1(bool& field, bool value) {
    if (field == value) return false;
    uint64_t uid = 0;
    uint32_t options = 0;
    if (!readLoginOptions(uid, options)) return false;
    options = value ? (options & ~Data::LoginInfo::kOptionAutoLoginOff) : (options | Data::LoginInfo::kOptionAutoLoginOff);
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    // A refused write keeps the field, so the snapshot never shows what was not stored.
    if (!database || !database->saveLoginOptions(uid, options)) return false;
    field = value;
    // The cast makes the argument match the format on platforms where a 64-bit integer is a
    // different type from unsigned long long.
    Logger::LogA(0, "ZefLogin", "updated_login_info|id=%llu, opt=%u", static_cast<unsigned long long>(uid), options);
    return true;
}

// Runs after the bit 1 saver in saveAll and reads the record afresh, so it builds on what that one
// stored. Here the bit has the same sense as the field: from options 10, false stores 2.
bool LocalSettingsManager::saveLoginOptionBit3(bool& field, bool value) {
    if (field == value) return false;
    uint64_t uid = 0;
    uint32_t options = 0;
    if (!readLoginOptions(uid, options)) return false;
    options = value ? (options | Data::LoginInfo::kOptionAutoLoginOnAnyPC)
                    : (options & ~Data::LoginInfo::kOptionAutoLoginOnAnyPC);
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database || !database->saveLoginOptions(uid, options)) return false;
    field = value;
    Logger::LogA(0, "ZefLogin", "login_info_updated|uid=%llu, opt=%u", static_cast<unsigned long long>(uid), options);
    return true;
}

bool LocalSettingsManager::saveNotifyWhenBuddyOnline(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kNotifyWhenBuddyOnline, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::savePromptBeforeSavingFile(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kPromptBeforeSavingFile, value);
    field = value;
    return stored;
}

// Folders compare exactly: on this system two names that differ in letter case are two folders.
bool LocalSettingsManager::saveDefaultFileSaveDir(std::string& field, const std::string& value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setString(Config::Ids::kDefaultFileSaveDir, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::saveAppInstsallRootPath(std::string& field, const std::string& value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setString(Config::Ids::kAppInstallRootPath, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::saveEmojiStyle(int32_t& field, int32_t value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    // Stores first: a refused write keeps the old field and queues no signal, so listeners hear
    // only of stored values and saving the same choice again makes another attempt.
    if (!config->setInt(Config::Ids::kEmojiStyle, value)) return false;
    field = value;
    afterUnlock_.push_back([] { emitNamedSignal<NamedSignals::SettingsEmojiStyleChanged>(); });
    return true;
}

bool LocalSettingsManager::saveChatFontZoom(int32_t& field, int32_t value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    if (!config->setInt(Config::Ids::kChatFontZoom, value)) return false;
    field = value;
    // The value is captured by copy because the action runs after the mutex is released, when the
    // snapshot field may already have changed.
    afterUnlock_.push_back([value] { emitNamedSignal<NamedSignals::SettingsFontZoomChanged>(value); });
    return true;
}

// Writes only the user's entry. Saving the value the server default already supplied counts as
// unchanged and stores nothing, so later server values still apply.
bool LocalSettingsManager::saveDampenerPercentage(uint32_t& field, uint32_t value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setUInt(Config::Ids::kDampenerPercentage, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::saveCapturerVolume(uint32_t& field, uint32_t value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setUInt(Config::Ids::kCapturerVolume, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::saveMicBoostValue(int32_t& field, int32_t value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setInt(Config::Ids::kMicBoostValue, value);
    field = value;
    return stored;
}

bool LocalSettingsManager::saveAutoUpdateApp(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kAutoUpdateApp, value);
    field = value;
    Logger::LogA(0, "ZefAppUpdate", "app_auto_update_saved|val=%d", value ? 1 : 0);
    return stored;
}

bool LocalSettingsManager::saveUserActionForAutoUpdateApp(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kUserActionForAutoUpdateApp, value);
    field = value;
    Logger::LogA(0, "ZefAppUpdate", "ua_app_auto_update_saved|val=%d", value ? 1 : 0);
    return stored;
}

bool LocalSettingsManager::saveUseAvatarAsChatBackground(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kUseAvatarAsChatBackground, value);
    field = value;
    Logger::LogA(0, "ZefAppUpdate", "user_avt_as_chat_bg_updated|val=%d", value ? 1 : 0);
    return stored;
}

bool LocalSettingsManager::saveEnableIngameVoiceOverlay(bool& field, bool value) {
    // Compares with the effective value, which may have come from the module rule. If the rule
    // gave true and the user saves true, nothing is stored and the rule decides again at the next
    // load; saving false stores it and ends the rule's say.
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kEnableIngameVoiceOverlay, value);
    field = value;
    Logger::LogA(0, "VoiceOverlay", "in_game_ovl_updated|val=%d", value ? 1 : 0);
    return stored;
}

bool LocalSettingsManager::saveEnableAutoAdjustCaptureVolume(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kEnableAutoAdjustCaptureVolume, value);
    field = value;
    // The voice engine is another manager: it is told once the settings mutex is released.
    afterUnlock_.push_back([value] {
        // Looked up when the action runs, not when it is queued, and skipped if there is no voice
        // engine manager then. The action is queued even if the store refused the value, in step
        // with the field, which has taken it too.
        if (std::shared_ptr<IVoiceEngineManager> voice = getVoiceEngineManager()) {
            voice->setAutoAdjustCaptureVolume(value);
        }
        Logger::LogA(0, "ZefVoice", "auto_adj_updated|val=%d", value ? 1 : 0);
    });
    return stored;
}

bool LocalSettingsManager::saveDisableCefProxy(bool& field, bool value) {
    if (field == value) return false;
    auto config = ZEF_LOCAL_CONFIG();
    if (!config) return false;
    const bool stored = config->setBool(Config::Ids::kDisableCefProxy, value);
    field = value;
    Logger::LogA(0, "ZefCef", "disable_cef_proxy|val=%d", value ? 1 : 0);
    // The restart that applies the switch waits for a value that was really stored: a quit
    // after a refused write would come back up with the old proxy.
    if (stored) cefProxyChanged = true;
    return stored;
}

}  // namespace ZefCore
