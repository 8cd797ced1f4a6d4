#include "host/basekit/Logger.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "host/basekit/LoggerControl.h"
#include "host/basekit/StringUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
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

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The thread id of a file line "date time.ms L1 [tid] tag message"; -1 when there is none.
long lineTid(const std::string& line) {
    const size_t open = line.find(" [");
    if (open == std::string::npos) return -1;
    return std::strtol(line.c_str() + open + 2, nullptr, 10);
}

long ownTid() { return static_cast<long>(::syscall(SYS_gettid)); }

off_t fileSize(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// This program started as the child of LinesPendingAtExitOrAbortAreWritten:
// "--logger-child=<how>:<log file>" logs kChildLines lines below warning level, then leaves by
// <how>: "return" (from main, which is told to run no test), "exit" or "abort". It runs before
// main, as soon as the program is loaded.
constexpr char kChildFlag[] = "--logger-child=";
constexpr int kChildLines = 300;
// The child's exit code when a batch of the writer reached the file before it left.
constexpr int kChildInconclusive = 3;

std::string childLogPath;
off_t childStartSize = -1;

void leaveIfTheWriterCameFirst() {
    if (fileSize(childLogPath) != childStartSize) ::_exit(kChildInconclusive);
}

bool runAsLoggerChild() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) {
        if (arg.compare(0, sizeof(kChildFlag) - 1, kChildFlag) != 0) continue;
        const size_t colon = arg.find(':');
        const std::string how = arg.substr(sizeof(kChildFlag) - 1, colon - (sizeof(kChildFlag) - 1));
        childLogPath = arg.substr(colon + 1);
        if (!Logger::init(childLogPath)) ::_exit(2);
        childStartSize = fileSize(childLogPath);
        // Runs before the logger's own exit handler, which init() registered first.
        std::atexit(leaveIfTheWriterCameFirst);
        for (int n = 0; n < kChildLines; ++n) {
            const std::string pad(static_cast<size_t>(n % 97), 'x');
            Logger::LogA(n % 2, "ZefChild", "line|n=%d, pad=%s", n, pad.c_str());
        }
        if (how == "exit") std::exit(0);
        if (how == "abort") {
            leaveIfTheWriterCameFirst();
            std::abort();
        }
        return true;
    }
    return false;
}

[[maybe_unused]] const bool loggerChild = runAsLoggerChild();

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

// Warnings and errors are on disk when the call returns, with every line logged before them;
// a process that dies right after loses none of them.
TEST(Logger, WarningsAndErrorsAreWrittenBeforeTheCallReturns) {
    ZefTest::TempDir dir;
    const std::string path = dir.file("zef.log");
    ASSERT_TRUE(Logger::init(path));
    for (const int level : {2, 3}) {
        Logger::LogA(0, "ZefTest", "detail|level=%d", level);
        Logger::LogA(1, "ZefTest", "event|level=%d", level);
        testing::internal::CaptureStderr();
        Logger::LogA(level, "ZefTest", "failure|level=%d", level);
        testing::internal::GetCapturedStderr();
        const std::string text = readFile(path);
        const size_t detail = text.find("ZefTest detail|level=" + std::to_string(level) + "\n");
        const size_t event = text.find("ZefTest event|level=" + std::to_string(level) + "\n");
        const size_t failure = text.find("L" + std::to_string(level) + " [" + std::to_string(ownTid()) +
                                         "] ZefTest failure|level=" + std::to_string(level) + "\n");
        ASSERT_NE(failure, std::string::npos) << text;
        EXPECT_LT(detail, event) << text;
        EXPECT_LT(event, failure) << text;
    }
    Logger::shutdown();
}

