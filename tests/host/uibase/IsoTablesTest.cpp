// The language and region tables against the iso-codes files they are generated from.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <string>
#include <unordered_map>

#include "host/IsoCodesFiles.h"
#include "host/basekit/MultiLang.h"
#include "host/uibase/TextHelper.h"

namespace {

using Utilities::MultiLang;

// A missing or malformed file is reported as a failure but does not end the test. The callers then
// walk over whatever was read, and their minimum counts keep an empty list from passing.
Json::Value readJson(const char* path) {
    std::ifstream in(path, std::ios::binary);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << path << ": " << errors;
    return root;
}

// Keeps the first of several names separated by semicolons, so "Spanish; Castilian" gives
// "Spanish". Without a semicolon, find returns npos and substr keeps the whole text.
std::string firstName(std::string name) {
    name = name.substr(0, name.find(';'));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 character pass
// through unchanged.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST(LanguageTable, HoldsEveryTwoLetterLanguageOfTheFileAndRoundTrips) {
    const Json::Value file = readJson(ZEF_ISO_639_2_JSON);
    std::unordered_map<std::string, std::string> map;
    ASSERT_TRUE(MultiLang::getLanguageMap(map));
    size_t twoLetter = 0;
    for (const Json::Value& entry : file["639-2"]) {
        // Many languages in the file have only a three-letter code. The table leaves them out, so
        // they are not counted either.
        if (!entry.isMember("alpha_2")) continue;
        ++twoLetter;
        const std::string code = entry["alpha_2"].asString();
        // Must come before the map is indexed: operator[] would insert an empty entry for a
        // missing code and so falsify the size compared at the end.
        ASSERT_EQ(map.count(code), 1u) << code;
        EXPECT_EQ(map[code], firstName(entry["name"].asString())) << code;
        const std::string id = MultiLang::getLanguageIdFromCode(code);
        EXPECT_EQ(id, code);
        EXPECT_EQ(MultiLang::getLanguageCodeFromId(id), code);
        // Either direction accepts upper case and answers with the lower case form.
        EXPECT_EQ(MultiLang::getLanguageIdFromCode(upper(code)), code);
        EXPECT_EQ(MultiLang::getLanguageCodeFromId(upper(id)), code);
    }
    // Guards against an empty or cut-off list, over which the loop would pass without checking
    // anything.
    EXPECT_GT(twoLetter, 180u);
    // Each code of the file was found above, so equal sizes mean the table holds no languages
    // beyond those.
    EXPECT_EQ(map.size(), twoLetter);
}

TEST(LanguageTable, NamesAndUnknownCodes) {
    // The map starts with an entry of its own to show that getLanguageMap adds to what is there
    // and does not clear it.
    std::unordered_map<std::string, std::string> map{{"kept", "as is"}};
    MultiLang::getLanguageMap(map);
    EXPECT_EQ(map["es"], "Spanish");
    EXPECT_EQ(map["en"], "English");
    EXPECT_EQ(map["kept"], "as is");
    EXPECT_EQ(MultiLang::getLanguageIdFromCode("EN"), "en");
    EXPECT_EQ(MultiLang::getLanguageCodeFromId("En"), "en");
    // Covers empty, too short, unassigned and three-letter codes, a full language tag and a
    // non-ASCII letter. None may match by its first two characters, as "eng" or "en-US" would with
    // a prefix comparison.
    for (const char* unknown : {"", "e", "xx", "eng", "en-US", "zz", "\xc3\xa9n"}) {
        EXPECT_EQ(MultiLang::getLanguageIdFromCode(unknown), "") << unknown;
        EXPECT_EQ(MultiLang::getLanguageCodeFromId(unknown), "") << unknown;
    }
}

TEST(RegionTable, NamesEveryRegionOfTheFile) {
    const Json::Value file = readJson(ZEF_ISO_3166_1_JSON);
    size_t regions = 0;
    for (const Json::Value& entry : file["3166-1"]) {
        ++regions;
        const std::string code = entry["alpha_2"].asString();
        // The common name wins where the file gives one; otherwise the plain name is expected.
        const std::string expected =
            entry.isMember("common_name") ? entry["common_name"].asString() : entry["name"].asString();
        EXPECT_EQ(TextHelper::getRegionName(code), expected) << code;
    }
    // As with the languages, a lower bound keeps a nearly empty file from passing.
    EXPECT_GT(regions, 240u);
}

TEST(RegionTable, KnownNamesAndUnknownCodes) {
    EXPECT_EQ(TextHelper::getRegionName("TW"), "Taiwan");
    EXPECT_EQ(TextHelper::getRegionName("CI"), "C\xc3\xb4te d'Ivoire");
    EXPECT_EQ(TextHelper::getRegionName("TR"), "T\xc3\xbcrkiye");
    EXPECT_EQ(TextHelper::getRegionName("AX"), "\xc3\x85land Islands");
    // Unknown codes, and codes in another case, keep distinct names: their own.
    for (const char* code : {"XK", "sg", "Tw", "", "ZZ", "USA"}) EXPECT_EQ(TextHelper::getRegionName(code), code);
}

}  // namespace
