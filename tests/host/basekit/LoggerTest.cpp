#include "host/basekit/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host/basekit/StringUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

namespace Outer {
struct Thing {
    template <class T>
    static void check(T) {
        ZEF_VERIFY("Failed to get config");
    }
};
}  // namespace Outer

TEST(Logger, LinesReachTheFileAndTheSinks) {
    ZefTest::TempDir dir;
    ZefTest::LogCapture capture;
    ASSERT_TRUE(Logger::init(dir.file("zef.log")));
    Logger::LogA(1, "ZefTag", "on_tag_add_rep|err=%u", 7u);
    Logger::LogW(0, L"ZefWide", L"name=%ls", L"caf\u00e9");
    Logger::shutdown();

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].tag, "ZefTag");
    EXPECT_EQ(lines[0].message, "on_tag_add_rep|err=7");
    EXPECT_EQ(lines[1].tag, "ZefWide");
    EXPECT_EQ(lines[1].message, "name=caf\xc3\xa9");

    std::ifstream in(dir.file("zef.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("ZefTag on_tag_add_rep|err=7"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("zef.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, FileOnlyEventsStayOffTheConsoleButReachTheFileAndTheSinks) {
    ZefTest::TempDir dir;
    ZefTest::LogCapture capture;
    ASSERT_TRUE(Logger::init(dir.file("zef.log")));
    Logger::addFileOnlyEvent("ZefStats", "invalid_stat_mgr");
    testing::internal::CaptureStderr();
    Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
    Logger::LogA(3, "ZefStats", "invalid_stat_mgr|more=1");
    Logger::LogA(3, "ZefStats", "invalid_stat_mgr_other");
    Logger::LogA(3, "ZefOther", "invalid_stat_mgr");
    const std::string console = testing::internal::GetCapturedStderr();
    Logger::clearFileOnlyEvents();
    Logger::shutdown();

    EXPECT_EQ(capture.lines().size(), 4u);
    EXPECT_EQ(console.find("ZefStats invalid_stat_mgr\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("invalid_stat_mgr|more=1"), std::string::npos) << console;
    EXPECT_NE(console.find("ZefStats invalid_stat_mgr_other"), std::string::npos) << console;
    EXPECT_NE(console.find("ZefOther invalid_stat_mgr"), std::string::npos) << console;
    std::ifstream in(dir.file("zef.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("ZefStats invalid_stat_mgr\n"), std::string::npos);
}

TEST(Logger, LongMessagesAreNotCut) {
    ZefTest::LogCapture capture;
    std::string big(5000, 'x');
    Logger::LogA(0, "T", "%s|end", big.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, big + "|end");
}

TEST(Logger, VerifyLineNamesFunctionFileAndLine) {
    ZefTest::LogCapture capture;
    Outer::Thing::check(1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "[VERIFY]");
    EXPECT_NE(lines[0].message.find("Outer::Thing::check@LoggerTest.cpp:"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find(" Failed to get config"), std::string::npos);
}

TEST(Logger, QualifiedFunctionNames) {
    struct Case {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"void ZefCore::HubAddon::init()", "ZefCore::HubAddon::init"},
        {"bool ZefCore::X::f(int, const char*)", "ZefCore::X::f"},
        {"std::map<int, std::basic_string<char> > A::B::g(std::vector<int>)", "A::B::g"},
        {"static void Outer::Thing::check(T) [with T = int]", "Outer::Thing::check"},
        {"ZefCore::HubAddon::HubAddon()", "ZefCore::HubAddon::HubAddon"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Logger::qualifiedFunctionName(c.pretty), c.expected) << c.pretty;
}

TEST(StringUtil, RoundTripsAndSkipsInvalidInput) {
    const std::string utf8 = "Morvia \xe2\x82\xac \xf0\x9f\x8e\xae";
    EXPECT_EQ(ZefUtils::WideToUtf8(ZefUtils::Utf8ToWide(utf8)), utf8);
    EXPECT_EQ(ZefUtils::Utf8ToWide("a\xff" "b\xc3"), L"ab");
    EXPECT_EQ(ZefUtils::Utf8ToWide(""), L"");
    std::wstring badWide = L"x";
    badWide.push_back(static_cast<wchar_t>(0xD800));  // a lone surrogate is no character
    badWide.push_back(L'y');
    EXPECT_EQ(ZefUtils::WideToUtf8(badWide), "xy");
}

}  // namespace
