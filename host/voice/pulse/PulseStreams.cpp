#include "host/voice/pulse/PulseStreams.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "host/basekit/Logger.h"
#include "host/voice/BlockProcessing.h"
#include "host/voice/pulse/PulseBackend.h"

namespace ZefVoice::pulse {

namespace {

// How often a stream thread that heard nothing checks whether the server is still there.
constexpr std::chrono::milliseconds kIdleCheck(100);
// Blocks of audio the capture ring holds: one second.
constexpr size_t kRingBlocks = 50;

bool validFormat(const AudioFormat& format) {
    return format.sampleRate > 0 && format.sampleRate <= 192000 && format.channels >= 1 && format.channels <= 2;
}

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
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    pa_threaded_mainloop_unlock(backend.loop());
}

// Waits, holding the loop lock, until the stream is ready or has failed.
bool waitReady(PulseBackend& backend, pa_stream* stream) {
    while (pa_stream_get_state(stream) == PA_STREAM_CREATING) backend.waitLocked();
    return pa_stream_get_state(stream) == PA_STREAM_READY;
}

}  // namespace

// --- Capture ---------------------------------------------------------------------------------

PulseCaptureCore::PulseCaptureCore(std::shared_ptr<PulseBackend> backend) : backend_(std::move(backend)) {}

PulseCaptureCore::~PulseCaptureCore() {
    // The thread holds the core, so by now it has ended or is ending without touching it.
    if (thread_.joinable()) thread_.detach();
    releaseStream(*backend_, stream_);
}

bool PulseCaptureCore::setDevice(const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = device;
    resolved_ = false;
    return true;
}

bool PulseCaptureCore::setFormat(const AudioFormat& format) {
    if (!validFormat(format)) {
        Logger::LogA(2, "ZefVoice", "capture_format_refused|rate=%d|channels=%d", format.sampleRate, format.channels);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return true;
}

void PulseCaptureCore::setDataHandler(IZefCaptureDataHandler* handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = handler;
    if (!onOwnThread()) changed_.wait(lock, [this] { return !inBlock_; });
}

bool PulseCaptureCore::addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) {
    if (!filter) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : filters_)
        if (entry.filter == filter) return false;
    filters_.push_back(FilterEntry{std::move(filter), 0, filterOrder_++});
    return true;
}

bool PulseCaptureCore::start() {
    std::lock_guard<std::mutex> control(control_);
    GUID device;
    AudioFormat format;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        device = wanted_;
        format = format_;
    }
    if (device.isNull()) device = backend_->current(DeviceKind::Capture);
    const std::optional<Device> found = backend_->find(DeviceKind::Capture, device);
    const size_t blockBytes = Block::samplesPerBlock(format) * 2;
    bool opened = false;
    if (found && blockBytes > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ring_.assign(blockBytes * kRingBlocks, 0);
            ringStart_ = ringFill_ = 0;
            lost_ = false;
        }
        backend_->locked([&](pa_context* c) {
            const pa_sample_spec sampleFormat = sampleFormatOf(format);
            stream_ = pa_stream_new(c, "voice capture", &sampleFormat, nullptr);
            if (!stream_) return;
            pa_stream_set_state_callback(stream_, onState, this);
            pa_stream_set_read_callback(stream_, onRead, this);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(-1);
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(-1);
            attr.fragsize = static_cast<uint32_t>(blockBytes);
            if (pa_stream_connect_record(stream_, found->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) return;
            opened = waitReady(*backend_, stream_);
        });
    }
    if (!opened) {
        releaseStream(*backend_, stream_);
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = kStatusOpenFailed;
        Logger::LogA(2, "ZefVoice", "capture_open_failed|device=%s", found ? found->name.c_str() : "");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = device;
    running_ = format;
    resolved_ = true;
    started_ = true;
    status_ = kStatusRunning;
    const uint64_t generation = ++generation_;
    thread_ = std::thread([self = shared_from_this(), generation] { self->run(generation); });
    return true;
}

