#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "host/framework/NamedSigslot.h"
#include "host/voice/VoiceTypes.h"

namespace ZefVoice {

// Signal names; both carry the current capture device.
constexpr const char* kCaptureDeviceChangedSignal = "ZefBaseCaptureDeviceChanged";
constexpr const char* kCaptureDeviceListUpdatedSignal = "ZefBaseCaptureDeviceListUpdated";

// Creates and holds the library's two device signals and emits them on a thread of its own,
// so that no caller of the library and no thread of the host ever runs their handlers.
class DeviceNotifier {
public:
    enum class Event { DefaultChanged, ListUpdated };

    DeviceNotifier();
    ~DeviceNotifier();
    DeviceNotifier(const DeviceNotifier&) = delete;
    DeviceNotifier& operator=(const DeviceNotifier&) = delete;

    // Queues one emission; ignored after shutdown.
    void post(Event event, const GUID& captureDevice);
    // True once every emission queued before the call has returned from its handlers.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Drops what is queued, ends the thread (after an emission in progress) and the signals.
    void shutdown();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Event, GUID>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::shared_ptr<nsNamedSigslot::Signal<void(GUID)>> changedSignal_;
    std::shared_ptr<nsNamedSigslot::Signal<void(GUID)>> listSignal_;
    std::thread thread_;
};

}  // namespace ZefVoice
