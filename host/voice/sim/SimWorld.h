#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/voice/DeviceListCore.h"
#include "host/voice/DeviceNotifier.h"
#include "host/voice/VoiceTypes.h"

namespace ZefVoice::sim {

class CaptureCore;
class RenderCore;

using ZefVoice::DeviceKind;
// The device manager's operations, each with a failure switch.
using ZefVoice::DeviceOp;

// A hardware microphone boost, in the device's own units.
struct Boost {
    int min = 0;
    int max = 0;
    int step = 0;
    int level = 0;
};

struct SimDevice {
    GUID guid;
    std::wstring name;
    int volume = 100;            // capture devices: hardware volume 0..100
    bool muted = false;          // capture devices: hardware mute
    std::optional<Boost> boost;  // capture devices: none means no hardware boost
};

// What a capture device hears. The tag is handed to the data handler with every block.
struct Source {
    enum class Kind { Silence, Sine, Square, Pcm };
    Kind kind = Kind::Silence;
    double frequency = 1000.0;  // Sine, Square (Hz)
    int amplitude = 0;          // Sine: peak value; Square: always full scale
    std::vector<int16_t> pcm;   // Pcm: played in a loop, one value per sample and channel
    int tag = 0;

    static Source silence(int tag = 0);
    static Source sine(double frequency, int amplitude, int tag = 0);
    static Source square(double frequency = 500.0, int tag = 0);
    static Source samples(std::vector<int16_t> pcm, int tag = 0);
};

enum class ObjectKind { DeviceManager, Capture, Render, Dampener };

// Another process's audio as the dampener sees it.
struct SimProcess {
    float volume = 1.0f;  // as the process set it
    bool muted = false;
};

// A scripted audio world: the simulated backend's devices, sound sources, playback sinks and
// other processes, with a record of every call made on its objects. Streams make one block for
// every 20 ms of the kit's clock; under a test clock an advance returns only after every
// running stream has handled the blocks that became due. Every operation is safe from any thread.
class SimWorld : public std::enable_shared_from_this<SimWorld>, public DeviceLists {
public:
    // A world with one silent microphone and one speaker.
    static std::shared_ptr<SimWorld> create();
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // --- Script: devices (no signal) -------------------------------------------------------
    // Replaces the list; duplicate GUIDs are allowed (the first entry's state counts). The
    // current device becomes the first entry when it is no longer listed.
    void setDevices(DeviceKind kind, std::vector<SimDevice> devices);
    std::vector<SimDevice> devices(DeviceKind kind) const;
    // The same, as the device manager shows them.
    std::vector<ListedDevice> listed(DeviceKind kind) const override;
    void setCurrent(DeviceKind kind, const GUID& device);
    GUID current(DeviceKind kind) const override;
    // State of a listed capture device (the first entry of that GUID); empty when unlisted.
    std::optional<SimDevice> device(DeviceKind kind, const GUID& guid) const;
    void setCaptureVolume(const GUID& device, int volume);
    void setCaptureMuted(const GUID& device, bool muted);
    void setBoost(const GUID& device, std::optional<Boost> boost);
    void setFailing(DeviceOp op, bool failing);

