/*
 * Keeps the voice engine open for its holders and runs the capture and playback streams on it. The
 * voice engine, the audio test and the device control are three holders of one open count: the
 * first open fetches the device manager and the dampener, the last close gives them up. Streams
 * can start only while a device manager is there, and the stop calls do nothing while the voice
 * engine or the audio test is held, so a holder is closed before its streams are stopped. Captured
 * blocks are posted to the logic thread and go to the listener, to the playback stream during an
 * audio test, or to both.
 */
#include "Manager/media/VoiceEngineManager.h"

#include <functional>

#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"
#include "Manager/media/VoiceAmplitudeHelper.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/VoiceConfig.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

// Rows are chosen by position, so their order matters: initialize selects index 7, the row {24000,
// 1, 1, 1, -1, 40}, and both streams use it.
const ZefVoice::AudioFormat kVoiceFormatPresets[11] = {
    {8000, 1, 1, 0, -1, 40},      {16000, 1, 1, 0, -1, 40},     {32000, 1, 1, 0, -1, 40},
    {32000, 2, 0, 0, -1, 40},     {44100, 2, 0, 0, -1, 40},     {16000, 1, 1, 1, -1, 40},
    {48000, 2, 1, 1, -1, 40},     {24000, 1, 1, 1, -1, 40},     {48000, 1, 1, 1, -1, 40},
    {48000, 2, 1, 1, 96000, 40},  {48000, 2, 1, 1, 128000, 40},
};

VoiceEngineManager::VoiceEngineManager() {
    connectDeviceSignals();
    // The handlers capture a bare this pointer. Their connections are kept in signals_ so that
    // uninitialize and the destructor can end them before the object goes.
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    signals_.add(signals->connect<NamedSignals::CaptureVolumeAutoAdjusted::Sig>(
        NamedSignals::CaptureVolumeAutoAdjusted::name, [this](int volume) { onAutoAdjustCaptureVolume(volume); },
        "VoiceEngineManager::onAutoAdjustCaptureVolume"));
    signals_.add(signals->connect<NamedSignals::BoostValueAutoAdjusted::Sig>(
        NamedSignals::BoostValueAutoAdjusted::name, [this](int level) { onAutoAdjustBoostValue(level); },
        "VoiceEngineManager::onAutoAdjustBoostValue"));
    signals_.add(signals->connect<NamedSignals::AboutToQuit::Sig>(
        NamedSignals::AboutToQuit::name, [this] { uninitialize(); }, "VoiceEngineManager::onAboutToQuit"));
}

VoiceEngineManager::~VoiceEngineManager() {
    // A running stream would go on calling this object: its deliveries end first.
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (capture_) capture_->setDataHandler(nullptr);
    }
    // Signals are released before the posted calls are cancelled; the other way round, a handler
    // could still post a new call after the cancel.
    signals_.release();
    callbacks_.cancelAll();
}

// --- Life cycle -----------------------------------------------------------------------------------

