#include "host/basekit/StringUtil.h"

#include <boost/locale/encoding_utf.hpp>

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

}  // namespace ZefUtils
