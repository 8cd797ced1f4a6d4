#pragma once

#include <cstdint>
#include <cstring>

namespace ZefVoice {

// A device identity: 16 bytes, compared byte by byte. The all-zero value means "no device".
struct GUID {
    uint8_t bytes[16] = {};

    bool isNull() const {
        for (uint8_t b : bytes)
            if (b) return false;
        return true;
    }
    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
    friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
    friend bool operator<(const GUID& a, const GUID& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; }
};

// The two kinds of audio device: capture (microphones) and render (speakers).
enum class DeviceKind { Capture, Render };

// What a stream measured of one block, after the software gain and mute.
struct captureDataInfo_t {
    int32_t peak = 0;    // largest |sample|, 0..32767
    double level = 0.0;  // 1000 * RMS / 32768
    float gain = 1.0f;   // software gain / 100
};

// One row of the caller's format table. The library uses the rate and the channel count; the
// other four fields are kept as given.
struct AudioFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t param3 = 0;
    int32_t param4 = 0;
    int32_t param5 = 0;
    int32_t param6 = 0;
};

}  // namespace ZefVoice

// Callers name device identities plainly, as the voice library's users always have.
using GUID = ZefVoice::GUID;
