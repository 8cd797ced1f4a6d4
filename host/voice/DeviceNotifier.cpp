/*
 * Hands device events from the posting threads to one worker thread, which emits them one at a
 * time in posting order. mutex_ guards the queue and the busy_ and stopping_ flags. changed_
 * serves both directions: it wakes the worker for new work and wakes waitIdle() when an emission
 * ends.
 */
#include "host/voice/DeviceNotifier.h"

#include <pthread.h>

#include "host/basekit/Logger.h"
#include "host/framework/SignalManager2.h"

namespace ZefVoice {

DeviceNotifier::DeviceNotifier() {
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    changedSignal_ = signals->createSignal<void(GUID)>(kCaptureDeviceChangedSignal);
    listSignal_ = signals->createSignal<void(GUID)>(kCaptureDeviceListUpdatedSignal);
    thread_ = std::thread([this] { run(); });
}

DeviceNotifier::~DeviceNotifier() { shutdown(); }

void DeviceNotifier::post(Event event, const GUID& captureDevice) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        queue_.emplace_back(event, captureDevice);
    }
    changed_.notify_all();
}

bool DeviceNotifier::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Inside a handler busy_ stays true until that handler returns, so waiting here would block
    // the very thread that clears it; the queue alone decides.
    if (thread_.get_id() == std::this_thread::get_id()) return queue_.empty();
    return changed_.wait_for(lock, timeout, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void DeviceNotifier::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    changedSignal_.reset();
    listSignal_.reset();
}

void DeviceNotifier::run() {
    pthread_setname_np(pthread_self(), "ZefVoiceNotify");
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        const auto [event, guid] = queue_.front();
        queue_.pop_front();
        // Set under the same lock as the pop, so waitIdle() cannot find the queue empty and the
        // worker idle while an event is still to be emitted.
        busy_ = true;
        // Handlers run unlocked, so they can call post() without deadlock.
        lock.unlock();
        const char* name =
            event == Event::DefaultChanged ? kCaptureDeviceChangedSignal : kCaptureDeviceListUpdatedSignal;
        signals->emitSignal<void(GUID)>(name, guid);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

}  // namespace ZefVoice
