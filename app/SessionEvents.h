#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/LoginInfo.h"

namespace ZefApp {

// What the module, the host and the stop signals tell the program's main thread, in the order
// they happened. Hooks and signal handlers only post here; the main thread reads the managers
// and prints, so nothing is printed from the module's threads and nothing waits inside them.
struct SessionEvent {
    enum Kind {
        LoginOutcome,     // name: the signal; code; record (LoginComplete)
        VersionOutdated,  // the login module was handed the server's refusal of this version
        QuitRequested,    // code: the quit's mode
        Stop,             // code: SIGINT or SIGTERM
        ConnectionLost,
        SignedInAgain,
        Kicked,
        BuddyListIn,      // the buddy list came (from the database or the server)
        StoredWorld,      // text: the world as the database held it, read before any reply
        ListsChanged,     // tags or discussions changed: the world may be complete now
    };
    Kind kind = ListsChanged;
    std::string name;
    unsigned code = 0;
    boost::shared_ptr<Data::LoginInfo> record;
    std::string text;
};

class SessionEvents {
public:
    void post(SessionEvent event) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(event));
        changed_.notify_all();
    }
    void post(SessionEvent::Kind kind, unsigned code = 0) {
        SessionEvent event{kind, std::string(), code, nullptr, std::string()};
        post(std::move(event));
    }
    // The oldest event; false when none came before `until`.
    bool next(SessionEvent& out, std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, until, [this] { return !queue_.empty(); })) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // Buddy status changes are counted, not queued one by one.
    void addStatusChanges(size_t count) { statusChanges_ += count; }
    size_t takeStatusChanges() { return statusChanges_.exchange(0); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SessionEvent> queue_;
    std::atomic<size_t> statusChanges_{0};
};

}  // namespace ZefApp
