/*
 * Turns SIGINT and SIGTERM into reads on a descriptor. A worker thread polls a signalfd beside an
 * eventfd, which the destructor writes to end the loop. Both signals must already be blocked in
 * every thread, or their default action could run before the descriptor delivers them.
 */
#include "app/StopSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ZefApp {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void StopSignals::block() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onFirst) : onFirst_(std::move(onFirst)) {
    const sigset_t set = stopSet();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0) {
        std::fprintf(stderr, "zefhost: cannot watch SIGINT and SIGTERM: %s\n", std::strerror(errno));
        // No thread starts here, so the destructor skips the join and closes whichever descriptor
        // did open.
        return;
    }
    thread_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join, because run() uses both descriptors until it returns.
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StopSignals::run() {
    int received = 0;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the signal, so when both are ready the shutdown wins and the handler is
        // not called.
        if (fds[1].revents) return;
        signalfd_siginfo info {};
        if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int number = static_cast<int>(info.ssi_signo);
        // The two signals share one count: SIGINT followed by SIGTERM exits with 128 + 15 = 143.
        if (received == 0) {
            received = number;
            // Runs on this thread, so a second signal is not read until the handler returns.
            onFirst_(number);
            continue;
        }
        // Only async-signal-safe calls from here: the other threads are in any state.
        static const char message[] = "zefhost: second stop signal, ending at once\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(128 + number);
    }
}

}  // namespace ZefApp
