/*
 * Drives capture and playback streams block by block on a thread per run. start() opens the device
 * and launches run(), which repeatedly waits for the backend, prepares a block under mutex_, then
 * processes and delivers it unlocked. control_ serialises starting and stopping and is taken
 * before mutex_, which guards the stream's state. A generation number ties each thread to its run,
 * and inBlock_ lets other threads wait out a block in progress.
 */
#include "host/voice/StreamCore.h"

#include <algorithm>

#include "host/basekit/Logger.h"
#include "host/voice/BlockProcessing.h"

namespace ZefVoice {

// --- Both kinds ------------------------------------------------------------------------------

template <class Filter>
StreamCore<Filter>::~StreamCore() {
    // The thread holds the core, so by now it has ended or is ending without touching it.
    if (thread_.joinable()) thread_.detach();
}

template <class Filter>
bool StreamCore<Filter>::setDevice(const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = device;
    // Until the next successful start, getDeviceGuid() answers from wanted_ again instead of the
    // device opened earlier.
    resolved_ = false;
    return true;
}

template <class Filter>
bool StreamCore<Filter>::setFormat(const AudioFormat& format) {
    if (format.sampleRate <= 0 || format.sampleRate > 192000 || format.channels < 1 || format.channels > 2) {
        Logger::LogA(2, "ZefVoice", "%s_format_refused|rate=%d|channels=%d", kKindName, format.sampleRate,
                     format.channels);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return true;
}

template <class Filter>
bool StreamCore<Filter>::addFilter(std::shared_ptr<Filter> filter) {
    if (!filter) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : filters_)
        if (entry.filter == filter) return false;
    // The 0 is a placeholder, since collectActive() reads the real priority for each block. The
    // growing order number breaks ties between equal priorities.
    filters_.push_back(FilterEntry{std::move(filter), 0, filterOrder_++});
    return true;
}

template <class Filter>
bool StreamCore<Filter>::start() {
    std::lock_guard<std::mutex> control(control_);
    GUID wanted;
    AudioFormat format;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        wanted = wanted_;
        format = format_;
    }
    // Opening happens with control_ held but mutex_ free, so a slow device does not hold up calls
    // such as getStatus().
    const std::optional<GUID> device = open(wanted, format);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!device) {
        status_ = kStatusOpenFailed;
        return false;
    }
    opened_ = *device;
    running_ = format;
    resolved_ = true;
    started_ = true;
    status_ = kStatusRunning;
    onStarted();
    // If this run gets 1, stop() moves the number to 2 and a restart to 3. A detached thread of
    // run 1 then leaves its loop although started_ is true again.
    const uint64_t generation = ++generation_;
    // The thread's own reference keeps the core alive while it runs. run() first needs mutex_, so
    // it cannot proceed until start() has stored thread_ and released the lock.
    thread_ = std::thread([self = this->shared_from_this(), generation] { self->run(generation); });
    return true;
}

template <class Filter>
void StreamCore<Filter>::stop() {
    const bool own = onOwnThread();
    std::unique_lock<std::mutex> control(control_, std::defer_lock);
    // The stream's own thread must not wait for control_: another thread in stop() may hold it
    // while joining this one, and neither would get on.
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
            // From inside the stream's own callback: the thread ends after this block on its own.
            thread_.detach();
        } else {
            thread = std::move(thread_);
        }
    }
    // Joined after mutex_ is released, because the thread needs that lock to finish its block and
    // leave the loop.
    if (thread.joinable()) thread.join();
    close();
}

template <class Filter>
bool StreamCore<Filter>::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

template <class Filter>
unsigned StreamCore<Filter>::getStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// Called with mutex_ held; the wait releases it so the block can finish. On the stream's own
// thread it returns at once, since that thread would be waiting for itself.
template <class Filter>
void StreamCore<Filter>::waitBlockDone(std::unique_lock<std::mutex>& lock) {
    if (onOwnThread()) return;
    changed_.wait(lock, [this] { return !inBlock_; });
}

template <class Filter>
void StreamCore<Filter>::beginRun(std::unique_lock<std::mutex>& lock, std::vector<FilterEntry>& order) {
    threadId_ = std::this_thread::get_id();
    onThreadStart();
    // Room for the calling order from here on, so the blocks themselves need no allocation.
    order.reserve(filters_.size() + 8);
    // Filters are called from this copy with the lock released, so a filter may call back into the
    // stream, and an addFilter() meanwhile cannot disturb the loop.
    order = filters_;
    lock.unlock();
    for (auto& entry : order) entry.filter->onStreamStart();
    order.clear();
    lock.lock();
}

template <class Filter>
void StreamCore<Filter>::endRun() {
    // After a stop from inside a callback, a newer run may already have stored its id here, so a
    // thread clears only its own.
    if (threadId_.load() == std::this_thread::get_id()) threadId_ = std::thread::id();
    changed_.notify_all();
}

// False means no block this time, and the caller checks its loop condition again. After a loss
// started_ stays true, and the thread sleeps until a notification, such as the one from stop(),
// wakes it.
template <class Filter>
bool StreamCore<Filter>::readyForBlock(std::unique_lock<std::mutex>& lock) {
    if (status_ != kStatusRunning) {
        changed_.wait(lock);
        return false;
    }
    switch (awaitBlock(lock)) {
    case Next::Ready:
        return true;
    case Next::Lost:
        status_ = kStatusDeviceLost;
        changed_.notify_all();
        return false;
    case Next::Again:
        break;
    }
    return false;
}

