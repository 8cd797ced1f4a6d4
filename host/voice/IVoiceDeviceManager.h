#pragma once

#include <string>

#include "host/voice/VoiceTypes.h"

namespace ZefVoice {

// The machine's audio devices. Indexes run from 0 to the count - 1; a GUID may appear at more
// than one index. Every operation may be called from any thread and calls nothing back. The
// setters change the current device without announcing it: the device signals report only
// changes made outside this object.
class IVoiceDeviceManager {
public:
    virtual ~IVoiceDeviceManager() = default;

    virtual unsigned getRenderDeviceCount() = 0;
    virtual unsigned getCaptureDeviceCount() = 0;
    // The all-zero GUID when there is none.
    virtual GUID getCurrentRenderDevice() = 0;
    virtual GUID getCurrentCaptureDevice() = 0;
    // False when the index is out of range.
    virtual bool getRenderDevice(unsigned index, GUID* guid, std::wstring* name) = 0;
    virtual bool getCaptureDevice(unsigned index, GUID* guid, std::wstring* name) = 0;
    // False when no device of that GUID is listed.
    virtual bool setRenderDevice(const GUID& device) = 0;
    virtual bool setCaptureDevice(const GUID& device) = 0;
    // Hardware volume (0..100) and mute of the current capture device.
    virtual bool getCaptureVolume(int* volume) = 0;
    virtual bool setCaptureVolume(int volume) = 0;
    virtual bool isCaptureMuted() = 0;
    // Hardware microphone boost of the current capture device, in the device's own units; all
    // false when the device has none.
    virtual bool getMicBoostRange(int* min, int* max, int* step) = 0;
    virtual bool getMicBoostLevel(int* level) = 0;
    virtual bool setMicBoostLevel(int level) = 0;
};

}  // namespace ZefVoice
