#pragma once

#include <memory>

#include "host/voice/IZefCaptureDataHandler.h"
#include "host/voice/VoiceTypes.h"
#include "host/voice/ZefVoiceFilterBase.h"

namespace ZefVoice {

// Stream states reported by getStatus.
enum CaptureStatus : unsigned {
    kStatusIdle = 0,
    kStatusRunning = 1,
    kStatusOpenFailed = 2,
    kStatusDeviceLost = 3,
};

// A capture stream. It runs its own capture thread while started, making one block every 20 ms:
// software gain and mute, the block's record, the active filters, then the data handler.
// Every operation may be called from any thread. Releasing the last reference stops the stream
// and joins its thread (from inside its own callback it returns at once and the thread ends
// after that block).
class IZefAudioCapture {
public:
    virtual ~IZefAudioCapture() = default;

    // The device to open at the next start; the all-zero GUID means the current capture device.
    virtual bool setDevice(const GUID& device) = 0;
    // False (the format unchanged) when the rate is not positive or the channel count not 1 or 2.
    virtual bool setFormat(const AudioFormat& format) = 0;
    // Null ends the deliveries. Returns once a block in progress has been delivered, at once
    // when called from inside the handler.
    virtual void setDataHandler(IZefCaptureDataHandler* handler) = 0;
    // The stream keeps the filter until it is released; a filter already added is ignored (false).
    virtual bool addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) = 0;
    // False when the device cannot be opened (status kStatusOpenFailed).
    virtual bool start(int flags) = 0;
    // Returns once a block in progress has been delivered (at once from inside the handler).
    virtual void stop() = 0;
    // True from a successful start to the stop, also while the device is lost.
    virtual bool isStarted() = 0;
    virtual unsigned getStatus() = 0;
    // The device the stream uses: the one set, or the current capture device it resolved to.
    virtual GUID getDeviceGuid() = 0;
    // Software gain in percent: 100 leaves the samples as they are.
    virtual void setGain(int percent) = 0;
    virtual int getGain() = 0;
    virtual void setMute(bool mute) = 0;
    virtual bool isMuted() = 0;
};

}  // namespace ZefVoice
