#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/voice/IAudioDampener.h"

namespace ZefVoice::pulse {

class PulseBackend;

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
