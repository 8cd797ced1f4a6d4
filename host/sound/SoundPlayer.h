#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The host's playback of sound files: one process-wide player, which the host installs.
namespace Sound {

// Which player the host installs.
enum class PlayerKind {
    Default,  // the user's sound server when one answers, else the null player
    Server,   // the sound server; the null player (and a warning) when none answers
    None,     // the null player: sounds are logged, not played
};

class ISoundPlayer {
public:
    virtual ~ISoundPlayer() = default;
    // Starts playing a file (UTF-8 path) and returns at once; there is no result.
    virtual void play(const std::string& path) = 0;
};

// Installs the process's player (empty: none); returns the one it replaces.
std::shared_ptr<ISoundPlayer> setPlayer(std::shared_ptr<ISoundPlayer> player);
std::shared_ptr<ISoundPlayer> player();
// Uninstalls `player` when it is the installed one; another player stays.
void removePlayer(const std::shared_ptr<ISoundPlayer>& player);
// Hands a file to the installed player; nothing happens without one. Any thread.
void playFile(const std::string& path);

// Plays nothing: it records and logs each path. The host's player when no sound server plays
// them, and what tests read.
class NullSoundPlayer : public ISoundPlayer {
public:
    void play(const std::string& path) override;

    std::vector<std::string> played() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> played_;
};

}  // namespace Sound