void VoiceEngineManager::initialize() {
    // Away from the logic thread this only posts itself and returns, so a caller cannot count on
    // the work being done on return. The other operations that begin this way behave the same.
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::initialize)) return;
    Framework::assertOnLogicThread();
    defaultHardwareBoost_ = ZefVoice::voiceConfigGetInt("default_hardward_boost_value");
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    // The settings store these unsigned; a read of another type would find nothing.
    uint32_t dampener = 40;
    uint32_t captureVolume = 100;
    int32_t playbackVolume = 100;
    int32_t hardwareBoost = defaultHardwareBoost_;
    if (config) {
        // The server's percentage is asked for only when the first setting cannot be read.
        if (!config->getUInt(Config::Ids::kDampenerPercentage, dampener)) {
            config->getUInt(Config::Ids::kServerDampenerPercentage, dampener);
        }
        config->getUInt(Config::Ids::kCapturerVolume, captureVolume);
        config->getInt(Config::Ids::kPlaybackVolume, playbackVolume);
        config->getInt(Config::Ids::kMicBoostValue, hardwareBoost);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    dampenerPercentage_ = static_cast<int>(dampener);
    captureVolume_ = static_cast<int>(captureVolume);
    playbackVolume_ = playbackVolume;
    speaking_ = false;
    formatPresetIndex_ = 7;
    // -1 means there is no boost level to put back; closeEngine restores only values from 0 up.
    savedBoostLevel_ = -1;
    hardwareBoostPercentage_ = hardwareBoost;
    softBoostPercentage_ = 0;
    // The meters and the filter exist only from here on, which is why their users check them for
    // null.
    captureMeter_ = std::make_shared<VoiceCaptureAmplitudeHelper>();
    autoFilter_ = std::make_shared<AutoAdjustCaptureVolumeFilter>();
    // Starting values until a device is known: the stored volume, and a boost marked unsupported
    // at level 0 in a range of 0 to 1.
    autoFilter_->setCaptureVolume(captureVolume_);
    autoFilter_->setBoostSupported(false);
    autoFilter_->setBoostRange(0, 1, 1);
    autoFilter_->setBoostLevel(0);
    if (config) {
        bool active = false;
        if (config->getBool(Config::Ids::kEnableAutoAdjustCaptureVolume, active)) autoFilter_->setActivate(active);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    renderMeter_ = std::make_shared<VoiceRenderAmplitudeHelper>();
    loadAudioDampenerResource();
}

void VoiceEngineManager::uninitialize() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::uninitialize)) return;
    Framework::assertOnLogicThread();
    {
        // The lock covers the dampener only and ends before the stop calls below, which take the
        // same non-recursive mutex themselves.
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (dampener_) {
            dampener_->cancelDampen();
            dampener_->cancelMute();
            dampener_->stop();
            dampening_ = false;
            dampener_.reset();
        }
    }
    stopCapture();
    stopPlayback();
    signals_.release();
}

void VoiceEngineManager::openVoiceEngine() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::openVoiceEngine)) return;
    Framework::assertOnLogicThread();
    // The exchange lets each holder count once. Two opens in a row raise the open count by one,
    // and a single close takes it back.
    if (voiceEngineHolder_.exchange(true)) return;
    openEngine();
}

void VoiceEngineManager::closeVoiceEngine() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::closeVoiceEngine)) return;
    Framework::assertOnLogicThread();
    // A close without a matching open ends here, so it cannot take away another holder's count.
    if (!voiceEngineHolder_.exchange(false)) return;
    closeEngine();
}

void VoiceEngineManager::openDeviceControl() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::openDeviceControl)) return;
    Framework::assertOnLogicThread();
    if (deviceControlHolder_.exchange(true)) return;
    openEngine();
}

void VoiceEngineManager::closeDeviceControl() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::closeDeviceControl)) return;
    Framework::assertOnLogicThread();
    if (!deviceControlHolder_.exchange(false)) return;
    closeEngine();
}

