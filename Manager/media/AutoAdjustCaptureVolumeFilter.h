#pragma once

#include <atomic>
#include <cstdint>

#include "host/voice/ZefVoiceFilterBase.h"

namespace ZefCore {

// Keeps the microphone out of clipping and out of silence. It only decides: each decision is
// announced with "CaptureVolumeAutoAdjusted" or "BoostValueAutoAdjusted" on the capture thread,
// and the voice-engine manager applies it on the logic thread.
//
// The manager writes its copies of the device's volume and boost with the atomic setters; the
// filter never changes them itself, so until the manager refreshes them every decision starts
// from the values it last wrote. The ceiling, the last boost step and the timing state belong to
// the capture thread.
class AutoAdjustCaptureVolumeFilter : public ZefVoice::ZefVoiceCaptureFilterBase {
public:
    AutoAdjustCaptureVolumeFilter();
    ~AutoAdjustCaptureVolumeFilter() override;

    bool process(char* data, int length, ZefVoice::captureDataInfo_t* info) override;
    // 0 steps the boost up, 1 steps it down; true when a new boost level was announced.
    bool adjustBoost(int direction);

    void setCaptureVolume(int volume) { captureVolume_.store(volume, std::memory_order_relaxed); }
    void setBoostSupported(bool supported) { boostSupported_.store(supported, std::memory_order_relaxed); }
    void setBoostRange(int minimum, int maximum, int step) {
        boostMin_.store(minimum, std::memory_order_relaxed);
        boostMax_.store(maximum, std::memory_order_relaxed);
        boostStep_.store(step, std::memory_order_relaxed);
    }
    void setBoostLevel(int level) { boostLevel_.store(level, std::memory_order_relaxed); }

    int captureVolume() const { return captureVolume_.load(std::memory_order_relaxed); }
    int boostLevel() const { return boostLevel_.load(std::memory_order_relaxed); }
    // Capture thread only (tests read it between blocks).
    int ceiling() const { return ceiling_; }

private:
    void handleClipping(uint32_t now, const ZefVoice::captureDataInfo_t& info);
    void handleQuiet(const ZefVoice::captureDataInfo_t& info);

    // Capture thread.
    int ceiling_ = 100;
    uint32_t lastBoostChange_ = 0;  // 0: never

    // Written by the manager.
    std::atomic<int> captureVolume_{0};
    std::atomic<bool> boostSupported_{false};
    std::atomic<int> boostMin_{0};
    std::atomic<int> boostMax_{1};
    std::atomic<int> boostStep_{1};
    std::atomic<int> boostLevel_{0};

    // Timing state, set up on the first block (capture thread).
    bool started_ = false;
    bool ceilingTimeSet_ = false;
    uint32_t raiseTime_ = 0;
    uint32_t lowerTime_ = 0;
    uint32_t windowStart_ = 0;
    uint32_t ceilingTime_ = 0;
    int32_t windowPeak_ = 0;
};

}  // namespace ZefCore
