/*
 * Runs a child process whose executable has a name chosen by the test. The constructor copies the
 * system's sleep into the test directory and spawns it, waitRunning() watches /proc until the copy
 * is executing, and the destructor kills and reaps it.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace ZefTest {

inline std::string findSleep() {
    for (const char* path : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::string();
}

inline std::string exeOf(pid_t pid) {
    char buffer[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof(buffer));
    // readlink() adds no terminating null, so the length bounds the string; failure gives an empty
    // one.
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// A copy of `sleep` under a chosen name, started without a shell and stopped with the object.
class NamedSleeper {
public:
    NamedSleeper(const ZefTest::TempDir& dir, const std::string& name) : path_(dir.file(name)) {
        const std::string sleep = findSleep();
        if (sleep.empty()) return;
        {
            // The inner scope closes the copy before the spawn: Linux refuses to execute a file
            // still open for writing.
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
        // A pid of -1 must not reach kill(), which would then signal every process it may.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // True once the child runs the copy (its exec is done).
    bool waitRunning() const {
        if (pid_ <= 0) return false;
        // Until its exec the child's link names another program, so a valid pid alone is not
        // enough.
        return ZefTest::eventually([this] { return exeOf(pid_) == path_; }, std::chrono::seconds(20));
    }

private:
    std::string path_;
    pid_t pid_ = -1;

public:
    pid_t pid() const { return pid_; }
};

}  // namespace ZefTest
