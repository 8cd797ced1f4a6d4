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

// The host layer set up in a fresh temporary data folder, as zefhost sets it up, and torn down
// with the object. Module look-ups never load a module from disk while it lives (its module
// folder is an empty folder of its own), so tests that link the module statically stay alone.
class TestHost {
public:
    TestHost();
    ~TestHost();

    ZefHost::HostSetup& host() { return host_; }
    const std::string& dataDir() const { return dir_.path(); }
    std::shared_ptr<Config::IZefConfig> config() const;
    // The simulated audio world behind the voice library's registry objects.
    std::shared_ptr<ZefVoice::sim::SimWorld> voiceWorld() const;

private:
    TempDir dir_;
    TempDir modules_;
    ZefHost::HostSetup host_;
};

}  // namespace ZefTest
