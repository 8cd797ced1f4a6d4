#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Manager/media/ISoundManager.h"
#include "host/platform/ZefBaseStateObj.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// Plays the notification sounds from the application's "res/sound" folder, and any sound file a
// caller names, unless the user switched sounds off. Registry object, deleted through its
// interface.
class SoundManager : public ISoundManager, public Framework::ZefBaseStateObj {
public:
    enum SoundKind : int32_t { kMessageSound = 0, kNudgeSound = 1, kJoinSound = 2 };

    SoundManager();
    ~SoundManager() override;
    SoundManager(const SoundManager&) = delete;
    SoundManager& operator=(const SoundManager&) = delete;

    void playSound(const wchar_t* file) override;
    void playMessageSound() override;
    void playNudgeSound() override;
    void playJoinSound() override;

    // Nothing in this system delivers run-mode changes to it; kept for callers that do.
    virtual void onRunModeChanged(uint32_t oldMode, uint32_t newMode);
    void onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) override;

    // Follows the application state and the run mode; no operation reads it (sounds depend only
    // on the file and on the user's switch).
    bool soundFlag() const { return soundFlag_.load(); }

private:
    void initSoundTable();
    void playSoundOfKind(int32_t kind);

    // Filled in the constructor, only read afterwards: no lock.
    std::map<int32_t, std::wstring> soundTable_;
    std::atomic<bool> soundFlag_{true};
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
