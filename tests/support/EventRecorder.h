#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ZefTest {

// Things recorded on one thread and awaited on another. Handlers that may run late hold it by
// shared pointer, so it outlives any late call of theirs.
template <class T>
class EventRecorder {
public:
    void add(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    // True once at least `count` items have been recorded.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace ZefTest