void PulseCaptureCore::stop() {
    const bool own = onOwnThread();
    std::unique_lock<std::mutex> control(control_, std::defer_lock);
    if (!own) control.lock();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        started_ = false;
        status_ = kStatusIdle;
        ++generation_;
        changed_.notify_all();
        if (own) {
            // From inside the handler: the thread ends after this block on its own.
            thread_.detach();
        } else {
            thread = std::move(thread_);
        }
    }
    if (thread.joinable()) thread.join();
    releaseStream(*backend_, stream_);
}

bool PulseCaptureCore::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

unsigned PulseCaptureCore::getStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

GUID PulseCaptureCore::getDeviceGuid() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (resolved_) return opened_;
    const GUID wanted = wanted_;
    lock.unlock();
    return wanted.isNull() ? backend_->current(DeviceKind::Capture) : wanted;
}

void PulseCaptureCore::onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseCaptureCore*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // A hole (no data) has nothing to copy; it is dropped all the same.
        if (data) self->push(static_cast<const char*>(data), bytes);
        pa_stream_drop(stream);
    }
}

void PulseCaptureCore::push(const char* data, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t size = ring_.size();
        if (size == 0) return;
        if (bytes > size) {  // more than the ring holds: only the newest part counts
            data += bytes - size;
            bytes = size;
        }
        if (ringFill_ + bytes > size) {  // the stream thread fell behind: the oldest audio goes
            const size_t drop = ringFill_ + bytes - size;
            ringStart_ = (ringStart_ + drop) % size;
            ringFill_ -= drop;
            if (overruns_++ == 0) Logger::LogA(2, "ZefVoice", "capture_overrun|bytes=%zu", drop);
        }
        size_t end = (ringStart_ + ringFill_) % size;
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

void PulseCaptureCore::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCaptureCore*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lost_ = true;
        }
        self->changed_.notify_all();
    }
    self->backend_->wake();
}

void PulseCaptureCore::run(uint64_t generation) {
    pthread_setname_np(pthread_self(), "ZefPulseCapture");
    std::vector<FilterEntry> order;
    std::unique_lock<std::mutex> lock(mutex_);
    threadId_ = std::this_thread::get_id();
    order.reserve(filters_.size() + 8);
    order = filters_;
    lock.unlock();
    for (auto& entry : order) entry.filter->onStreamStart();
    order.clear();
    lock.lock();

    while (started_ && generation_ == generation) {
        if (status_ != kStatusRunning) {
            changed_.wait(lock);
            continue;
        }
        if (lost_ || !backend_->isUp()) {
            status_ = kStatusDeviceLost;
            Logger::LogA(2, "ZefVoice", "capture_device_lost");
            changed_.notify_all();
            continue;
        }
        // A format set while the stream runs applies from the next start.
        const size_t samples = Block::samplesPerBlock(running_);
        const size_t bytes = samples * 2;
        if (bytes == 0 || ringFill_ < bytes || ring_.size() < bytes) {
            changed_.wait_for(lock, kIdleCheck);
            continue;
        }
        BlockPtr block = pool_->acquire(bytes);
        for (size_t copied = 0; copied < bytes;) {
            const size_t n = std::min(bytes - copied, ring_.size() - ringStart_);
            std::memcpy(block->data() + copied, ring_.data() + ringStart_, n);
            copied += n;
            ringStart_ = (ringStart_ + n) % ring_.size();
        }
        ringFill_ -= bytes;
        IZefCaptureDataHandler* handler = handler_;
        if (order.capacity() < filters_.size()) order.reserve(filters_.size() + 8);
        for (const auto& entry : filters_)
            if (entry.filter->isActivated())
                order.push_back(FilterEntry{entry.filter, entry.filter->getPriority(), entry.order});
        inBlock_ = true;
        lock.unlock();

        Block::orderByPriority(order);
        const int gain = gain_.load();
        Block::applyGainAndMute(block->data(), samples, gain, mute_.load());
        captureDataInfo_t info = Block::measure(block->data(), samples, gain);
        for (const auto& entry : order) entry.filter->process(block->data(), static_cast<int>(bytes), &info);
        order.clear();
        if (handler) handler->onCaptureData(0, block, info);
        block.reset();

        lock.lock();
        inBlock_ = false;
        changed_.notify_all();
    }
    if (threadId_ == std::this_thread::get_id()) threadId_ = std::thread::id();
    changed_.notify_all();
}