    // --- Events: as the system would announce them (signals on the notifier thread) --------
    // A device comes (appended) or goes (every entry of the GUID): "...ListUpdated". When the
    // current device goes, the first remaining one becomes current and "...Changed" follows.
    void plug(DeviceKind kind, SimDevice device);
    void unplug(DeviceKind kind, const GUID& device);
    // The system's default device changed: "...Changed".
    void setDefaultDevice(DeviceKind kind, const GUID& device);
    // True once every signal queued so far has been delivered.
    bool waitForNotifications(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // --- Sources -------------------------------------------------------------------------------
    // What a capture device hears from the next block on; silence by default.
    void setSource(const GUID& captureDevice, Source source);

    // --- Playback ----------------------------------------------------------------------------
    // Bytes queued and not yet played for a stream id, over every live playback stream.
    std::vector<char> renderQueue(uint64_t streamId) const;
    std::vector<uint64_t> renderStreamIds() const;
    // Everything played since the last call (mixed, after volume, mute and filters), newest
    // 1 MiB at most, and the number of blocks played in all.
    std::vector<char> takePlayed();
    uint64_t playedBlocks() const;

    // --- Other processes -------------------------------------------------------------------
    void setProcess(unsigned long pid, SimProcess process);
    // What the process's audio is now, with the dampener's share and mute applied.
    SimProcess process(unsigned long pid) const;
    unsigned long ownPid() const;

    // --- Record ----------------------------------------------------------------------------
    // Every call on the world's objects, e.g. "cap#2.setFormat(24000,1,1,1,-1,40)".
    std::vector<std::string> calls() const;
    void clearCalls();
    int created(ObjectKind kind) const;
    int destroyed(ObjectKind kind) const;

    // Ends every stream thread and the notifier; objects left behind are inert afterwards.
    void shutdown();
    bool isShutDown() const;

    // --- For the world's objects -----------------------------------------------------------
    int objectCreated(ObjectKind kind);  // the object's id
    void objectDestroyed(ObjectKind kind);
    void logCall(std::string line);
    bool failing(DeviceOp op) const;
    bool isListed(DeviceKind kind, const GUID& device) const;
    // The device a stream opens for `wanted` (the current one for the all-zero GUID); empty
    // when it is not listed.
    std::optional<GUID> resolve(DeviceKind kind, const GUID& wanted) const;
    // Changes made through the device manager: no signal.
    bool choose(DeviceKind kind, const GUID& device) override;
    bool updateCaptureDevice(const GUID& device, const std::function<bool(SimDevice&)>& change);
    std::shared_ptr<const Source> sourceFor(const GUID& captureDevice) const;
    void addCapture(const std::shared_ptr<CaptureCore>& core);
    void addRender(const std::shared_ptr<RenderCore>& core);
    void recordPlayed(const char* data, size_t length);
    // The dampener's state.
    void setDampening(bool active, float fraction, std::set<unsigned long> white, std::set<unsigned long> black);
    void setProcessMute(bool active, std::set<unsigned long> white, std::set<unsigned long> black);
    bool dampenerMuted() const;

private:
    SimWorld();
    void onClockAdvanced();
    std::vector<SimDevice>& list(DeviceKind kind) { return kind == DeviceKind::Capture ? capture_ : render_; }
    const std::vector<SimDevice>& list(DeviceKind kind) const {
        return kind == DeviceKind::Capture ? capture_ : render_;
    }
    GUID& currentRef(DeviceKind kind) { return kind == DeviceKind::Capture ? currentCapture_ : currentRender_; }
    SimDevice* findLocked(DeviceKind kind, const GUID& guid);
    bool affected(unsigned long pid, const std::set<unsigned long>& white, const std::set<unsigned long>& black) const;

    mutable std::mutex mutex_;
    std::vector<SimDevice> capture_;
    std::vector<SimDevice> render_;
    GUID currentCapture_;
    GUID currentRender_;
    std::set<DeviceOp> failing_;
    std::map<GUID, std::shared_ptr<const Source>> sources_;
    std::map<unsigned long, SimProcess> processes_;
    bool dampening_ = false;
    float fraction_ = 0.0f;
    std::set<unsigned long> dampenWhite_, dampenBlack_;
    bool processMute_ = false;
    std::set<unsigned long> muteWhite_, muteBlack_;
    std::vector<std::string> calls_;
    std::map<ObjectKind, int> created_;
    std::map<ObjectKind, int> destroyed_;
    std::vector<std::weak_ptr<CaptureCore>> captures_;
    std::vector<std::weak_ptr<RenderCore>> renders_;
    std::vector<char> played_;
    uint64_t playedBlocks_ = 0;
    bool shutDown_ = false;

    DeviceNotifier notifier_;
    std::shared_ptr<void> clockObserver_;
};

// A GUID from a small number, for scripts: bytes 12..15 hold it big-endian.
GUID guidOf(uint32_t n);

}  // namespace ZefVoice::sim
