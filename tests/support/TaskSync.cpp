#include "tests/support/TaskSync.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadNames.h"

namespace ZefTest {

void Event::set() {
    // Notified under the lock: a waiter that returns may destroy the event right away.
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Event::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool drainThread(const boost::shared_ptr<ZefTaskManager::TaskPool>& pool, const std::string& threadName,
                 std::chrono::milliseconds timeout) {
    // A named thread runs in order: one marker behind the earlier tasks is enough. The shared
    // workers take tasks in order but run them side by side, so a marker taken by one worker says
    // nothing of a task still running on another: one marker per worker, each holding its worker
    // until all of them run, so that no worker is still inside an earlier task.
    const size_t markers = std::max<size_t>(pool->threadCount(threadName), 1);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        size_t arrived = 0;
    };
    auto gate = std::make_shared<Gate>();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<ZefTaskManager::TaskHandle> handles;
    for (size_t i = 0; i < markers; ++i) {
        ZefTaskManager::TaskHandle handle = pool->Run({[gate, markers, deadline] {
                                                           std::unique_lock<std::mutex> lock(gate->mutex);
                                                           ++gate->arrived;
                                                           gate->changed.notify_all();
                                                           gate->changed.wait_until(lock, deadline, [&] {
                                                               return gate->arrived >= markers;
                                                           });
                                                       },
                                                       "ZefTest::drainThread"},
                                                      true, threadName);
        if (!handle) return false;
        handles.push_back(std::move(handle));
    }
    std::unique_lock<std::mutex> lock(gate->mutex);
    return gate->changed.wait_until(lock, deadline, [&] { return gate->arrived >= markers; });
}

bool drainLogicThread(std::chrono::milliseconds timeout) {
    return drainThread(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC, timeout);
}

ThreadBlocker::ThreadBlocker(const boost::shared_ptr<ZefTaskManager::TaskPool>& pool, const std::string& threadName) {
    boost::shared_ptr<Event> started = started_;
    boost::shared_ptr<Event> release = release_;
    handle_ = pool->Run(
        {[started, release] {
             started->set();
             release->wait(60s);
         },
         "ZefTest::ThreadBlocker"},
        true, threadName);
}

ThreadBlocker::~ThreadBlocker() { release(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout) {
    const std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return eventually(
        [&] {
            std::ifstream in(statPath);
            std::string stat;
            std::getline(in, stat);
            // "tid (name) S ...": the state follows the name, which may itself hold ") ".
            const size_t close = stat.rfind(") ");
            if (close == std::string::npos || close + 2 >= stat.size()) return false;
            const char state = stat[close + 2];
            return state == 'S' || state == 'D';
        },
        timeout);
}

int waitForExit(pid_t pid, std::chrono::milliseconds timeout, bool* ended) {
    int code = -1;
    const bool reaped = eventually(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        timeout);
    if (ended) *ended = reaped;
    return code;
}

}  // namespace ZefTest
