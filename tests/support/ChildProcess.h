#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ZefTest {

// A program of the build folder (next to the test program) as a child process: standard input
// from `input` (then closed), standard output to a pipe the test reads line by line (or to a
// file), standard error to a file. The destructor kills and reaps a child still running.
class ChildProcess {
public:
    struct Output {
        bool pipe = false;      // standard output to a pipe (readLine, waitForLine)
        std::string path;       // else to this file ("": /dev/null)
    };

    ChildProcess(const std::string& program, std::vector<std::string> args, Output out,
                 const std::string& stderrPath, const std::string& input = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One line of the output pipe, without its end; false when none came in time or the pipe
    // closed.
    bool readLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads lines until one begins with `prefix` and returns it ("" when none came in time); every
    // line read, that one included, is appended to `seen` when given.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                            std::vector<std::string>* seen = nullptr);
    // Every further line until the pipe closes or the time is up.
    std::vector<std::string> restOfOutput(std::chrono::milliseconds timeout = std::chrono::seconds(120));

    bool signal(int number);
    // The exit code; -1 when it did not end normally (a signal) or not within the time.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string pending_;
};

}  // namespace ZefTest
