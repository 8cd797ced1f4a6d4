#include "host/voice/sim/SimDeviceManager.h"

#include <algorithm>
#include <cstdio>

#include "host/uibase/VoiceGuidText.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

namespace {

std::string guidText(const GUID& g) { return TextHelper::getVoiceDeviceGuidString(g); }

std::string setText(const std::set<unsigned long>& ids) {
    std::string text = "{";
    for (unsigned long id : ids) {
        if (text.size() > 1) text += ' ';
        text += std::to_string(id);
    }
    return text + "}";
}

}  // namespace

SimDeviceManager::SimDeviceManager(std::shared_ptr<SimWorld> world)
    : world_(std::move(world)), name_("dev#" + std::to_string(world_->objectCreated(ObjectKind::DeviceManager))) {}

SimDeviceManager::~SimDeviceManager() { world_->objectDestroyed(ObjectKind::DeviceManager); }

unsigned SimDeviceManager::getRenderDeviceCount() {
    world_->logCall(name_ + ".getRenderDeviceCount()");
    if (world_->failing(DeviceOp::GetRenderDeviceCount)) return 0;
    return static_cast<unsigned>(world_->devices(DeviceKind::Render).size());
}

unsigned SimDeviceManager::getCaptureDeviceCount() {
    world_->logCall(name_ + ".getCaptureDeviceCount()");
    if (world_->failing(DeviceOp::GetCaptureDeviceCount)) return 0;
    return static_cast<unsigned>(world_->devices(DeviceKind::Capture).size());
}

GUID SimDeviceManager::getCurrentRenderDevice() {
    world_->logCall(name_ + ".getCurrentRenderDevice()");
    if (world_->failing(DeviceOp::GetCurrentRenderDevice)) return GUID();
    return world_->current(DeviceKind::Render);
}

GUID SimDeviceManager::getCurrentCaptureDevice() {
    world_->logCall(name_ + ".getCurrentCaptureDevice()");
    if (world_->failing(DeviceOp::GetCurrentCaptureDevice)) return GUID();
    return world_->current(DeviceKind::Capture);
}

static bool deviceAt(SimWorld& world, DeviceKind kind, unsigned index, GUID* guid, std::wstring* name) {
    const auto list = world.devices(kind);
    if (index >= list.size()) return false;
    if (guid) *guid = list[index].guid;
    if (name) *name = list[index].name;
    return true;
}

bool SimDeviceManager::getRenderDevice(unsigned index, GUID* guid, std::wstring* name) {
    world_->logCall(name_ + ".getRenderDevice(" + std::to_string(index) + ")");
    if (world_->failing(DeviceOp::GetRenderDevice)) return false;
    return deviceAt(*world_, DeviceKind::Render, index, guid, name);
}

bool SimDeviceManager::getCaptureDevice(unsigned index, GUID* guid, std::wstring* name) {
    world_->logCall(name_ + ".getCaptureDevice(" + std::to_string(index) + ")");
    if (world_->failing(DeviceOp::GetCaptureDevice)) return false;
    return deviceAt(*world_, DeviceKind::Capture, index, guid, name);
}

bool SimDeviceManager::setRenderDevice(const GUID& device) {
    world_->logCall(name_ + ".setRenderDevice(" + guidText(device) + ")");
    if (world_->failing(DeviceOp::SetRenderDevice)) return false;
    return world_->selectDevice(DeviceKind::Render, device);
}

bool SimDeviceManager::setCaptureDevice(const GUID& device) {
    world_->logCall(name_ + ".setCaptureDevice(" + guidText(device) + ")");
    if (world_->failing(DeviceOp::SetCaptureDevice)) return false;
    return world_->selectDevice(DeviceKind::Capture, device);
}

bool SimDeviceManager::getCaptureVolume(int* volume) {
    world_->logCall(name_ + ".getCaptureVolume()");
    if (!volume || world_->failing(DeviceOp::GetCaptureVolume)) return false;
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    if (!device) return false;
    *volume = device->volume;
    return true;
}

bool SimDeviceManager::setCaptureVolume(int volume) {
    world_->logCall(name_ + ".setCaptureVolume(" + std::to_string(volume) + ")");
    if (volume < 0 || volume > 100 || world_->failing(DeviceOp::SetCaptureVolume)) return false;
    return world_->updateCaptureDevice(world_->current(DeviceKind::Capture), [volume](SimDevice& d) {
        d.volume = volume;
        return true;
    });
}

bool SimDeviceManager::isCaptureMuted() {
    world_->logCall(name_ + ".isCaptureMuted()");
    if (world_->failing(DeviceOp::IsCaptureMuted)) return false;
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    return device && device->muted;
}

bool SimDeviceManager::getMicBoostRange(int* min, int* max, int* step) {
    world_->logCall(name_ + ".getMicBoostRange()");
    if (world_->failing(DeviceOp::GetMicBoostRange)) return false;
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    if (!device || !device->boost) return false;
    if (min) *min = device->boost->min;
    if (max) *max = device->boost->max;
    if (step) *step = device->boost->step;
    return true;
}

bool SimDeviceManager::getMicBoostLevel(int* level) {
    world_->logCall(name_ + ".getMicBoostLevel()");
    if (world_->failing(DeviceOp::GetMicBoostLevel)) return false;
    auto device = world_->device(DeviceKind::Capture, world_->current(DeviceKind::Capture));
    if (!device || !device->boost) return false;
    if (level) *level = device->boost->level;
    return true;
}

bool SimDeviceManager::setMicBoostLevel(int level) {
    world_->logCall(name_ + ".setMicBoostLevel(" + std::to_string(level) + ")");
    if (world_->failing(DeviceOp::SetMicBoostLevel)) return false;
    return world_->updateCaptureDevice(world_->current(DeviceKind::Capture), [level](SimDevice& d) {
        if (!d.boost || level < d.boost->min || level > d.boost->max) return false;
        d.boost->level = level;
        return true;
    });
}

// --- Dampener --------------------------------------------------------------------------------------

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
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    if (!(fraction >= 0.0f)) fraction = 0.0f;  // also NaN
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
