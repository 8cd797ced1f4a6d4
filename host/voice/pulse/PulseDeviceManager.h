#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/voice/IAudioDampener.h"
#include "host/voice/IVoiceDeviceManager.h"

namespace ZefVoice::pulse {

class PulseBackend;

// The server's sources (monitors left out) and sinks. Volume and mute are the current source's;
// there is no hardware boost, so the boost calls fail and the caller falls back to software
// gain. Every call fails while the server is gone.
class PulseDeviceManager : public IVoiceDeviceManager {
public:
    explicit PulseDeviceManager(std::shared_ptr<PulseBackend> backend);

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
    std::shared_ptr<PulseBackend> backend_;
};

// Other processes' playback streams (sink inputs, told apart by "application.process.id"):
// their volume scaled by (1 - fraction), or muted. The cancels, and stop, give back what each
// stream had, for the streams still there.
class PulseDampener : public IAudioDampener {
public:
    explicit PulseDampener(std::shared_ptr<PulseBackend> backend);
    ~PulseDampener() override;

    bool start() override;
    void stop() override;
    void dampen(float fraction, const std::set<unsigned long>& white, const std::set<unsigned long>& black) override;
    void cancelDampen() override;
    void setMute(bool mute, const std::set<unsigned long>& white, const std::set<unsigned long>& black) override;
    void cancelMute() override;
    bool isMuted() override;

private:
    struct Saved;
    void restoreVolumes();
    void restoreMutes();

    std::shared_ptr<PulseBackend> backend_;
    std::mutex mutex_;  // held across server calls: it orders the dampener's own changes
    bool started_ = false;
    bool muted_ = false;
    std::map<uint32_t, std::shared_ptr<Saved>> volumes_;  // by sink input index
    std::map<uint32_t, bool> mutes_;
};

}  // namespace ZefVoice::pulse
