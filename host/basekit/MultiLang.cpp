/*
 * Answers language look-ups from one map built out of the static table on first use. Codes and ids
 * are the same lower-case string, so both look-ups share one check.
 */
#include "host/basekit/MultiLang.h"

#include "host/basekit/LanguageTable.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace Utilities {

namespace {

const std::unordered_map<std::string, std::string>& languages() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> map;
        // emplace keeps the first entry if a code occurs twice.
        for (size_t i = 0; i < kLanguageTableSize; ++i) map.emplace(kLanguageTable[i].code, kLanguageTable[i].name);
        return map;
    }();
    return table;
}

// The table's form of a code or id, or "" when it names no language.
std::string known(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        // Only ASCII letters are folded, whatever the locale: "EN" becomes "en".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return languages().count(lower) ? lower : std::string();
}

}  // namespace

bool MultiLang::getLanguageMap(std::unordered_map<std::string, std::string>& out) {
    // Overwrites matching keys in `out` and leaves its other entries in place.
    for (const auto& entry : languages()) out[entry.first] = entry.second;
    return true;
}

std::string MultiLang::getLanguageIdFromCode(const std::string& code) { return known(code); }

std::string MultiLang::getLanguageCodeFromId(const std::string& id) { return known(id); }

std::string MultiLang::getLang() {
    std::string lang;
    if (auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig)) {
        config->getString(Config::Ids::kLanguage, lang);
    }
    // Covers a missing configuration object too. A configured value is returned as it is, without
    // a check against the table.
    return lang.empty() ? std::string("en") : lang;
}

}  // namespace Utilities
