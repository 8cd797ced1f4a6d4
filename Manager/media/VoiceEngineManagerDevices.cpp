// Device lists and selection, the voice library's device signals and the stream restarts.
#include <cstdint>
#include <string>

#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"
#include "Manager/media/VoiceAmplitudeHelper.h"
#include "Manager/media/VoiceEngineManager.h"
#include "host/basekit/Logger.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/DeviceNotifier.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

// Walks from the last index to the first: a count of 3 gives 2, 1, 0, and a count of 0 gives
// nothing, without the unsigned index wrapping inside the loop. Devices are told apart by GUID,
// and entries already in out count too, so of two with the same GUID the one met first stays.
template <class Get>
void appendDevices(unsigned count, Get get, std::vector<VoiceDeviceInfo>& out) {
    for (unsigned i = count; i-- > 0;) {
        VoiceDeviceInfo info;
        // An index that cannot be read is skipped, so out may grow by less than count.
        if (!get(i, &info.guid, &info.name)) continue;
        bool known = false;
        for (const VoiceDeviceInfo& entry : out) {
            if (entry.guid == info.guid) {
                known = true;
                break;
            }
        }
        if (!known) out.push_back(std::move(info));
    }
}

}  // namespace

// Routes the voice library's signals to the handlers below. The connections are kept in signals_,
// and their lambdas hold a plain pointer to this manager, so they must not outlive it.
void VoiceEngineManager::connectDeviceSignals() {
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    // Labels carry the object's address so that two managers' handlers stay apart.
    const std::string prefix = std::to_string(static_cast<long long>(reinterpret_cast<intptr_t>(this))) + "-";
    auto connect = [&](const char* name, void (VoiceEngineManager::*handler)(GUID), const char* label) {
        // The lambda runs long after this helper has returned, so it copies handler instead of
        // referring to the parameter.
        signals_.add(signals->connect<void(GUID)>(
            name, [this, handler](GUID device) { (this->*handler)(device); }, prefix + label));
    };
    connect(ZefVoice::kCaptureDeviceChangedSignal, &VoiceEngineManager::onBaseCaptureDeviceChanged,
            "VoiceEngineManager::onBaseCaptureDeviceChanged");
    connect(ZefVoice::kCaptureDeviceListUpdatedSignal, &VoiceEngineManager::onBaseCaptureDeviceListUpdated,
            "VoiceEngineManager::onBaseCaptureDeviceListUpdated");
    connect(ZefVoice::kCaptureDeviceListUpdatedSignal, &VoiceEngineManager::onBaseRenderDeviceListUpdated,
            "VoiceEngineManager::onBaseRenderDeviceListUpdated");
    connect(ZefVoice::kCaptureDeviceChangedSignal, &VoiceEngineManager::onRenderDeviceChanged,
            "VoiceEngineManager::onRenderDeviceChanged");
}

// --- Lists and selection (caller's thread) ---------------------------------------------------------

void VoiceEngineManager::getPlaybackDevices(std::vector<VoiceDeviceInfo>& out) {
    // Held through the whole walk: the lambda uses a raw pointer to the device manager, which must
    // not be replaced between the count and the last read.
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (!deviceManager_) return;
    auto* dm = deviceManager_.get();
    appendDevices(dm->getRenderDeviceCount(),
                  [dm](unsigned i, GUID* g, std::wstring* n) { return dm->getRenderDevice(i, g, n); }, out);
}

void VoiceEngineManager::getCaptureDevices(std::vector<VoiceDeviceInfo>& out) {
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (!deviceManager_) return;
    auto* dm = deviceManager_.get();
    appendDevices(dm->getCaptureDeviceCount(),
                  [dm](unsigned i, GUID* g, std::wstring* n) { return dm->getCaptureDevice(i, g, n); }, out);
}

GUID VoiceEngineManager::getCurrentPlaybackDevice() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    // An all-zero GUID is returned when there is no device manager.
    return deviceManager_ ? deviceManager_->getCurrentRenderDevice() : GUID{};
}

GUID VoiceEngineManager::getCurrentCaptureDevice() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return deviceManager_ ? deviceManager_->getCurrentCaptureDevice() : GUID{};
}

// Switches under the lock on the caller's thread, then leaves the stream to restartPlayback. Off
// the logic thread that restart is only posted, so a true result means the device was selected,
// not that the stream already runs on it.
bool VoiceEngineManager::setPlaybackDevice(const GUID& device) {
    bool switched = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        switched = deviceManager_ && deviceManager_->setRenderDevice(device);
    }
    if (!switched) {
        Logger::LogW(3, L"ZefVoice", L"set_render_device_failed");
        return false;
    }
    // Must stay outside the locked block: on the logic thread restartPlayback runs at once and
    // takes engineMutex_ itself.
    restartPlayback();
    emitNamedSignal<NamedSignals::PlaybackDeviceChange>();
    return true;
}

// Puts back the old device's boost, switches, then reads the new device's boost and volume, all
// under one lock so that no other locked method sees a half-finished switch. The stream restart
// and the signal follow only if the switch succeeded.
bool VoiceEngineManager::setCaptureDevice(const GUID& device) {
    bool switched = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (deviceManager_) {
            // The old device leaves with the level it had before the client touched it.
            if (savedBoostLevel_ >= 0) deviceManager_->setMicBoostLevel(savedBoostLevel_);
            switched = deviceManager_->setCaptureDevice(device);
            if (switched) {
                // readMicBoost also refreshes hardwareBoostSupported_, which the soft branch
                // depends on: internalSetSoftBoostPercentage refuses to work while that flag is
                // set.
                if (readMicBoost()) {
                    savedBoostLevel_ = hardwareBoostLevel_.load();
                } else {
                    getSoftBoostValueFromConfig(device);
                    // Passes false because the percentage was just read from the config and need
                    // not be written back.
                    internalSetSoftBoostPercentage(softBoostPercentage_, false);
                }
                readCaptureVolume();
            }
        }
    }
    if (!switched) {
        Logger::LogW(3, L"ZefVoice", L"set_capture_device_failed");
        return false;
    }
    restartCapture();
    emitNamedSignal<NamedSignals::CaptureDeviceChange>();
    return true;
}

