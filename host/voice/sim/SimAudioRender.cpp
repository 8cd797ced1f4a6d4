#include "host/voice/sim/SimAudioRender.h"

#include <algorithm>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/uibase/VoiceGuidText.h"
#include "host/voice/BlockProcessing.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

namespace {
constexpr std::chrono::milliseconds kBlock(Block::kBlockMs);
constexpr std::chrono::seconds kMaxBacklog(1);
constexpr std::chrono::seconds kCatchUpLimit(30);
}  // namespace

RenderCore::RenderCore(std::shared_ptr<SimWorld> world, int id) : world_(std::move(world)), id_(id) {}

RenderCore::~RenderCore() {
    if (thread_.joinable()) thread_.detach();
}

bool RenderCore::setDevice(const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = device;
    return true;
}

bool RenderCore::setFormat(const AudioFormat& format) {
    if (format.sampleRate <= 0 || format.sampleRate > 192000 || format.channels < 1 || format.channels > 2) {
        Logger::LogA(2, "ZefVoice", "render_format_refused|rate=%d|channels=%d", format.sampleRate, format.channels);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return true;
}

void RenderCore::setVolume(int volume) { volume_.store(std::clamp(volume, 0, 100)); }

bool RenderCore::addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) {
    if (!filter) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : filters_)
        if (entry.filter == filter) return false;
    filters_.push_back(FilterEntry{std::move(filter), 0, filterOrder_++});
    return true;
}

bool RenderCore::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    std::optional<GUID> device;
    if (!world_->isShutDown()) device = world_->resolve(DeviceKind::Render, wanted_);
    if (!device) {
        status_ = kStatusOpenFailed;
        Logger::LogA(2, "ZefVoice", "render_open_failed|id=%d", id_);
        return false;
    }
    opened_ = *device;
    started_ = true;
    status_ = kStatusRunning;
    nextDue_ = Clock::steadyNow() + kBlock;
    const uint64_t generation = ++generation_;
    thread_ = std::thread([self = shared_from_this(), generation] { self->run(generation); });
    return true;
}

void RenderCore::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        started_ = false;
        status_ = kStatusIdle;
        ++generation_;
        changed_.notify_all();
        if (onOwnThread()) {
            thread_.detach();
            return;
        }
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

bool RenderCore::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

unsigned RenderCore::getStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void RenderCore::pushData(uint64_t stream, const char* data, int length) {
    if (!data || length <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& q = queues_[stream];
    q.insert(q.end(), data, data + length);
}

void RenderCore::removeStream(uint64_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(stream);
}

void RenderCore::clearStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.clear();
}

std::vector<char> RenderCore::queue(uint64_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(stream);
    if (it == queues_.end()) return {};
    return std::vector<char>(it->second.begin(), it->second.end());
}

std::vector<uint64_t> RenderCore::streamIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> ids;
    for (const auto& q : queues_) ids.push_back(q.first);
    return ids;
}

void RenderCore::waitCaughtUp() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (onOwnThread()) return;
    const auto limit = std::chrono::steady_clock::now() + kCatchUpLimit;
    while (started_ && status_ == kStatusRunning && nextDue_ <= Clock::steadyNow()) {
        changed_.notify_all();
        if (changed_.wait_until(lock, limit) == std::cv_status::timeout) {
            Logger::LogA(3, "ZefVoice", "render_not_caught_up|id=%d", id_);
            return;
        }
    }
}

void RenderCore::run(uint64_t generation) {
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
        const auto now = Clock::steadyNow();
        if (nextDue_ > now) {
            Clock::waitUntil(changed_, lock, nextDue_);
            continue;
        }
        if (!Clock::testClockInstalled() && now - nextDue_ > kMaxBacklog) nextDue_ = now;
        if (!world_->isListed(DeviceKind::Render, opened_)) {
            status_ = kStatusDeviceLost;
            Logger::LogA(2, "ZefVoice", "render_device_lost|id=%d", id_);
            changed_.notify_all();
            continue;
        }
        const size_t samples = Block::samplesPerBlock(format_);
        const size_t bytes = samples * 2;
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
        world_->recordPlayed(mixed.data(), bytes);

        lock.lock();
        nextDue_ += kBlock;
        changed_.notify_all();
    }
    if (threadId_ == std::this_thread::get_id()) threadId_ = std::thread::id();
    changed_.notify_all();
}

// --- The registry object ----------------------------------------------------------------------

SimAudioRender::SimAudioRender(std::shared_ptr<SimWorld> world)
    : world_(std::move(world)), id_(world_->objectCreated(ObjectKind::Render)), name_("ren#" + std::to_string(id_)),
      core_(std::make_shared<RenderCore>(world_, id_)) {
    world_->addRender(core_);
}

SimAudioRender::~SimAudioRender() {
    core_->stop();
    world_->objectDestroyed(ObjectKind::Render);
}

bool SimAudioRender::setDevice(const GUID& device) {
    world_->logCall(name_ + ".setDevice(" + TextHelper::getVoiceDeviceGuidString(device) + ")");
    return core_->setDevice(device);
}

bool SimAudioRender::setFormat(const AudioFormat& f) {
    world_->logCall(name_ + ".setFormat(" + std::to_string(f.sampleRate) + "," + std::to_string(f.channels) + "," +
                    std::to_string(f.param3) + "," + std::to_string(f.param4) + "," + std::to_string(f.param5) + "," +
                    std::to_string(f.param6) + ")");
    return core_->setFormat(f);
}

void SimAudioRender::setVolume(int volume) {
    world_->logCall(name_ + ".setVolume(" + std::to_string(volume) + ")");
    core_->setVolume(volume);
}

void SimAudioRender::setMute(bool mute) {
    world_->logCall(name_ + ".setMute(" + (mute ? "1" : "0") + ")");
    core_->setMute(mute);
}

bool SimAudioRender::isMuted() {
    world_->logCall(name_ + ".isMuted()");
    return core_->isMuted();
}

bool SimAudioRender::addFilter(std::shared_ptr<ZefVoiceRenderFilterBase> filter) {
    world_->logCall(name_ + ".addFilter(" + std::to_string(filter ? filter->getPriority() : 0) + ")");
    return core_->addFilter(std::move(filter));
}

bool SimAudioRender::start() {
    world_->logCall(name_ + ".start()");
    return core_->start();
}

void SimAudioRender::stop() {
    world_->logCall(name_ + ".stop()");
    core_->stop();
}

bool SimAudioRender::isStarted() {
    world_->logCall(name_ + ".isStarted()");
    return core_->isStarted();
}

void SimAudioRender::pushData(uint64_t stream, int tag, const char* data, int length) {
    world_->logCall(name_ + ".pushData(" + std::to_string(stream) + "," + std::to_string(tag) + "," +
                    std::to_string(length) + ")");
    core_->pushData(stream, data, length);
}

void SimAudioRender::removeStream(uint64_t stream) {
    world_->logCall(name_ + ".removeStream(" + std::to_string(stream) + ")");
    core_->removeStream(stream);
}

void SimAudioRender::clearStreams() {
    world_->logCall(name_ + ".clearStreams()");
    core_->clearStreams();
}

}  // namespace ZefVoice::sim
