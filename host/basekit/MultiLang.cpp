#include "host/basekit/MultiLang.h"

#include "host/basekit/LanguageTable.h"

namespace Utilities {

namespace {

const std::unordered_map<std::string, std::string>& languages() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> map;
        for (size_t i = 0; i < kLanguageTableSize; ++i) map.emplace(kLanguageTable[i].code, kLanguageTable[i].name);
        return map;
    }();
    return table;
}

// The table's form of a code or id, or "" when it names no language.
std::string known(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return languages().count(lower) ? lower : std::string();
}

}  // namespace

bool MultiLang::getLanguageMap(std::unordered_map<std::string, std::string>& out) {
    for (const auto& entry : languages()) out[entry.first] = entry.second;
    return true;
}

std::string MultiLang::getLanguageIdFromCode(const std::string& code) { return known(code); }

std::string MultiLang::getLanguageCodeFromId(const std::string& id) { return known(id); }

}  // namespace Utilities
