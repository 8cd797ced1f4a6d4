#include "host/voice/sim/SimAudioCapture.h"

#include <cmath>
#include <cstring>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/uibase/VoiceGuidText.h"
#include "host/voice/BlockProcessing.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

namespace {

constexpr std::chrono::milliseconds kBlock(Block::kBlockMs);
// Without a test clock a stream that fell this far behind (a stalled machine) skips ahead
// instead of making up every block at once.
constexpr std::chrono::seconds kMaxBacklog(1);
// How long an advance of the test clock waits for a stream that does not catch up.
constexpr std::chrono::seconds kCatchUpLimit(30);

const double kTwoPi = 6.283185307179586;

}  // namespace

CaptureCore::CaptureCore(std::shared_ptr<SimWorld> world, int id) : world_(std::move(world)), id_(id) {}

CaptureCore::~CaptureCore() {
    // The thread holds the core, so by now it has ended or is ending without touching it.
    if (thread_.joinable()) thread_.detach();
}

bool CaptureCore::onOwnThread() const { return threadId_ == std::this_thread::get_id(); }

void CaptureCore::waitBlockDone(std::unique_lock<std::mutex>& lock) {
    if (onOwnThread()) return;
    changed_.wait(lock, [this] { return !inBlock_; });
}

bool CaptureCore::setDevice(const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = device;
    resolved_ = false;
    return true;
}

bool CaptureCore::setFormat(const AudioFormat& format) {
    if (format.sampleRate <= 0 || format.sampleRate > 192000 || format.channels < 1 || format.channels > 2) {
        Logger::LogA(2, "ZefVoice", "capture_format_refused|rate=%d|channels=%d", format.sampleRate,
                     format.channels);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return true;
}

void CaptureCore::setDataHandler(IZefCaptureDataHandler* handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = handler;
    waitBlockDone(lock);
}

bool CaptureCore::addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) {
    if (!filter) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : filters_)
        if (entry.filter == filter) return false;
    filters_.push_back(FilterEntry{std::move(filter), 0, filterOrder_++});
    return true;
}

bool CaptureCore::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    std::optional<GUID> device;
    if (!world_->isShutDown()) device = world_->resolve(DeviceKind::Capture, wanted_);
    if (!device) {
        status_ = kStatusOpenFailed;
        Logger::LogA(2, "ZefVoice", "capture_open_failed|id=%d", id_);
        return false;
    }
    opened_ = *device;
    resolved_ = true;
    started_ = true;
    status_ = kStatusRunning;
    nextDue_ = Clock::steadyNow() + kBlock;
    const uint64_t generation = ++generation_;
    thread_ = std::thread([self = shared_from_this(), generation] { self->run(generation); });
    return true;
}

void CaptureCore::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        started_ = false;
        status_ = kStatusIdle;
        ++generation_;
        changed_.notify_all();
        if (onOwnThread()) {
            // From inside the callback: the thread ends after this block on its own.
            thread_.detach();
            return;
        }
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

bool CaptureCore::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

unsigned CaptureCore::getStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

GUID CaptureCore::getDeviceGuid() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (resolved_) return opened_;
    const GUID wanted = wanted_;
    lock.unlock();
    if (wanted.isNull()) return world_->current(DeviceKind::Capture);
    return wanted;
}

void CaptureCore::waitCaughtUp() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (onOwnThread()) return;
    const auto limit = std::chrono::steady_clock::now() + kCatchUpLimit;
    // A block in progress counts as due even when it stopped the stream from its own callback.
    while (inBlock_ || (started_ && status_ == kStatusRunning && nextDue_ <= Clock::steadyNow())) {
        changed_.notify_all();
        if (changed_.wait_until(lock, limit) == std::cv_status::timeout) {
            Logger::LogA(3, "ZefVoice", "capture_not_caught_up|id=%d", id_);
            return;
        }
    }
}

void CaptureCore::fill(char* data, size_t samples, const Source& source, const AudioFormat& format) {
    const size_t channels = static_cast<size_t>(format.channels > 0 ? format.channels : 1);
    const size_t frames = samples / channels;
    const double rate = format.sampleRate;
    switch (source.kind) {
    case Source::Kind::Silence:
        std::memset(data, 0, samples * 2);
        break;
    case Source::Kind::Sine:
    case Source::Kind::Square:
        for (size_t f = 0; f < frames; ++f) {
            const double phase = std::fmod(source.frequency * static_cast<double>(position_ + f) / rate, 1.0);
            int16_t v;
            if (source.kind == Source::Kind::Sine)
                v = static_cast<int16_t>(std::lround(source.amplitude * std::sin(kTwoPi * phase)));
            else
                v = phase < 0.5 ? 32767 : -32767;
            for (size_t c = 0; c < channels; ++c) Block::storeSample(data, f * channels + c, v);
        }
        break;
    case Source::Kind::Pcm:
        if (source.pcm.empty()) {
            std::memset(data, 0, samples * 2);
            break;
        }
        for (size_t i = 0; i < samples; ++i)
            Block::storeSample(data, i, source.pcm[(position_ * channels + i) % source.pcm.size()]);
        break;
    }
    position_ += frames;
}

