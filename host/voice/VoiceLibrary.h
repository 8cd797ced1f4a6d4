#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ZefVoice {

namespace sim {
class SimWorld;
}
namespace pulse {
class PulseBackend;
}

// Which audio backend the host's voice library drives.
enum class VoiceBackend {
    Default,    // the sound server when one answers, else the simulated devices
    Simulated,  // scripted devices paced by the kit's clock
    Pulse,      // the sound server; the simulated devices when none answers or none is built in
};

// The host's voice library: picks a backend and registers its four objects in the object
// registry (device manager, capture stream, playback stream, dampener). The registry keeps one
// live object per key; capture and playback give a new stream once the old one is released.
// The library owns the two device signals and the threads of its streams.
class VoiceLibrary {
public:
    // `soundServer` names the server to try ("unix:/path/native"); empty means libpulse's usual
    // choice (PULSE_SERVER, the user's runtime folder, ...). No server is ever started.
    explicit VoiceLibrary(VoiceBackend backend, const std::string& soundServer = std::string());
    ~VoiceLibrary();
    VoiceLibrary(const VoiceLibrary&) = delete;
    VoiceLibrary& operator=(const VoiceLibrary&) = delete;

    // A line for the host's report, naming the backend in use.
    std::string description() const;
    // The backend in use: Simulated or Pulse.
    VoiceBackend backend() const { return chosen_; }
    // Ends every stream thread and the notifier; the objects still held become inert.
    void shutdown();
    // Withdraws the registry keys (also done by the destructor).
    void withdraw();

    // The simulated backend's world; empty for any other backend.
    std::shared_ptr<sim::SimWorld> simWorld() const { return world_; }
    // The sound server connection; empty for any other backend.
    std::shared_ptr<pulse::PulseBackend> pulseBackend() const { return pulse_; }

    // How long the start waits for a sound server to answer.
    static constexpr int kServerTimeoutMs = 2000;

private:
    void registerSimulated();
    void registerPulse();

    VoiceBackend chosen_ = VoiceBackend::Simulated;
    std::string description_;
    std::shared_ptr<sim::SimWorld> world_;
    std::shared_ptr<pulse::PulseBackend> pulse_;
    std::vector<std::shared_ptr<void>> registrations_;
};

}  // namespace ZefVoice
