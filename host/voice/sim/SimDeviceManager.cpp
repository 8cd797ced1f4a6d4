/*
 * Answers the device manager's volume, mute and microphone boost calls from the world's current
 * capture device. Reads work on a copy of the device, while writes pass a change that the world
 * runs under its own lock. With no current device in the list, each of them returns false.
 */
#include "host/voice/sim/SimDeviceManager.h"

#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

// The base gets its own copy of the pointer before the parameter is moved into world_. The name
// must therefore use world_, as the parameter is empty by then.
SimDeviceManager::SimDeviceManager(std::shared_ptr<SimWorld> world)
    : DeviceListCore(world),
      world_(std::move(world)),
      name_("dev#" + std::to_string(world_->objectCreated(ObjectKind::DeviceManager))) {}

SimDeviceManager::~SimDeviceManager() { world_->objectDestroyed(ObjectKind::DeviceManager); }

// Logged first, so a call refused by its failure switch is recorded too.
bool SimDeviceManager::admit(DeviceOp op, const std::string& call) {
    world_->logCall(name_ + "." + call);
    return !world_->failing(op);
}

bool SimDeviceManager::readCaptureVolume(int* volume) {
    if (!volume) return false;
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    if (!device) return false;
    *volume = device->volume;
    return true;
}

bool SimDeviceManager::writeCaptureVolume(int volume) {
    if (volume < 0 || volume > 100) return false;
    return world_->updateCaptureDevice(world_->current(DeviceKind::Capture), [volume](SimDevice& d) {
        d.volume = volume;
        return true;
    });
}

bool SimDeviceManager::readCaptureMuted() {
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    return device && device->muted;
}

bool SimDeviceManager::readMicBoostRange(int* min, int* max, int* step) {
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    // A device without boost leaves the outputs untouched; a null output is skipped.
    if (!device || !device->boost) return false;
    if (min) *min = device->boost->min;
    if (max) *max = device->boost->max;
    if (step) *step = device->boost->step;
    return true;
}

bool SimDeviceManager::readMicBoostLevel(int* level) {
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    if (!device || !device->boost) return false;
    if (level) *level = device->boost->level;
    return true;
}

bool SimDeviceManager::writeMicBoostLevel(int level) {
    return world_->updateCaptureDevice(world_->current(DeviceKind::Capture), [level](SimDevice& d) {
        // Checked inside the change, so the range and the level are seen under one lock. Both ends
        // are allowed: with a range of 0 to 30, 30 is set and 31 refused.
        if (!d.boost || level < d.boost->min || level > d.boost->max) return false;
        d.boost->level = level;
        return true;
    });
}

}  // namespace ZefVoice::sim
