#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Manager/media/IVoiceEngineManager.h"
#include "host/framework/CallGate.h"
#include "host/framework/NamedSigslot.h"
#include "host/voice/IAudioDampener.h"
#include "host/voice/IVoiceDeviceManager.h"
#include "host/voice/IZefAudioCapture.h"
#include "host/voice/IZefAudioRender.h"
#include "host/voice/IZefCaptureDataHandler.h"
#include "host/voice/VoiceTypes.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefVoice {

// The server's lists of process names whose audio is left alone (white) or lowered (black),
// in the file's order; empty and repeated names included.
struct AudioDampenerResource {
    std::vector<std::string> white;
    std::vector<std::string> black;
};

}  // namespace ZefVoice

namespace ZefCore {

class AutoAdjustCaptureVolumeFilter;
class VoiceCaptureAmplitudeHelper;
class VoiceRenderAmplitudeHelper;

// The stream format presets; the manager uses one row for both streams.
extern const ZefVoice::AudioFormat kVoiceFormatPresets[11];

// The client's one point of control over the voice library: which holders keep the engine open,
// the capture and playback streams, the captured blocks, the audio test, volumes, mutes and the
// microphone boost.
//
// Threads and locks: state changes on the logic thread (posted slots move there). The engine
// mutex guards the open count, the device manager, the streams and the dampener; under it only
// voice-library calls (which call nothing back), the store and the logger. Signals and listener
// calls go out after it is released. Library threads only enter onCaptureData, which posts.
// Values read from any thread are atomic. Registry object, deleted through its interface.
class VoiceEngineManager : public IVoiceEngineManager, public ZefVoice::IZefCaptureDataHandler {
public:
    VoiceEngineManager();
    ~VoiceEngineManager() override;
    VoiceEngineManager(const VoiceEngineManager&) = delete;
    VoiceEngineManager& operator=(const VoiceEngineManager&) = delete;

    // IVoiceEngineManager
    void pushPlaybackData(uint64_t streamId, int tag, const std::string& data, unsigned flags) override;
    void setCaptureListener(IVoiceCaptureListener* listener) override;
    void initialize() override;
    void uninitialize() override;
    void openVoiceEngine() override;
    void closeVoiceEngine() override;
    void startAudioTest() override;
    void stopAudioTest() override;
    void openDeviceControl() override;
    void closeDeviceControl() override;
    void startCapture() override;
    void stopCapture() override;
    bool isCaptureStarted() override;
    void startPlayback() override;
    void stopPlayback() override;
    bool isPlaybackStarted() override;
    void removePlaybackStream(uint64_t streamId) override;
    void clearPlaybackStreams() override;
    int getPlaybackVolume() override;
    void setPlaybackVolume(int volume, unsigned source) override;
    void setPlaybackMute(bool mute, unsigned source) override;
    bool isPlaybackMuted() override;
    bool isDampenerMuted() override;
    void setDampenerMute(bool mute, unsigned source) override;
    int getDampenerPercentage() override;
    void setDampenerPercentage(int percent, unsigned source) override;
    int getCaptureVolume() override;
    void setCaptureVolume(int volume, unsigned source) override;
    void setCaptureMute(bool mute, unsigned source) override;
    bool isCaptureMuted() override;
    unsigned getCaptureStatus() override;
    bool isMicBoostSupported() override;
    void setBoostPercentage(int percent, unsigned source) override;
    int getBoostPercentage() override;
    void setAutoAdjustCaptureVolume(bool on) override;
    int getCaptureLevel() override;
    int getPlaybackLevel() override;
    void enableSpeaking(bool on) override;
    bool isSpeakingEnabled() override;
    void getPlaybackDevices(std::vector<VoiceDeviceInfo>& out) override;
    void getCaptureDevices(std::vector<VoiceDeviceInfo>& out) override;
    GUID getCurrentPlaybackDevice() override;
    bool setPlaybackDevice(const GUID& device) override;
    GUID getCurrentCaptureDevice() override;
    bool setCaptureDevice(const GUID& device) override;

    // IZefCaptureDataHandler: the capture thread's blocks (posted).
    void onCaptureData(int tag, const ZefVoice::BlockPtr& block, ZefVoice::captureDataInfo_t& info) override;

