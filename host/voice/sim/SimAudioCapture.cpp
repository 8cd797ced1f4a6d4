/*
 * Produces the sound a simulated capture stream hears and offers the stream as an object that logs
 * each call before passing it on. For each block the core asks the world for the source of its
 * opened device and computes the samples from a running frame position, so a waveform continues
 * smoothly from one block to the next. The block is 16-bit interleaved audio, and the source's tag
 * is returned with it.
 */
#include "host/voice/sim/SimAudioCapture.h"

#include <cmath>
#include <cstring>

#include "host/voice/BlockProcessing.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

namespace {

const double kTwoPi = 6.283185307179586;

}  // namespace

CaptureCore::CaptureCore(std::shared_ptr<SimWorld> world, int id) : SimStream(std::move(world), id) {}

GUID CaptureCore::currentDevice() { return world_->current(DeviceKind::Capture); }

void CaptureCore::onThreadStart() { position_ = 0; }

int CaptureCore::readBlock(char* data, size_t samples) {
    // Fetched anew for each block, so a source set during a run is heard from the next block. The
    // shared pointer keeps this one alive if it is replaced meanwhile.
    const std::shared_ptr<const Source> source = world_->sourceFor(opened_);
    const AudioFormat& format = format_;
    const size_t channels = static_cast<size_t>(format.channels > 0 ? format.channels : 1);
    const size_t frames = samples / channels;
    const double rate = format.sampleRate;
    switch (source->kind) {
    case Source::Kind::Silence:
        std::memset(data, 0, samples * 2);
        break;
    case Source::Kind::Sine:
    case Source::Kind::Square:
        for (size_t f = 0; f < frames; ++f) {
            // Only the fraction of a cycle is kept. At 1000 Hz and a rate of 24000, frame 30 gives
            // 1.25 cycles, so phase 0.25, the peak of the sine.
            const double phase = std::fmod(source->frequency * static_cast<double>(position_ + f) / rate, 1.0);
            int16_t v;
            if (source->kind == Source::Kind::Sine)
                v = static_cast<int16_t>(std::lround(source->amplitude * std::sin(kTwoPi * phase)));
            else
                v = phase < 0.5 ? 32767 : -32767;
            for (size_t c = 0; c < channels; ++c) Block::storeSample(data, f * channels + c, v);
        }
        break;
    case Source::Kind::Pcm:
        if (source->pcm.empty()) {
            std::memset(data, 0, samples * 2);
            break;
        }
        // The recording loops, and position_ counts frames: with 2 channels, frame 480 and i = 3
        // the index is 963, taken modulo the recording's length.
        for (size_t i = 0; i < samples; ++i)
            Block::storeSample(data, i, source->pcm[(position_ * channels + i) % source->pcm.size()]);
        break;
    }
    position_ += frames;
    return source->tag;
}

// --- The registry object ----------------------------------------------------------------------

SimAudioCapture::SimAudioCapture(std::shared_ptr<SimWorld> world) : SimStreamObject(std::move(world)) {}

void SimAudioCapture::setDataHandler(IZefCaptureDataHandler* handler) {
    logCall(handler ? "setDataHandler(handler)" : "setDataHandler(null)");
    core_->setDataHandler(handler);
}

bool SimAudioCapture::start(int flags) {
    logCall("start(" + std::to_string(flags) + ")");
    return core_->start();
}

unsigned SimAudioCapture::getStatus() {
    logCall("getStatus()");
    return core_->getStatus();
}

GUID SimAudioCapture::getDeviceGuid() {
    logCall("getDeviceGuid()");
    return core_->getDeviceGuid();
}

void SimAudioCapture::setGain(int percent) {
    logCall("setGain(" + std::to_string(percent) + ")");
    core_->setGain(percent);
}

int SimAudioCapture::getGain() {
    logCall("getGain()");
    return core_->getGain();
}

}  // namespace ZefVoice::sim
