#pragma once

#include <string>

namespace ZefVoice {

// The voice library's own settings, read by its users' filters. Keys and defaults:
//   "default_hardward_boost_value"      0
//   "auto_adjust_priority"              20
//   "auto_adjust_active"                true
//   "voice_capture_amplitude_priority"  10
//   "voice_render_amplitude_priority"   10
// An unknown key reads as 0 (false) with a log line. Safe from any thread.
int voiceConfigGetInt(const std::string& key);
bool voiceConfigGetBool(const std::string& key);

// For tests and the host: change a value, or put every value back to its default.
void voiceConfigSetInt(const std::string& key, int value);
void voiceConfigSetBool(const std::string& key, bool value);
void voiceConfigReset();

}  // namespace ZefVoice