// Many threads at once: every line arrives whole, once, in its thread's order, with its
// thread's id; lines below warning level reach the file by shutdown at the latest.
TEST(Logger, LinesOfManyThreadsArriveWholeAndInOrder) {
    ZefTest::TempDir dir;
    const std::string path = dir.file("zef.log");
    ASSERT_TRUE(Logger::init(path));
    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    std::vector<long> tids(kThreads);
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &tids] {
            tids[t] = ownTid();
            for (int i = 0; i < kLines; ++i) {
                Logger::LogA(i % 500 == 499 ? 3 : 1, "ZefLoad", "line|thread=%d, n=%d, pad=%s", t, i,
                             std::string(static_cast<size_t>(i % 97), 'x').c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStderr();
    Logger::shutdown();

    std::vector<int> next(kThreads, 0);
    for (const std::string& line : fileLines(path)) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("ZefLoad line|"), "ZefLoad line|thread=%d, n=%d", &t, &n), 2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(n, next[t]) << line;
        EXPECT_EQ(lineTid(line), tids[t]) << line;
        EXPECT_EQ(line.size() - line.find("pad=") - 4, static_cast<size_t>(n % 97)) << line;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// init() on an open log moves it to another file while threads keep logging: each line lands
// whole, once, in the file that was open when it was logged, so a thread's lines run on in order
// from one file to the next, and none is lost at a switch.
TEST(Logger, SwitchingFilesWhileThreadsLogLosesAndMovesNoLine) {
    ZefTest::TempDir dir;
    const std::vector<std::string> paths = {dir.file("a.log"), dir.file("b.log"), dir.file("c.log")};
    ASSERT_TRUE(Logger::init(paths[0]));
    constexpr int kThreads = 4;
    constexpr int kLinesPerFile = 200;
    std::vector<std::atomic<int>> logged(kThreads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The failures stay off the console, not captured: a sanitizer's report must remain visible.
    struct QuietConsole {
        QuietConsole() { Logger::setStderrLevel(4); }
        ~QuietConsole() { Logger::setStderrLevel(2); }
    } quiet;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &logged, &stop] {
            for (int n = 0; !stop.load(); ++n) {
                // Now and then a failure, which its caller writes past the writer.
                Logger::LogA(n % 50 == 49 ? 3 : 1, "ZefSwitch", "line|thread=%d, n=%d", t, n);
                logged[t].store(n + 1);
            }
        });
    }
    // Each thread's count read right after its current file was opened: line n = count may still
    // have gone to the file before, line count + 1 on are in this one. Every thread logs at least
    // kLinesPerFile lines into each file before the next switch.
    std::vector<int> atSwitch(kThreads, -1);
    auto eachThreadLoggedMore = [&] {
        return ZefTest::eventually([&] {
            for (int t = 0; t < kThreads; ++t) {
                if (logged[t].load() < atSwitch[t] + 1 + kLinesPerFile) return false;
            }
            return true;
        });
    };
    std::vector<std::vector<int>> counts;  // atSwitch of every switch
    for (size_t f = 1; f <= paths.size(); ++f) {
        ASSERT_TRUE(eachThreadLoggedMore()) << "file " << f;
        if (f == paths.size()) break;
        ASSERT_TRUE(Logger::init(paths[f]));
        for (int t = 0; t < kThreads; ++t) atSwitch[t] = logged[t].load();
        counts.push_back(atSwitch);
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    Logger::shutdown();

    std::vector<int> next(kThreads, 0);
    for (size_t f = 0; f < paths.size(); ++f) {
        std::vector<int> inFile(kThreads, 0);
        for (const std::string& line : fileLines(paths[f])) {
            int t = -1;
            int n = -1;
            const size_t at = line.find("ZefSwitch line|");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "ZefSwitch line|thread=%d, n=%d", &t, &n), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(n, next[t]) << "file " << f << ": " << line;
            ++next[t];
            ++inFile[t];
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_GE(inFile[t], kLinesPerFile) << "file " << f << ", thread " << t;
            // Lines logged after a switch returned are in the new file, not the old one.
            if (f + 1 < paths.size()) {
                EXPECT_LE(next[t], counts[f][t] + 1) << "file " << f << ", thread " << t;
            }
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], logged[t].load()) << "thread " << t;
}

// A child made by fork() has no writer thread (it stayed in the parent): it logs with its own
// thread id, not the cached one of the parent, and writes every line at once, so all of them are
// there after exit(0) and after abort(). LinesPendingAtExitOrAbortAreWritten covers a process
// with a writer.
TEST(LoggerDeathTest, AForkedChildLogsWithItsOwnThreadId) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        bool abort;
    } cases[] = {{"exit", false}, {"abort", true}};
    for (const Case& c : cases) {
        ZefTest::TempDir dir;
        const std::string path = dir.file("zef.log");
        ASSERT_TRUE(Logger::init(path));
        Logger::LogA(1, "ZefParent", "before_fork");
        Logger::shutdown();
        auto child = [&path, &c] {
            Logger::init(path);
            for (int i = 0; i < 300; ++i) Logger::LogA(1, "ZefChild", "line|n=%d", i);
            if (c.abort) std::abort();
            std::exit(0);
        };
        if (c.abort) {
            EXPECT_EXIT(child(), testing::KilledBySignal(SIGABRT), "") << c.name;
        } else {
            EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.name;
        }
        int count = 0;
        for (const std::string& line : fileLines(path)) {
            if (line.find("ZefParent before_fork") != std::string::npos) {
                EXPECT_EQ(lineTid(line), ownTid()) << line;
            } else if (line.find("ZefChild line|n=" + std::to_string(count)) != std::string::npos) {
                EXPECT_NE(lineTid(line), ownTid()) << line;
                ++count;
            }
        }
        EXPECT_EQ(count, 300) << c.name;
    }
}

