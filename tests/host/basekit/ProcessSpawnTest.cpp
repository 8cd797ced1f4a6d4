#include "host/basekit/ProcessSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ObjectGetters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

// A descriptor number no shell uses for itself (dash keeps its script at 10, bash at 255).
constexpr int kInheritableFd = 200;

bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A script that writes each argument on a line of its own and whether descriptor 200 is open,
// then renames its output into place, so the test sees it complete or not at all.
std::string recordingScript(const std::string& dir) {
    return "#!/bin/sh\n"
           "out='" + dir + "/args'\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
           "if [ -e /proc/$$/fd/" + std::to_string(kInheritableFd) + " ]; then echo fd=open; else echo fd=closed; fi >> \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
}

TEST(ProcessSpawn, StartsWithoutAShellPassesArgumentsAsGivenAndReapsTheChild) {
    ZefTest::TestHost host;
    ZefTest::TempDir dir;
    const std::string script = dir.path() + "/record me.sh";
    writeFile(script, recordingScript(dir.path()), 0700);

    // An inheritable descriptor (no close-on-exec) that the child must not get.
    const int file = ::open((dir.path() + "/held").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, kInheritableFd), kInheritableFd);
    ::close(file);
    ASSERT_EQ(::fcntl(kInheritableFd, F_GETFD) & FD_CLOEXEC, 0);

    auto helper = getProcessHelper();
    ASSERT_TRUE(helper);
    const std::vector<std::string> args = {"/NOINTER", "/D=/opt/my \"game\" $HOME `id`; rm -rf x", "", "*"};
    pid_t pid = -1;
    ASSERT_TRUE(helper->createProcess(script, args, &pid));
    ::close(kInheritableFd);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(waitFor([&] { return ::access((dir.path() + "/args").c_str(), F_OK) == 0; }));
    EXPECT_EQ(readFile(dir.path() + "/args"),
              "/NOINTER\n/D=/opt/my \"game\" $HOME `id`; rm -rf x\n\n*\nfd=closed\n");
    // Reaped: a zombie would still answer signal 0.
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(ProcessSpawn, AFailedStartSaysWhyThroughErrno) {
    ZefTest::TempDir dir;
    ZefTest::LogCapture log;
    const std::string notExecutable = dir.path() + "/plain.sh";
    writeFile(notExecutable, "#!/bin/sh\ntouch '" + dir.path() + "/ran'\n", 0600);

    struct Case {
        std::string path;
        int err;
    };
    const std::vector<Case> cases = {
        {notExecutable, EACCES},
        {dir.path() + "/missing", ENOENT},
        {dir.path(), EACCES},  // a folder
        {"", ENOENT},
    };
    ProcessSpawner spawner;
    for (const Case& c : cases) {
        pid_t pid = 12345;
        errno = 0;
        EXPECT_FALSE(spawner.createProcess(c.path, {"x"}, &pid)) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(pid, 12345) << c.path;
    }
    EXPECT_EQ(log.count("create_process_failed|path="), 3u);
    EXPECT_NE(::access((dir.path() + "/ran").c_str(), F_OK), 0);
}

TEST(ProcessSpawn, NoPathSearchForABareName) {
    // "sh" exists on PATH; without a search it names a file in the working folder, which is not
    // there.
    ProcessSpawner spawner;
    errno = 0;
    EXPECT_FALSE(spawner.createProcess("sh", {"-c", "true"}, nullptr));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
