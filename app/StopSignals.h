#pragma once

#include <functional>
#include <thread>

namespace ZefApp {

// SIGINT and SIGTERM as events: block() keeps them from every thread made afterwards, and a
// thread of this class takes them from a signalfd. The first one goes to the handler; a second
// one ends the process at once (exit code 128 + signal), for a stop that does not come.
class StopSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later.
    // Call before the first thread starts.
    static void block();

    // Starts taking them; `onFirst` gets the first signal's number on this class's thread.
    explicit StopSignals(std::function<void(int)> onFirst);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void run();

    std::function<void(int)> onFirst_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace ZefApp
