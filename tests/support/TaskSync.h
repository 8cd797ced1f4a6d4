#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "host/basekit/TaskPool.h"

namespace ZefTest {

using namespace std::chrono_literals;

// A one-shot flag another thread can wait for, with a timeout so a broken test fails instead of
// hanging.
class Event {
public:
    void set();
    bool isSet() const;
    // True once set; false when `timeout` passes first.
    bool wait(std::chrono::milliseconds timeout = 20s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

// Waits until every task posted to the named thread (the empty name: to the shared workers)
// before the call has finished running. False on timeout (or when the pool refuses a marker).
bool drainThread(const boost::shared_ptr<ZefTaskManager::TaskPool>& pool, const std::string& threadName,
                 std::chrono::milliseconds timeout = 20s);
// The same for the process-wide pool's logic thread.
bool drainLogicThread(std::chrono::milliseconds timeout = 20s);

// Keeps a pool thread busy from construction until release() (or destruction), so that a test
// can queue work behind it. Gives up after a generous time so that a broken test cannot hang.
class ThreadBlocker {
public:
    ThreadBlocker(const boost::shared_ptr<ZefTaskManager::TaskPool>& pool, const std::string& threadName);
    ~ThreadBlocker();
    ThreadBlocker(const ThreadBlocker&) = delete;
    ThreadBlocker& operator=(const ThreadBlocker&) = delete;

    // True once the blocking task runs on the thread.
    bool waitStarted() const { return started_->wait(); }
    void release() { release_->set(); }

private:
    boost::shared_ptr<Event> started_{new Event()};
    boost::shared_ptr<Event> release_{new Event()};
    ZefTaskManager::TaskHandle handle_;
};

// Polls `condition` until it holds (true) or the deadline passes (false): for effects that come
// from other threads (sockets, pools), not for timers, which tests advance on the test clock.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The calling thread's kernel id, for waitUntilBlocked.
pid_t currentThreadId();
// Waits until thread `tid` of this process sleeps in the kernel (on a lock, a condition, a join):
// for a test that must act only once another thread waits, instead of guessing a delay. A thread
// asleep for another reason counts too, so a check built on it may miss a fault but never
// reports one that is not there. False on timeout.
bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout = 20s);

// Waits for child process `pid` to end and reaps it: its exit code, or -1 when it did not exit
// normally within `timeout`. `ended` (when given) tells whether it was reaped; one still running
// is left running.
int waitForExit(pid_t pid, std::chrono::milliseconds timeout, bool* ended = nullptr);

}  // namespace ZefTest
