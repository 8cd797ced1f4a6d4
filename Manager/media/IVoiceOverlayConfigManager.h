#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Json {
class Value;
}

namespace ZefCore {

// One application's voice overlay record.
struct VoiceOverlayConfig {
    uint32_t appId = 0;
    std::string processName;

    // Takes the members a JSON object carries; false (and the record unchanged) when the value is
    // not an object or a member has the wrong type.
    bool fromJson(const Json::Value& value);
    void toJson(Json::Value& value) const;
    // As fromJson, from a JSON text; false when it does not parse.
    bool fromJsonText(const std::string& text);
    // Compact, "app_id" first, followed by a line feed.
    std::string toJsonText() const;
};

using VoiceOverlayConfigs = std::unordered_map<uint32_t, VoiceOverlayConfig>;

// Per-application voice overlay settings.
class IVoiceOverlayConfigManager {
public:
    virtual ~IVoiceOverlayConfigManager() = default;

    // Stores one record in the database; the table this object holds is not changed.
    virtual void saveConfigToDatabase(unsigned appId, const VoiceOverlayConfig& config) = 0;
    // A copy of the table.
    virtual VoiceOverlayConfigs getConfigs() const = 0;
};

}  // namespace ZefCore
