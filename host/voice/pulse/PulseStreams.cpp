/*
 * Moves 16-bit audio between libpulse streams and the voice stream cores. On the capture side,
 * libpulse's loop thread copies incoming audio into a ring, from which the stream thread takes
 * whole blocks. On the render side, the loop thread only flags that the server wants data, and the
 * stream thread measures the room and writes. mutex_ guards the ring and the flags, while the loop
 * lock guards stream_. Callbacks take mutex_ with the loop lock held, so code holding mutex_ must
 * release it before taking the loop lock, or the two threads can deadlock.
 */
#include "host/voice/pulse/PulseStreams.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/basekit/Logger.h"
#include "host/voice/BlockProcessing.h"
#include "host/voice/pulse/PulseBackend.h"

namespace ZefVoice::pulse {

namespace {

// How often a stream thread that heard nothing checks whether the server is still there.
constexpr std::chrono::milliseconds kIdleCheck(100);
// Blocks of audio the capture ring holds: one second.
constexpr size_t kRingBlocks = 50;

// Samples are 16-bit, which is where the factor 2 between samples and bytes comes from throughout.
pa_sample_spec sampleFormatOf(const AudioFormat& format) {
    pa_sample_spec sampleFormat;
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = static_cast<uint32_t>(format.sampleRate);
    sampleFormat.channels = static_cast<uint8_t>(format.channels);
    return sampleFormat;
}

// Unlinks the stream from its callbacks and lets it go; libpulse's loop lock must not be held.
void releaseStream(PulseBackend& backend, pa_stream*& stream) {
    pa_threaded_mainloop_lock(backend.loop());
    if (stream) {
        // The callbacks go first, under the loop lock, so that none runs on an object being
        // destroyed and the disconnect below is not reported as a lost device.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        // Only a stream still being created or ready can be disconnected; a failed one is just
        // released.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        // Makes a repeated call harmless, such as close() followed by the destructor.
        stream = nullptr;
    }
    pa_threaded_mainloop_unlock(backend.loop());
}

// Waits, holding the loop lock, until the stream is ready or has failed.
bool waitReady(PulseBackend& backend, pa_stream* stream) {
    while (pa_stream_get_state(stream) == PA_STREAM_CREATING) backend.waitLocked();
    // The wait above gives up the loop lock while it sleeps, so onState can run and wake it. The
    // state is tested again each time, since wake() reaches every waiter.
    return pa_stream_get_state(stream) == PA_STREAM_READY;
}

// Buffer attributes that leave every value to the server.
pa_buffer_attr serverChosenBuffer() {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
}

}  // namespace

// --- Both kinds ------------------------------------------------------------------------------

template <class Core>
PulseStream<Core>::PulseStream(std::shared_ptr<PulseBackend> backend) : backend_(std::move(backend)) {}

template <class Core>
PulseStream<Core>::~PulseStream() {
    releaseStream(*backend_, stream_);
}

// Opens `wanted`, or the current device when it is null, and returns the GUID actually used.
// Blocks until the stream is ready or has failed.
template <class Core>
std::optional<GUID> PulseStream<Core>::open(const GUID& wanted, const AudioFormat& format) {
    const GUID device = wanted.isNull() ? backend_->current(Core::kKind) : wanted;
    const std::optional<Device> found = backend_->find(Core::kKind, device);
    const size_t blockBytes = Block::samplesPerBlock(format) * 2;
    const bool usable = found && blockBytes > 0;
    {
        // The state is reset before the stream exists, because callbacks may come as soon as it
        // connects. mutex_ is released again before locked() takes the loop lock.
        std::lock_guard<std::mutex> lock(this->mutex_);
        lost_ = false;
        if (usable) prepare(blockBytes);
    }
    bool opened = false;
    if (usable) {
        backend_->locked([&](pa_context* c) {
            const pa_sample_spec sampleFormat = sampleFormatOf(format);
            stream_ = pa_stream_new(c, Core::kCapture ? "voice capture" : "voice playback", &sampleFormat, nullptr);
            if (!stream_) return;
            // Must be in place before connecting: waitReady sleeps until this callback wakes it.
            pa_stream_set_state_callback(stream_, onState, this);
            if (connect(found->name, blockBytes)) opened = waitReady(*backend_, stream_);
        });
    }
    // Covers a failure at any stage, from an unlisted device to a refused connection;
    // releaseStream copes with a null stream.
    if (!opened) {
        releaseStream(*backend_, stream_);
        Logger::LogA(2, "ZefVoice", "%s_open_failed|device=%s", Core::kKindName, found ? found->name.c_str() : "");
        return std::nullopt;
    }
    return device;
}

template <class Core>
void PulseStream<Core>::close() {
    releaseStream(*backend_, stream_);
}

template <class Core>
void PulseStream<Core>::onThreadStart() {
    // Linux limits thread names to 15 characters, which "ZefPulseCapture" fills exactly; a longer
    // one would be refused.
    pthread_setname_np(pthread_self(), Core::kCapture ? "ZefPulseCapture" : "ZefPulseRender");
}

// Called with mutex_ held. Loss is tested before data, so audio left in the ring is not delivered
// once the device is gone. As awaitData sleeps for at most kIdleCheck, a vanished server is
// noticed even without a callback.
template <class Core>
typename Core::Next PulseStream<Core>::awaitBlock(std::unique_lock<std::mutex>& lock) {
    if (lost_ || !backend_->isUp()) {
        Logger::LogA(2, "ZefVoice", "%s_device_lost", Core::kKindName);
        return Core::Next::Lost;
    }
    return awaitData(lock);
}

// Runs on the loop thread for every state change. Failure or termination marks the stream lost and
// wakes the stream thread.
template <class Core>
void PulseStream<Core>::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lost_ = true;
        }
        self->changed_.notify_all();
    }
    // Needed for good states too: reaching ready is what ends waitReady.
    self->backend_->wake();
}

