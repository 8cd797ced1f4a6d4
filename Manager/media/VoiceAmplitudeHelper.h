#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "host/voice/ZefVoiceFilterBase.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

using AmplitudeBlock = boost::shared_ptr<std::vector<unsigned char>>;

// The level a meter keeps (smoothed peak plus one, 0 before the first measured block) as the
// percentage the level getters return.
int amplitudePercent(uint32_t level);

// What both meters share: the interval gate on the audio thread, and the measurement, posted to
// the logic thread with its own copy of the block.
class AmplitudeMeter {
public:
    AmplitudeMeter();
    virtual ~AmplitudeMeter();
    AmplitudeMeter(const AmplitudeMeter&) = delete;
    AmplitudeMeter& operator=(const AmplitudeMeter&) = delete;

    // Audio thread: true when more than the configured interval has passed since the last
    // block taken.
    bool isTimeToProcess();
    // Measures one copied block on the logic thread (posts itself there from anywhere else).
    void computeAmplitude(AmplitudeBlock block);

    uint32_t level() const { return level_.load(std::memory_order_relaxed); }
    int levelPercent() const { return amplitudePercent(level()); }

protected:
    void sample(const char* data, int length);
    // First line of the derived destructors: no measurement starts after it.
    void stopMeasuring() { tasks_.cancelAll(); }

private:
    std::atomic<uint32_t> lastProcessed_{0};
    std::atomic<uint32_t> intervalMs_{0};  // 0: not read yet
    std::atomic<uint32_t> level_{0};
    Framework::CallbackHolder tasks_;
};

class VoiceCaptureAmplitudeHelper : public ZefVoice::ZefVoiceCaptureFilterBase, public AmplitudeMeter {
public:
    VoiceCaptureAmplitudeHelper();
    ~VoiceCaptureAmplitudeHelper() override;
    bool process(char* data, int length, ZefVoice::captureDataInfo_t* info) override;
};

class VoiceRenderAmplitudeHelper : public ZefVoice::ZefVoiceRenderFilterBase, public AmplitudeMeter {
public:
    VoiceRenderAmplitudeHelper();
    ~VoiceRenderAmplitudeHelper() override;
    void process(char* data, int length, ZefVoice::captureDataInfo_t* info) override;
};

}  // namespace ZefCore