void VoiceEngineManager::openEngine() {
    Framework::assertOnLogicThread();
    bool askedForDeviceManager = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Only the step from 0 to 1 sets things up. With the voice engine and the device control
        // both open the count is 2; closing either leaves 1 and the devices stay.
        if (++openCount_ == 1) {
            savedBoostLevel_ = -1;
            if (!deviceManager_) {
                askedForDeviceManager = true;
                deviceManager_ =
                    Framework::GetObjBase()->getObject<ZefVoice::IVoiceDeviceManager>(Keys::kVoiceDeviceManager);
            }
            readCaptureVolume();
            // The level found on the device is remembered before the next call applies the
            // client's own boost, so that closeEngine can put the device back as it was.
            if (readMicBoost()) savedBoostLevel_ = hardwareBoostLevel_.load();
            applyHardwareBoostPercentage(hardwareBoostPercentage_);
            internalSetSoftBoostPercentage(softBoostPercentage_, false);
            if (!dampener_) {
                dampener_ = Framework::GetObjBase()->getObject<ZefVoice::IAudioDampener>(Keys::kAudioDampener);
                if (dampener_) dampener_->start();
            }
        }
    }
    // Later holders announce nothing, since the first open has already done so. The emits stay
    // outside the block above because a handler may call a method that takes the engine mutex.
    if (!askedForDeviceManager) return;
    // The client learns the devices and levels once per first open, also without a device manager.
    emitNamedSignal<NamedSignals::CaptureDeviceListUpdated>();
    emitNamedSignal<NamedSignals::CaptureDeviceChange>();
    emitNamedSignal<NamedSignals::CaptureVolumeUpdated>(captureVolume_.load(), 0u);
    emitNamedSignal<NamedSignals::CaptureMuteStatusChanged>(captureMute_.load(), 0u);
    emitNamedSignal<NamedSignals::PlaybackDeviceListUpdated>();
    emitNamedSignal<NamedSignals::PlaybackDeviceChange>();
    emitNamedSignal<NamedSignals::PlaybackVolumeUpdated>(playbackVolume_.load(), 0u);
    // Playback is announced as unmuted without asking, which agrees with startPlayback: it starts
    // its stream unmuted.
    emitNamedSignal<NamedSignals::PlaybackMuteStatusChanged>(false, 0u);
}

void VoiceEngineManager::closeEngine() {
    Framework::assertOnLogicThread();
    std::shared_ptr<ZefVoice::IVoiceDeviceManager> deviceManager;
    std::shared_ptr<ZefVoice::IAudioDampener> dampener;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Keeps the count from going below zero. The streams are not touched in this function;
        // stopCapture and stopPlayback end them.
        if (openCount_ == 0) return;
        if (--openCount_ != 0) return;
        // This has to come before the device manager is moved away. A saved level of -1 leaves the
        // device's boost alone.
        if (savedBoostLevel_ >= 0 && deviceManager_) deviceManager_->setMicBoostLevel(savedBoostLevel_);
        deviceManager = std::move(deviceManager_);
        if (dampener_) {
            dampener_->cancelDampen();
            dampener_->cancelMute();
            dampener_->stop();
            dampening_ = false;
            dampener = std::move(dampener_);
        }
    }
    // Released here, after the mutex: the registry may destroy them now.
}

// --- Listener -------------------------------------------------------------------------------------

void VoiceEngineManager::setCaptureListener(IVoiceCaptureListener* listener) {
    ListenerEntry old;
    {
        // The pair is swapped under the lock, but the wait for the old gate comes after it: a
        // listener still running may itself reach code that needs this mutex.
        std::lock_guard<std::mutex> lock(listenerMutex_);
        old = listener_;
        listener_.listener = listener;
        // Each registration gets a gate of its own, so closing the old one does not shut out the
        // new listener, even when it is the same object.
        listener_.gate = listener ? std::make_shared<Framework::CallGate>() : nullptr;
    }
    // The caller may delete the old listener once this returns: wait for a call still running
    // on another thread (never for one further up this thread's stack).
    if (old.gate) old.gate->closeAndWait();
}

template <class Call>
void VoiceEngineManager::callListener(Call call) {
    // Works on a copy so that the listener runs with the mutex free. The copy also keeps the gate
    // alive if the listener is replaced meanwhile.
    ListenerEntry entry;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        entry = listener_;
    }
    // A null listener comes with a null gate, so this check must stay ahead of the dereference.
    if (!entry.listener) return;
    Framework::CallGate::Scope scope(*entry.gate);
    // The listener may have been replaced between the copy and this point. Its gate is then
    // closed, and the pointer must not be used because its owner may have deleted it.
    if (!scope.entered()) return;
    call(entry.listener);
}