// The member bodies live in this source file, so other files can link only against the cores
// instantiated here.
template class PulseStream<CaptureStreamCore>;
template class PulseStream<RenderStreamCore>;

// --- Capture ---------------------------------------------------------------------------------

PulseCaptureCore::PulseCaptureCore(std::shared_ptr<PulseBackend> backend) : PulseStream(std::move(backend)) {}

GUID PulseCaptureCore::currentDevice() { return backend_->current(DeviceKind::Capture); }

// Called by open() under mutex_. Drops old audio and sizes the ring: 1920-byte blocks give 96000
// bytes.
void PulseCaptureCore::prepare(size_t blockBytes) {
    ring_.assign(blockBytes * kRingBlocks, 0);
    ringStart_ = ringFill_ = 0;
}

bool PulseCaptureCore::connect(const std::string& device, size_t blockBytes) {
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_buffer_attr attr = serverChosenBuffer();
    // Asks for audio one block at a time, so a block does not wait for a larger fragment to fill.
    attr.fragsize = static_cast<uint32_t>(blockBytes);
    return pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
}

void PulseCaptureCore::onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseCaptureCore*>(userdata);
    // Takes everything available, since one callback may stand for several fragments.
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the buffer is empty, and pa_stream_drop must not be called then.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // A hole (no data) has nothing to copy; it is dropped all the same.
        if (data) self->push(static_cast<const char*>(data), bytes);
        pa_stream_drop(stream);
    }
}

// Appends to the ring on the loop thread and never waits for the reader to make room; when space
// runs out, the oldest bytes are given up.
void PulseCaptureCore::push(const char* data, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t size = ring_.size();
        // An unprepared ring would make the modulo below divide by zero.
        if (size == 0) return;
        if (bytes > size) {  // more than the ring holds: only the newest part counts
            data += bytes - size;
            bytes = size;
        }
        if (ringFill_ + bytes > size) {  // the stream thread fell behind: the oldest audio goes
            // Drops just enough: with size 10, fill 6 and 6 new bytes, 2 go and the ring ends up
            // full.
            const size_t drop = ringFill_ + bytes - size;
            ringStart_ = (ringStart_ + drop) % size;
            ringFill_ -= drop;
            // The count rises with each overrun, but a line is logged only when it was zero, so a
            // slow reader does not flood the log.
            if (overruns_++ == 0) Logger::LogA(2, "ZefVoice", "capture_overrun|bytes=%zu", drop);
        }
        size_t end = (ringStart_ + ringFill_) % size;
        // At most two rounds, the second after wrapping: with size 10 and end 8, 4 bytes go to 8
        // and 9, then to 0 and 1.
        while (bytes > 0) {
            const size_t n = std::min(bytes, size - end);
            std::memcpy(ring_.data() + end, data, n);
            data += n;
            bytes -= n;
            ringFill_ += n;
            end = (end + n) % size;
        }
    }
    changed_.notify_all();
}

