#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/voice/IZefAudioRender.h"
#include "host/voice/IZefAudioCapture.h"

namespace ZefVoice::sim {

class SimWorld;

// The state and thread of one simulated playback stream (see CaptureCore).
class RenderCore : public std::enable_shared_from_this<RenderCore> {
public:
    RenderCore(std::shared_ptr<SimWorld> world, int id);
    ~RenderCore();

    bool setDevice(const GUID& device);
    bool setFormat(const AudioFormat& format);
    void setVolume(int volume);
    void setMute(bool mute) { mute_.store(mute); }
    bool isMuted() const { return mute_.load(); }
    bool addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter);
    bool start();
    void stop();
    bool isStarted();
    unsigned getStatus();
    void pushData(uint64_t stream, const char* data, int length);
    void removeStream(uint64_t stream);
    void clearStreams();

    std::vector<char> queue(uint64_t stream);
    std::vector<uint64_t> streamIds();
    void waitCaughtUp();

private:
    struct FilterEntry {
        std::shared_ptr<ZefVoiceRenderFilterBase> filter;
        int priority;
        size_t order;
    };

    void run(uint64_t generation);
    bool onOwnThread() const { return threadId_ == std::this_thread::get_id(); }

    std::shared_ptr<SimWorld> world_;
    const int id_;

    std::mutex mutex_;
    std::condition_variable changed_;
    GUID wanted_;
    GUID opened_;
    AudioFormat format_{24000, 1, 1, 1, -1, 40};
    std::vector<FilterEntry> filters_;
    size_t filterOrder_ = 0;
    std::map<uint64_t, std::deque<char>> queues_;
    bool started_ = false;
    unsigned status_ = kStatusIdle;
    uint64_t generation_ = 0;
    std::thread thread_;
    std::thread::id threadId_;
    std::chrono::steady_clock::time_point nextDue_;
    std::atomic<int> volume_{100};
    std::atomic<bool> mute_{false};
};

class SimAudioRender : public IZefAudioRender {
public:
    explicit SimAudioRender(std::shared_ptr<SimWorld> world);
    ~SimAudioRender() override;

    bool setDevice(const GUID& device) override;
    bool setFormat(const AudioFormat& format) override;
    void setVolume(int volume) override;
    void setMute(bool mute) override;
    bool isMuted() override;
    bool addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) override;
    bool start() override;
    void stop() override;
    bool isStarted() override;
    void pushData(uint64_t stream, int tag, const char* data, int length) override;
    void removeStream(uint64_t stream) override;
    void clearStreams() override;

private:
    std::shared_ptr<SimWorld> world_;
    int id_;
    std::string name_;
    std::shared_ptr<RenderCore> core_;
};

}  // namespace ZefVoice::sim
