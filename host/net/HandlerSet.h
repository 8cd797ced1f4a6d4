#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Net {

// What makes removing a handler synchronous with delivery. One thread delivers (`thread`), so at
// most one handler of the sets sharing a gate runs at any time; `running` names it. Once
// `closed`, nothing more is delivered.
struct DeliveryGate {
    std::mutex mutex;
    std::condition_variable idle;
    const void* running = nullptr;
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
        if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) handlers_.push_back(handler);
    }

    // After this returns the handler is not called again. From another thread it waits while the
    // handler runs; on the delivering thread (a handler removing itself or another) it cannot
    // wait, and the delivery checks again before every call.
    void remove(const Ptr& handler) {
        if (!handler) return;
        std::unique_lock<std::mutex> lock(gate_.mutex);
        handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
        if (gate_.onDeliveryThread()) return;
        const void* target = handler.get();
        gate_.idle.wait(lock, [&] { return gate_.running != target; });
    }

    // Removes every handler, waiting as remove() does for one that runs.
    void clear() {
        std::unique_lock<std::mutex> lock(gate_.mutex);
        std::vector<Ptr> gone;
        gone.swap(handlers_);
        if (gate_.onDeliveryThread()) return;
        gate_.idle.wait(lock, [&] {
            return std::none_of(gone.begin(), gone.end(), [&](const Ptr& h) { return gate_.running == h.get(); });
        });
    }

    // Delivering thread only: calls `call(handler)` for each handler registered now and still
    // registered when its turn comes. A handler that throws is reported to `onThrow(what)` and
    // the delivery goes on.
    template <class Call, class OnThrow>
    void deliver(const Call& call, const OnThrow& onThrow) {
        std::vector<Ptr> snapshot;
        {
            std::lock_guard<std::mutex> lock(gate_.mutex);
            snapshot = handlers_;
        }
        for (const Ptr& handler : snapshot) {
            {
                std::lock_guard<std::mutex> lock(gate_.mutex);
                if (gate_.closed) return;
                if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) continue;
                gate_.running = handler.get();
            }
            try {
                call(*handler);
            } catch (const std::exception& e) {
                onThrow(e.what());
            } catch (...) {
                onThrow("unknown");
            }
            {
                std::lock_guard<std::mutex> lock(gate_.mutex);
                gate_.running = nullptr;
            }
            gate_.idle.notify_all();
        }
    }

private:
    DeliveryGate& gate_;
    std::vector<Ptr> handlers_;  // under gate_.mutex
};

}  // namespace Net
