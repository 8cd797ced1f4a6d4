/*
 * Measures how loud captured and rendered audio is. Each filter hands its blocks to sample, which
 * drops them until the configured interval has passed and then copies one for computeAmplitude.
 * That step runs on the logic thread, finds the block's peak and folds it into the kept level,
 * which the getters turn into a percentage. The threads share only the meter's atomics, and
 * relaxed order is enough because no value vouches for another.
 */
#include "Manager/media/VoiceAmplitudeHelper.h"

#include <cmath>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/voice/VoiceConfig.h"
#include "runtime/ObjectGetters.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {
constexpr uint32_t kDefaultIntervalMs = 100;
}

// A logarithmic curve, so that quiet sound still shows. Level 32768 gives log10(10) = 1 and so
// 100, level 3277 (a tenth) gives log10(1.9) and so 27, and levels 0 and 1 both give 0.
int amplitudePercent(uint32_t level) {
    const float term = 9.0f * static_cast<float>(level) / 32768.0f + 1.0f;
    const double lg = std::log10(static_cast<double>(term));
    return static_cast<int>(100.0f * static_cast<float>(lg));
}

AmplitudeMeter::AmplitudeMeter() = default;

AmplitudeMeter::~AmplitudeMeter() { tasks_.cancelAll(); }

bool AmplitudeMeter::isTimeToProcess() {
    // The setting is read once and then kept, so a later change of it does not reach a meter that
    // already holds a non-zero interval.
    uint32_t interval = intervalMs_.load(std::memory_order_relaxed);
    if (interval == 0) {
        interval = kDefaultIntervalMs;
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            uint32_t stored = 0;
            if (config->getUInt(Config::Ids::kAmplitudeMeterIntervalMs, stored)) interval = stored;
            // A stored 0 is kept as "not read", so the next block reads the setting again.
            intervalMs_.store(interval, std::memory_order_relaxed);
        } else {
            // Kept, so that the audio thread does not log on every block.
            ZEF_VERIFY("Failed to get config");
            intervalMs_.store(interval, std::memory_order_relaxed);
        }
    }
    // With the last block at 0xFFFFFFF0 and the tick now at 0x20, the unsigned difference is 48
    // ms. The comparison is strict: at an interval of 100, a block after exactly 100 ms is still
    // dropped.
    const uint32_t now = Clock::GetTickCount();
    // A difference, so that the gate keeps working across the tick's wrap.
    if (static_cast<uint32_t>(now - lastProcessed_.load(std::memory_order_relaxed)) > interval) {
        lastProcessed_.store(now, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void AmplitudeMeter::sample(const char* data, int length) {
    if (!isTimeToProcess()) return;
    // The library reuses its buffer as soon as the block callback returns.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // A null pointer or a length of zero or less becomes an empty block. It is still measured, as
    // silence, so the level falls.
    const size_t size = (data && length > 0) ? static_cast<size_t>(length) : 0;
    computeAmplitude(AmplitudeBlock(new std::vector<unsigned char>(bytes, bytes + size)));
}

void AmplitudeMeter::computeAmplitude(AmplitudeBlock block) {
    if (Framework::moveToLogicThread(tasks_, this, &AmplitudeMeter::computeAmplitude, block)) return;
    Framework::assertOnLogicThread();

    // Every second 16-bit little-endian sample; -32768 has no 16-bit absolute value, so it
    // never counts.
    int16_t peak = 0;
    if (block) {
        const std::vector<unsigned char>& b = *block;
        // The bound skips an incomplete group at the end: a block of 10 bytes is read at offsets 0
        // and 4 only.
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(b[i] | (b[i + 1] << 8)));
            const int16_t a = static_cast<int16_t>(v < 0 ? -v : v);
            if (a > peak) peak = a;
        }
    }
    // The one added keeps a measured level between 1 and 32768, the top of the percentage curve.
    const uint32_t p = static_cast<uint32_t>(peak) + 1;
    // A louder block raises the level at once, a quieter one lets it sink: from 1000, silence (p =
    // 1) gives 400, then 160. Loading and storing separately loses no update, because only this
    // function writes the level and it does so on the logic thread.
    const uint32_t level = level_.load(std::memory_order_relaxed);
    if (p > level) {
        level_.store(p, std::memory_order_relaxed);
    } else {
        level_.store(static_cast<uint32_t>(0.4f * static_cast<float>(level) + 0.6f * static_cast<float>(p)),
                     std::memory_order_relaxed);
    }
}

VoiceCaptureAmplitudeHelper::VoiceCaptureAmplitudeHelper() {
    setPriority(ZefVoice::voiceConfigGetInt("voice_capture_amplitude_priority"));
}

VoiceCaptureAmplitudeHelper::~VoiceCaptureAmplitudeHelper() { stopMeasuring(); }

bool VoiceCaptureAmplitudeHelper::process(char* data, int length, ZefVoice::captureDataInfo_t* /*info*/) {
    sample(data, length);
    return true;
}

VoiceRenderAmplitudeHelper::VoiceRenderAmplitudeHelper() {
    setPriority(ZefVoice::voiceConfigGetInt("voice_render_amplitude_priority"));
}

VoiceRenderAmplitudeHelper::~VoiceRenderAmplitudeHelper() { stopMeasuring(); }

void VoiceRenderAmplitudeHelper::process(char* data, int length, ZefVoice::captureDataInfo_t* /*info*/) {
    sample(data, length);
}

}  // namespace ZefCore
