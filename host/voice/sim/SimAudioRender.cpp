/*
 * Sends what a simulated playback stream plays into the world's record and lets the world look at
 * what is still queued. The registry object logs each call with its arguments and then makes it on
 * the core, whose queues are read under the core's own mutex.
 */
#include "host/voice/sim/SimAudioRender.h"

#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

RenderCore::RenderCore(std::shared_ptr<SimWorld> world, int id) : SimStream(std::move(world), id) {}

std::vector<char> RenderCore::queue(uint64_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(stream);
    if (it == queues_.end()) return {};
    // A copy, because the queue may change as soon as the lock is released. An unknown id gives an
    // empty result, the same as an empty queue.
    return std::vector<char>(it->second.begin(), it->second.end());
}

std::vector<uint64_t> RenderCore::streamIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> ids;
    for (const auto& q : queues_) ids.push_back(q.first);
    return ids;
}

void RenderCore::play(const char* data, size_t bytes) { world_->recordPlayed(data, bytes); }

// --- The registry object ----------------------------------------------------------------------

SimAudioRender::SimAudioRender(std::shared_ptr<SimWorld> world) : SimStreamObject(std::move(world)) {}

void SimAudioRender::setVolume(int volume) {
    logCall("setVolume(" + std::to_string(volume) + ")");
    core_->setVolume(volume);
}

bool SimAudioRender::start() {
    logCall("start()");
    return core_->start();
}

void SimAudioRender::pushData(uint64_t stream, int tag, const char* data, int length) {
    // The tag appears only in the log, and so does the length but not the bytes; the core gets no
    // tag.
    logCall("pushData(" + std::to_string(stream) + "," + std::to_string(tag) + "," + std::to_string(length) + ")");
    core_->pushData(stream, data, length);
}

void SimAudioRender::removeStream(uint64_t stream) {
    logCall("removeStream(" + std::to_string(stream) + ")");
    core_->removeStream(stream);
}

void SimAudioRender::clearStreams() {
    logCall("clearStreams()");
    core_->clearStreams();
}

}  // namespace ZefVoice::sim
