/*
 * Looks region names up in a map built from the table once, on the first call; a code that does
 * not match an entry exactly, case included, comes back unchanged.
 */
#include "host/uibase/TextHelper.h"

#include <unordered_map>

#include "host/uibase/RegionTable.h"

namespace TextHelper {

std::string getRegionName(const std::string& code) {
    static const std::unordered_map<std::string, std::string> names = [] {
        std::unordered_map<std::string, std::string> map;
        for (size_t i = 0; i < kRegionTableSize; ++i) map.emplace(kRegionTable[i].code, kRegionTable[i].name);
        return map;
    }();
    const auto it = names.find(code);
    return it != names.end() ? it->second : code;
}

}  // namespace TextHelper
