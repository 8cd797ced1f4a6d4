/*
 * Looks up a sound file by kind in a table built once at construction, then hands its path to the
 * player if the path names a regular file and the user's settings do not mute sounds. The three
 * fixed notifications and a caller's own file all end in playSound, so both checks apply to each
 * of them. Separately, application state and run mode changes move to the logic thread and flip
 * soundFlag_, which playback does not consult.
 */
#include "Manager/media/SoundManager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "Manager/account/ISettingsManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/platform/IZefPlatform.h"
#include "host/sound/SoundPlayer.h"
#include "runtime/ObjectGetters.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

const uint32_t kConnectedState = 2;
const uint32_t kNormalModeBit = 0x1;

}  // namespace

SoundManager::SoundManager() {
    bool launchFlag = false;
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    // The flag starts cleared only if the setting can be read, is true and the platform is already
    // in the connected state; otherwise it keeps its initial true.
    if (config && config->getBool(Config::Ids::kLaunchFlag, launchFlag) && launchFlag) {
        const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
        if (platform && platform->getConnectionState() == kConnectedState) soundFlag_ = false;
    }
    initSoundTable();
    attachStateObserver();
}

SoundManager::~SoundManager() {
    // Detaching comes first, so that no further state change queues a callback after cancelAll has
    // run.
    detachStateObserver();
    callbacks_.cancelAll();
}

void SoundManager::initSoundTable() {
    const boost::filesystem::path folder = ZefFile::ZefPathHelper::getAppMainFolder() / "res" / "sound";
    soundTable_[kMessageSound] = (folder / "message.wav").wstring();
    soundTable_[kNudgeSound] = (folder / "nudge.wav").wstring();
    soundTable_[kJoinSound] = (folder / "join.wav").wstring();
}

void SoundManager::playSound(const wchar_t* file) {
    if (file == nullptr) return;
    const std::string path = ZefUtils::WideToUtf8(file);
    boost::system::error_code error;
    // A FIFO, a folder or a missing file is not a sound: nothing to play, nothing to say.
    if (path.empty() || !boost::filesystem::is_regular_file(boost::filesystem::path(path), error)) return;

    boost::shared_ptr<Data::SettingsInfo> settings;
    const std::shared_ptr<ISettingsManager> settingsManager = getSettingsManager();
    if (settingsManager) {
        settings = settingsManager->getSettings();
    } else {
        ZEF_VERIFY("Failed to get setting manager");
    }
    // Sound is on by default: with no settings manager or no settings the pointer is null and the
    // file still plays.
    if (settings && !settings->enableSound) return;
    Sound::playFile(path);
}

void SoundManager::playMessageSound() { playSoundOfKind(kMessageSound); }
void SoundManager::playNudgeSound() { playSoundOfKind(kNudgeSound); }
void SoundManager::playJoinSound() { playSoundOfKind(kJoinSound); }

void SoundManager::playSoundOfKind(int32_t kind) {
    const auto it = soundTable_.find(kind);
    if (it == soundTable_.end()) return;
    playSound(it->second.c_str());
}

void SoundManager::onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) {
    if (Framework::moveToLogicThread(callbacks_, this, &SoundManager::onAppStateChanged, oldState, newState)) return;
    Framework::assertOnLogicThread();
    if (oldState == Zef::kAppStateSigningIn && newState == Zef::kAppStateRunning) soundFlag_ = true;
}

void SoundManager::onRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    if (Framework::moveToLogicThread(callbacks_, this, &SoundManager::onRunModeChanged, oldMode, newMode)) return;
    Framework::assertOnLogicThread();
    // Only a change of the bit counts: 0x0 to 0x1 clears the flag, 0x3 to 0x2 sets it, and 0x1 to
    // 0x3 leaves it as it was.
    const bool wasSet = (oldMode & kNormalModeBit) != 0;
    const bool isSet = (newMode & kNormalModeBit) != 0;
    if (!wasSet && isSet) soundFlag_ = false;
    if (wasSet && !isSet) soundFlag_ = true;
}

}  // namespace ZefCore
