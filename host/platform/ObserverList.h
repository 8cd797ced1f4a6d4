#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace Framework {

// The live observers of one kind of platform change. Delivery holds the list's lock, so
// detaching waits for a call in progress on another thread; the lock is recursive, since an
// observer may change the watched value or detach from inside its own call.
template <class Observer>
class ObserverList {
public:
    void attach(Observer* obj) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (std::find(list_.begin(), list_.end(), obj) == list_.end()) list_.push_back(obj);
    }

    void detach(Observer* obj) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        list_.erase(std::remove(list_.begin(), list_.end(), obj), list_.end());
    }

    bool contains(Observer* obj) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::find(list_.begin(), list_.end(), obj) != list_.end();
    }

    // Calls `call`(observer) for each observer attached now, in the order they attached.
    template <class Call>
    void notify(Call&& call) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const std::vector<Observer*> snapshot = list_;
        for (Observer* obj : snapshot) {
            // Skip observers that detached during this delivery.
            if (std::find(list_.begin(), list_.end(), obj) == list_.end()) continue;
            call(obj);
        }
    }

private:
    std::recursive_mutex mutex_;
    std::vector<Observer*> list_;
};

}  // namespace Framework
