#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/voice/VoiceTypes.h"

// The per-block arithmetic that every backend shares. Samples are 16-bit little-endian,
// interleaved, held in byte buffers; nothing here allocates.
namespace ZefVoice::Block {

// One block is 20 ms of audio.
constexpr int kBlockMs = 20;

// Samples (all channels) in one block of the format; 0 for a format without rate or channels.
size_t samplesPerBlock(const AudioFormat& format);

inline int16_t loadSample(const char* data, size_t index) {
    uint8_t b[2];
    std::memcpy(b, data + 2 * index, 2);
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
}

inline void storeSample(char* data, size_t index, int16_t value) {
    const uint16_t v = static_cast<uint16_t>(value);
    const uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    std::memcpy(data + 2 * index, b, 2);
}

// Software gain in percent (100 = unity) with the result held to -32767..32767, then the mute.
void applyGainAndMute(char* data, size_t samples, int gainPercent, bool mute);

// The record of a block after gain and mute: peak = max |sample|, level = 1000 * RMS / 32768,
// gain = gainPercent / 100.
captureDataInfo_t measure(const char* data, size_t samples, int gainPercent);

// Adds `src` into `dst`, saturating at the 16-bit limits.
void mixInto(char* dst, const char* src, size_t samples);

// Playback volume 0..100 as a linear factor, then the mute.
void applyVolume(char* data, size_t samples, int volume, bool mute);

// Puts filter entries in calling order: ascending priority, equal priorities in adding order.
// An insertion sort in place, so the audio thread never allocates.
template <class Entry>
void orderByPriority(std::vector<Entry>& entries) {
    for (size_t i = 1; i < entries.size(); ++i) {
        for (size_t j = i; j > 0; --j) {
            const Entry& a = entries[j - 1];
            const Entry& b = entries[j];
            const bool after = a.priority > b.priority || (a.priority == b.priority && a.order > b.order);
            if (!after) break;
            std::swap(entries[j - 1], entries[j]);
        }
    }
}

}  // namespace ZefVoice::Block
