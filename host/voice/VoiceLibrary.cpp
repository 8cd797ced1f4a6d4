#include "host/voice/VoiceLibrary.h"

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/sim/SimAudioCapture.h"
#include "host/voice/sim/SimAudioRender.h"
#include "host/voice/sim/SimDeviceManager.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice {

namespace {

template <class Interface, class Impl>
std::shared_ptr<void> registerSim(const wchar_t* key, const std::shared_ptr<sim::SimWorld>& world) {
    return Framework::GetObjBase()->registerClass(
        key, [world]() -> void* { return static_cast<Interface*>(new Impl(world)); },
        [](void* object) { delete static_cast<Interface*>(object); });
}

}  // namespace

VoiceLibrary::VoiceLibrary(VoiceBackend /*backend*/) {
    // Only the simulated backend exists so far; every choice falls back to it.
    world_ = sim::SimWorld::create();
    registrations_.push_back(registerSim<IVoiceDeviceManager, sim::SimDeviceManager>(Keys::kVoiceDeviceManager, world_));
    registrations_.push_back(registerSim<IZefAudioCapture, sim::SimAudioCapture>(Keys::kAudioCapture, world_));
    registrations_.push_back(registerSim<IZefAudioRender, sim::SimAudioRender>(Keys::kAudioRender, world_));
    registrations_.push_back(registerSim<IAudioDampener, sim::SimDampener>(Keys::kAudioDampener, world_));
}

VoiceLibrary::~VoiceLibrary() {
    withdraw();
    shutdown();
}

std::string VoiceLibrary::description() const { return "voice library: simulated devices"; }

void VoiceLibrary::shutdown() {
    if (world_) world_->shutdown();
}

void VoiceLibrary::withdraw() {
    while (!registrations_.empty()) registrations_.pop_back();
}

}  // namespace ZefVoice
