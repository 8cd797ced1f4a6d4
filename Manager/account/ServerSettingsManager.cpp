/*
 * Keeps the privacy switches, language and region in step between a SettingsInfo, the local
 * configuration store and the server. loadAll fills the settings from the store; saveToServer
 * compares them with an edited copy and sends the groups that differ, leaving the settings
 * untouched. The edit takes effect when applyUserSettingSetReply writes the sent values to
 * settings and store. applyUserSettingList merges the server's list: the local language outranks
 * the server's, but a valid server region replaces the local one.
 */
#include "Manager/account/ServerSettingsManager.h"

#include <boost/make_shared.hpp>

#include "Manager/account/IRegionManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/MultiLang.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

constexpr uint32_t kPrivacySetting = 1;
constexpr uint32_t kLanguageRegionSetting = 3;
constexpr uint32_t kMessagesFromStrangersBit = 0x1;
constexpr uint32_t kRequestsFromStrangersBit = 0x2;
constexpr uint32_t kNudgesBit = 0x4;
constexpr char kDefaultLanguage[] = "en";
constexpr char kDefaultRegion[] = "SG";

// Unlike std::tolower this does not depend on the locale, and bytes outside A to Z, those of UTF-8
// sequences included, pass unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Language codes and region codes compare without regard to ASCII case.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

uint32_t privacyBits(const Data::SettingsInfo& s) {
    return (s.acceptMessagesFromStrangers ? kMessagesFromStrangersBit : 0) |
           (s.acceptRequestsFromStrangers ? kRequestsFromStrangersBit : 0) | (s.receiveNudges ? kNudgesBit : 0);
}

// One two-byte code out of its half of the value. A zero second byte is the padding of a shorter
// code and is dropped; every other byte stays, so that packing the code gives the value back (a
// code with a zero first byte is no language or region, and is judged so by its readers).
std::string codeOf(uint32_t twoBytes) {
    // 0x656e gives "en", 0x6500 gives "e" and 0 gives the empty string; 0x0041 keeps its zero byte
    // and gives a string of two bytes.
    const char first = static_cast<char>((twoBytes >> 8) & 0xff);
    const char second = static_cast<char>(twoBytes & 0xff);
    if (second != '\0') return std::string{first, second};
    return first != '\0' ? std::string(1, first) : std::string();
}

uint32_t packTwo(const std::string& code) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would set bits outside its own eight. A missing byte counts as 0 and bytes past the second
    // are dropped: "e" gives 0x6500, "eng" the same as "en".
    const uint32_t first = code.size() > 0 ? static_cast<unsigned char>(code[0]) : 0;
    const uint32_t second = code.size() > 1 ? static_cast<unsigned char>(code[1]) : 0;
    return (first << 8) | second;
}

}  // namespace

void ServerSettingsManager::loadAll(Data::SettingsInfo& settings) {
    Utilities::MultiLang::getLanguageMap(settings.languageMap);
    // RegionManager appends to the lists it is given, so both are expected to be empty on entry.
    // Without a region manager they stay as they are and the rest still loads.
    if (std::shared_ptr<IRegionManager> regions = getRegionManager()) {
        regions->getMainRegionList(settings.mainRegionList);
        regions->getOtherRegionList(settings.otherRegionList);
    }
    loadLanguage(settings.language);
    loadRegion(settings.region);
    loadAcceptMessagesFromStrangers(settings.acceptMessagesFromStrangers);
    loadAcceptRequestsFromStrangers(settings.acceptRequestsFromStrangers);
    loadReceiveNudges(settings.receiveNudges);
}

void ServerSettingsManager::requestUserSettingList() {
    if (requests_) requests_->sendUserSettingListGet();
}

void ServerSettingsManager::saveToServer(Data::SettingsInfo& settings, boost::shared_ptr<Data::SettingsInfo> edited) {
    if (!edited) return;
    auto request = boost::make_shared<ZefData::UserSettingSetRequest>();
    // All three bits are sent even when one switch differs, because applyPrivacyBits reads an
    // absent bit as a switch turned off.
    if (privacyBits(settings) != privacyBits(*edited)) {
        ZefData::UserSetting* setting = request->add_settings();
        setting->set_setting_type(kPrivacySetting);
        setting->set_setting_value(privacyBits(*edited));
    }
    if (!equalsIgnoreCase(settings.language, edited->language) || !equalsIgnoreCase(settings.region, edited->region)) {
        // The language counts as changed once the server accepted it and it was stored
        // (applyUserSettingSetReply), so a quit never comes before the new language is kept.
        if (!equalsIgnoreCase(settings.language, edited->language)) chosenLanguage_ = edited->language;
        // Both halves come from the edited copy even when only one changed, because unpackCodes
        // reads both from the value and an unfilled half would come back as an empty code.
        uint32_t value = 0;
        packCodes(value, Utilities::MultiLang::getLanguageIdFromCode(edited->language), edited->region);
        ZefData::UserSetting* setting = request->add_settings();
        setting->set_setting_type(kLanguageRegionSetting);
        setting->set_setting_value(value);
    }
    if (request->settings_size() == 0) return;
    upload(request);
}

