#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/voice/IZefAudioCapture.h"
#include "host/voice/sim/BlockPool.h"

namespace ZefVoice::sim {

class SimWorld;
struct Source;

// The state and thread of one simulated capture stream. The thread holds the core too, so a
// stream released from inside its own callback can let the thread finish that block alone.
class CaptureCore : public std::enable_shared_from_this<CaptureCore> {
public:
    CaptureCore(std::shared_ptr<SimWorld> world, int id);
    ~CaptureCore();

    bool setDevice(const GUID& device);
    bool setFormat(const AudioFormat& format);
    void setDataHandler(IZefCaptureDataHandler* handler);
    bool addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter);
    bool start();
    void stop();
    bool isStarted();
    unsigned getStatus();
    GUID getDeviceGuid();
    void setGain(int percent) { gain_.store(percent); }
    int getGain() const { return gain_.load(); }
    void setMute(bool mute) { mute_.store(mute); }
    bool isMuted() const { return mute_.load(); }

    // Returns once no block is due on the kit's clock (or the stream does not run).
    void waitCaughtUp();

private:
    struct FilterEntry {
        std::shared_ptr<ZefVoiceCaptureFilterBase> filter;
        int priority;
        size_t order;
    };

    void run(uint64_t generation);
    bool onOwnThread() const;
    // Returns after a block in progress, unless called from the capture thread itself.
    void waitBlockDone(std::unique_lock<std::mutex>& lock);
    void fill(char* data, size_t samples, const Source& source, const AudioFormat& format);

    std::shared_ptr<SimWorld> world_;
    const int id_;
    std::shared_ptr<BlockPool> pool_ = BlockPool::create();

    std::mutex mutex_;
    std::condition_variable changed_;
    GUID wanted_;
    GUID opened_;
    bool resolved_ = false;
    AudioFormat format_{24000, 1, 1, 1, -1, 40};
    IZefCaptureDataHandler* handler_ = nullptr;
    std::vector<FilterEntry> filters_;
    std::vector<FilterEntry> scratch_;  // capture thread only
    size_t filterOrder_ = 0;
    bool started_ = false;
    unsigned status_ = kStatusIdle;
    bool inBlock_ = false;
    uint64_t generation_ = 0;
    std::thread thread_;
    std::thread::id threadId_;
    std::chrono::steady_clock::time_point nextDue_;
    std::atomic<int> gain_{100};
    std::atomic<bool> mute_{false};
    uint64_t position_ = 0;  // capture thread only: samples made from the source
};

class SimAudioCapture : public IZefAudioCapture {
public:
    explicit SimAudioCapture(std::shared_ptr<SimWorld> world);
    ~SimAudioCapture() override;

    bool setDevice(const GUID& device) override;
    bool setFormat(const AudioFormat& format) override;
    void setDataHandler(IZefCaptureDataHandler* handler) override;
    bool addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) override;
    bool start(int flags) override;
    void stop() override;
    bool isStarted() override;
    unsigned getStatus() override;
    GUID getDeviceGuid() override;
    void setGain(int percent) override;
    int getGain() override;
    void setMute(bool mute) override;
    bool isMuted() override;

private:
    std::shared_ptr<SimWorld> world_;
    int id_;
    std::string name_;
    std::shared_ptr<CaptureCore> core_;
};

}  // namespace ZefVoice::sim
