/*
 * Watches the peak of each captured block and announces a lower volume when it clips or a higher
 * one when the input stays quiet. process passes each block to one of two handlers, and both turn
 * to adjustBoost when the volume alone would leave its range. They share ceiling_, which clipping
 * pulls down, time brings back and raises may not exceed. The handlers only announce new values,
 * so the next decision sees a change only after the setters have stored it.
 */
#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"

#include <algorithm>

#include "host/basekit/Clock.h"
#include "host/voice/VoiceConfig.h"
#include "runtime/signal/NamedSignals.h"

namespace ZefCore {

namespace {

constexpr int32_t kClipPeak = 31000;
constexpr uint32_t kLowerGateMs = 200;
constexpr uint32_t kRaiseGateMs = 500;
constexpr int32_t kWindowMs = 500;
constexpr uint32_t kCeilingRecoveryMs = 2000;
constexpr int32_t kBoostGateMs = 2000;
constexpr int32_t kQuietPeak = 16000;
constexpr int kCeilingFloor = 50;
constexpr int kVolumeAfterBoost = 80;

void announceVolume(int volume) { emitNamedSignal<NamedSignals::CaptureVolumeAutoAdjusted>(volume); }

}  // namespace

AutoAdjustCaptureVolumeFilter::AutoAdjustCaptureVolumeFilter() {
    setPriority(ZefVoice::voiceConfigGetInt("auto_adjust_priority"));
    setActivate(ZefVoice::voiceConfigGetBool("auto_adjust_active"));
}

AutoAdjustCaptureVolumeFilter::~AutoAdjustCaptureVolumeFilter() = default;

bool AutoAdjustCaptureVolumeFilter::process(char* /*data*/, int /*length*/, ZefVoice::captureDataInfo_t* info) {
    if (!info) return false;
    const uint32_t now = Clock::GetTickCount();
    // All timers start at the first block, so the first lowering waits more than 200 ms and the
    // first raise more than 500 ms.
    if (!started_) {
        started_ = true;
        raiseTime_ = lowerTime_ = windowStart_ = now;
    }
    const int32_t peak = info->peak;
    if (peak > windowPeak_) windowPeak_ = peak;

    if (peak > kClipPeak) {
        handleClipping(now, *info);
    } else {
        handleQuiet(*info);
    }

    // Closed after the handlers, so that handleQuiet still sees the peak of the whole window, this
    // block included.
    if (static_cast<int32_t>(now - windowStart_) > kWindowMs) {
        windowStart_ = now;
        windowPeak_ = 0;
    }
    return true;
}

void AutoAdjustCaptureVolumeFilter::handleClipping(uint32_t now, const ZefVoice::captureDataInfo_t& info) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (static_cast<uint32_t>(now - lowerTime_) <= kLowerGateMs) return;
    lowerTime_ = Clock::GetTickCount();

    // Level 430 gives f = 0.5, hence a step of 2 and a ceiling lowered by 3. From level 730 up, f
    // is 1 and both drop by 5. At 130 or below nothing changes, though the gate has already
    // restarted.
    float f = static_cast<float>((info.level - 130.0) / 600.0);
    if (f > 1.0f) {
        f = 1.0f;
    } else if (!(f > 0.0f)) {
        return;
    }
    const int step = std::min(static_cast<int>(f * 5.0f), 5);
    ceiling_ = std::max(ceiling_ - static_cast<int>(f * 4.0f) - 1, kCeilingFloor);
    // Below f = 0.2 the step is 0, but the ceiling has already lost 1, so slight clipping still
    // limits later raises.
    if (step < 1) return;

    // Volume 52 with step 5 would give 47, under the floor of 50, so the boost is stepped down and
    // the volume set to 80. If the boost cannot move, nothing is announced.
    const int target = captureVolume() - step;
    if (target >= kCeilingFloor) {
        announceVolume(target);
    } else if (adjustBoost(1)) {
        announceVolume(kVolumeAfterBoost);
    }
}

