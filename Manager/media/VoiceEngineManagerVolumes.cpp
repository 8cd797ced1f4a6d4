// Volumes, mutes, the speaking switch and the microphone boost of the voice-engine manager.
#include <algorithm>
#include <memory>

#include <json/value.h>

#include "Manager/account/ISettingsManager.h"
#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"
#include "Manager/media/VoiceEngineManager.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/uibase/VoiceGuidText.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/JsonText.h"

namespace ZefCore {

namespace {

// Boost percentages outside 0..100 would give gains the stream was never meant to apply.
int clampPercent(int percent) { return std::min(100, std::max(0, percent)); }

}  // namespace

// --- Playback -------------------------------------------------------------------------------------

int VoiceEngineManager::getPlaybackVolume() { return playbackVolume_; }

void VoiceEngineManager::setPlaybackVolume(int volume, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setPlaybackVolume, volume, source)) {
        return;
    }
    Framework::assertOnLogicThread();
    // An unchanged volume sends no signal. A negative one stores nothing but still announces the
    // current value: with 70 stored, a call with -1 emits 70.
    if (volume == playbackVolume_) return;
    if (volume >= 0) {
        playbackVolume_ = volume;
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Without a started stream the value is only remembered; restartPlayback reads it when it
        // sets up a new one.
        if (render_ && render_->isStarted()) render_->setVolume(volume);
    }
    emitNamedSignal<NamedSignals::PlaybackVolumeUpdated>(playbackVolume_.load(), source);
}

void VoiceEngineManager::setPlaybackMute(bool mute, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setPlaybackMute, mute, source)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // The stream's own state decides, so repeating a mute, or muting without a stream, ends
        // here without a signal.
        if (!render_ || render_->isMuted() == mute) return;
        render_->setMute(mute);
    }
    emitNamedSignal<NamedSignals::PlaybackMuteStatusChanged>(mute, source);
}

bool VoiceEngineManager::isPlaybackMuted() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return render_ && render_->isMuted();
}

// --- Capture --------------------------------------------------------------------------------------

int VoiceEngineManager::getCaptureVolume() { return captureVolume_; }

void VoiceEngineManager::setCaptureVolume(int volume, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setCaptureVolume, volume, source)) return;
    Framework::assertOnLogicThread();
    // Source 0 is ignored. onAutoAdjustCaptureVolume announces its changes with that source, so a
    // listener that passes such a change back unaltered does not write to the device again.
    if (volume == captureVolume_ || source == 0) return;
    if (volume >= 0) {
        captureVolume_ = volume;
        bool accepted = false;
        {
            std::lock_guard<std::mutex> lock(engineMutex_);
            accepted = deviceManager_ && deviceManager_->setCaptureVolume(volume);
        }
        // The filter is told only about volumes the device took, so it keeps working from a level
        // that was really set.
        if (accepted && autoFilter_) autoFilter_->setCaptureVolume(volume);
    }
    emitNamedSignal<NamedSignals::CaptureVolumeUpdated>(captureVolume_.load(), source);
}

void VoiceEngineManager::setCaptureMute(bool mute, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setCaptureMute, mute, source)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!capture_ || capture_->isMuted() == mute) return;
        capture_->setMute(mute);
    }
    // enableSpeaking(false) restores this value, so a change that gets this far while speaking is
    // on is the one that remains afterwards.
    savedCaptureMute_ = mute;
    captureMute_ = mute;
    emitNamedSignal<NamedSignals::CaptureMuteStatusChanged>(mute, source);
}

bool VoiceEngineManager::isCaptureMuted() { return captureMute_; }

void VoiceEngineManager::setAutoAdjustCaptureVolume(bool on) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setAutoAdjustCaptureVolume, on)) return;
    Framework::assertOnLogicThread();
    if (autoFilter_) autoFilter_->setActivate(on);
}