bool ServerSettingsManager::applyUserSettingList(Data::SettingsInfo& settings,
                                                 boost::shared_ptr<ZefData::UserSettingListGetReply> reply,
                                                 boost::shared_ptr<ZefData::EmptyPacket> /*request*/) {
    bool changed = false;
    bool sawCodes = false;
    if (!reply) return changed;
    for (const ZefData::UserSetting& setting : reply->settings()) {
        if (setting.setting_type() == kPrivacySetting) {
            applyPrivacyBits(settings, setting.setting_value(), changed);
        } else if (setting.setting_type() == kLanguageRegionSetting) {
            sawCodes = true;
            std::string languageId;
            std::string region;
            unpackCodes(setting.setting_value(), languageId, region);
            // The machine's language wins: the server is told it, with the server's region.
            if (!equalsIgnoreCase(settings.language, Utilities::MultiLang::getLanguageCodeFromId(languageId))) {
                uploadCodes(settings.language, region);
            }
            std::shared_ptr<IRegionManager> regions = getRegionManager();
            // An unknown server region leaves the local one in place. saveRegion replaces
            // settings.region even when the store refuses the value, so changed is set whatever it
            // returns.
            if (regions && regions->isValidRegion(region) && !equalsIgnoreCase(region, settings.region)) {
                saveRegion(settings.region, region);
                changed = true;
            }
        }
    }
    // A list without this setting offers no pair to compare with, so the local pair is sent up.
    if (!sawCodes) uploadCodes(settings.language, settings.region);
    return changed;
}

bool ServerSettingsManager::applyUserSettingSetReply(Data::SettingsInfo& settings,
                                                     boost::shared_ptr<ZefData::UserSettingSetReply> /*reply*/,
                                                     boost::shared_ptr<ZefData::UserSettingSetRequest> request) {
    bool changed = false;
    // The values to apply come from the request that was sent, as the reply is not read; without
    // the request there is nothing to apply.
    if (!request) return changed;
    for (const ZefData::UserSetting& setting : request->settings()) {
        if (setting.setting_type() == kPrivacySetting) {
            applyPrivacyBits(settings, setting.setting_value(), changed);
        } else if (setting.setting_type() == kLanguageRegionSetting) {
            std::string languageId;
            std::string region;
            unpackCodes(setting.setting_value(), languageId, region);
            // An id that maps to no language would store an empty language, read back as ""
            // instead of "en" at the next start: the language stays as it is then.
            const std::string language = Utilities::MultiLang::getLanguageCodeFromId(languageId);
            // The emptiness test comes first so that saveLanguage is not reached with an empty
            // code. saveLanguage returns true only for a different value that was stored, so
            // repeating the current language reports no change.
            if (!language.empty() && saveLanguage(settings.language, language)) changed = true;
            if (saveRegion(settings.region, region)) changed = true;
            // The user's choice is in effect once stored, also when another client's relayed
            // upload of the same language stored it before this client's own reply came.
            if (!chosenLanguage_.empty() && equalsIgnoreCase(settings.language, chosenLanguage_)) {
                languageChanged = true;
            }
        }
    }
    return changed;
}

void ServerSettingsManager::loadLanguage(std::string& field) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    // The default fills the field only; it is not written to the store, unlike the fallback in
    // loadRegion.
    if (!config->getString(Config::Ids::kLanguage, field)) field = kDefaultLanguage;
}

bool ServerSettingsManager::saveLanguage(std::string& field, std::string value) {
    return saveText(Config::Ids::kLanguage, field, std::move(value));
}

void ServerSettingsManager::loadRegion(std::string& field) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    config->getString(Config::Ids::kSelectedRegion, field);
    std::shared_ptr<IRegionManager> regions = getRegionManager();
    if (regions && regions->isValidRegion(field)) return;
    Logger::LogA(3, "ZefSetting", "invalid_select_region|rg=%s", field.c_str());
    // The fallback goes from the real region to "SG" and is stored, so the next load finds a
    // selected region. Without a region manager the selected region cannot be confirmed and is
    // replaced as well.
    if (!config->getString(Config::Ids::kRealRegion, field)) field = kDefaultRegion;
    config->setString(Config::Ids::kSelectedRegion, field);
    Logger::LogA(3, "ZefSetting", "reset_select_region|rg=%s", field.c_str());
}