void AutoAdjustCaptureVolumeFilter::handleQuiet(const ZefVoice::captureDataInfo_t& info) {
    // Only a block at unity software gain says how loud the speaker really is.
    if (!(info.gain == 1.0f)) return;
    const uint32_t now2 = Clock::GetTickCount();
    if (!ceilingTimeSet_) {
        ceilingTimeSet_ = true;
        ceilingTime_ = Clock::GetTickCount();
    }
    // Recovery comes before the quiet checks, so it needs only unclipped blocks at unity gain: a
    // ceiling of 85 takes three steps to return to 100.
    if (static_cast<uint32_t>(now2 - ceilingTime_) > kCeilingRecoveryMs) {
        ceiling_ = std::min(ceiling_ + 5, 100);
        ceilingTime_ = now2;
    }
    if (static_cast<uint32_t>(now2 - raiseTime_) <= kRaiseGateMs) return;
    // raiseTime_ is not restarted here, so the gate stays open and a raise can follow as soon as
    // the window peak is low enough.
    if (windowPeak_ >= kQuietPeak) return;

    const int volume = captureVolume();
    raiseTime_ = now2;
    // A window peak of 8500 raises by 5, complete silence by 10, and 15000 by 0.
    const int raise = static_cast<int>(static_cast<float>(kQuietPeak - windowPeak_) / 15000.0f * 10.0f);
    windowPeak_ = 0;
    int target = volume + raise;
    // Volume 0, which is also the value before the first setCaptureVolume, is never raised.
    if (volume == 0) return;

    // Volume 95 plus 10 passes 100, so more boost is tried first, with the volume brought to 80.
    // If the boost stays put, the ceiling below limits the target.
    if (target > 100 && adjustBoost(0)) {
        if (volume != kVolumeAfterBoost) announceVolume(kVolumeAfterBoost);
        return;
    }
    // The ceiling may lie under the current volume: at volume 90 and ceiling 85, this announces
    // 85.
    target = std::min(target, ceiling_);
    if (target != volume) announceVolume(target);
}

bool AutoAdjustCaptureVolumeFilter::adjustBoost(int direction) {
    if (!boostSupported_.load(std::memory_order_relaxed)) return false;
    const uint32_t t = Clock::GetTickCount();
    const int minimum = boostMin_.load(std::memory_order_relaxed);
    const int maximum = boostMax_.load(std::memory_order_relaxed);
    const int step = boostStep_.load(std::memory_order_relaxed);
    const int level = boostLevel();
    // A last change of 0 means no step yet, in both directions, so a long uptime cannot make the
    // signed difference look recent.
    const bool recent = lastBoostChange_ != 0 && static_cast<int32_t>(t - lastBoostChange_) <= kBoostGateMs;

    if (direction == 0) {
        if (recent) return false;
        // Half the range, rounded up to a whole step: maximum 30 with step 10 gives 15, then 20,
        // so levels 0 and 10 may still go up.
        int limit = maximum / 2;
        if (step > 0 && limit % step != 0) {
            const int rest = limit % step;
            limit += rest > 0 ? step - rest : -rest;
        }
        if (level >= limit) return false;
        // The ceiling was found at the old boost level, so a step in either direction puts it back
        // to 100.
        ceiling_ = 100;
        emitNamedSignal<NamedSignals::BoostValueAutoAdjusted>(level + step);
        lastBoostChange_ = t;
        return true;
    }
    if (direction == 1) {
        if (recent) return false;
        // With a range of 30 or more, the boost is lowered only from above half, so 20 of 30 may
        // drop to 10 but 10 stays. Smaller ranges may go down to the minimum.
        if (maximum >= 30) {
            if (!(level > maximum / 2)) return false;
        } else if (level == minimum) {
            return false;
        }
        const int lowered = level - step;
        if (lowered < minimum) return false;
        lastBoostChange_ = t;
        ceiling_ = 100;
        emitNamedSignal<NamedSignals::BoostValueAutoAdjusted>(lowered);
        return true;
    }
    return false;
}

}  // namespace ZefCore
