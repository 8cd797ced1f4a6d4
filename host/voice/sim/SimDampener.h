#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/voice/IAudioDampener.h"

namespace ZefVoice::sim {

class SimWorld;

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
