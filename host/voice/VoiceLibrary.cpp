/*
 * Chooses between simulated devices and a sound server once, in the constructor, and registers the
 * chosen backend's device manager, capture, playback and dampener factories under four registry
 * keys. When no server can be used, the simulated set takes the same keys, so callers find the
 * same interfaces either way. Teardown withdraws the keys first and then stops the backend.
 */
#include "host/voice/VoiceLibrary.h"

#include <chrono>

#include "host/basekit/Logger.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/sim/SimAudioCapture.h"
#include "host/voice/sim/SimAudioRender.h"
#include "host/voice/sim/SimDampener.h"
#include "host/voice/sim/SimDeviceManager.h"
#include "host/voice/sim/SimWorld.h"
#if ZEF_VOICE_PULSE
#include "host/voice/pulse/PulseBackend.h"
#include "host/voice/pulse/PulseDampener.h"
#include "host/voice/pulse/PulseDeviceManager.h"
#include "host/voice/pulse/PulseStreams.h"
#endif

namespace ZefVoice {

namespace {

// The registry handles void pointers, so creation converts to Interface* before the type is lost
// and deletion casts back to that same type; a different type could give a wrong address if Impl
// has several bases. The creating lambda holds `shared`, which keeps the backend alive for as long
// as the lambda exists.
template <class Interface, class Impl, class Shared>
std::shared_ptr<void> registerObject(const wchar_t* key, const std::shared_ptr<Shared>& shared) {
    return Framework::GetObjBase()->registerClass(
        key, [shared]() -> void* { return static_cast<Interface*>(new Impl(shared)); },
        [](void* object) { delete static_cast<Interface*>(object); });
}

}  // namespace

VoiceLibrary::VoiceLibrary(VoiceBackend backend, const std::string& soundServer) {
    if (backend == VoiceBackend::Simulated) {
        registerSimulated();
        description_ = "voice library: simulated devices";
        return;
    }
#if ZEF_VOICE_PULSE
    std::string error;
    // The wait for the connection itself is limited to 2000 ms. An empty result leaves its reason
    // in `error`, which goes into both the log line and the description.
    pulse_ = pulse::PulseBackend::connect(soundServer, std::chrono::milliseconds(kServerTimeoutMs), &error);
    if (pulse_) {
        registerPulse();
        description_ = "voice library: " + pulse_->description();
        return;
    }
    // Ordinary on a machine without a sound server; unusual only when the server was asked for.
    Logger::LogA(backend == VoiceBackend::Pulse ? 2 : 1, "ZefVoice", "no_sound_server|reason=%s", error.c_str());
    registerSimulated();
    description_ = "voice library: simulated devices (no sound server: " + error + ")";
#else
    (void)soundServer;
    registerSimulated();
    description_ = backend == VoiceBackend::Pulse ? "voice library: simulated devices (built without PulseAudio)"
                                                  : "voice library: simulated devices";
#endif
}

void VoiceLibrary::registerSimulated() {
    chosen_ = VoiceBackend::Simulated;
    world_ = sim::SimWorld::create();
    registrations_.push_back(registerObject<IVoiceDeviceManager, sim::SimDeviceManager>(Keys::kVoiceDeviceManager, world_));
    registrations_.push_back(registerObject<IZefAudioCapture, sim::SimAudioCapture>(Keys::kAudioCapture, world_));
    registrations_.push_back(registerObject<IZefAudioRender, sim::SimAudioRender>(Keys::kAudioRender, world_));
    registrations_.push_back(registerObject<IAudioDampener, sim::SimDampener>(Keys::kAudioDampener, world_));
}

void VoiceLibrary::registerPulse() {
#if ZEF_VOICE_PULSE
    chosen_ = VoiceBackend::Pulse;
    registrations_.push_back(
        registerObject<IVoiceDeviceManager, pulse::PulseDeviceManager>(Keys::kVoiceDeviceManager, pulse_));
    registrations_.push_back(registerObject<IZefAudioCapture, pulse::PulseAudioCapture>(Keys::kAudioCapture, pulse_));
    registrations_.push_back(registerObject<IZefAudioRender, pulse::PulseAudioRender>(Keys::kAudioRender, pulse_));
    registrations_.push_back(registerObject<IAudioDampener, pulse::PulseDampener>(Keys::kAudioDampener, pulse_));
#endif
}

// Withdrawing first keeps the registry from making new objects on a backend that is already shut
// down.
VoiceLibrary::~VoiceLibrary() {
    withdraw();
    shutdown();
}

std::string VoiceLibrary::description() const { return description_; }

void VoiceLibrary::shutdown() {
    if (world_) world_->shutdown();
#if ZEF_VOICE_PULSE
    if (pulse_) pulse_->shutdown();
#endif
}

// Releases the handles in reverse order of registration; a second call finds the list empty and
// does nothing.
void VoiceLibrary::withdraw() {
    while (!registrations_.empty()) registrations_.pop_back();
}

}  // namespace ZefVoice