PulseAudioCapture::PulseAudioCapture(std::shared_ptr<PulseBackend> backend)
    : core_(std::make_shared<PulseCaptureCore>(std::move(backend))) {}

PulseAudioCapture::~PulseAudioCapture() {
    core_->setDataHandler(nullptr);
    core_->stop();
}

// --- Render ----------------------------------------------------------------------------------

PulseRenderCore::PulseRenderCore(std::shared_ptr<PulseBackend> backend) : backend_(std::move(backend)) {}

PulseRenderCore::~PulseRenderCore() {
    if (thread_.joinable()) thread_.detach();
    releaseStream(*backend_, stream_);
}

bool PulseRenderCore::setDevice(const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = device;
    return true;
}

bool PulseRenderCore::setFormat(const AudioFormat& format) {
    if (!validFormat(format)) {
        Logger::LogA(2, "ZefVoice", "render_format_refused|rate=%d|channels=%d", format.sampleRate, format.channels);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return true;
}

void PulseRenderCore::setVolume(int volume) { volume_.store(std::clamp(volume, 0, 100)); }

bool PulseRenderCore::addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) {
    if (!filter) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : filters_)
        if (entry.filter == filter) return false;
    filters_.push_back(FilterEntry{std::move(filter), 0, filterOrder_++});
    return true;
}

bool PulseRenderCore::start() {
    std::lock_guard<std::mutex> control(control_);
    GUID device;
    AudioFormat format;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        device = wanted_;
        format = format_;
        lost_ = false;
    }
    if (device.isNull()) device = backend_->current(DeviceKind::Render);
    const std::optional<Device> found = backend_->find(DeviceKind::Render, device);
    const size_t blockBytes = Block::samplesPerBlock(format) * 2;
    bool opened = false;
    if (found && blockBytes > 0) {
        backend_->locked([&](pa_context* c) {
            const pa_sample_spec sampleFormat = sampleFormatOf(format);
            stream_ = pa_stream_new(c, "voice playback", &sampleFormat, nullptr);
            if (!stream_) return;
            pa_stream_set_state_callback(stream_, onState, this);
            pa_stream_set_write_callback(stream_, onWrite, this);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(blockBytes * 3);
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(blockBytes);
            attr.fragsize = static_cast<uint32_t>(-1);
            if (pa_stream_connect_playback(stream_, found->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                           nullptr) < 0)
                return;
            opened = waitReady(*backend_, stream_);
        });
    }
    if (!opened) {
        releaseStream(*backend_, stream_);
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = kStatusOpenFailed;
        Logger::LogA(2, "ZefVoice", "render_open_failed|device=%s", found ? found->name.c_str() : "");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = format;
    started_ = true;
    status_ = kStatusRunning;
    writable_ = true;
    const uint64_t generation = ++generation_;
    thread_ = std::thread([self = shared_from_this(), generation] { self->run(generation); });
    return true;
}

void PulseRenderCore::stop() {
    const bool own = onOwnThread();
    std::unique_lock<std::mutex> control(control_, std::defer_lock);
    if (!own) control.lock();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        started_ = false;
        status_ = kStatusIdle;
        ++generation_;
        changed_.notify_all();
        if (own)
            thread_.detach();
        else
            thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    releaseStream(*backend_, stream_);
}