bool ServerSettingsManager::saveRegion(std::string& field, std::string value) {
    return saveText(Config::Ids::kSelectedRegion, field, std::move(value));
}

void ServerSettingsManager::loadAcceptMessagesFromStrangers(bool& field) {
    loadSwitch(Config::Ids::kAcceptMessagesFromStrangers, field);
}
void ServerSettingsManager::loadAcceptRequestsFromStrangers(bool& field) {
    loadSwitch(Config::Ids::kAcceptRequestsFromStrangers, field);
}
void ServerSettingsManager::loadReceiveNudges(bool& field) { loadSwitch(Config::Ids::kReceiveNudges, field); }

bool ServerSettingsManager::saveAcceptMessagesFromStrangers(bool& field, bool value) {
    return saveSwitch(Config::Ids::kAcceptMessagesFromStrangers, field, value);
}
bool ServerSettingsManager::saveAcceptRequestsFromStrangers(bool& field, bool value) {
    return saveSwitch(Config::Ids::kAcceptRequestsFromStrangers, field, value);
}
bool ServerSettingsManager::saveReceiveNudges(bool& field, bool value) {
    return saveSwitch(Config::Ids::kReceiveNudges, field, value);
}

void ServerSettingsManager::unpackCodes(uint32_t value, std::string& languageId, std::string& region) {
    languageId = codeOf(value >> 16);
    region = codeOf(value & 0xffff);
}

void ServerSettingsManager::packCodes(uint32_t& value, std::string languageId, std::string region) {
    // For the language id "en" and the region "SG" this is 0x656e << 16 | 0x5347 = 0x656e5347.
    // packTwo stays within 16 bits, so the halves cannot overlap and unpackCodes can split them
    // again.
    value = (packTwo(languageId) << 16) | packTwo(region);
}

// After a failed read the field's own content is what gets stored, so callers bring it in holding
// the default.
void ServerSettingsManager::loadSwitch(uint32_t id, bool& field) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    // Absent: the default is written, so the store holds it from now on.
    if (!config->getBool(id, field)) config->setBool(id, field);
}

bool ServerSettingsManager::saveSwitch(uint32_t id, bool& field, bool value) {
    // The field changes before the store is reached, so after a false result the new value is in
    // the settings but not stored.
    field = value;
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    return config->setBool(id, value);
}

bool ServerSettingsManager::saveText(uint32_t id, std::string& field, std::string value) {
    // A difference in case alone is no change: with "en" in the field, "EN" returns false and
    // touches neither field nor store. False therefore means either no change or, further down, a
    // value that is in the field but not stored.
    if (equalsIgnoreCase(field, value)) return false;
    field = std::move(value);
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    return config->setString(id, field);
}

// Bits beyond the three are ignored. changed is raised but not cleared here, so a caller can
// collect it over several settings. With messages and requests on and nudges off, bits 0x5 turn
// requests off and nudges on, and messages is not written again.
void ServerSettingsManager::applyPrivacyBits(Data::SettingsInfo& settings, uint32_t bits, bool& changed) {
    const bool messages = (bits & kMessagesFromStrangersBit) != 0;
    const bool requests = (bits & kRequestsFromStrangersBit) != 0;
    const bool nudges = (bits & kNudgesBit) != 0;
    if (settings.acceptMessagesFromStrangers != messages &&
        saveAcceptMessagesFromStrangers(settings.acceptMessagesFromStrangers, messages)) {
        changed = true;
    }
    if (settings.acceptRequestsFromStrangers != requests &&
        saveAcceptRequestsFromStrangers(settings.acceptRequestsFromStrangers, requests)) {
        changed = true;
    }
    if (settings.receiveNudges != nudges && saveReceiveNudges(settings.receiveNudges, nudges)) changed = true;
}

// Sends the pair without touching the settings or chosenLanguage_, so a language sent from here is
// not recorded as the user's choice.
void ServerSettingsManager::uploadCodes(const std::string& languageCode, const std::string& region) {
    uint32_t value = 0;
    packCodes(value, Utilities::MultiLang::getLanguageIdFromCode(languageCode), region);
    auto request = boost::make_shared<ZefData::UserSettingSetRequest>();
    ZefData::UserSetting* setting = request->add_settings();
    setting->set_setting_type(kLanguageRegionSetting);
    setting->set_setting_value(value);
    upload(request);
}

void ServerSettingsManager::upload(boost::shared_ptr<ZefData::UserSettingSetRequest> request) {
    // Without a sender the request is dropped before the count is raised, so pendingUploads covers
    // only requests that are handed over.
    if (!requests_) return;
    // Counted until it ends: its reply handler hears of it once, sent or refused.
    ++pendingUploads;
    requests_->sendUserSettingSet(request);
}

}  // namespace ZefCore
