#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/voice/VoiceTypes.h"

namespace ZefCore {

// Receives the captured blocks while the voice engine is held open. The caller owns it.
class IVoiceCaptureListener {
public:
    virtual ~IVoiceCaptureListener() = default;
    // One captured block, on the logic thread; `gain` is the stream's software gain (1.0 none; 0
    // while the microphone is muted, when the block is silence).
    virtual void onCaptureData(int tag, const char* data, int length, float gain) = 0;
    virtual void onCaptureStarted() = 0;
    virtual void onCaptureStopped() = 0;
};

// Control of the voice engine: who holds it open, the capture and playback streams, the
// volumes, mutes and the microphone boost. "Posted" operations move to the logic thread
// themselves and return at once when called elsewhere; the others run on the caller's thread.
// One audio device as the device lists hand it out.
struct VoiceDeviceInfo {
    GUID guid;
    std::wstring name;
};

class IVoiceEngineManager {
public:
    virtual ~IVoiceEngineManager() = default;

    // Queues playback data for a stream id while playback runs; dropped otherwise. The last
    // argument is not used.
    virtual void pushPlaybackData(uint64_t streamId, int tag, const std::string& data, unsigned flags) = 0;
    // Replaces the capture listener; null ends the calls. Returns once no call to the old one
    // is running (at once from inside such a call).
    virtual void setCaptureListener(IVoiceCaptureListener* listener) = 0;
    // Reads the voice settings and prepares the engine (posted).
    virtual void initialize() = 0;
    // Stops the dampener and the streams no holder keeps, and stops hearing signals (posted).
    virtual void uninitialize() = 0;
    // The three holders of the engine (posted).
    virtual void openVoiceEngine() = 0;
    virtual void closeVoiceEngine() = 0;
    virtual void startAudioTest() = 0;
    virtual void stopAudioTest() = 0;
    virtual void openDeviceControl() = 0;
    virtual void closeDeviceControl() = 0;
    // Streams (posted, except the state getters).
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
    virtual bool isCaptureStarted() = 0;
    virtual void startPlayback() = 0;
    virtual void stopPlayback() = 0;
    virtual bool isPlaybackStarted() = 0;
    virtual void removePlaybackStream(uint64_t streamId) = 0;
    virtual void clearPlaybackStreams() = 0;
    // Volumes and mutes; setters are posted and announce the change with `source`.
    virtual int getPlaybackVolume() = 0;
    virtual void setPlaybackVolume(int volume, unsigned source) = 0;
    virtual void setPlaybackMute(bool mute, unsigned source) = 0;
    virtual bool isPlaybackMuted() = 0;
    // Dampening of other applications' audio while playback runs. The setters are posted; the
    // percentage is neither stored nor saved while the engine is closed.
    virtual bool isDampenerMuted() = 0;
    virtual void setDampenerMute(bool mute, unsigned source) = 0;
    virtual int getDampenerPercentage() = 0;
    virtual void setDampenerPercentage(int percent, unsigned source) = 0;
    virtual int getCaptureVolume() = 0;
    virtual void setCaptureVolume(int volume, unsigned source) = 0;
    virtual void setCaptureMute(bool mute, unsigned source) = 0;
    virtual bool isCaptureMuted() = 0;
    virtual unsigned getCaptureStatus() = 0;
    // Microphone boost, 0..100 percent.
    virtual bool isMicBoostSupported() = 0;
    virtual void setBoostPercentage(int percent, unsigned source) = 0;
    virtual int getBoostPercentage() = 0;
    // Switches the automatic capture gain on or off (posted).
    virtual void setAutoAdjustCaptureVolume(bool on) = 0;
    // Level meters, 0..100, measured while the audio test runs.
    virtual int getCaptureLevel() = 0;
    virtual int getPlaybackLevel() = 0;
    // The speaking switch mutes the microphone while it is on (posted).
    virtual void enableSpeaking(bool on) = 0;
    virtual bool isSpeakingEnabled() = 0;
    // Devices, on the caller's thread. The lists append to `out` (highest device index first,
    // one entry per GUID, entries already in `out` kept); nothing while the engine is closed.
    virtual void getPlaybackDevices(std::vector<VoiceDeviceInfo>& out) = 0;
    virtual void getCaptureDevices(std::vector<VoiceDeviceInfo>& out) = 0;
    virtual GUID getCurrentPlaybackDevice() = 0;
    // Switches the device and moves a running stream onto it; false when refused or closed.
    virtual bool setPlaybackDevice(const GUID& device) = 0;
    virtual GUID getCurrentCaptureDevice() = 0;
    virtual bool setCaptureDevice(const GUID& device) = 0;
};

}  // namespace ZefCore
