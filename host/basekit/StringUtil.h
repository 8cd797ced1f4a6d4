#pragma once

#include <string>

namespace ZefUtils {

// UTF-8 <-> wide conversions. They never throw: invalid sequences are skipped.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

}  // namespace ZefUtils
