/*
 * Lowers or mutes the playback streams of other processes and later puts back what they had. Each
 * change lists the server's sink inputs afresh, picks them by process id, and records a stream's
 * volume or mute under its index before touching it. Volumes and mutes are recorded apart, so
 * cancelling one leaves the other in force. The public calls hold mutex_ through the server round
 * trips, and the restore helpers rely on it being held already. Since each round trip waits on the
 * calling thread, none of this may run on libpulse's loop thread.
 */
#include "host/voice/pulse/PulseDampener.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/voice/pulse/PulseBackend.h"

namespace ZefVoice::pulse {

// Defined here so the header can hold it through a shared_ptr without including libpulse.
struct PulseDampener::Saved {
    pa_cvolume volume;
};

namespace {

struct SinkInput {
    uint32_t index = PA_INVALID_INDEX;
    unsigned long pid = 0;  // 0: the stream did not say
    pa_cvolume volume{};
    bool mute = false;
};

// libpulse hands its callback a single data pointer, so the result and the backend to wake travel
// together.
struct SinkInputList {
    PulseBackend* backend = nullptr;
    std::vector<SinkInput> inputs;
};

// Fills `out` with the streams the server lists now. `out` is replaced even on failure and may
// then be partial, so callers must look at the result first.
bool listSinkInputs(PulseBackend& backend, std::vector<SinkInput>& out) {
    SinkInputList list{&backend, {}};
    const bool ok = backend.await([&](pa_context* c) {
        return pa_context_get_sink_input_info_list(
            c,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
                auto* l = static_cast<SinkInputList*>(userdata);
                // Nonzero both at the end of the list and on an error; either way no more entries
                // come, and the waiting thread must be woken.
                if (eol) {
                    l->backend->wake();
                    return;
                }
                if (!info) return;
                SinkInput in;
                in.index = info->index;
                in.volume = info->volume;
                in.mute = info->mute != 0;
                if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
                    char* end = nullptr;
                    const unsigned long value = std::strtoul(pid, &end, 10);
                    // Only a value that is a number to its last character counts: "1234" gives
                    // 1234, while "12ab" leaves pid 0, which affected() passes over.
                    if (end && *end == '\0') in.pid = value;
                }
                l->inputs.push_back(in);
            },
            &list);
    });
    out = std::move(list.inputs);
    return ok;
}

// The black list wins over the white list: a pid in both is affected. With both empty, every
// stream of another process that states its pid is affected.
bool affected(unsigned long pid, const std::set<unsigned long>& white, const std::set<unsigned long>& black) {
    if (pid == 0 || pid == static_cast<unsigned long>(::getpid())) return false;
    return black.count(pid) != 0 || white.count(pid) == 0;
}

// Two things must hold: the operation ran to its end, and the server reported success through
// onSuccess.
bool setInputVolume(PulseBackend& backend, uint32_t index, const pa_cvolume& volume) {
    Success result{&backend};
    return backend.await([&](pa_context* c) {
        return pa_context_set_sink_input_volume(c, index, &volume, onSuccess, &result);
    }) && result.ok;
}

bool setInputMute(PulseBackend& backend, uint32_t index, bool mute) {
    Success result{&backend};
    return backend.await([&](pa_context* c) {
        return pa_context_set_sink_input_mute(c, index, mute ? 1 : 0, onSuccess, &result);
    }) && result.ok;
}

bool present(const std::vector<SinkInput>& inputs, uint32_t index) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const SinkInput& in) { return in.index == index; });
}

}  // namespace

PulseDampener::PulseDampener(std::shared_ptr<PulseBackend> backend) : backend_(std::move(backend)) {}

PulseDampener::~PulseDampener() { stop(); }

// Arms dampen and setMute even while the server is gone; the result only tells whether it is up.
bool PulseDampener::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    return backend_->isUp();
}

void PulseDampener::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    started_ = false;
    restoreVolumes();
    restoreMutes();
}

// Scales the affected streams to (1 - fraction) of their recorded volume, so 0 gives the full
// volume back and 1 is silence.
void PulseDampener::dampen(float fraction, const std::set<unsigned long>& white, const std::set<unsigned long>& black) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    if (!(fraction >= 0.0f)) fraction = 0.0f;  // also NaN
    if (fraction > 1.0f) fraction = 1.0f;
    std::vector<SinkInput> inputs;
    if (!listSinkInputs(*backend_, inputs)) return;
    for (const SinkInput& in : inputs) {
        if (!affected(in.pid, white, black)) continue;
        auto& saved = volumes_[in.index];
        // Recorded once per stream, so repeated calls scale from the original and do not compound:
        // 0.5 followed by 0.8 leaves 20 percent, not 10.
        if (!saved) saved = std::make_shared<Saved>(Saved{in.volume});
        pa_cvolume target = saved->volume;
        // Each channel is scaled by itself, which keeps the balance. With fraction 0.75, a channel
        // at 65536 goes to 16384.
        for (uint8_t ch = 0; ch < target.channels; ++ch)
            target.values[ch] = static_cast<pa_volume_t>(std::lround(target.values[ch] * (1.0 - fraction)));
        if (!setInputVolume(*backend_, in.index, target))
            Logger::LogA(2, "ZefVoice", "dampen_failed|input=%u", in.index);
    }
}

// Streams that ended since are skipped. The records go even when the list can't be read, so the
// next dampen records afresh.
void PulseDampener::restoreVolumes() {
    std::vector<SinkInput> inputs;
    if (!volumes_.empty() && listSinkInputs(*backend_, inputs))
        for (const auto& [index, saved] : volumes_)
            if (present(inputs, index)) setInputVolume(*backend_, index, saved->volume);
    volumes_.clear();
}

void PulseDampener::cancelDampen() {
    std::lock_guard<std::mutex> lock(mutex_);
    restoreVolumes();
}

void PulseDampener::setMute(bool mute, const std::set<unsigned long>& white, const std::set<unsigned long>& black) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    if (!mute) {
        restoreMutes();
        return;
    }
    std::vector<SinkInput> inputs;
    if (!listSinkInputs(*backend_, inputs)) return;
    // Set once the list was read, even if no stream turns out to be affected.
    muted_ = true;
    for (const SinkInput& in : inputs) {
        if (!affected(in.pid, white, black)) continue;
        // emplace keeps an existing record. On a second call the stream reads as muted by the
        // first one, and overwriting would lose its original state.
        mutes_.emplace(in.index, in.mute);
        if (!setInputMute(*backend_, in.index, true)) Logger::LogA(2, "ZefVoice", "mute_failed|input=%u", in.index);
    }
}

// A stream that was muted beforehand has true on record and so stays muted.
void PulseDampener::restoreMutes() {
    std::vector<SinkInput> inputs;
    if (!mutes_.empty() && listSinkInputs(*backend_, inputs))
        for (const auto& [index, mute] : mutes_)
            if (present(inputs, index)) setInputMute(*backend_, index, mute);
    mutes_.clear();
    muted_ = false;
}

void PulseDampener::cancelMute() {
    std::lock_guard<std::mutex> lock(mutex_);
    restoreMutes();
}

// Tells whether a mute is in force here, without asking the server. It can still block while
// another call holds mutex_ across a round trip.
bool PulseDampener::isMuted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return muted_;
}

}  // namespace ZefVoice::pulse
