#include "host/voice/sim/SimStream.h"

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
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

}  // namespace

template <class Core>
SimStream<Core>::SimStream(std::shared_ptr<SimWorld> world, int id) : world_(std::move(world)), id_(id) {}

template <class Core>
std::optional<GUID> SimStream<Core>::open(const GUID& wanted, const AudioFormat&) {
    std::optional<GUID> device;
    if (!world_->isShutDown()) device = world_->resolve(Core::kKind, wanted);
    if (!device) Logger::LogA(2, "ZefVoice", "%s_open_failed|id=%d", Core::kKindName, id_);
    return device;
}

template <class Core>
void SimStream<Core>::onStarted() {
    nextDue_ = Clock::steadyNow() + kBlock;
}

template <class Core>
typename Core::Next SimStream<Core>::awaitBlock(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::steadyNow();
    if (nextDue_ > now) {
        Clock::waitUntil(this->changed_, lock, nextDue_);
        return Core::Next::Again;
    }
    if (!Clock::testClockInstalled() && now - nextDue_ > kMaxBacklog) nextDue_ = now;
    if (!world_->isListed(Core::kKind, this->opened_)) {
        Logger::LogA(2, "ZefVoice", "%s_device_lost|id=%d", Core::kKindName, id_);
        return Core::Next::Lost;
    }
    return Core::Next::Ready;
}

template <class Core>
void SimStream<Core>::onBlockDone() {
    nextDue_ += kBlock;
}

template <class Core>
void SimStream<Core>::waitCaughtUp() {
    std::unique_lock<std::mutex> lock(this->mutex_);
    if (this->onOwnThread()) return;
    const auto limit = std::chrono::steady_clock::now() + kCatchUpLimit;
    // A block in progress counts as due even when it stopped the stream from its own callback.
    while (this->inBlock_ ||
           (this->started_ && this->status_ == kStatusRunning && nextDue_ <= Clock::steadyNow())) {
        this->changed_.notify_all();
        if (this->changed_.wait_until(lock, limit) == std::cv_status::timeout) {
            Logger::LogA(3, "ZefVoice", "%s_not_caught_up|id=%d", Core::kKindName, id_);
            return;
        }
    }
}

template class SimStream<CaptureStreamCore>;
template class SimStream<RenderStreamCore>;

}  // namespace ZefVoice::sim