// --- Device signals (posted) ---------------------------------------------------------------------

void VoiceEngineManager::onBaseCaptureDeviceChanged(GUID device) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onBaseCaptureDeviceChanged, device)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Already on the logic thread, so the restart completes here. It comes before the boost code
    // so that a soft gain lands on the new stream, and before the lock because it takes the lock
    // itself.
    restartCapture();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (readMicBoost()) {
            // Saved before the next line changes the level, so that setCaptureDevice can later
            // return this device to its own level. The percentage held by the manager is then
            // applied to the new device.
            savedBoostLevel_ = hardwareBoostLevel_.load();
            applyHardwareBoostPercentage(hardwareBoostPercentage_);
        } else {
            getSoftBoostValueFromConfig(device);
            internalSetSoftBoostPercentage(softBoostPercentage_, false);
        }
        readCaptureVolume();
    }
    emitNamedSignal<NamedSignals::CaptureDeviceChange>();
}

void VoiceEngineManager::onBaseCaptureDeviceListUpdated(GUID device) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onBaseCaptureDeviceListUpdated,
                                     device)) {
        return;
    }
    Framework::assertOnLogicThread();
    {
        // A changed list does not restart the stream or touch savedBoostLevel_. With hardware
        // boost the values are only read again; without it the soft gain is looked up and applied
        // for the device passed in.
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!readMicBoost()) {
            getSoftBoostValueFromConfig(device);
            internalSetSoftBoostPercentage(softBoostPercentage_, false);
        }
        readCaptureVolume();
    }
    emitNamedSignal<NamedSignals::CaptureDeviceListUpdated>();
}

void VoiceEngineManager::onBaseRenderDeviceListUpdated(GUID device) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onBaseRenderDeviceListUpdated, device)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Sent before the dampener is looked at, so listeners hear of the new list even when there is
    // no dampener.
    emitNamedSignal<NamedSignals::PlaybackDeviceListUpdated>();
    bool wasMuted = false;
    bool muted = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!dampener_) return;
        // Has to be read before the stop, which undoes the mute.
        wasMuted = dampener_->isMuted();
        dampener_->stop();
        dampener_->start();
        // The stop gave every process its audio back. What was lowered and muted is lowered and
        // muted again, on the processes running now: a device change mid-call must not bring
        // the other applications back to full volume.
        if (dampening_) dampenLocked();
        if (wasMuted) {
            muteWhite_.clear();
            muteBlack_.clear();
            getProcessIds(muteWhite_, muteBlack_);
            dampener_->setMute(true, muteWhite_, muteBlack_);
            // Asks the dampener instead of assuming that the mute took hold; the check after the
            // block depends on the real state.
            muted = dampener_->isMuted();
        }
    }
    // True only when a mute was in force and could not be restored. If nothing was muted before,
    // both flags are still false.
    if (muted != wasMuted) emitNamedSignal<NamedSignals::DampenerMuteStatusChanged>(muted, 0u);
}

void VoiceEngineManager::onRenderDeviceChanged(GUID device) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onRenderDeviceChanged, device)) return;
    Framework::assertOnLogicThread();
    restartPlayback();
    emitNamedSignal<NamedSignals::PlaybackDeviceChange>();
}

// --- Restarts (posted) ---------------------------------------------------------------------------

void VoiceEngineManager::restartCapture() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::restartCapture)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Only a running stream is replaced; a stopped one is left alone and is not started by a
        // device change.
        if (!capture_ || !capture_->isStarted() || !deviceManager_) return;
        // A muted microphone stays muted on the new device: the client still shows it muted.
        const bool muted = capture_->isMuted();
        // The handler is detached first, so the old stream no longer delivers data to it while it
        // is being stopped.
        capture_->setDataHandler(nullptr);
        capture_->stop();
        // The registry hands out the live object while one is held: release it first.
        capture_.reset();
        capture_ = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioCapture>(Keys::kAudioCapture);
        // If no new object is handed out, capture_ stays empty, and methods such as setCaptureMute
        // then return early.
        if (capture_) {
            setUpCaptureLocked();
            // The mute is set before start, so a muted microphone never records a moment of open
            // sound on the new device.
            if (muted) capture_->setMute(true);
            capture_->start(0);
        }
    }
}

void VoiceEngineManager::restartPlayback() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::restartPlayback)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!render_ || !render_->isStarted() || !deviceManager_) return;
        // As in restartCapture, the old object is stopped and released before the registry is
        // asked for another one.
        render_->stop();
        render_.reset();
        render_ = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioRender>(Keys::kAudioRender);
        if (render_) {
            // The device, format, volume and meter were set on the released object, so they are
            // all applied again before start. The volume comes from playbackVolume_, which also
            // holds values set while no stream was running.
            render_->setDevice(deviceManager_->getCurrentRenderDevice());
            render_->setFormat(kVoiceFormatPresets[formatPresetIndex_]);
            render_->setVolume(playbackVolume_);
            render_->setMute(false);
            if (renderMeter_) render_->addFilter(renderMeter_);
            render_->start();
        }
    }
}

}  // namespace ZefCore
