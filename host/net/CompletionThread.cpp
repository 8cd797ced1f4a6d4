/*
 * Runs posted jobs one after another on a single thread. post(), cancel() and stop() meet the
 * run() loop in a shared State, whose mutex guards the queue, the stopping flag and the busy
 * marker. `wake` tells the loop that there is work or that it must end; `done` tells a waiting
 * cancel() that a job has finished. Jobs run and are freed with the mutex released, so a job may
 * itself call post(), cancel() or stop().
 */
#include "host/net/CompletionThread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "host/basekit/Logger.h"

namespace Net {

struct CompletionThread::State {
    struct Job {
        const void* key;
        std::function<void()> run;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<Job> queue;
    bool stopping = false;
    bool busy = false;
    const void* busyKey = nullptr;
    std::thread::id threadId;
};

CompletionThread::CompletionThread(const std::string& threadName) : state_(std::make_shared<State>()) {
    // The thread captures the state and not `this`: after a detach in stop() it may still be
    // running when this object is gone.
    std::shared_ptr<State> state = state_;
    // Linux limits a thread name to 16 bytes with its terminator and rejects a longer one
    // outright.
    const std::string name = threadName.substr(0, 15);
    thread_ = std::thread([state, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        run(state);
    });
    threadId_ = thread_.get_id();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->threadId = threadId_;
}

CompletionThread::~CompletionThread() { stop(); }

bool CompletionThread::post(const void* key, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return false;
        state_->queue.push_back(State::Job{key, std::move(job)});
    }
    state_->wake.notify_one();
    return true;
}

void CompletionThread::cancel(const void* key) {
    std::deque<State::Job> dropped;
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (auto it = state_->queue.begin(); it != state_->queue.end();) {
        if (it->key == key) {
            dropped.push_back(std::move(*it));
            it = state_->queue.erase(it);
        } else {
            ++it;
        }
    }
    // A job cancelling its own key would otherwise wait for itself to finish.
    if (!isOwnThread()) {
        state_->done.wait(lock, [&] { return !(state_->busy && state_->busyKey == key); });
    }
    lock.unlock();
    // `dropped` goes here, outside the lock: a completion's captures may run code when freed.
}

void CompletionThread::stop() {
    std::deque<State::Job> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        // Swapped out under the lock but freed when stop() returns, so captures are not destroyed
        // with the mutex held.
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    if (isOwnThread()) {
        // The thread holds the state and ends once the completion calling us returns.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void CompletionThread::run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        // Tested before the queue is touched, so stopping wins over work still waiting.
        if (state->stopping) break;
        State::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        state->busyKey = job.key;
        lock.unlock();
        // An exception leaving the thread function would terminate the process.
        try {
            job.run();
        } catch (...) {
            Logger::LogA(3, "HostTransfer", "completion_threw");
        }
        // Frees the captures before `busy` is cleared, so a cancel() that waited returns only once
        // they are gone too.
        job.run = nullptr;
        lock.lock();
        state->busy = false;
        state->busyKey = nullptr;
        state->done.notify_all();
    }
}

}  // namespace Net
