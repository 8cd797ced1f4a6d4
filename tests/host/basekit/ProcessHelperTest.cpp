#include "host/basekit/ProcessHelper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "host/basekit/StringUtil.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

std::string findSleep() {
    for (const char* path : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::string();
}

std::string exeOf(pid_t pid) {
    char buffer[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof(buffer));
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// A copy of `sleep` under a chosen name, started without a shell and stopped with the object.
class NamedSleeper {
public:
    NamedSleeper(const ZefTest::TempDir& dir, const std::string& name) : path_(dir.file(name)) {
        const std::string sleep = findSleep();
        if (sleep.empty()) return;
        {
            std::ifstream in(sleep, std::ios::binary);
            std::ofstream out(path_, std::ios::binary);
            out << in.rdbuf();
        }
        ::chmod(path_.c_str(), 0755);
        std::string seconds = "300";
        char* argv[] = {&path_[0], &seconds[0], nullptr};
        if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~NamedSleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // True once the child runs the copy (its exec is done).
    bool waitRunning() const {
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (exeOf(pid_) == path_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::string path_;
    pid_t pid_ = -1;

public:
    pid_t pid() const { return pid_; }
};

bool running(const std::string& name) {
    return ProcessHelper::checkProcessRunning(ZefUtils::Utf8ToWide(name).c_str());
}

TEST(ProcessHelper, FindsAProcessByItsNameOnly) {
    ZefTest::TempDir dir;
    const std::string name = "zefpc" + std::to_string(::getpid() % 1000000);
    EXPECT_FALSE(running(name));
    NamedSleeper sleeper(dir, name);
    ASSERT_TRUE(sleeper.waitRunning());

    EXPECT_TRUE(running(name));
    EXPECT_TRUE(running(name + ".EXE"));
    EXPECT_TRUE(running(name + ".exe"));
    EXPECT_FALSE(running(name.substr(0, name.size() - 1)));
    EXPECT_FALSE(running(name + "x"));
    EXPECT_FALSE(running(dir.file(name)));  // a path is no name
    for (const char* pattern : {"", ".exe", ".EXE", "*", "zefpc*", "zefpc.*", "?"}) {
        EXPECT_FALSE(running(pattern)) << pattern;
    }
    EXPECT_FALSE(ProcessHelper::checkProcessRunning(nullptr));
}

TEST(ProcessHelper, ANameLongerThanCommIsFoundByItsExecutable) {
    ZefTest::TempDir dir;
    const std::string name = "zef_process_helper_long_" + std::to_string(::getpid() % 1000000);
    NamedSleeper sleeper(dir, name);
    ASSERT_TRUE(sleeper.waitRunning());
    EXPECT_TRUE(running(name));
    EXPECT_TRUE(running(name + ".Exe"));
}

TEST(ProcessHelper, NamesAreNeverGivenToAShell) {
    ZefTest::TempDir dir;
    const std::string marker = dir.file("marker");
    EXPECT_FALSE(running("x; touch " + marker));
    EXPECT_FALSE(running("x; touch zef_process_helper_marker"));
    EXPECT_FALSE(running("$(touch zef_process_helper_marker)"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_NE(::access("zef_process_helper_marker", F_OK), 0);
}

TEST(ProcessHelper, GetProcessIdsCollectsEveryProcessOfTheNameAndKeepsWhatWasThere) {
    ZefTest::TempDir dir;
    const std::string name = "zefpi" + std::to_string(::getpid() % 1000000);
    NamedSleeper first(dir, name);
    NamedSleeper other(dir, name + "b");
    ASSERT_TRUE(first.waitRunning());
    ASSERT_TRUE(other.waitRunning());
    ZefTest::TempDir dir2;
    NamedSleeper second(dir2, name);
    ASSERT_TRUE(second.waitRunning());

    std::set<unsigned long> ids{1ul};
    EXPECT_TRUE(ProcessHelper::getProcessIds(ZefUtils::Utf8ToWide(name + ".exe").c_str(), ids));
    EXPECT_EQ(ids, (std::set<unsigned long>{1ul, static_cast<unsigned long>(first.pid()),
                                            static_cast<unsigned long>(second.pid())}));

    // Names that can never match leave the set as it was, whatever runs.
    for (const std::string& bad : {std::string(), std::string(".exe"), std::string("*"), dir.file(name), name + "*"}) {
        std::set<unsigned long> none{7ul};
        ProcessHelper::getProcessIds(ZefUtils::Utf8ToWide(bad).c_str(), none);
        EXPECT_EQ(none, std::set<unsigned long>{7ul}) << bad;
    }
    std::set<unsigned long> none;
    EXPECT_FALSE(ProcessHelper::getProcessIds(nullptr, none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