// Turning speaking on mutes the microphone and remembers its earlier state; turning it off
// restores that state. For example, an open microphone is saved as false, muted, and opened again
// at the end, while one that was already muted stays muted.
void VoiceEngineManager::enableSpeaking(bool on) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::enableSpeaking, on)) return;
    Framework::assertOnLogicThread();
    // More than a shortcut: a second call with true would save the mute set by the first one, and
    // the microphone would stay muted after speaking ends.
    if (on == speaking_) return;
    speaking_ = on;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (capture_) {
            if (on) {
                savedCaptureMute_ = capture_->isMuted();
                capture_->setMute(true);
            } else {
                capture_->setMute(savedCaptureMute_);
            }
        }
    }
    if (on) {
        // The second argument is the mute state asked of the stream: true while speaking is on,
        // otherwise the restored state. The first is the opposite of on.
        emitNamedSignal<NamedSignals::EnableSpeaking>(false, true);
    } else {
        emitNamedSignal<NamedSignals::EnableSpeaking>(true, savedCaptureMute_.load());
    }
}

bool VoiceEngineManager::isSpeakingEnabled() { return speaking_; }

void VoiceEngineManager::onAutoAdjustCaptureVolume(int volume) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onAutoAdjustCaptureVolume, volume)) {
        return;
    }
    Framework::assertOnLogicThread();
    bool accepted = false;
    // A negative volume never reaches the device and ends in the failure branch below.
    if (volume >= 0) {
        std::lock_guard<std::mutex> lock(engineMutex_);
        accepted = deviceManager_ && deviceManager_->setCaptureVolume(volume);
    }
    if (!accepted) {
        Logger::LogW(3, L"ZefVoice", L"set_mic_vol_failed|vol=%d", volume);
        return;
    }
    // Stored only once the device has accepted the volume, so a refusal leaves the previous value
    // and sends no signal.
    captureVolume_ = volume;
    emitNamedSignal<NamedSignals::CaptureVolumeUpdated>(volume, 0u);
}

// --- Reading the device ---------------------------------------------------------------------------

bool VoiceEngineManager::readCaptureVolume() {
    // The callers hold engineMutex_, so locking it here would block. If the volume cannot be read,
    // the stored volume and mute state keep their old values.
    if (!deviceManager_) return false;
    int volume = 0;
    if (!deviceManager_->getCaptureVolume(&volume)) return false;
    captureVolume_ = volume;
    if (autoFilter_) autoFilter_->setCaptureVolume(volume);
    captureMute_ = deviceManager_->isCaptureMuted();
    return true;
}

// Reads the boost level and range of the current device and passes them to the filter. The caller
// holds engineMutex_. The result tells callers whether to use the hardware boost or fall back to
// the soft gain.
bool VoiceEngineManager::readMicBoost() {
    if (!deviceManager_) return false;
    int level = 0, minimum = 0, maximum = 1, step = 1;
    const bool ok = deviceManager_->getMicBoostLevel(&level) && deviceManager_->getMicBoostRange(&minimum, &maximum, &step);
    // Written before the early return, so a device without boost clears the flag and opens the
    // soft path. The level and range below keep the previous device's values in that case.
    hardwareBoostSupported_ = ok;
    if (autoFilter_) autoFilter_->setBoostSupported(ok);
    if (!ok) return false;
    hardwareBoostLevel_ = level;
    boostMinimum_ = minimum;
    boostMaximum_ = maximum;
    boostStep_ = step;
    if (autoFilter_) {
        autoFilter_->setBoostRange(minimum, maximum, step);
        autoFilter_->setBoostLevel(level);
    }
    return true;
}

// --- Boost ----------------------------------------------------------------------------------------

