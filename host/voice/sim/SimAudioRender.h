#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/voice/IZefAudioRender.h"
#include "host/voice/sim/SimStream.h"

namespace ZefVoice::sim {

class SimWorld;

// A simulated playback stream: each block it plays goes to the world's record of what was
// played.
class RenderCore : public SimStream<RenderStreamCore> {
public:
    RenderCore(std::shared_ptr<SimWorld> world, int id);

    // What is queued for a stream id and not yet played; the ids with a queue.
    std::vector<char> queue(uint64_t stream);
    std::vector<uint64_t> streamIds();

private:
    void play(const char* data, size_t bytes) override;
};

class SimAudioRender : public SimStreamObject<IZefAudioRender, RenderCore> {
public:
    explicit SimAudioRender(std::shared_ptr<SimWorld> world);

    void setVolume(int volume) override;
    bool start() override;
    void pushData(uint64_t stream, int tag, const char* data, int length) override;
    void removeStream(uint64_t stream) override;
    void clearStreams() override;
};

}  // namespace ZefVoice::sim
