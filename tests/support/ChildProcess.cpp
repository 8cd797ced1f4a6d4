/*
 * Starts a program with redirected standard streams, reads its output line by line against
 * deadlines, and ends it. The constructor does all the setup and leaves the pid at -1 if a step
 * fails, so callers check started() before relying on the rest. The reading methods all go through
 * readLine, which keeps bytes beyond the current line in a shared buffer for the next call. The
 * exit flag is shared by waitExit, signal and the destructor, so that a finished child is not
 * signalled or waited for again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/filesystem/PathHelper.h"
#include "tests/support/TaskSync.h"

extern char** environ;

namespace ZefTest {

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, Output out,
                           const std::string& stderrPath, const std::string& input) {
    int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends themselves out of the child, which gets only the
    // duplicates on 0 and 1. If it inherited the write end of its own input, it would never see
    // the end of that input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (out.pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    if (out.pipe) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out.path.empty() ? "/dev/null" : out.path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), fshelper::PathHelper::executableFolder().string() + "/" + program);
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, so they are taken only after the insert, which
    // may move them.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The test may block signals on its own threads; the child starts with none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is
    // reset to mark the child as not started.
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    // Written once the child exists, so that it can drain input larger than the pipe holds.
    if (!input.empty()) (void)!::write(inPipe[1], input.data(), input.size());
    ::close(inPipe[1]);
    // The parent gives up its copy of the write end; while it stayed open, reading would not see
    // the end of the output after the child exits.
    if (out.pipe) {
        ::close(outPipe[1]);
        out_ = outPipe[0];
    }
}

ChildProcess::~ChildProcess() {
    // The pid of a child already reaped may belong to another process by now.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are served first, even when the time is up or the pipe has closed.
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        // Waits at most a second at a time; on a timeout or an interrupted call the loop works out
        // the remaining time afresh.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        // At the end of the output, text without a final newline stays in the buffer and is not
        // returned as a line.
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                      std::vector<std::string>* seen) {
    // One deadline covers all lines: each read gets only the time still left, so a chatty child
    // can't prolong the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(line, left)) return "";
        // Lines that don't match are consumed as well, so a later call won't find them; `seen` is
        // the way to keep them.
        if (seen) seen->push_back(line);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
}

std::vector<std::string> ChildProcess::restOfOutput(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(line, left)) return lines;
        lines.push_back(line);
    }
}

bool ChildProcess::signal(int number) { return pid_ > 0 && !exited_ && ::kill(pid_, number) == 0; }

int ChildProcess::waitExit(std::chrono::milliseconds timeout) { return waitForExit(pid_, timeout, &exited_); }

}  // namespace ZefTest
