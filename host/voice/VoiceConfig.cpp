/*
 * Keeps one process-wide table of integer settings behind a mutex. Reads copy the value out under
 * the lock, and the bool calls go through the int calls, so both kinds share the same keys and
 * stored values.
 */
#include "host/voice/VoiceConfig.h"

#include <map>
#include <mutex>

#include "host/basekit/Logger.h"

namespace ZefVoice {
namespace {

std::map<std::string, int> defaults() {
    return {
        {"default_hardward_boost_value", 0},
        {"auto_adjust_priority", 20},
        {"auto_adjust_active", 1},
        {"voice_capture_amplitude_priority", 10},
        {"voice_render_amplitude_priority", 10},
    };
}

struct Table {
    std::mutex mutex;
    std::map<std::string, int> values = defaults();
};

Table& table() {
    static Table* t = new Table();  // never destroyed: read by threads that may outlive statics
    return *t;
}

bool lookUp(const std::string& key, int* value) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.values.find(key);
    if (it == t.values.end()) return false;
    *value = it->second;
    return true;
}

}  // namespace

int voiceConfigGetInt(const std::string& key) {
    int value = 0;
    if (!lookUp(key, &value)) {
        // Reached after lookUp has released the mutex, so logging does not hold up other readers.
        Logger::LogA(2, "ZefVoice", "voice_config_unknown_key|key=%s", key.c_str());
        return 0;
    }
    return value;
}

// Any nonzero value is true, so a priority of 20 also reads as true.
bool voiceConfigGetBool(const std::string& key) { return voiceConfigGetInt(key) != 0; }

void voiceConfigSetInt(const std::string& key, int value) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.values[key] = value;
}

void voiceConfigSetBool(const std::string& key, bool value) { voiceConfigSetInt(key, value ? 1 : 0); }

// Replaces the whole map, so a key that was set but has no default is unknown again.
void voiceConfigReset() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.values = defaults();
}

}  // namespace ZefVoice
