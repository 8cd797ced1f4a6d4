#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/voice/IZefAudioCapture.h"
#include "host/voice/IZefAudioRender.h"
#include "host/voice/StreamCore.h"

struct pa_stream;

namespace ZefVoice::pulse {

class PulseBackend;

// What both PulseAudio streams add to their core: a libpulse stream on the chosen device, opened
// at start and released at stop, and the device counted lost once that stream fails or the
// server goes. libpulse's callbacks only copy, flag and wake; the blocks are made on the
// stream's own thread.
template <class Core>
class PulseStream : public Core {
protected:
    explicit PulseStream(std::shared_ptr<PulseBackend> backend);
    ~PulseStream() override;

    // Holding libpulse's loop lock: connects the new `stream_` to `device` as a record or a
    // playback stream, asking for blocks of `blockBytes`, and sets its data callback.
    virtual bool connect(const std::string& device, size_t blockBytes) = 0;
    // Before the stream is opened for blocks of `blockBytes`.
    virtual void prepare(size_t) {}
    // The wait for data or room while the device is there (see awaitBlock).
    virtual typename Core::Next awaitData(std::unique_lock<std::mutex>& lock) = 0;

    std::optional<GUID> open(const GUID& wanted, const AudioFormat& format) override;
    void close() override;
    void onThreadStart() override;
    typename Core::Next awaitBlock(std::unique_lock<std::mutex>& lock) override;

    std::shared_ptr<PulseBackend> backend_;
    bool lost_ = false;
    pa_stream* stream_ = nullptr;  // under libpulse's loop lock

private:
    static void onState(pa_stream* stream, void* self);
};

// One record stream. libpulse's read callback only copies into a ring sized at start; the
// stream's own thread takes 20 ms blocks from it.
class PulseCaptureCore : public PulseStream<CaptureStreamCore> {
public:
    explicit PulseCaptureCore(std::shared_ptr<PulseBackend> backend);

private:
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    void push(const char* data, size_t bytes);

    bool connect(const std::string& device, size_t blockBytes) override;
    void prepare(size_t blockBytes) override;
    Next awaitData(std::unique_lock<std::mutex>& lock) override;
    GUID currentDevice() override;
    int readBlock(char* data, size_t samples) override;

    // The ring the read callback fills: one second of audio, allocated at start.
    std::vector<char> ring_;
    size_t ringStart_ = 0;
    size_t ringFill_ = 0;
    uint64_t overruns_ = 0;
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

// One playback stream: when the server asks for data, the stream's own thread makes as many
// blocks as the server has room for and writes them.
class PulseRenderCore : public PulseStream<RenderStreamCore> {
public:
    explicit PulseRenderCore(std::shared_ptr<PulseBackend> backend);

private:
    static void onWrite(pa_stream* stream, size_t bytes, void* self);

    bool connect(const std::string& device, size_t blockBytes) override;
    void onStarted() override;
    Next awaitData(std::unique_lock<std::mutex>& lock) override;
    size_t blocksWanted(std::unique_lock<std::mutex>& lock) override;
    void play(const char* data, size_t bytes) override;

    bool writable_ = false;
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

extern template class PulseStream<CaptureStreamCore>;
extern template class PulseStream<RenderStreamCore>;

}  // namespace ZefVoice::pulse
