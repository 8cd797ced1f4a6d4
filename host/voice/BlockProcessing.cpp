#include "host/voice/BlockProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// The loops below run on every 20 ms block of every stream, so they are written for the
// vectoriser: one pass, no branches in the body, arithmetic widened to 32 bits and clamped with
// plain comparisons. host/CMakeLists.txt turns vectorisation on for this file at every level.
namespace ZefVoice::Block {

namespace {

// Every square is at most 2^30, so up to 2^23 of them sum below 2^53: a double running sum of
// them is exact and equals the integer sum. Longer inputs keep the double sum and its rounding.
constexpr size_t kExactSquareSumSamples = size_t(1) << 23;

// With |gain| up to this, sample * gain fits in 32 bits (32768 * 65535 < 2^31).
constexpr int kNarrowGainLimit = 65535;

// Whole 16-bit copies, so the vectoriser sees lanes rather than byte pairs. Samples are
// little-endian; on a big-endian host these fall back to the byte-wise forms.
inline int16_t load(const char* data, size_t index) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    int16_t v;
    std::memcpy(&v, data + 2 * index, 2);
    return v;
#else
    return loadSample(data, index);
#endif
}

inline void store(char* data, size_t index, int16_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(data + 2 * index, &value, 2);
#else
    storeSample(data, index, value);
#endif
}

inline int32_t clampTo(int32_t v, int32_t low, int32_t high) {
    v = v > high ? high : v;
    return v < low ? low : v;
}

}  // namespace

size_t samplesPerBlock(const AudioFormat& format) {
    if (format.sampleRate <= 0 || format.channels <= 0) return 0;
    return static_cast<size_t>(format.sampleRate) * kBlockMs / 1000 * static_cast<size_t>(format.channels);
}

void applyGainAndMute(char* data, size_t samples, int gainPercent, bool mute) {
    if (mute) {
        std::memset(data, 0, samples * 2);
        return;
    }
    if (gainPercent == 100) return;
    if (gainPercent >= -kNarrowGainLimit && gainPercent <= kNarrowGainLimit) {
        for (size_t i = 0; i < samples; ++i) {
            const int32_t v = static_cast<int32_t>(load(data, i)) * gainPercent / 100;
            store(data, i, static_cast<int16_t>(clampTo(v, -32767, 32767)));
        }
        return;
    }
    for (size_t i = 0; i < samples; ++i) {
        int64_t v = static_cast<int64_t>(load(data, i)) * gainPercent / 100;
        if (v > 32767) v = 32767;
        if (v < -32767) v = -32767;
        store(data, i, static_cast<int16_t>(v));
    }
}

captureDataInfo_t measure(const char* data, size_t samples, int gainPercent) {
    captureDataInfo_t info;
    int32_t peak = 0;
    double sumSquares = 0.0;
    if (samples <= kExactSquareSumSamples) {
        // The largest |sample| is the larger of the highest sample and minus the lowest.
        int16_t highest = 0;
        int16_t lowest = 0;
        uint64_t sum = 0;
        for (size_t i = 0; i < samples; ++i) {
            const int16_t v = load(data, i);
            highest = v > highest ? v : highest;
            lowest = v < lowest ? v : lowest;
            sum += static_cast<uint32_t>(static_cast<int32_t>(v) * v);
        }
        peak = std::max<int32_t>(highest, -static_cast<int32_t>(lowest));
        sumSquares = static_cast<double>(sum);
    } else {
        for (size_t i = 0; i < samples; ++i) {
            const int32_t v = load(data, i);
            const int32_t a = v < 0 ? -v : v;
            if (a > peak) peak = a;
            sumSquares += static_cast<double>(v) * v;
        }
    }
    info.peak = peak > 32767 ? 32767 : peak;
    info.level = samples ? 1000.0 * std::sqrt(sumSquares / static_cast<double>(samples)) / 32768.0 : 0.0;
    info.gain = static_cast<float>(gainPercent) / 100.0f;
    return info;
}

void mixInto(char* dst, const char* src, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        const int32_t v = static_cast<int32_t>(load(dst, i)) + load(src, i);
        store(dst, i, static_cast<int16_t>(clampTo(v, -32768, 32767)));
    }
}

void applyVolume(char* data, size_t samples, int volume, bool mute) {
    if (mute || volume <= 0) {
        std::memset(data, 0, samples * 2);
        return;
    }
    if (volume >= 100) return;
    for (size_t i = 0; i < samples; ++i)
        store(data, i, static_cast<int16_t>(static_cast<int32_t>(load(data, i)) * volume / 100));
}

}  // namespace ZefVoice::Block
