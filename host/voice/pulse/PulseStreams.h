#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/voice/IZefAudioCapture.h"
#include "host/voice/IZefAudioRender.h"
#include "host/voice/sim/BlockPool.h"

struct pa_stream;

namespace ZefVoice::pulse {

class PulseBackend;

// One record stream. libpulse's read callback only copies into a ring sized at start; the
// stream's own thread takes 20 ms blocks from it and runs gain, the record, the filters and the
// handler. The thread holds the core, so a stream released from inside its own callback can
// let the thread finish that block alone.
class PulseCaptureCore : public std::enable_shared_from_this<PulseCaptureCore> {
public:
    explicit PulseCaptureCore(std::shared_ptr<PulseBackend> backend);
    ~PulseCaptureCore();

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

private:
    struct FilterEntry {
        std::shared_ptr<ZefVoiceCaptureFilterBase> filter;
        int priority;
        size_t order;
    };

    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onState(pa_stream* stream, void* self);
    void push(const char* data, size_t bytes);
    void run(uint64_t generation);
    bool onOwnThread() const { return threadId_ == std::this_thread::get_id(); }
    void closeStream();

    std::shared_ptr<PulseBackend> backend_;
    std::shared_ptr<sim::BlockPool> pool_ = sim::BlockPool::create();
    std::mutex control_;  // orders start and stop; never taken on the stream's threads

    std::mutex mutex_;
    std::condition_variable changed_;
    GUID wanted_;
    GUID opened_;
    bool resolved_ = false;
    AudioFormat format_{24000, 1, 1, 1, -1, 40};
    AudioFormat running_;  // the format the open stream has
    IZefCaptureDataHandler* handler_ = nullptr;
    std::vector<FilterEntry> filters_;
    size_t filterOrder_ = 0;
    bool started_ = false;
    unsigned status_ = kStatusIdle;
    bool inBlock_ = false;
    bool lost_ = false;
    uint64_t generation_ = 0;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<int> gain_{100};
    std::atomic<bool> mute_{false};
    // The ring the read callback fills: one second of audio, allocated at start.
    std::vector<char> ring_;
    size_t ringStart_ = 0;
    size_t ringFill_ = 0;
    uint64_t overruns_ = 0;

    pa_stream* stream_ = nullptr;  // under libpulse's loop lock
};

class PulseAudioCapture : public IZefAudioCapture {
public:
    explicit PulseAudioCapture(std::shared_ptr<PulseBackend> backend);
    ~PulseAudioCapture() override;

    bool setDevice(const GUID& device) override { return core_->setDevice(device); }
    bool setFormat(const AudioFormat& format) override { return core_->setFormat(format); }
    void setDataHandler(IZefCaptureDataHandler* handler) override { core_->setDataHandler(handler); }
    bool addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) override {
        return core_->addFilter(std::move(filter));
    }
    bool start(int) override { return core_->start(); }
    void stop() override { core_->stop(); }
    bool isStarted() override { return core_->isStarted(); }
    unsigned getStatus() override { return core_->getStatus(); }
    GUID getDeviceGuid() override { return core_->getDeviceGuid(); }
    void setGain(int percent) override { core_->setGain(percent); }
    int getGain() override { return core_->getGain(); }
    void setMute(bool mute) override { core_->setMute(mute); }
    bool isMuted() override { return core_->isMuted(); }

private:
    std::shared_ptr<PulseCaptureCore> core_;
};

// One playback stream: when the server asks for data, the stream's own thread mixes one 20 ms
// block from each queue, applies volume, mute and the filters, and writes it.
class PulseRenderCore : public std::enable_shared_from_this<PulseRenderCore> {
public:
    explicit PulseRenderCore(std::shared_ptr<PulseBackend> backend);
    ~PulseRenderCore();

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

private:
    struct FilterEntry {
        std::shared_ptr<ZefVoiceRenderFilterBase> filter;
        int priority;
        size_t order;
    };

    static void onWrite(pa_stream* stream, size_t bytes, void* self);
    static void onState(pa_stream* stream, void* self);
    void run(uint64_t generation);
    bool onOwnThread() const { return threadId_ == std::this_thread::get_id(); }
    void closeStream();

    std::shared_ptr<PulseBackend> backend_;
    std::mutex control_;

    std::mutex mutex_;
    std::condition_variable changed_;
    GUID wanted_;
    AudioFormat format_{24000, 1, 1, 1, -1, 40};
    AudioFormat running_;  // the format the open stream has
    std::vector<FilterEntry> filters_;
    size_t filterOrder_ = 0;
    std::map<uint64_t, std::deque<char>> queues_;
    bool started_ = false;
    unsigned status_ = kStatusIdle;
    bool lost_ = false;
    bool writable_ = false;
    uint64_t generation_ = 0;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<int> volume_{100};
    std::atomic<bool> mute_{false};

    pa_stream* stream_ = nullptr;  // under libpulse's loop lock
};

class PulseAudioRender : public IZefAudioRender {
public:
    explicit PulseAudioRender(std::shared_ptr<PulseBackend> backend);
    ~PulseAudioRender() override;

    bool setDevice(const GUID& device) override { return core_->setDevice(device); }
    bool setFormat(const AudioFormat& format) override { return core_->setFormat(format); }
    void setVolume(int volume) override { core_->setVolume(volume); }
    void setMute(bool mute) override { core_->setMute(mute); }
    bool isMuted() override { return core_->isMuted(); }
    bool addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) override {
        return core_->addFilter(std::move(filter));
    }
    bool start() override { return core_->start(); }
    void stop() override { core_->stop(); }
    bool isStarted() override { return core_->isStarted(); }
    void pushData(uint64_t stream, int, const char* data, int length) override { core_->pushData(stream, data, length); }
    void removeStream(uint64_t stream) override { core_->removeStream(stream); }
    void clearStreams() override { core_->clearStreams(); }

private:
    std::shared_ptr<PulseRenderCore> core_;
};

}  // namespace ZefVoice::pulse
