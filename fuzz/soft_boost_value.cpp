// Fuzz target: the stored soft boost value (7049). Whatever the text, reading it gives a value or
// refuses it without throwing, and a value read writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Manager/media/VoiceEngineManager.h"
#include "fuzz/support/FuzzCheck.h"

using ZefCore::VoiceEngineManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    VoiceEngineManager::SoftBoostValue read;
    if (!VoiceEngineManager::readSoftBoostValue(text, read)) return 0;
    FUZZ_CHECK(read.hasValue || read.value == 0);
    // One line, which reads back as the same device and value, and writes again to the same bytes.
    const std::string written = VoiceEngineManager::softBoostValueText(read.guid, read.value);
    FUZZ_CHECK(!written.empty() && written.find('\n') == written.size() - 1);
    VoiceEngineManager::SoftBoostValue again;
    FUZZ_CHECK(VoiceEngineManager::readSoftBoostValue(written, again));
    FUZZ_CHECK(again.guid == read.guid && again.hasValue && again.value == read.value);
    FUZZ_CHECK(VoiceEngineManager::softBoostValueText(again.guid, again.value) == written);
    return 0;
}
