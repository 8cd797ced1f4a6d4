#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ZefVoice {

namespace sim {
class SimWorld;
}

// Which audio backend the host's voice library drives.
enum class VoiceBackend {
    Default,    // the best one available (for now the simulated one)
    Simulated,  // scripted devices paced by the kit's clock
};

// The host's voice library: picks a backend and registers its four objects in the object
// registry (device manager, capture stream, playback stream, dampener). The registry keeps one
// live object per key; capture and playback give a new stream once the old one is released.
// The library owns the two device signals and the threads of its streams.
class VoiceLibrary {
public:
    explicit VoiceLibrary(VoiceBackend backend);
    ~VoiceLibrary();
    VoiceLibrary(const VoiceLibrary&) = delete;
    VoiceLibrary& operator=(const VoiceLibrary&) = delete;

    // A line for the host's report.
    std::string description() const;
    // Ends every stream thread and the notifier; the objects still held become inert.
    void shutdown();
    // Withdraws the registry keys (also done by the destructor).
    void withdraw();

    // The simulated backend's world; empty for any other backend.
    std::shared_ptr<sim::SimWorld> simWorld() const { return world_; }

private:
    std::shared_ptr<sim::SimWorld> world_;
    std::vector<std::shared_ptr<void>> registrations_;
};

}  // namespace ZefVoice