PulseCaptureCore::Next PulseCaptureCore::awaitData(std::unique_lock<std::mutex>& lock) {
    // A format set while the stream runs applies from the next start.
    const size_t bytes = Block::samplesPerBlock(running_) * 2;
    if (bytes == 0 || ringFill_ < bytes || ring_.size() < bytes) {
        // Releases mutex_ while sleeping so push can fill the ring. Again is returned even if data
        // came, which lets awaitBlock test for loss before the next look.
        changed_.wait_for(lock, kIdleCheck);
        return Next::Again;
    }
    return Next::Ready;
}

// Expects a full block in the ring, as awaitData's Ready promises. It takes no lock itself, so the
// caller must hold mutex_ against push.
int PulseCaptureCore::readBlock(char* data, size_t samples) {
    const size_t bytes = samples * 2;
    for (size_t copied = 0; copied < bytes;) {
        const size_t n = std::min(bytes - copied, ring_.size() - ringStart_);
        std::memcpy(data + copied, ring_.data() + ringStart_, n);
        copied += n;
        ringStart_ = (ringStart_ + n) % ring_.size();
    }
    ringFill_ -= bytes;
    return 0;
}

PulseAudioCapture::PulseAudioCapture(std::shared_ptr<PulseBackend> backend)
    : core_(std::make_shared<PulseCaptureCore>(std::move(backend))) {}

// The core is held by shared pointer and might outlive this object, so it is stopped explicitly.
PulseAudioCapture::~PulseAudioCapture() {
    core_->setDataHandler(nullptr);
    core_->stop();
}

// --- Render ----------------------------------------------------------------------------------

PulseRenderCore::PulseRenderCore(std::shared_ptr<PulseBackend> backend) : PulseStream(std::move(backend)) {}

bool PulseRenderCore::connect(const std::string& device, size_t blockBytes) {
    pa_stream_set_write_callback(stream_, onWrite, this);
    pa_buffer_attr attr = serverChosenBuffer();
    // Aims for three blocks queued at the server, with requests of at least one: 5760 and 1920
    // bytes for 1920-byte blocks.
    attr.tlength = static_cast<uint32_t>(blockBytes * 3);
    attr.minreq = static_cast<uint32_t>(blockBytes);
    return pa_stream_connect_playback(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >= 0;
}

// Lets the first awaitData pass without waiting for a request; blocksWanted measures the real room
// anyway.
void PulseRenderCore::onStarted() { writable_ = true; }

// Ignores the size it is given, because blocksWanted asks for the room at the time of writing.
void PulseRenderCore::onWrite(pa_stream*, size_t, void* userdata) {
    auto* self = static_cast<PulseRenderCore*>(userdata);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->writable_ = true;
    }
    self->changed_.notify_all();
}

PulseRenderCore::Next PulseRenderCore::awaitData(std::unique_lock<std::mutex>& lock) {
    if (!writable_) {
        changed_.wait_for(lock, kIdleCheck);
        return Next::Again;
    }
    // Cleared before the room is measured, so a request arriving in the meantime sets it again and
    // is not missed.
    writable_ = false;
    return Next::Ready;
}

size_t PulseRenderCore::blocksWanted(std::unique_lock<std::mutex>& lock) {
    // onWrite holds the loop lock while it takes mutex_, so keeping mutex_ here could deadlock.
    lock.unlock();
    size_t room = 0;
    pa_threaded_mainloop_lock(backend_->loop());
    if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) room = pa_stream_writable_size(stream_);
    pa_threaded_mainloop_unlock(backend_->loop());
    // libpulse reports an error as the largest size_t, which would otherwise pass for enormous
    // room.
    if (room == static_cast<size_t>(-1)) room = 0;
    lock.lock();
    const size_t bytes = Block::samplesPerBlock(running_) * 2;
    // Whole blocks only: 5000 bytes of room hold two 1920-byte blocks, and the rest waits for a
    // later pass.
    return bytes > 0 ? room / bytes : 0;
}

// Takes the loop lock, so it must be called without mutex_. Audio for a stream that is gone is
// dropped silently.
void PulseRenderCore::play(const char* data, size_t bytes) {
    pa_threaded_mainloop_lock(backend_->loop());
    // With no free callback given, libpulse copies the data, so the caller may reuse its buffer on
    // return.
    if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(backend_->loop());
}

PulseAudioRender::PulseAudioRender(std::shared_ptr<PulseBackend> backend)
    : core_(std::make_shared<PulseRenderCore>(std::move(backend))) {}

PulseAudioRender::~PulseAudioRender() { core_->stop(); }

}  // namespace ZefVoice::pulse
