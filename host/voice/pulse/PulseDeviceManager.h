#pragma once

#include <memory>

#include "host/voice/DeviceListCore.h"

namespace ZefVoice::pulse {

class PulseBackend;

// The server's sources (monitors left out) and sinks. Volume and mute are the current source's;
// there is no hardware boost, so the boost calls fail and the caller falls back to software
// gain. Every call fails while the server is gone.
class PulseDeviceManager : public DeviceListCore {
public:
    explicit PulseDeviceManager(std::shared_ptr<PulseBackend> backend);

private:
    bool readCaptureVolume(int* volume) override;
    bool writeCaptureVolume(int volume) override;
    bool readCaptureMuted() override;

    std::shared_ptr<PulseBackend> backend_;
};

}  // namespace ZefVoice::pulse