// --- Streams --------------------------------------------------------------------------------------

void VoiceEngineManager::setUpCaptureLocked() {
    // Expects the engine mutex held and both the stream and the device manager present. The device
    // is set first because the soft boost below is looked up by the GUID the stream then reports.
    capture_->setDevice(deviceManager_->getCurrentCaptureDevice());
    capture_->setFormat(kVoiceFormatPresets[formatPresetIndex_]);
    capture_->setDataHandler(this);
    getSoftBoostValueFromConfig(capture_->getDeviceGuid());
    internalSetSoftBoostPercentage(softBoostPercentage_, false);
    if (captureMeter_) capture_->addFilter(captureMeter_);
    if (autoFilter_) capture_->addFilter(autoFilter_);
}

void VoiceEngineManager::startCapture() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::startCapture)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Without an open engine there is no device manager, and the request is dropped rather
        // than kept for later.
        if (!deviceManager_) return;
        if (capture_ && capture_->isStarted()) return;
        // A stream object that exists but is not running is used again; it goes through the same
        // setup as a new one.
        if (!capture_) {
            capture_ = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioCapture>(Keys::kAudioCapture);
            if (!capture_) return;
        }
        setUpCaptureLocked();
        // The speaking switch holds the microphone muted: a new stream starts muted too.
        if (speaking_) capture_->setMute(true);
        capture_->start(0);
    }
    // Called with the engine mutex free, so the listener may ask isCaptureStarted, which locks it.
    // A start on a running stream returned earlier and is not reported again.
    callListener([](IVoiceCaptureListener* l) { l->onCaptureStarted(); });
}

void VoiceEngineManager::stopCapture() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::stopCapture)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!capture_ || !capture_->isStarted()) return;
    }
    // The voice engine and the audio test each keep capture running; the device control does not.
    // After a call, closeVoiceEngine therefore comes first and stopCapture second.
    if (voiceEngineHolder_ || audioTestHolder_) return;
    std::shared_ptr<ZefVoice::IZefAudioCapture> stopped;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (capture_) {
            // Deliveries are cut off before the stream stops, so that it hands no further blocks
            // to this object.
            capture_->setDataHandler(nullptr);
            capture_->stop();
            stopped = std::move(capture_);
        }
    }
    // The last reference held here goes with the mutex free, and before the listener hears that
    // capture has stopped.
    stopped.reset();
    callListener([](IVoiceCaptureListener* l) { l->onCaptureStopped(); });
}

bool VoiceEngineManager::isCaptureStarted() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return capture_ && capture_->isStarted();
}

unsigned VoiceEngineManager::getCaptureStatus() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    // Reads as 0 while there is no capture stream.
    return capture_ ? capture_->getStatus() : 0;
}

void VoiceEngineManager::startPlayback() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::startPlayback)) return;
    Framework::assertOnLogicThread();
    bool dampened = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!deviceManager_) return;
        if (render_ && render_->isStarted()) return;
        if (!render_) {
            render_ = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioRender>(Keys::kAudioRender);
            if (!render_) return;
        }
        // A percentage of -1 turns dampening off. Otherwise the other processes are lowered before
        // the stream starts to play.
        if (dampener_ && dampenerPercentage_ != -1) {
            dampenLocked();
            dampened = true;
        }
        render_->setDevice(deviceManager_->getCurrentRenderDevice());
        render_->setFormat(kVoiceFormatPresets[formatPresetIndex_]);
        // The stream may be a new object, so it is given the stored volume; any volume chosen
        // while nothing played takes effect here.
        render_->setVolume(playbackVolume_);
        render_->setMute(false);
        if (renderMeter_) render_->addFilter(renderMeter_);
        render_->start();
    }
    // Handlers may ask the manager: the announcement waits for the mutex to be free.
    if (dampened) emitNamedSignal<NamedSignals::DampenerUpdated>(dampenerPercentage_.load(), 0u);
}