void CaptureCore::run(uint64_t generation) {
    std::vector<FilterEntry> order;  // this run's calling order, rebuilt per block in place
    std::unique_lock<std::mutex> lock(mutex_);
    threadId_ = std::this_thread::get_id();
    position_ = 0;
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
        const auto now = Clock::steadyNow();
        if (nextDue_ > now) {
            Clock::waitUntil(changed_, lock, nextDue_);
            continue;
        }
        if (!Clock::testClockInstalled() && now - nextDue_ > kMaxBacklog) nextDue_ = now;
        if (!world_->isListed(DeviceKind::Capture, opened_)) {
            status_ = kStatusDeviceLost;
            Logger::LogA(2, "ZefVoice", "capture_device_lost|id=%d", id_);
            changed_.notify_all();
            continue;
        }
        const std::shared_ptr<const Source> source = world_->sourceFor(opened_);
        IZefCaptureDataHandler* handler = handler_;
        if (order.capacity() < filters_.size()) order.reserve(filters_.size() + 8);
        for (const auto& entry : filters_)
            if (entry.filter->isActivated())
                order.push_back(FilterEntry{entry.filter, entry.filter->getPriority(), entry.order});
        const AudioFormat format = format_;
        const size_t samples = Block::samplesPerBlock(format);
        inBlock_ = true;
        lock.unlock();

        Block::orderByPriority(order);
        BlockPtr block = pool_->acquire(samples * 2);
        fill(block->data(), samples, *source, format);
        const int gain = gain_.load();
        Block::applyGainAndMute(block->data(), samples, gain, mute_.load());
        captureDataInfo_t info = Block::measure(block->data(), samples, gain);
        for (const auto& entry : order) entry.filter->process(block->data(), static_cast<int>(block->size()), &info);
        order.clear();
        if (handler) handler->onCaptureData(source->tag, block, info);
        block.reset();

        lock.lock();
        inBlock_ = false;
        nextDue_ += kBlock;
        changed_.notify_all();
    }
    if (threadId_ == std::this_thread::get_id()) threadId_ = std::thread::id();
    changed_.notify_all();
}

// --- The registry object ----------------------------------------------------------------------

SimAudioCapture::SimAudioCapture(std::shared_ptr<SimWorld> world)
    : world_(std::move(world)), id_(world_->objectCreated(ObjectKind::Capture)), name_("cap#" + std::to_string(id_)),
      core_(std::make_shared<CaptureCore>(world_, id_)) {
    world_->addCapture(core_);
}

SimAudioCapture::~SimAudioCapture() {
    core_->setDataHandler(nullptr);
    core_->stop();
    world_->objectDestroyed(ObjectKind::Capture);
}

bool SimAudioCapture::setDevice(const GUID& device) {
    world_->logCall(name_ + ".setDevice(" + TextHelper::getVoiceDeviceGuidString(device) + ")");
    return core_->setDevice(device);
}

bool SimAudioCapture::setFormat(const AudioFormat& f) {
    world_->logCall(name_ + ".setFormat(" + std::to_string(f.sampleRate) + "," + std::to_string(f.channels) + "," +
                    std::to_string(f.param3) + "," + std::to_string(f.param4) + "," + std::to_string(f.param5) + "," +
                    std::to_string(f.param6) + ")");
    return core_->setFormat(f);
}

void SimAudioCapture::setDataHandler(IZefCaptureDataHandler* handler) {
    world_->logCall(name_ + (handler ? ".setDataHandler(handler)" : ".setDataHandler(null)"));
    core_->setDataHandler(handler);
}

bool SimAudioCapture::addFilter(std::shared_ptr<ZefVoiceCaptureFilterBase> filter) {
    world_->logCall(name_ + ".addFilter(" + std::to_string(filter ? filter->getPriority() : 0) + ")");
    return core_->addFilter(std::move(filter));
}

bool SimAudioCapture::start(int flags) {
    world_->logCall(name_ + ".start(" + std::to_string(flags) + ")");
    return core_->start();
}

void SimAudioCapture::stop() {
    world_->logCall(name_ + ".stop()");
    core_->stop();
}

bool SimAudioCapture::isStarted() {
    world_->logCall(name_ + ".isStarted()");
    return core_->isStarted();
}

unsigned SimAudioCapture::getStatus() {
    world_->logCall(name_ + ".getStatus()");
    return core_->getStatus();
}

GUID SimAudioCapture::getDeviceGuid() {
    world_->logCall(name_ + ".getDeviceGuid()");
    return core_->getDeviceGuid();
}

void SimAudioCapture::setGain(int percent) {
    world_->logCall(name_ + ".setGain(" + std::to_string(percent) + ")");
    core_->setGain(percent);
}

int SimAudioCapture::getGain() {
    world_->logCall(name_ + ".getGain()");
    return core_->getGain();
}

void SimAudioCapture::setMute(bool mute) {
    world_->logCall(name_ + ".setMute(" + (mute ? "1" : "0") + ")");
    core_->setMute(mute);
}

bool SimAudioCapture::isMuted() {
    world_->logCall(name_ + ".isMuted()");
    return core_->isMuted();
}

}  // namespace ZefVoice::sim
