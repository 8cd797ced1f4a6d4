#include "host/voice/BlockProcessing.h"

#include <cmath>
#include <cstdlib>

namespace ZefVoice::Block {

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
    for (size_t i = 0; i < samples; ++i) {
        int64_t v = static_cast<int64_t>(loadSample(data, i)) * gainPercent / 100;
        if (v > 32767) v = 32767;
        if (v < -32767) v = -32767;
        storeSample(data, i, static_cast<int16_t>(v));
    }
}

captureDataInfo_t measure(const char* data, size_t samples, int gainPercent) {
    captureDataInfo_t info;
    int32_t peak = 0;
    double sumSquares = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const int32_t v = loadSample(data, i);
        const int32_t a = v < 0 ? -v : v;
        if (a > peak) peak = a;
        sumSquares += static_cast<double>(v) * v;
    }
    info.peak = peak > 32767 ? 32767 : peak;
    info.level = samples ? 1000.0 * std::sqrt(sumSquares / static_cast<double>(samples)) / 32768.0 : 0.0;
    info.gain = static_cast<float>(gainPercent) / 100.0f;
    return info;
}

void mixInto(char* dst, const char* src, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        int32_t v = static_cast<int32_t>(loadSample(dst, i)) + loadSample(src, i);
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        storeSample(dst, i, static_cast<int16_t>(v));
    }
}

void applyVolume(char* data, size_t samples, int volume, bool mute) {
    if (mute || volume <= 0) {
        std::memset(data, 0, samples * 2);
        return;
    }
    if (volume >= 100) return;
    for (size_t i = 0; i < samples; ++i)
        storeSample(data, i, static_cast<int16_t>(static_cast<int32_t>(loadSample(data, i)) * volume / 100));
}

}  // namespace ZefVoice::Block
