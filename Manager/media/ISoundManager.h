#pragma once

namespace ZefCore {

// Notification sounds. Every operation runs on its caller's thread.
class ISoundManager {
public:
    virtual ~ISoundManager() = default;
    // Plays the sound file with that full path, unless it is missing or sounds are switched off.
    virtual void playSound(const wchar_t* file) = 0;
    virtual void playMessageSound() = 0;
    virtual void playNudgeSound() = 0;
    virtual void playJoinSound() = 0;
};

}  // namespace ZefCore
