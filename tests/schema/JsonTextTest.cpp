/*
 * Exercises the conversion between JSON text and Json::Value in both directions. The first test
 * feeds parseJsonText a table of good, malformed and over-deep texts and checks the return value,
 * the caller's root and the error string together. The second sends awkward byte strings through
 * jsonLine and back through parseJsonText, so the writer and the parser are checked against each
 * other. The helpers at the top build texts of an exact nesting depth, which lets the cases sit on
 * either side of kMaxJsonDepth.
 */
#include "schema/JsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZefData::jsonLine;
using ZefData::kMaxJsonDepth;
using ZefData::parseJsonText;

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` levels of values: arrays around an object that holds a number.
std::string objectAt(size_t depth) {
    // The object and its number take up two levels, so depth 3 gives [{"a":1}]. The depth must be
    // at least 2, because the subtraction is unsigned.
    return std::string(depth - 2, '[') + "{\"a\":1}" + std::string(depth - 2, ']');
}

TEST(JsonText, ReadsOrRefusesWithAReasonAndNeverThrows) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"object", R"({"a":[1,"x",null]})", true},
        {"deepest arrays", arrays(kMaxJsonDepth), true},
        {"deepest member", objectAt(kMaxJsonDepth), true},
        {"arrays one too deep", arrays(kMaxJsonDepth + 1), false},
        {"member one too deep", objectAt(kMaxJsonDepth + 1), false},
        {"at jsoncpp's own limit", arrays(1001), false},
        {"far too deep", arrays(100000), false},
        {"unclosed", std::string(100000, '['), false},
        {"empty", "", false},
        {"truncated", R"({"a":)", false},
        {"not json", "<html>502</html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value root(Json::objectValue);
        // A root that already holds a member shows that a refused parse resets it to null.
        root["held"] = 1;
        // The marker shows that success leaves the error string alone and failure replaces it.
        std::string error = "unchanged";
        bool ok = false;
        ASSERT_NO_THROW(ok = parseJsonText(c.text, root, &error));
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(error, "unchanged");
            continue;
        }
        EXPECT_TRUE(root.isNull());
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(error, "unchanged");
    }
    // A lower limit of the caller's own.
    Json::Value root;
    // The limit is inclusive, and the error pointer may be null even when the text is refused.
    EXPECT_TRUE(parseJsonText(arrays(3), root, nullptr, 3));
    EXPECT_FALSE(parseJsonText(arrays(4), root, nullptr, 3));
}

// What is written reads back as the same value, strings byte for byte, whatever they hold.
TEST(JsonText, WrittenTextReadsBackTheSameBytes) {
    const std::vector<std::string> strings{"a\x84.exe",      "\xff\xfe",          std::string("nul\0in", 6),
                                           "caf\xc3\xa9",    "\xed\xa0\x80",      "\x01\x1f\x7f",
                                           "\"\\/\b\f\n\r\t", "\xf0\x9f\x8e\xae", ""};
    for (const std::string& text : strings) {
        SCOPED_TRACE(::testing::PrintToString(text));
        Json::Value value(Json::objectValue);
        // The text serves as member name and as value, so escaping is checked in both places.
        value[text] = text;
        value["list"].append(text);
        const std::string line = jsonLine(value);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        Json::Value back;
        ASSERT_TRUE(parseJsonText(line, back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(back[text].asString(), text);
    }
    // Compact, members by name.
    Json::Value value(Json::objectValue);
    value["b"] = 1;
    value["a"] = "x";
    EXPECT_EQ(jsonLine(value), "{\"a\":\"x\",\"b\":1}\n");
}

}  // namespace
