#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/voice/IAudioDampener.h"
#include "host/voice/IVoiceDeviceManager.h"

namespace ZefVoice::sim {

class SimWorld;

// The world's devices as the device manager shows them. Each operation fails while its
// failure switch is on.
class SimDeviceManager : public IVoiceDeviceManager {
public:
    explicit SimDeviceManager(std::shared_ptr<SimWorld> world);
    ~SimDeviceManager() override;

    unsigned getRenderDeviceCount() override;
    unsigned getCaptureDeviceCount() override;
    GUID getCurrentRenderDevice() override;
    GUID getCurrentCaptureDevice() override;
    bool getRenderDevice(unsigned index, GUID* guid, std::wstring* name) override;
    bool getCaptureDevice(unsigned index, GUID* guid, std::wstring* name) override;
    bool setRenderDevice(const GUID& device) override;
    bool setCaptureDevice(const GUID& device) override;
    bool getCaptureVolume(int* volume) override;
    bool setCaptureVolume(int volume) override;
    bool isCaptureMuted() override;
    bool getMicBoostRange(int* min, int* max, int* step) override;
    bool getMicBoostLevel(int* level) override;
    bool setMicBoostLevel(int level) override;

private:
    std::shared_ptr<SimWorld> world_;
    std::string name_;
};

// The world's other processes as the dampener changes them. Before start and after stop it
// changes nothing.
class SimDampener : public IAudioDampener {
public:
    explicit SimDampener(std::shared_ptr<SimWorld> world);
    ~SimDampener() override;

    bool start() override;
    void stop() override;
    void dampen(float fraction, const std::set<unsigned long>& white, const std::set<unsigned long>& black) override;
    void cancelDampen() override;
    void setMute(bool mute, const std::set<unsigned long>& white, const std::set<unsigned long>& black) override;
    void cancelMute() override;
    bool isMuted() override;

private:
    std::shared_ptr<SimWorld> world_;
    std::string name_;
    bool started_ = false;
    std::mutex mutex_;
};

}  // namespace ZefVoice::sim