void VoiceEngineManager::stopPlayback() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::stopPlayback)) return;
    Framework::assertOnLogicThread();
    std::shared_ptr<ZefVoice::IZefAudioRender> stopped;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // As with capture, the voice engine or the audio test keeps the stream running. Checking
        // and moving it out under one lock means pushPlaybackData sees either a running stream or
        // none.
        if (!render_ || !render_->isStarted() || voiceEngineHolder_ || audioTestHolder_) return;
        render_->stop();
        stopped = std::move(render_);
    }
    // Runs with the mutex free. The old stream lives on in the local pointer and is released when
    // this function returns.
    resetAudioDampener();
}

bool VoiceEngineManager::isPlaybackStarted() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return render_ && render_->isStarted();
}

void VoiceEngineManager::removePlaybackStream(uint64_t streamId) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::removePlaybackStream, streamId)) return;
    Framework::assertOnLogicThread();
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (render_) render_->removeStream(streamId);
}

void VoiceEngineManager::clearPlaybackStreams() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::clearPlaybackStreams)) return;
    Framework::assertOnLogicThread();
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (render_) render_->clearStreams();
}

void VoiceEngineManager::pushPlaybackData(uint64_t streamId, int tag, const std::string& data, unsigned /*flags*/) {
    // This one does its work on the caller's thread, so the lock is what keeps stopPlayback from
    // taking the stream away in the middle of a push. Data that arrives while nothing plays is
    // dropped, not queued.
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (render_ && render_->isStarted()) {
        render_->pushData(streamId, tag, data.data(), static_cast<int>(data.size()));
    }
}

void VoiceEngineManager::onCaptureData(int tag, const ZefVoice::BlockPtr& block, ZefVoice::captureDataInfo_t& info) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onCaptureData, tag, block, info)) return;
    Framework::assertOnLogicThread();
    if (!block) return;
    const char* bytes = block->data();
    const int length = static_cast<int>(block->size());
    // Streams change only on this thread, so they are read here without the engine mutex.
    if (audioTestHolder_ && render_ && render_->isStarted()) render_->pushData(0, tag, bytes, length);
    // During an audio test alone the listener gets nothing: the block has only been played back
    // above, as stream 0. With both holders set it goes both ways.
    if (!voiceEngineHolder_) return;
    const float gain = info.gain;
    // The bytes belong to the block, which this call holds only until it returns; a listener that
    // needs them longer must copy them.
    callListener([&](IVoiceCaptureListener* l) { l->onCaptureData(tag, bytes, length, gain); });
}

void VoiceEngineManager::startAudioTest() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::startAudioTest)) return;
    Framework::assertOnLogicThread();
    // The holder is set first, and a second start changes nothing. The streams are not started
    // here: startCapture and startPlayback follow, as they need the device manager that openEngine
    // fetches.
    if (audioTestHolder_.exchange(true)) return;
    if (captureMeter_) captureMeter_->setActivate(true);
    if (renderMeter_) renderMeter_->setActivate(true);
    openEngine();
}

void VoiceEngineManager::stopAudioTest() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::stopAudioTest)) return;
    Framework::assertOnLogicThread();
    // Once the holder is cleared the stop calls can take effect, provided the voice engine is not
    // held. Until they are made, the streams run on.
    if (!audioTestHolder_.exchange(false)) return;
    if (captureMeter_) captureMeter_->setActivate(false);
    if (renderMeter_) renderMeter_->setActivate(false);
    closeEngine();
}

// Gives 0 before initialize. With no new blocks the meter keeps its last level, so the value does
// not fall to 0 when the stream stops.
int VoiceEngineManager::getCaptureLevel() { return captureMeter_ ? captureMeter_->levelPercent() : 0; }

int VoiceEngineManager::getPlaybackLevel() { return renderMeter_ ? renderMeter_->levelPercent() : 0; }

}  // namespace ZefCore
