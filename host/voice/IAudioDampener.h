#pragma once

#include <set>

namespace ZefVoice {

// Turns down or mutes the audio of other processes. The share and the mute apply to every
// process in `black` and to every process not in `white`, never to this process. The cancels
// restore what the processes had. Every operation may be called from any thread.
class IAudioDampener {
public:
    virtual ~IAudioDampener() = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
    // Takes the share `fraction` (clamped to 0..1) off each affected process's volume.
    virtual void dampen(float fraction, const std::set<unsigned long>& white, const std::set<unsigned long>& black) = 0;
    virtual void cancelDampen() = 0;
    virtual void setMute(bool mute, const std::set<unsigned long>& white, const std::set<unsigned long>& black) = 0;
    virtual void cancelMute() = 0;
    virtual bool isMuted() = 0;
};

}  // namespace ZefVoice
