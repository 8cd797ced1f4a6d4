#include "tests/support/TaskSync.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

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
    boost::shared_ptr<Event> ran(new Event());
    ZefTaskManager::TaskHandle handle = pool->Run({[ran] { ran->set(); }, "ZefTest::drainThread"}, true, threadName);
    return handle && ran->wait(timeout);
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
