#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/framework/CallGate.h"

namespace Net {

// What the handler sets of one manager share. One thread delivers (`thread`); once `closed`,
// nothing more is delivered. Each registration has a call gate of its own (Framework::CallGate),
// which makes its removal synchronous with its delivery.
struct DeliveryGate {
    std::mutex mutex;
    bool closed = false;
    std::atomic<std::thread::id> thread{};

    bool onDeliveryThread() const { return std::this_thread::get_id() == thread.load(); }
};

// Registered handlers of one kind (held by shared pointer, told apart by pointer). Handlers run
// with no lock held, in the order they were added.
template <class Ptr>
class HandlerSet {
public:
    explicit HandlerSet(DeliveryGate& gate) : gate_(gate) {}

    // Adding a handler twice keeps one registration; an empty one is ignored.
    void add(const Ptr& handler) {
        if (!handler || handler->empty()) return;
        std::lock_guard<std::mutex> lock(gate_.mutex);
        if (find(handler) == handlers_.end()) {
            handlers_.push_back(Entry{handler, std::make_shared<Framework::CallGate>()});
        }
    }

    // After this returns the handler is not called again. From another thread it waits while the
    // handler runs; from inside the handler's own call it cannot wait, and the delivery checks
    // again before every call.
    void remove(const Ptr& handler) {
        if (!handler) return;
        Entry removed;
        {
            std::lock_guard<std::mutex> lock(gate_.mutex);
            auto it = find(handler);
            if (it == handlers_.end()) return;
            removed = std::move(*it);
            handlers_.erase(it);
        }
        removed.calls->closeAndWait();
    }

    // Removes every handler, waiting as remove() does for one that runs.
    void clear() {
        std::vector<Entry> gone;
        {
            std::lock_guard<std::mutex> lock(gate_.mutex);
            gone.swap(handlers_);
        }
        for (const Entry& entry : gone) entry.calls->closeAndWait();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        return handlers_.size();
    }

    // Delivering thread only: calls `call(handler)` for each handler registered now and still
    // registered when its turn comes. A handler that throws is reported to `onThrow(what)` and
    // the delivery goes on.
    template <class Call, class OnThrow>
    void deliver(const Call& call, const OnThrow& onThrow) {
        std::vector<Entry> snapshot;
        {
            std::lock_guard<std::mutex> lock(gate_.mutex);
            snapshot = handlers_;
        }
        for (const Entry& entry : snapshot) {
            {
                std::lock_guard<std::mutex> lock(gate_.mutex);
                if (gate_.closed) return;
            }
            Framework::CallGate::Scope scope(*entry.calls);
            if (!scope.entered()) continue;  // removed meanwhile
            try {
                call(*entry.handler);
            } catch (const std::exception& e) {
                onThrow(e.what());
            } catch (...) {
                onThrow("unknown");
            }
        }
    }

private:
    struct Entry {
        Ptr handler;
        std::shared_ptr<Framework::CallGate> calls;
    };

    typename std::vector<Entry>::iterator find(const Ptr& handler) {
        return std::find_if(handlers_.begin(), handlers_.end(), [&](const Entry& e) { return e.handler == handler; });
    }

    DeliveryGate& gate_;
    std::vector<Entry> handlers_;  // under gate_.mutex
};

}  // namespace Net
