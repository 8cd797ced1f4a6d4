#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/voice/DeviceListCore.h"
#include "host/voice/DeviceNotifier.h"
#include "host/voice/VoiceTypes.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace ZefVoice::pulse {

using ZefVoice::DeviceKind;

// A source (capture, monitors left out) or a sink (render) as the server lists it.
struct Device {
    std::string name;  // the server's name, which opens and controls it
    std::wstring description;
    GUID guid;
};

// The first 16 bytes of SHA-256 over "capture:" or "render:" and the server's device name, so a
// device keeps its GUID across runs and the settings that name it keep matching.
GUID deviceGuid(DeviceKind kind, const std::string& name);

class PulseBackend;

// The outcome of a server operation that reports success or failure: pass onSuccess and a
// Success as the operation's callback and data, then await it.
struct Success {
    PulseBackend* backend = nullptr;
    bool ok = false;
};
void onSuccess(pa_context* context, int success, void* userdata);

// One connection to a sound server: libpulse's loop thread, the device lists, the client's own
// device choice, and the two device signals. libpulse calls back only on its loop thread, and
// those callbacks only copy, flag and wake; everything that waits for the server runs on the
// caller's thread or on the backend's event thread, which refreshes the lists after each
// server event and emits the signals through the notifier thread.
class PulseBackend : public std::enable_shared_from_this<PulseBackend>, public DeviceLists {
public:
    // Connects to `server` ("unix:/path", or empty for libpulse's usual choice), never starting
    // a server. Empty, with the reason, when none is ready within `timeout`.
    static std::shared_ptr<PulseBackend> connect(const std::string& server, std::chrono::milliseconds timeout,
                                                 std::string* error);
    ~PulseBackend();
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    // Ends the event and notifier threads and the connection; every object left becomes inert.
    void shutdown();
    // Connected and not shut down.
    bool isUp() const;
    // "PulseAudio 16.1 at unix:/run/user/1000/pulse/native", for the host's report.
    std::string description() const;

    // From the last refresh; empty while the server is gone.
    std::vector<Device> devices(DeviceKind kind) const;
    // The same, as the device manager shows them (by description).
    std::vector<ListedDevice> listed(DeviceKind kind) const override;
    // The client's own choice while it is listed, else the server's default when that is
    // listed (a monitor never is), else the first listed; the all-zero GUID when none is.
    GUID current(DeviceKind kind) const override;
    std::optional<Device> find(DeviceKind kind, const GUID& guid) const;
    // Changes only this client's choice, never the server's default, and announces nothing.
    bool choose(DeviceKind kind, const GUID& guid) override;
    // True once the lists reflect every server event so far and their signals were delivered.
    bool waitSettled(std::chrono::milliseconds timeout);

    // Runs `fn` holding libpulse's loop lock; false when the server is gone. `fn` must not wait.
    bool locked(const std::function<void(pa_context*)>& fn);
    // Starts an operation holding the lock and waits, on the calling thread, until it ends or
    // the server goes. The operation's callbacks call wake(). False unless it completed.
    bool await(const std::function<pa_operation*(pa_context*)>& start);
    // Wakes every thread waiting in await (from libpulse callbacks).
    void wake();
    // Waits on the loop lock's condition; for use inside locked() by stream set-up only.
    void waitLocked();
    pa_threaded_mainloop* loop() const { return loop_; }

private:
    PulseBackend();
    struct Snapshot;
    static void onContextState(pa_context* context, void* self);
    static void onSubscription(pa_context* context, int type, uint32_t index, void* self);
    void markDirty();
    void runEvents();
    bool query(Snapshot& out);
    GUID currentLocked(DeviceKind kind) const;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool loopRunning_ = false;
    std::function<void()> hookCleanup_;  // frees the state callback's data after the context
    std::atomic<bool> up_{false};
    std::atomic<bool> shutDown_{false};
    std::string description_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Device> capture_;
    std::vector<Device> render_;
    std::string defaultSource_;
    std::string defaultSink_;
    GUID chosenCapture_;
    GUID chosenRender_;
    GUID lastCapture_;
    GUID lastRender_;
    uint64_t dirty_ = 0;     // server events seen
    uint64_t settled_ = 0;   // events the lists reflect
    bool stopping_ = false;
    std::thread events_;

    DeviceNotifier notifier_;
};

}  // namespace ZefVoice::pulse
