#pragma once

#include <cstdint>
#include <string>

namespace ZefUtils {

// UTF-8 <-> wide conversions. They never throw: invalid sequences are skipped.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// A decimal integer as the data files spell it: an optional "+" or "-", then digits, nothing
// else (no spaces), within the 32-bit signed range. False, `out` untouched, for any other text.
bool ParseInt32(const std::string& text, int32_t& out);

}  // namespace ZefUtils
