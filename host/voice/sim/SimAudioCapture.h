#pragma once

#include <cstdint>
#include <memory>

#include "host/voice/IZefAudioCapture.h"
#include "host/voice/sim/SimStream.h"

namespace ZefVoice::sim {

class SimWorld;
struct Source;

// A simulated capture stream: each block comes from the source the world plays into the
// stream's device.
class CaptureCore : public SimStream<CaptureStreamCore> {
public:
    CaptureCore(std::shared_ptr<SimWorld> world, int id);

private:
    GUID currentDevice() override;
    void onThreadStart() override;
    int readBlock(char* data, size_t samples) override;

    uint64_t position_ = 0;  // samples made from the source in this run
};

class SimAudioCapture : public SimStreamObject<IZefAudioCapture, CaptureCore> {
public:
    explicit SimAudioCapture(std::shared_ptr<SimWorld> world);

    void setDataHandler(IZefCaptureDataHandler* handler) override;
    bool start(int flags) override;
    unsigned getStatus() override;
    GUID getDeviceGuid() override;
    void setGain(int percent) override;
    int getGain() override;
};

}  // namespace ZefVoice::sim
