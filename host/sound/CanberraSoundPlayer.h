#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/sound/SoundPlayer.h"

struct ca_context;

namespace Sound {

// Plays sound files through the user's sound server (PulseAudio, or PipeWire's PulseAudio
// service) with libcanberra, the desktop's event-sound library. play() only queues the file: a
// thread of the player's own hands it to libcanberra, which plays it to its end without
// waiting. A file libcanberra cannot read (missing, not a sound) plays nothing and is logged.
class CanberraSoundPlayer : public ISoundPlayer {
public:
    // Opens the player on `server` ("unix:/path/native"; empty: libpulse's usual choice),
    // never starting a server. Empty, with the reason, when no server answers within `timeout`
    // or libcanberra cannot play on it.
    //
    // libcanberra takes no server address: a named server becomes the process's default
    // (PULSE_SERVER) before libcanberra connects. Open the player before other threads of the
    // process read the environment.
    static std::shared_ptr<CanberraSoundPlayer> open(const std::string& server, std::chrono::milliseconds timeout,
                                                     std::string* error);
    ~CanberraSoundPlayer() override;
    CanberraSoundPlayer(const CanberraSoundPlayer&) = delete;
    CanberraSoundPlayer& operator=(const CanberraSoundPlayer&) = delete;

    void play(const std::string& path) override;

    // "libcanberra on the sound server at /run/user/1000/pulse/native", for the host's report.
    const std::string& description() const { return description_; }
    // True once every file queued so far has been handed to libcanberra (or refused by it).
    bool waitIdle(std::chrono::milliseconds timeout);

    // Files waiting beyond this are dropped: a burst of notifications must not queue up sounds
    // that would go on playing long after the events.
    static constexpr size_t kMaxQueued = 8;

private:
    CanberraSoundPlayer() = default;
    bool openContext(std::string* error);
    void closeContext();
    void run();
    int playNow(const std::string& path);

    ca_context* context_ = nullptr;  // the player's thread alone uses it once that runs
    uint32_t nextId_ = 1;
    std::string description_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Sound