bool VoiceEngineManager::applyHardwareBoostPercentage(int percent) {
    const int step = boostStep_;
    // The step divides further down, so zero or less must be turned away here. The local copy
    // makes sure the value checked is the value used.
    if (!deviceManager_ || step <= 0) return false;
    const int minimum = boostMinimum_;
    const double v = percent / 100.0 * (boostMaximum_ - minimum);
    // Rounds to the nearest step counted from the minimum, with halves going up. For a range of 0
    // to 30 in steps of 10, 40 percent gives 12 and level 10, 50 percent gives 15 and level 20,
    // and 100 percent gives 30 and level 30.
    const int lo = (static_cast<int>(v) / step) * step;
    const int hi = lo + step;
    const int level = (v - lo < step * 0.5) ? minimum + lo : minimum + hi;
    if (!deviceManager_->setMicBoostLevel(level)) return false;
    hardwareBoostLevel_ = level;
    if (autoFilter_) autoFilter_->setBoostLevel(level);
    return true;
}

// Returns false only when the device has hardware boost. True means the percentage was taken over,
// even if there is no stream to apply it to or no config to save it in.
bool VoiceEngineManager::internalSetSoftBoostPercentage(int percent, bool save) {
    if (hardwareBoostSupported_) {
        // A gain of 100 is what the formula below gives for 0 percent, so this removes any soft
        // boost and the two kinds do not add up.
        if (capture_) capture_->setGain(100);
        return false;
    }
    percent = clampPercent(percent);
    softBoostPercentage_ = percent;
    // Without a stream there is no gain to set and no device GUID to save the value under, so the
    // percentage is only kept in memory.
    if (!capture_) return true;
    // Maps 0..100 percent to a gain of 100..150: 0 gives 100, 50 gives 125 and 100 gives 150.
    capture_->setGain(static_cast<int>(percent * 50.0 / 100.0 + 100.0));
    if (!save) return true;
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return true;
    }
    config->setString(Config::Ids::kSoftMicBoost,
                      softBoostValueText(TextHelper::getVoiceDeviceGuidString(capture_->getDeviceGuid()), percent));
    return true;
}

std::string VoiceEngineManager::softBoostValueText(const std::string& guid, int percent) {
    // Exactly the compact one-line form: {"guid":"<text>","value":N} and a line feed.
    Json::Value stored(Json::objectValue);
    stored["guid"] = guid;
    stored["value"] = percent;
    return ZefData::jsonLine(stored);
}

// Unreadable text, a non-object or a member of the wrong type gives false and leaves out
// untouched. Missing members are accepted: {"guid":"x"} gives true with hasValue false and value
// 0, and a missing guid becomes an empty string.
bool VoiceEngineManager::readSoftBoostValue(const std::string& text, SoftBoostValue& out) {
    Json::Value stored;
    if (!ZefData::parseJsonText(text, stored) || !stored.isObject()) return false;
    const Json::Value* guid = ZefData::jsonMember(stored, "guid");
    const Json::Value* value = ZefData::jsonMember(stored, "value");
    if ((guid && !guid->isString()) || (value && !value->isInt())) return false;
    out.guid = guid ? guid->asString() : std::string();
    out.hasValue = value != nullptr;
    out.value = value ? value->asInt() : 0;
    return true;
}

// Puts the stored percentage for device into softBoostPercentage_ only; callers follow with
// internalSetSoftBoostPercentage to bring it to the stream. Text that is missing or malformed, or
// that names no device or another one, gives 0. Without a config the current percentage stays.
void VoiceEngineManager::getSoftBoostValueFromConfig(const GUID& device) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    std::string text;
    if (!config->getString(Config::Ids::kSoftMicBoost, text) || text.empty()) {
        softBoostPercentage_ = 0;
        return;
    }
    SoftBoostValue stored;
    // A value of the wrong shape reads as absent.
    if (!readSoftBoostValue(text, stored)) {
        Logger::LogA(3, "ZefVoice", "bad_soft_boost_value");
        softBoostPercentage_ = 0;
        return;
    }
    if (stored.guid.empty()) {
        softBoostPercentage_ = 0;
        return;
    }
    // Compares parsed GUIDs, not text, so two spellings that parse to the same GUID still match.
    if (TextHelper::getVoiceDeviceGUIDFromString(stored.guid) != device) {
        // Only one device's value is kept: another device's goes.
        config->setString(Config::Ids::kSoftMicBoost, "");
        softBoostPercentage_ = 0;
        return;
    }
    // Clamped because the text may hold any integer: 250 becomes 100. A matching entry without a
    // value leaves the current percentage as it is.
    if (stored.hasValue) softBoostPercentage_ = clampPercent(stored.value);
}

