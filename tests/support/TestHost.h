#pragma once

#include <memory>
#include <string>

#include "host/setup/HostSetup.h"
#include "tests/support/TempDir.h"

namespace Config {
class IZefConfig;
}
namespace ZefVoice::sim {
class SimWorld;
}

namespace ZefTest {

// The host layer set up in a fresh temporary data folder (or in a given one), as zefhost sets it
// up, and torn down with the object. Module look-ups never load a module from disk while it
// lives (its module folder is an empty folder of its own), so tests that link the module
// statically stay alone.
//
// It leaves the process as it found it: the host's stop shuts the process-wide task pool down,
// which is reopened afterwards when it was open before, and the module folder and the data
// folder the host set are put back, so that later tests in the same program run as they would
// alone.
class TestHost {
public:
    TestHost();
    // On an existing data folder, e.g. to start again where an earlier host left off.
    explicit TestHost(const std::string& dataDir);
    // With other audio than the simulated voice world and the null sound player, e.g. a private
    // sound server's.
    struct Audio {
        ZefVoice::VoiceBackend voice = ZefVoice::VoiceBackend::Simulated;
        std::string soundServer;
        // Tests hear nothing unless they ask: the null player records what would play.
        Sound::PlayerKind sound = Sound::PlayerKind::None;
    };
    explicit TestHost(const Audio& audio);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    ZefHost::HostSetup& host() { return host_; }
    const std::string& dataDir() const { return dataDir_; }
    std::shared_ptr<Config::IZefConfig> config() const;
    // The simulated audio world behind the voice library's registry objects.
    std::shared_ptr<ZefVoice::sim::SimWorld> voiceWorld() const;

private:
    void start(const Audio& audio);

    std::unique_ptr<TempDir> ownDir_;
    std::string dataDir_;
    TempDir modules_;
    ZefHost::HostSetup host_;
    // What the host changes for the whole process, as it was before.
    bool poolWasOpen_ = true;
    std::string moduleFolderBefore_;
    std::string programDataFolderBefore_;
};

}  // namespace ZefTest
