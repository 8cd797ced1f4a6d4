#pragma once

#include <string>

#include "host/voice/VoiceTypes.h"

namespace TextHelper {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the 16 bytes in order, lower-case hex.
std::string getVoiceDeviceGuidString(const GUID& guid);
// The reverse; hex digits of either case. Any other text gives the all-zero GUID.
GUID getVoiceDeviceGUIDFromString(const std::string& text);

}  // namespace TextHelper
