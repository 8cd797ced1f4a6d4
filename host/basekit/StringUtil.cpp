/*
 * Converts text between encodings and parses integers strictly, reporting failure by an empty
 * string or false rather than by an exception.
 */
#include "host/basekit/StringUtil.h"

#include <boost/locale/encoding_utf.hpp>
#include <limits>

namespace ZefUtils {

std::wstring Utf8ToWide(const std::string& text) {
    try {
        return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::wstring();
    }
}

std::string WideToUtf8(const std::wstring& text) {
    try {
        return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::string();
    }
}

bool ParseInt32(const std::string& text, int32_t& out) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    // Catches empty text and a lone sign.
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // One above the maximum passes for now because -2147483648 has that magnitude; the final
        // range check rejects it when positive. Testing after each digit keeps `value` far from
        // 64-bit overflow, however long the text.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace ZefUtils
