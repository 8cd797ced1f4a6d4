#pragma once

#include <memory>
#include <string>

#include "host/voice/DeviceListCore.h"

namespace ZefVoice::sim {

class SimWorld;

// The world's devices as the device manager shows them. Each call is recorded in the world's
// call log and fails while its failure switch is on.
class SimDeviceManager : public DeviceListCore {
public:
    explicit SimDeviceManager(std::shared_ptr<SimWorld> world);
    ~SimDeviceManager() override;

private:
    bool admit(DeviceOp op, const std::string& call) override;
    bool readCaptureVolume(int* volume) override;
    bool writeCaptureVolume(int volume) override;
    bool readCaptureMuted() override;
    bool readMicBoostRange(int* min, int* max, int* step) override;
    bool readMicBoostLevel(int* level) override;
    bool writeMicBoostLevel(int level) override;

    std::shared_ptr<SimWorld> world_;
    std::string name_;
};

}  // namespace ZefVoice::sim