bool VoiceEngineManager::isMicBoostSupported() { return hardwareBoostSupported_; }

int VoiceEngineManager::getBoostPercentage() {
    return hardwareBoostSupported_ ? hardwareBoostPercentage_.load() : softBoostPercentage_.load();
}

// Writes the percentage to the settings and emits no signal; callers do that themselves. The
// settings are saved only when the value differs. It is called for hardware boost only, since the
// soft value lives in the config.
void VoiceEngineManager::emitBoostSettings(int percent) {
    std::shared_ptr<ISettingsManager> settings = getSettingsManager();
    if (!settings) {
        ZEF_VERIFY("Failed to get setting manager");
        return;
    }
    boost::shared_ptr<Data::SettingsInfo> snapshot = settings->getSettings();
    if (snapshot && snapshot->micBoostValue != percent) {
        snapshot->micBoostValue = percent;
        settings->saveSettings(snapshot);
    }
}

void VoiceEngineManager::setBoostPercentage(int percent, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setBoostPercentage, percent, source)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Source 0 is ignored here as in setCaptureVolume; onAutoAdjustBoostValue announces its own
    // changes with it.
    if (source == 0) return;
    percent = clampPercent(percent);
    bool hardware = false;
    bool soft = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Hardware boost is tried first. If the percentage is unchanged or the device refuses it,
        // the soft boost is tried, which in turn refuses when hardware boost is supported. So at
        // most one of the two flags gets set.
        if (percent != hardwareBoostPercentage_ && applyHardwareBoostPercentage(percent)) {
            // Keeps the percentage asked for, not the rounded level: 40 stays 40 even if the
            // device went to the step that stands for 33.
            hardwareBoostPercentage_ = percent;
            hardware = true;
        } else if (percent != softBoostPercentage_ && internalSetSoftBoostPercentage(percent, true)) {
            soft = true;
        }
    }
    if (hardware) {
        emitBoostSettings(percent);
        emitNamedSignal<NamedSignals::BoostValueChanged>(percent, source, true);
    } else if (soft) {
        emitNamedSignal<NamedSignals::BoostValueChanged>(softBoostPercentage_.load(), source, true);
    } else {
        // Nothing changed, but the caller still gets an answer: the value in force, with false as
        // the last argument. With hardware boost at 60, asking for 60 again ends here.
        emitNamedSignal<NamedSignals::BoostValueChanged>(getBoostPercentage(), source, false);
    }
}

void VoiceEngineManager::onAutoAdjustBoostValue(int level) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::onAutoAdjustBoostValue, level)) return;
    Framework::assertOnLogicThread();
    int percent = 0;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (!deviceManager_ || !deviceManager_->setMicBoostLevel(level)) {
            Logger::LogW(3, L"ZefVoice", L"set_mic_boost_lvl_failed|lvl=%d", level);
            return;
        }
        int minimum = 0, maximum = 0, step = 0;
        if (!deviceManager_->getMicBoostRange(&minimum, &maximum, &step)) return;
        // An empty range would divide by zero, and a level below the minimum would give a negative
        // percentage. The device already has the new level by now; only the stored percentage and
        // the signal are skipped.
        if (maximum - minimum <= 0 || level - minimum < 0) return;
        // Turns a device level back into a percentage and drops the fraction: level 10 in a range
        // of 0 to 30 gives 33.
        percent = static_cast<int>((level - minimum) * 100.0 / (maximum - minimum));
        hardwareBoostPercentage_ = percent;
    }
    // Saving and signalling wait until the lock is released, so neither runs while engineMutex_ is
    // held.
    emitBoostSettings(percent);
    emitNamedSignal<NamedSignals::BoostValueChanged>(percent, 0u, true);
}

}  // namespace ZefCore