// Takes activation and priority afresh under mutex_, so changes count from the next block, and the
// sort that follows works on fixed numbers.
template <class Filter>
void StreamCore<Filter>::collectActive(std::vector<FilterEntry>& order) const {
    if (order.capacity() < filters_.size()) order.reserve(filters_.size() + 8);
    for (const auto& entry : filters_)
        if (entry.filter->isActivated()) order.push_back(FilterEntry{entry.filter, entry.filter->getPriority(), entry.order});
}

// The template bodies live in this source file, so other files can link only against the filter
// types instantiated here.
template class StreamCore<ZefVoiceCaptureFilterBase>;
template class StreamCore<ZefVoiceRenderFilterBase>;

// --- Capture ---------------------------------------------------------------------------------

void CaptureStreamCore::setDataHandler(IZefCaptureDataHandler* handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = handler;
    // A block in progress may have copied the old handler already; after this wait it is no longer
    // used, unless the call comes from the stream's own thread.
    waitBlockDone(lock);
}

GUID CaptureStreamCore::getDeviceGuid() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (resolved_) return opened_;
    const GUID wanted = wanted_;
    // Released first so that currentDevice() runs without mutex_ held.
    lock.unlock();
    return wanted.isNull() ? currentDevice() : wanted;
}

void CaptureStreamCore::run(uint64_t generation) {
    std::vector<FilterEntry> order;  // this run's calling order, rebuilt per block in place
    std::unique_lock<std::mutex> lock(mutex_);
    beginRun(lock, order);
    while (started_ && generation_ == generation) {
        if (!readyForBlock(lock)) continue;
        // For 48000 Hz stereo this is 48000 * 20 / 1000 * 2 = 1920 samples, or 3840 bytes.
        const size_t samples = Block::samplesPerBlock(blockFormat());
        const size_t bytes = samples * 2;
        BlockPtr block = pool_->acquire(bytes);
        const int tag = readBlock(block->data(), samples);
        IZefCaptureDataHandler* handler = handler_;
        collectActive(order);
        // Set under the same lock that read handler_, so setDataHandler() either replaces the
        // handler before it is read or sees the block and waits.
        inBlock_ = true;
        lock.unlock();

        Block::orderByPriority(order);
        // A muted block is silence at a gain of 0, and its record says so: the meters show
        // nothing, and the automatic gain, which only raises on a block at unity gain, never
        // takes a muted microphone for a quiet speaker and turns it up.
        const bool muted = mute_.load();
        const int gain = muted ? 0 : gain_.load();
        Block::applyGainAndMute(block->data(), samples, gain, muted);
        captureDataInfo_t info = Block::measure(block->data(), samples, gain);
        // The record was measured before the filters; they get a pointer to it, so the handler
        // receives any changes they make.
        for (const auto& entry : order) entry.filter->process(block->data(), static_cast<int>(bytes), &info);
        order.clear();
        if (handler) handler->onCaptureData(tag, block, info);
        // Letting go before the next acquire() allows the pool to reuse this buffer at once,
        // unless the receiver kept it.
        block.reset();

        lock.lock();
        inBlock_ = false;
        onBlockDone();
        changed_.notify_all();
    }
    endRun();
}

// --- Render ----------------------------------------------------------------------------------

void RenderStreamCore::setVolume(int volume) { volume_.store(std::clamp(volume, 0, 100)); }

void RenderStreamCore::pushData(uint64_t stream, const char* data, int length) {
    if (!data || length <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& q = queues_[stream];
    q.insert(q.end(), data, data + length);
}

void RenderStreamCore::removeStream(uint64_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(stream);
}

void RenderStreamCore::clearStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.clear();
}

void RenderStreamCore::run(uint64_t generation) {
    std::vector<FilterEntry> order;
    std::vector<char> mixed;
    std::vector<char> part;
    std::unique_lock<std::mutex> lock(mutex_);
    beginRun(lock, order);
    while (started_ && generation_ == generation) {
        if (!readyForBlock(lock)) continue;
        // The lock is dropped during each block, so the run is checked again every time and a stop
        // ends the batch early.
        for (size_t n = blocksWanted(lock); n > 0 && started_ && generation_ == generation; --n) {
            const size_t samples = Block::samplesPerBlock(blockFormat());
            const size_t bytes = samples * 2;
            mixed.assign(bytes, 0);
            for (auto& q : queues_) {
                // A short queue is padded with silence: 1000 bytes queued for a 3840-byte block
                // leave 2840 zero bytes in part.
                const size_t take = std::min(bytes, q.second.size());
                if (take == 0) continue;
                part.assign(bytes, 0);
                std::copy(q.second.begin(), q.second.begin() + static_cast<std::ptrdiff_t>(take), part.begin());
                q.second.erase(q.second.begin(), q.second.begin() + static_cast<std::ptrdiff_t>(take));
                // Saturation follows each addition: 30000 + 10000 is held at 32767, and a further
                // stream's -5000 then gives 27767.
                Block::mixInto(mixed.data(), part.data(), samples);
            }
            collectActive(order);
            inBlock_ = true;
            lock.unlock();

            Block::orderByPriority(order);
            Block::applyVolume(mixed.data(), samples, volume_.load(), mute_.load());
            // Measured after volume and mute, so the filters see the level about to be played; the
            // 100 records a gain of 1.0.
            captureDataInfo_t info = Block::measure(mixed.data(), samples, 100);
            for (const auto& entry : order) entry.filter->process(mixed.data(), static_cast<int>(bytes), &info);
            order.clear();
            play(mixed.data(), bytes);

            lock.lock();
            inBlock_ = false;
            onBlockDone();
            changed_.notify_all();
        }
    }
    endRun();
}

}  // namespace ZefVoice
