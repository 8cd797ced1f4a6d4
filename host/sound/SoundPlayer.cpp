/*
 * Keeps the one installed player behind a mutex. playFile() takes a shared reference under that
 * lock and plays after releasing it, so replacing the player meanwhile cannot destroy it in
 * mid-call. NullSoundPlayer guards its own list with a separate mutex.
 */
#include "host/sound/SoundPlayer.h"

#include <utility>

#include "host/basekit/Logger.h"

namespace Sound {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<ISoundPlayer> player;
};

// Never freed, so that threads and destructors still running at process exit find a valid lock.
Installed& installed() {
    static auto* const i = new Installed();
    return *i;
}

}  // namespace

std::shared_ptr<ISoundPlayer> setPlayer(std::shared_ptr<ISoundPlayer> player) {
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    // The replaced player leaves through the parameter, so it is not destroyed while the lock is
    // held.
    std::swap(i.player, player);
    return player;
}

std::shared_ptr<ISoundPlayer> player() {
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    return i.player;
}

void removePlayer(const std::shared_ptr<ISoundPlayer>& player) {
    std::shared_ptr<ISoundPlayer> removed;  // released after unlocking
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    if (i.player == player) removed.swap(i.player);
}

void playFile(const std::string& path) {
    // Called outside the lock: a player may take its time or install another one.
    if (std::shared_ptr<ISoundPlayer> p = player()) p->play(path);
}

void NullSoundPlayer::play(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        played_.push_back(path);
    }
    Logger::LogA(0, "ZefSound", "play_sound|path=%s", path.c_str());
}

std::vector<std::string> NullSoundPlayer::played() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
}

void NullSoundPlayer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    played_.clear();
}

}  // namespace Sound