bool PulseRenderCore::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

unsigned PulseRenderCore::getStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void PulseRenderCore::pushData(uint64_t stream, const char* data, int length) {
    if (!data || length <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& q = queues_[stream];
    q.insert(q.end(), data, data + length);
}

void PulseRenderCore::removeStream(uint64_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(stream);
}

void PulseRenderCore::clearStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.clear();
}

void PulseRenderCore::onWrite(pa_stream*, size_t, void* userdata) {
    auto* self = static_cast<PulseRenderCore*>(userdata);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->writable_ = true;
    }
    self->changed_.notify_all();
}

void PulseRenderCore::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRenderCore*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lost_ = true;
        }
        self->changed_.notify_all();
    }
    self->backend_->wake();
}

void PulseRenderCore::run(uint64_t generation) {
    pthread_setname_np(pthread_self(), "ZefPulseRender");
    std::vector<FilterEntry> order;
    std::vector<char> mixed;
    std::vector<char> part;
    std::unique_lock<std::mutex> lock(mutex_);
    threadId_ = std::this_thread::get_id();
    order = filters_;
    lock.unlock();
    for (auto& entry : order) entry.filter->onStreamStart();
    order.clear();
    lock.lock();

    while (started_ && generation_ == generation) {
        if (status_ != kStatusRunning) {
            changed_.wait(lock);
            continue;
        }
        if (lost_ || !backend_->isUp()) {
            status_ = kStatusDeviceLost;
            Logger::LogA(2, "ZefVoice", "render_device_lost");
            changed_.notify_all();
            continue;
        }
        if (!writable_) {
            changed_.wait_for(lock, kIdleCheck);
            continue;
        }
        writable_ = false;
        lock.unlock();
        size_t room = 0;
        pa_threaded_mainloop_lock(backend_->loop());
        if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) room = pa_stream_writable_size(stream_);
        pa_threaded_mainloop_unlock(backend_->loop());
        if (room == static_cast<size_t>(-1)) room = 0;
        lock.lock();

        const size_t samples = Block::samplesPerBlock(running_);
        const size_t bytes = samples * 2;
        while (bytes > 0 && room >= bytes && started_ && generation_ == generation) {
            mixed.assign(bytes, 0);
            for (auto& q : queues_) {
                const size_t take = std::min(bytes, q.second.size());
                if (take == 0) continue;
                part.assign(bytes, 0);
                std::copy(q.second.begin(), q.second.begin() + static_cast<std::ptrdiff_t>(take), part.begin());
                q.second.erase(q.second.begin(), q.second.begin() + static_cast<std::ptrdiff_t>(take));
                Block::mixInto(mixed.data(), part.data(), samples);
            }
            for (const auto& entry : filters_)
                if (entry.filter->isActivated())
                    order.push_back(FilterEntry{entry.filter, entry.filter->getPriority(), entry.order});
            lock.unlock();

            Block::orderByPriority(order);
            Block::applyVolume(mixed.data(), samples, volume_.load(), mute_.load());
            captureDataInfo_t info = Block::measure(mixed.data(), samples, 100);
            for (const auto& entry : order) entry.filter->process(mixed.data(), static_cast<int>(bytes), &info);
            order.clear();
            pa_threaded_mainloop_lock(backend_->loop());
            if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
                pa_stream_write(stream_, mixed.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
            pa_threaded_mainloop_unlock(backend_->loop());
            room -= bytes;

            lock.lock();
        }
    }
    if (threadId_ == std::this_thread::get_id()) threadId_ = std::thread::id();
    changed_.notify_all();
}

PulseAudioRender::PulseAudioRender(std::shared_ptr<PulseBackend> backend)
    : core_(std::make_shared<PulseRenderCore>(std::move(backend))) {}

PulseAudioRender::~PulseAudioRender() { core_->stop(); }

}  // namespace ZefVoice::pulse