    // Signal handlers (posted).
    void onAutoAdjustCaptureVolume(int volume);
    void onAutoAdjustBoostValue(int level);
    // The voice library's device signals (posted); the playback side hears the capture names.
    void onBaseCaptureDeviceChanged(GUID device);
    void onBaseCaptureDeviceListUpdated(GUID device);
    void onBaseRenderDeviceListUpdated(GUID device);
    void onRenderDeviceChanged(GUID device);
    // Move a running stream onto the current device (posted); a stopped one stays stopped.
    void restartCapture();
    void restartPlayback();

    // The stored soft boost (7049): {"guid":"<device>","value":N} on one line. A text of another
    // shape reads as false; a member may be missing.
    struct SoftBoostValue {
        std::string guid;
        bool hasValue = false;
        int value = 0;
    };
    static bool readSoftBoostValue(const std::string& text, SoftBoostValue& out);
    static std::string softBoostValueText(const std::string& guid, int percent);
    // The dampener's process lists from the bytes of data file 118; a file that does not load
    // (false) leaves both lists empty.
    static bool readDampenerLists(const std::string& content, ZefVoice::AudioDampenerResource& resource);

private:
    struct ListenerEntry {
        IVoiceCaptureListener* listener = nullptr;
        std::shared_ptr<Framework::CallGate> gate;
    };
    template <class Call>
    void callListener(Call call);

    // Logic thread.
    void loadAudioDampenerResource();
    void getProcessIds(std::set<unsigned long>& white, std::set<unsigned long>& black) const;
    void runAudioDampener(int percent, unsigned source);
    void resetAudioDampener();
    // Engine mutex held: dampens the current processes by the stored percentage.
    void dampenLocked();
    void connectDeviceSignals();
    void openEngine();
    void closeEngine();
    void emitBoostSettings(int percent);

    // Engine mutex held.
    bool readCaptureVolume();
    bool readMicBoost();
    bool applyHardwareBoostPercentage(int percent);
    bool internalSetSoftBoostPercentage(int percent, bool save);
    void getSoftBoostValueFromConfig(const GUID& device);
    void setUpCaptureLocked();

    std::mutex listenerMutex_;
    ListenerEntry listener_;
    std::shared_ptr<VoiceCaptureAmplitudeHelper> captureMeter_;
    std::shared_ptr<VoiceRenderAmplitudeHelper> renderMeter_;
    std::shared_ptr<AutoAdjustCaptureVolumeFilter> autoFilter_;
    std::shared_ptr<ZefVoice::IAudioDampener> dampener_;
    std::shared_ptr<ZefVoice::AudioDampenerResource> dampenerResource_;
    std::set<unsigned long> dampenWhite_, dampenBlack_, muteWhite_, muteBlack_;
    std::atomic<bool> audioTestHolder_{false};
    std::atomic<bool> voiceEngineHolder_{false};
    std::atomic<bool> deviceControlHolder_{false};
    int formatPresetIndex_ = 7;
    std::atomic<bool> speaking_{false};
    std::atomic<bool> savedCaptureMute_{false};
    std::atomic<int> savedBoostLevel_{-1};
    std::atomic<int> defaultHardwareBoost_{0};

    std::mutex engineMutex_;
    int openCount_ = 0;
    std::shared_ptr<ZefVoice::IZefAudioCapture> capture_;
    std::shared_ptr<ZefVoice::IZefAudioRender> render_;
    std::shared_ptr<ZefVoice::IVoiceDeviceManager> deviceManager_;
    // Whether the dampener lowers other processes now (from an apply until the next cancel).
    bool dampening_ = false;

    std::atomic<bool> hardwareBoostSupported_{false};
    std::atomic<int> hardwareBoostLevel_{0};
    std::atomic<int> boostMinimum_{0};
    std::atomic<int> boostMaximum_{0};
    std::atomic<int> boostStep_{0};  // not read yet: no level is set
    std::atomic<int> softBoostPercentage_{0};
    std::atomic<int> dampenerPercentage_{40};
    std::atomic<int> captureVolume_{100};
    std::atomic<bool> captureMute_{false};
    std::atomic<int> playbackVolume_{100};
    std::atomic<int> hardwareBoostPercentage_{0};

    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
