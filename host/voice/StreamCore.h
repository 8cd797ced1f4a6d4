#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/voice/BlockPool.h"
#include "host/voice/IZefAudioCapture.h"
#include "host/voice/IZefCaptureDataHandler.h"
#include "host/voice/VoiceTypes.h"
#include "host/voice/ZefVoiceFilterBase.h"

namespace ZefVoice {

// What the streams of every backend share: the settings callers make from any thread, the
// filters, the start and stop of the stream's own thread, and that thread's loop, which makes
// one 20 ms block at a time (software gain or volume, mute, the block's record, the active
// filters in priority order, then the data handler or the device). A backend derives from
// CaptureStreamCore or RenderStreamCore and supplies only what talks to its world: opening and
// closing the device, when the next block is due, where captured samples come from and where
// played ones go.
//
// The stream's thread holds the core, so a stream released from inside its own callback can let
// the thread finish that block alone. `mutex_` guards the state below; the backend's hooks are
// called with it held unless they say otherwise.
template <class Filter>
class StreamCore : public std::enable_shared_from_this<StreamCore<Filter>> {
public:
    using FilterType = Filter;
    static constexpr bool kCapture = std::is_same_v<Filter, ZefVoiceCaptureFilterBase>;
    static constexpr DeviceKind kKind = kCapture ? DeviceKind::Capture : DeviceKind::Render;
    // The first word of the stream's log lines ("capture_open_failed").
    static constexpr const char* kKindName = kCapture ? "capture" : "render";

    virtual ~StreamCore();

    // The device to open at the next start; the all-zero GUID means the current device.
    bool setDevice(const GUID& device);
    // False (the format unchanged) when the rate is not 1..192000 or the channel count not 1 or 2.
    bool setFormat(const AudioFormat& format);
    // The stream keeps the filter; a filter already added is ignored (false).
    bool addFilter(std::shared_ptr<Filter> filter);
    // Opens the device and starts the stream's thread; true at once when started. False when the
    // device cannot be opened (status kStatusOpenFailed).
    bool start();
    // Ends the thread after a block in progress (at once from inside the stream's own thread,
    // which then ends after that block) and closes the device.
    void stop();
    bool isStarted();
    unsigned getStatus();
    void setMute(bool mute) { mute_.store(mute); }
    bool isMuted() const { return mute_.load(); }

protected:
    // What the loop does after asking the backend for the next block.
    enum class Next {
        Again,  // the backend waited (for time, data or a change); look again
        Lost,   // the device went: the stream reports kStatusDeviceLost until it is stopped
        Ready,  // make a block now
    };

    struct FilterEntry {
        std::shared_ptr<Filter> filter;
        int priority;
        size_t order;
    };

    StreamCore() = default;

    // --- What a backend supplies -------------------------------------------------------------
    // Opens the device for `wanted` (the all-zero GUID: the current device) in `format`. The
    // device opened, or empty after logging why. Called without the lock, one start or stop at
    // a time.
    virtual std::optional<GUID> open(const GUID& wanted, const AudioFormat& format) = 0;
    // Closes what open opened, once the stream's thread has ended or is ending on its own.
    // Called without the lock.
    virtual void close() {}
    // After a successful start and before the thread runs.
    virtual void onStarted() {}
    // On the stream's thread, before the filters hear of the start.
    virtual void onThreadStart() {}
    // The loop's wait for the next block while the stream runs (see Next). A backend that
    // reports Lost has logged it.
    virtual Next awaitBlock(std::unique_lock<std::mutex>& lock) = 0;
    // The format of the next block: by default the one the stream was started with.
    virtual const AudioFormat& blockFormat() const { return running_; }
    // After each block.
    virtual void onBlockDone() {}

    bool onOwnThread() const { return threadId_.load() == std::this_thread::get_id(); }
    // Returns after a block in progress, unless called from the stream's thread itself.
    void waitBlockDone(std::unique_lock<std::mutex>& lock);
    // The thread's first step: takes the thread as the stream's and tells the filters of the
    // start. Called and returns with the lock held.
    void beginRun(std::unique_lock<std::mutex>& lock, std::vector<FilterEntry>& order);
    // The thread's last step, with the lock held.
    void endRun();
    // True when a block is to be made now; otherwise the loop looks again.
    bool readyForBlock(std::unique_lock<std::mutex>& lock);
    // The active filters into `order`, in calling order; sorting happens outside the lock.
    void collectActive(std::vector<FilterEntry>& order) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    GUID wanted_;
    GUID opened_;
    bool resolved_ = false;
    AudioFormat format_{24000, 1, 1, 1, -1, 40};
    AudioFormat running_;  // the format the stream was started with
    std::vector<FilterEntry> filters_;
    size_t filterOrder_ = 0;
    bool started_ = false;
    unsigned status_ = kStatusIdle;
    bool inBlock_ = false;
    uint64_t generation_ = 0;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> mute_{false};

private:
    // The stream's thread: makes blocks while `generation` is the stream's.
    virtual void run(uint64_t generation) = 0;

    std::mutex control_;  // orders start and stop; never taken on the stream's thread by stop
};

// A capture stream: each block comes from the backend's world, then gain, mute, the record,
// the filters and the data handler.
class CaptureStreamCore : public StreamCore<ZefVoiceCaptureFilterBase> {
public:
    // Null ends the deliveries. Returns once a block in progress has been delivered, at once
    // when called from inside the handler.
    void setDataHandler(IZefCaptureDataHandler* handler);
    // The device the stream uses: the one set, or the current device it resolved to.
    GUID getDeviceGuid();
    // Software gain in percent: 100 leaves the samples as they are.
    void setGain(int percent) { gain_.store(percent); }
    int getGain() const { return gain_.load(); }

protected:
    // The backend's current capture device. Called without the lock.
    virtual GUID currentDevice() = 0;
    // Fills `samples` samples of the next block into `data`; returns the tag handed to the data
    // handler with the block.
    virtual int readBlock(char* data, size_t samples) = 0;

private:
    void run(uint64_t generation) override;

    std::shared_ptr<BlockPool> pool_ = BlockPool::create();
    IZefCaptureDataHandler* handler_ = nullptr;
    std::atomic<int> gain_{100};
};

// A playback stream: data is queued per stream id; each block takes up to one block from every
// queue, mixes them, applies volume and mute, runs the filters and hands the result to the
// backend to play.
class RenderStreamCore : public StreamCore<ZefVoiceRenderFilterBase> {
public:
    // 0..100; other values are clamped.
    void setVolume(int volume);
    // Queues `length` bytes of 16-bit samples for the stream id.
    void pushData(uint64_t stream, const char* data, int length);
    void removeStream(uint64_t stream);
    void clearStreams();

protected:
    // How many blocks to make now that awaitBlock said Ready (one unless the device has room
    // for more). May let go of the lock meanwhile.
    virtual size_t blocksWanted(std::unique_lock<std::mutex>&) { return 1; }
    // Plays one finished block. Called without the lock.
    virtual void play(const char* data, size_t bytes) = 0;

    std::map<uint64_t, std::deque<char>> queues_;

private:
    void run(uint64_t generation) override;

    std::atomic<int> volume_{100};
};

extern template class StreamCore<ZefVoiceCaptureFilterBase>;
extern template class StreamCore<ZefVoiceRenderFilterBase>;

}  // namespace ZefVoice
