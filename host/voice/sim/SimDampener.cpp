/*
 * Turns dampener calls into dampening and mute settings in the simulated world, which applies them
 * when a process is looked up. Calls are logged before the started check, so a call that is
 * ignored still shows in the log.
 */
#include "host/voice/sim/SimDampener.h"

#include <cstdio>

#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

namespace {

// The ids come out in ascending order, so equal sets give equal log text: 7 and 3 give {3 7}, and
// no ids give {}.
std::string setText(const std::set<unsigned long>& ids) {
    std::string text = "{";
    for (unsigned long id : ids) {
        if (text.size() > 1) text += ' ';
        text += std::to_string(id);
    }
    return text + "}";
}

}  // namespace

SimDampener::SimDampener(std::shared_ptr<SimWorld> world)
    : world_(std::move(world)), name_("damp#" + std::to_string(world_->objectCreated(ObjectKind::Dampener))) {}

SimDampener::~SimDampener() { world_->objectDestroyed(ObjectKind::Dampener); }

bool SimDampener::start() {
    world_->logCall(name_ + ".start()");
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    return true;
}

void SimDampener::stop() {
    world_->logCall(name_ + ".stop()");
    std::lock_guard<std::mutex> lock(mutex_);
    // The settings live in the world, not here, so a stop without a start must not clear them.
    if (!started_) return;
    started_ = false;
    // The session ends: the other processes get their own volume and mute back.
    world_->setDampening(false, 0.0f, {}, {});
    world_->setProcessMute(false, {}, {});
}

void SimDampener::dampen(float fraction, const std::set<unsigned long>& white, const std::set<unsigned long>& black) {
    char f[32];
    std::snprintf(f, sizeof f, "%.2f", static_cast<double>(fraction));
    world_->logCall(name_ + ".dampen(" + f + "," + setText(white) + "," + setText(black) + ")");
    // Held until the world is changed, so that a concurrent stop cannot end the session between
    // the check and the change.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    if (!(fraction >= 0.0f)) fraction = 0.0f;  // also NaN
    // Above 1 the world's volume factor, 1 - fraction, would be negative.
    if (fraction > 1.0f) fraction = 1.0f;
    world_->setDampening(true, fraction, white, black);
}

void SimDampener::cancelDampen() {
    world_->logCall(name_ + ".cancelDampen()");
    world_->setDampening(false, 0.0f, {}, {});
}

void SimDampener::setMute(bool mute, const std::set<unsigned long>& white, const std::set<unsigned long>& black) {
    world_->logCall(name_ + ".setMute(" + (mute ? "1" : "0") + "," + setText(white) + "," + setText(black) + ")");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    world_->setProcessMute(mute, white, black);
}

void SimDampener::cancelMute() {
    world_->logCall(name_ + ".cancelMute()");
    world_->setProcessMute(false, {}, {});
}

bool SimDampener::isMuted() {
    world_->logCall(name_ + ".isMuted()");
    return world_->dampenerMuted();
}

}  // namespace ZefVoice::sim
