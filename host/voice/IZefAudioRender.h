#pragma once

#include <cstdint>
#include <memory>

#include "host/voice/VoiceTypes.h"
#include "host/voice/ZefVoiceFilterBase.h"

namespace ZefVoice {

// A playback stream. Data is queued per stream id; every 20 ms while started the stream takes
// one block from each queue, mixes them, applies volume and mute, runs the active filters and
// plays the result. Every operation may be called from any thread; releasing the last
// reference stops the stream and joins its thread.
class IZefAudioRender {
public:
    virtual ~IZefAudioRender() = default;

    virtual bool setDevice(const GUID& device) = 0;
    virtual bool setFormat(const AudioFormat& format) = 0;
    // 0..100; other values are clamped.
    virtual void setVolume(int volume) = 0;
    virtual void setMute(bool mute) = 0;
    virtual bool isMuted() = 0;
    virtual bool addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isStarted() = 0;
    // Queues `length` bytes of 16-bit samples for the stream id.
    virtual void pushData(uint64_t stream, int tag, const char* data, int length) = 0;
    virtual void removeStream(uint64_t stream) = 0;
    virtual void clearStreams() = 0;
};

}  // namespace ZefVoice