// Lines below warning level wait for the writer's next batch. A process that leaves before it is
// due -- by returning from main, by exit() or by abort() -- still writes them all, whole and in
// order. The child is this program, started with kChildFlag (see runAsLoggerChild); it logs and
// leaves at once, so only the exit or signal path can write its lines. A run in which a batch
// reached the file first (a stalled machine) proves nothing and is repeated.
TEST(Logger, LinesPendingAtExitOrAbortAreWritten) {
    struct Case {
        const char* how;
        int exitCode;  // -1: killed by a signal
    } cases[] = {{"return", 0}, {"exit", 0}, {"abort", -1}};
    for (const Case& c : cases) {
        ZefTest::TempDir dir;
        const std::string path = dir.file("zef.log");
        int code = kChildInconclusive;
        pid_t pid = -1;
        for (int attempt = 0; attempt < 5 && code == kChildInconclusive; ++attempt) {
            std::remove(path.c_str());
            ZefTest::ChildProcess child(program_invocation_short_name,
                                        {"--gtest_filter=-*", std::string(kChildFlag) + c.how + ":" + path},
                                        {false, dir.file("out.txt")}, dir.file("err.txt"));
            ASSERT_TRUE(child.started()) << c.how;
            pid = child.pid();
            code = child.waitExit();
        }
        ASSERT_NE(code, kChildInconclusive) << c.how << ": a batch reached the file before every attempt left";
        EXPECT_EQ(code, c.exitCode) << c.how << ": " << readFile(dir.file("err.txt"));
        const std::vector<std::string> lines = fileLines(path);
        EXPECT_EQ(lines.size(), static_cast<size_t>(kChildLines)) << c.how;
        for (int n = 0; n < kChildLines && static_cast<size_t>(n) < lines.size(); ++n) {
            // After the date "YYYY-MM-DD HH:MM:SS.mmm".
            const std::string& line = lines[static_cast<size_t>(n)];
            const std::string expected = " L" + std::to_string(n % 2) + " [" + std::to_string(pid) +
                                         "] ZefChild line|n=" + std::to_string(n) + ", pad=" +
                                         std::string(static_cast<size_t>(n % 97), 'x');
            ASSERT_GT(line.size(), 23u) << c.how << ": " << line;
            EXPECT_EQ(line.substr(23), expected) << c.how;
        }
    }
}

TEST(Logger, TraceLinesAreFormattedOnlyWhileTracing) {
    ZefTest::LogCapture capture;
    Logger::LogA(Logger::kTrace, "ZefTest", "hidden|n=%d", 1);
    Logger::LogW(Logger::kTrace, L"ZefTest", L"hidden|n=%d", 2);
    Logger::enableTrace(true);
    Logger::LogA(Logger::kTrace, "ZefTest", "shown|n=%d", 3);
    Logger::enableTrace(false);
    Logger::LogA(0, "ZefTest", "detail");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "shown|n=3");
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[1].message, "detail");
}

TEST(Logger, LongMessagesAreNotCut) {
    ZefTest::TempDir dir;
    ASSERT_TRUE(Logger::init(dir.file("zef.log")));
    ZefTest::LogCapture capture;
    for (const size_t size : {1000u, 1023u, 1024u, 2100u, 5000u}) {
        const std::string big(size, 'x');
        Logger::LogA(0, "T", "%s|end", big.c_str());
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].message, big + "|end");
        capture.clear();
    }
    Logger::shutdown();
    const auto lines = fileLines(dir.file("zef.log"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(lines[4].size() - 5006), "T " + std::string(5000, 'x') + "|end");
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
