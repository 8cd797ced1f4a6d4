#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Net {

// One thread that runs completions for the host's transfer services, one at a time, each
// tagged with a key (an owner or a transfer). It gives their callers two promises: a
// completion never runs inside the call that started the work, and once cancel(key) or stop()
// returns, no completion of that key starts (one already running elsewhere is waited for; one
// running on this thread, i.e. the caller itself, is not).
class CompletionThread {
public:
    // threadName: the OS thread name (at most 15 characters are kept).
    explicit CompletionThread(const std::string& threadName);
    ~CompletionThread();
    CompletionThread(const CompletionThread&) = delete;
    CompletionThread& operator=(const CompletionThread&) = delete;

    // Queues a completion; false (dropped) after stop().
    bool post(const void* key, std::function<void()> job);
    // Drops the key's queued completions and waits for its running one (not from this thread).
    void cancel(const void* key);
    // Drops everything queued and ends the thread (joined, or left to end by itself when called
    // from a completion).
    void stop();
    bool isOwnThread() const { return std::this_thread::get_id() == threadId_; }

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace Net
