/*
 * Reads and sets the volume, and reads the mute, of the current capture source. Each call takes
 * the device from the backend's lists and then asks the server for its state by name, so no volume
 * is cached here. The calls wait for the server on the calling thread and fail when no source is
 * listed or it has vanished.
 */
#include "host/voice/pulse/PulseDeviceManager.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/voice/pulse/PulseBackend.h"

namespace ZefVoice::pulse {

namespace {

struct SourceState {
    PulseBackend* backend = nullptr;
    bool found = false;
    pa_cvolume volume{};
    bool mute = false;
};

// The current capture device's volume and mute, read from the server now.
bool readSource(PulseBackend& backend, const std::string& name, SourceState& state) {
    state.backend = &backend;
    const bool ok = backend.await([&](pa_context* c) {
        return pa_context_get_source_info_by_name(
            c, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* s = static_cast<SourceState*>(userdata);
                // Also nonzero when the lookup fails, for instance on an unknown name; found then
                // stays false.
                if (eol) {
                    s->backend->wake();
                    return;
                }
                if (info) {
                    s->found = true;
                    s->volume = info->volume;
                    s->mute = info->mute != 0;
                }
            },
            &state);
    });
    return ok && state.found;
}

// Choice and lookup are two separate calls, and the lists may change in between, so callers must
// expect an empty result.
std::optional<Device> currentCapture(PulseBackend& backend) {
    return backend.find(DeviceKind::Capture, backend.current(DeviceKind::Capture));
}

}  // namespace

// The base is initialised before the member, so it gets a copy and only the member takes the
// pointer by move.
PulseDeviceManager::PulseDeviceManager(std::shared_ptr<PulseBackend> backend)
    : DeviceListCore(backend), backend_(std::move(backend)) {}

// `volume` may be null, which only tests whether the volume can be read.
bool PulseDeviceManager::readCaptureVolume(int* volume) {
    const std::optional<Device> device = currentCapture(*backend_);
    SourceState state;
    if (!device || !readSource(*backend_, device->name, state)) return false;
    // Percent of the server's normal volume; an amplified source still reads 100.
    const double percent = 100.0 * pa_cvolume_avg(&state.volume) / PA_VOLUME_NORM;
    // The average over the channels counts: 65536 and 32768 average 49152, which reads as 75.
    if (volume) *volume = std::min(100, static_cast<int>(std::lround(percent)));
    return true;
}

// The source is read first because the new volume needs its channel count. All channels get the
// same level.
bool PulseDeviceManager::writeCaptureVolume(int volume) {
    const std::optional<Device> device = currentCapture(*backend_);
    SourceState state;
    if (!device || !readSource(*backend_, device->name, state)) return false;
    volume = std::clamp(volume, 0, 100);
    pa_cvolume target;
    // The division rounds down, but reading rounds to the nearest: 33 becomes 21626, which is
    // 32.999 percent and reads as 33 again.
    pa_cvolume_set(&target, state.volume.channels,
                   static_cast<pa_volume_t>(static_cast<uint64_t>(PA_VOLUME_NORM) * static_cast<uint64_t>(volume) / 100));
    Success result{backend_.get()};
    const std::string name = device->name;
    return backend_->await([&](pa_context* c) {
        return pa_context_set_source_volume_by_name(c, name.c_str(), &target, onSuccess, &result);
    }) && result.ok;
}

// False means either not muted or not readable; the caller can't tell them apart.
bool PulseDeviceManager::readCaptureMuted() {
    const std::optional<Device> device = currentCapture(*backend_);
    SourceState state;
    if (!device || !readSource(*backend_, device->name, state)) return false;
    return state.mute;
}


}  // namespace ZefVoice::pulse
