/*
 * Turns voice overlay records into JSON and back, and builds the per-application table from two
 * sources. initFromFile decodes the list data file and passes its text to readVoiceOverlayList,
 * which creates the rows; initFromDatabase then parses each stored text over a copy of the row
 * with the same app id, so it has an effect only on rows that are already there. Both paths end in
 * VoiceOverlayConfig::fromJson, which leaves a field the JSON lacks as it was.
 * saveConfigToDatabase writes the same JSON form for a later initFromDatabase and does not change
 * the table in memory.
 */
#include "Manager/media/VoiceOverlayConfigManager.h"

#include <json/value.h>

#include <memory>
#include <unordered_map>

#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "schema/JsonText.h"

namespace ZefCore {

namespace {

const char* const kTag = "VoiceOverlay";

// A member counts as absent when it is missing or null.
const Json::Value* member(const Json::Value& object, const char* name) {
    const Json::Value* found = ZefData::jsonMember(object, name);
    return found && !found->isNull() ? found : nullptr;
}

}  // namespace

bool VoiceOverlayConfig::fromJson(const Json::Value& value) {
    if (!value.isObject()) return false;
    // Checked before anything is read: jsoncpp throws when a value of another type is read as
    // unsigned or as a string.
    const Json::Value* appIdValue = member(value, "app_id");
    const Json::Value* nameValue = member(value, "process_name");
    // isUInt looks at the value as well as the type: -1 and 4294967296 are refused because they do
    // not fit an unsigned 32-bit integer. Both members are tested before either is stored, so a
    // false return leaves the record unchanged.
    if (appIdValue && !appIdValue->isUInt()) return false;
    if (nameValue && !nameValue->isString()) return false;
    if (appIdValue) appId = appIdValue->asUInt();
    if (nameValue) processName = nameValue->asString();
    return true;
}

void VoiceOverlayConfig::toJson(Json::Value& value) const {
    value = Json::Value(Json::objectValue);
    value["app_id"] = Json::Value(static_cast<Json::UInt>(appId));
    value["process_name"] = Json::Value(processName);
}

bool VoiceOverlayConfig::fromJsonText(const std::string& text) {
    Json::Value root;
    if (!ZefData::parseJsonText(text, root)) return false;
    return fromJson(root);
}

std::string VoiceOverlayConfig::toJsonText() const {
    Json::Value value;
    toJson(value);
    return ZefData::jsonLine(value);
}

bool readVoiceOverlayList(const std::string& text, VoiceOverlayConfigs& table) {
    Json::Value root;
    if (!ZefData::parseJsonText(text, root) || !root.isArray()) return false;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& element = root[i];
        VoiceOverlayConfig record;
        // A record without its application has no row to go in.
        if (!element.isObject() || !member(element, "app_id") || !record.fromJson(element)) {
            Logger::LogA(2, kTag, "voice_overlay_bad_item|index=%u", static_cast<unsigned>(i));
            continue;
        }
        // The record was built from defaults, so a repeated app_id replaces the whole row and
        // inherits nothing from the earlier one.
        table[record.appId] = record;
    }
    return true;
}

bool VoiceOverlayConfigManager::initFromFile() {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    const std::string bytes = config->getDataFile(Config::Ids::kVoiceOverlayListFile);
    std::string text;
    if (!config->decodeDataFile(bytes, text)) {
        Logger::LogA(2, kTag, "voice_overlay_list_undecodable|size=%zu", bytes.size());
        return false;
    }
    if (!readVoiceOverlayList(text, configs_)) {
        Logger::LogA(2, kTag, "voice_overlay_list_invalid|size=%zu", text.size());
        return false;
    }
    return true;
}

bool VoiceOverlayConfigManager::initFromDatabase() {
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) {
        ZEF_VERIFY("Failed to get db manager");
        return false;
    }
    std::unordered_map<uint32_t, std::string> stored;
    if (!database->getVoiceOverlayConfigs(stored)) return false;
    for (const auto& item : stored) {
        const auto listed = configs_.find(item.first);
        // The file decides which applications have a record.
        if (listed == configs_.end()) continue;
        // Parsing into a copy keeps a refused text from leaving a half-changed row in the table.
        VoiceOverlayConfig record = listed->second;
        // For a row 7, a stored text with only a process_name keeps app id 7 and changes the name.
        // A text with app_id 9 is refused, because it would put application 9's record under key
        // 7.
        if (!record.fromJsonText(item.second) || record.appId != item.first) {
            Logger::LogA(2, kTag, "voice_overlay_bad_record|app_id=%u", item.first);
            continue;
        }
        listed->second = record;
    }
    return true;
}

void VoiceOverlayConfigManager::saveConfigToDatabase(unsigned appId, const VoiceOverlayConfig& config) {
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) {
        ZEF_VERIFY("Failed to get db manager");
        return;
    }
    if (!database->saveVoiceOverlayConfig(appId, config.toJsonText())) {
        Logger::LogA(2, kTag, "voice_overlay_save_failed|app_id=%u", appId);
    }
}

VoiceOverlayConfigs VoiceOverlayConfigManager::getConfigs() const { return configs_; }

}  // namespace ZefCore
