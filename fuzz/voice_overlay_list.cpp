// Fuzz target: the voice overlay list's text. A text is read whole or leaves the table alone,
// every row sits under its own application, and every record survives its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Manager/media/VoiceOverlayConfigManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    ZefCore::VoiceOverlayConfigs table;
    table[4000000000u] = ZefCore::VoiceOverlayConfig{4000000000u, "kept.exe"};
    const bool ok = ZefCore::readVoiceOverlayList(text, table);
    if (!ok && table.size() != 1) std::abort();
    for (const auto& row : table) {
        if (row.first != row.second.appId) std::abort();
        ZefCore::VoiceOverlayConfig copy;
        if (!copy.fromJsonText(row.second.toJsonText())) std::abort();
        if (copy.appId != row.second.appId || copy.processName != row.second.processName) std::abort();
    }
    // A stored text is laid over a record the same way: wholly or not at all.
    ZefCore::VoiceOverlayConfig record{7, "b.exe"};
    if (!record.fromJsonText(text) && (record.appId != 7 || record.processName != "b.exe")) std::abort();
    return 0;
}
