/*
 * Tests two HTTP reply parsers that take a whole response body and report success as a bool. The
 * JSON list parser is run over a table of good, odd and malformed bodies, each against a reply
 * already holding one record, to show that success appends, failure changes nothing and no
 * exception escapes. The image parser is given bytes that text handling would damage and must
 * return them unchanged. Both replies are also expected to serialise to an empty string.
 */
#include "schema/HttpPackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZefData {

// Found by argument-dependent lookup from gtest's comparisons.
bool operator==(const AppLiteInfo& a, const AppLiteInfo& b) {
    return a.app_id == b.app_id && a.name == b.name && a.icon_url == b.icon_url && a.flag == b.flag;
}

// Also found by gtest through the argument's namespace, so that a failed comparison shows the
// fields of each record.
void PrintTo(const AppLiteInfo& a, std::ostream* os) {
    *os << "{" << a.app_id << ", \"" << a.name << "\", \"" << a.icon_url << "\", " << a.flag << "}";
}

}  // namespace ZefData

namespace {

using ZefData::AppLiteInfo;
using ZefData::AppLiteInfoListReply;

// `added` lists the records expected behind the one already present; for a body that must be
// refused it stays empty.
struct ParseCase {
    const char* name;
    std::string body;
    bool ok;
    std::vector<AppLiteInfo> added;
};

// The brackets balance, so the depth is the only thing wrong with the text: a depth of 2 gives
// [[]].
std::string deepNesting(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every body runs against a reply that already holds one record: a success appends after it, a
// failure leaves it alone (no half of a hostile body gets in).
const std::vector<ParseCase>& parseCases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ParseCase> cases = {
        {"all four members",
         R"({"apps":[{"app_id":7,"name":"Stone Age","icon_url":"http://cdn/i/7.png","flag":1}]})", true,
         {{7, "Stone Age", "http://cdn/i/7.png", 1}}},
        {"number, id-only object and null", R"({"apps":[3,{"app_id":12},null]})", true, {{12, "", "", 0}}},
        {"two objects keep their order", R"({"apps":[{"app_id":2},{"app_id":1}]})", true,
         {{2, "", "", 0}, {1, "", "", 0}}},
        {"no apps member", R"({"other":1})", true, {}},
        {"apps null", R"({"apps":null})", true, {}},
        {"apps an object", R"({"apps":{"app_id":1}})", true, {}},
        {"apps empty", R"({"apps":[]})", true, {}},
        {"apps without objects", R"({"apps":[1,"x",[],true]})", true, {}},
        {"root null", "null", true, {}},
        {"null id and true flag", R"({"apps":[{"app_id":null,"flag":true}]})", true, {{0, "", "", 1}}},
        {"false flag", R"({"apps":[{"app_id":4,"flag":false}]})", true, {{4, "", "", 0}}},
        {"numeric name", R"({"apps":[{"app_id":1,"name":42}]})", true, {{1, "42", "", 0}}},
        {"real id keeps its integer part", R"({"apps":[{"app_id":7.9}]})", true, {{7, "", "", 0}}},
        {"largest id", R"({"apps":[{"app_id":4294967295}]})", true, {{4294967295u, "", "", 0}}},
        {"utf-8 name", R"({"apps":[{"app_id":1,"name":"caf\u00e9"}]})", true, {{1, "caf\xc3\xa9", "", 0}}},
        {"not json", "<html>502</html>", false, {}},
        {"empty body", "", false, {}},
        {"truncated json", R"({"apps":[{"app_id":1)", false, {}},
        // Bodies on which jsoncpp throws while converting.
        {"root array", R"([{"app_id":1}])", false, {}},
        {"root number", "5", false, {}},
        {"root string", R"("apps")", false, {}},
        {"id as string", R"({"apps":[{"app_id":"12"}]})", false, {}},
        {"negative id", R"({"apps":[{"app_id":-1}]})", false, {}},
        {"id above 32 bits", R"({"apps":[{"app_id":4294967296}]})", false, {}},
        {"huge real id", R"({"apps":[{"app_id":1e300}]})", false, {}},
        {"negative real flag", R"({"apps":[{"app_id":1,"flag":-0.5e10}]})", false, {}},
        {"flag as array", R"({"apps":[{"app_id":1,"flag":[]}]})", false, {}},
        {"name as object", R"({"apps":[{"app_id":1,"name":{}}]})", false, {}},
        {"icon url as array", R"({"apps":[{"app_id":1,"icon_url":["a"]}]})", false, {}},
        {"good record then a bad one", R"({"apps":[{"app_id":1},{"app_id":-2}]})", false, {}},
        {"nesting beyond the reader's limit", deepNesting(100000), false, {}},
    };
    return cases;
}

TEST(AppLiteInfoListReply, ParsesOrRefusesEveryBodyWithoutThrowing) {
    // Matches the body parsed below, which leaves out the icon and the flag; they are expected to
    // come out as "" and 0.
    const AppLiteInfo seed{99, "seed", "", 0};
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        AppLiteInfoListReply reply;
        ASSERT_TRUE(reply.parse(R"({"apps":[{"app_id":99,"name":"seed"}]})"));
        // Declared outside the macro, since ASSERT_NO_THROW puts its statement in a block of its
        // own.
        bool ok = false;
        ASSERT_NO_THROW(ok = reply.parse(c.body));
        EXPECT_EQ(ok, c.ok);
        std::vector<AppLiteInfo> expected{seed};
        // For a refused body nothing is appended here. For ids 1 and -2 in one list, for example,
        // the expected result is the seed alone, without record 1.
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(reply.apps(), expected);
        // The error text must be filled exactly when parsing failed.
        EXPECT_EQ(reply.parseError().empty(), c.ok);
        EXPECT_EQ(reply.serialize(), "");
    }
}

TEST(CaptchaImageGetReply, KeepsABinaryBodyByteForByte) {
    // The count is explicit because of the zero bytes: 8 bytes of PNG signature, 4 of chunk length
    // and 4 for IHDR make 16.
    std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Adds each byte value once, so line ends, zero and values above 127 are all covered.
    for (int i = 0; i < 256; ++i) image.push_back(static_cast<char>(i));
    // Zeros at the end would be lost if the body were trimmed or handled as a C string.
    image.append(3, '\0');
    ASSERT_EQ(image.size(), 16u + 256u + 3u);

    ZefData::CaptchaImageGetReply reply;
    ASSERT_TRUE(reply.parse(image));
    EXPECT_EQ(reply.image().size(), image.size());
    EXPECT_EQ(reply.image(), image);

    // Parsing its own member keeps it; a later body replaces it; an empty body is an empty image.
    EXPECT_TRUE(reply.parse(reply.image()));
    EXPECT_EQ(reply.image(), image);
    EXPECT_TRUE(reply.parse(std::string("\0", 1)));
    EXPECT_EQ(reply.image(), std::string("\0", 1));
    // Here an empty body succeeds and clears the image, whereas the JSON list reply refuses one.
    EXPECT_TRUE(reply.parse(""));
    EXPECT_TRUE(reply.image().empty());
    EXPECT_EQ(reply.serialize(), "");
}

}  // namespace
