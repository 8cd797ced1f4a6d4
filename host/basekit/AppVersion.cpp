/*
 * Fixes the version values at construction, testing the text for emptiness before moving it.
 */
#include "host/basekit/AppVersion.h"

#include <utility>

namespace ZefUtils {

AppVersion::AppVersion(uint32_t version, std::wstring text, uint32_t mode)
    : version_(version), text_(text.empty() ? std::to_wstring(version) : std::move(text)), mode_(mode) {}

}  // namespace ZefUtils
