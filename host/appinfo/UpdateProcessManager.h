#pragma once

#include <atomic>
#include <cstdint>

#include "host/appinfo/IUpdateProcessManager.h"

namespace ZefGame {

// The host's update-process manager. This host has no installer channel of its own, so a check
// is recorded and logged; the count lets the host and its tests see that checks were asked for.
class UpdateProcessManager : public IUpdateProcessManager {
public:
    bool startUpdateCheck() override;

    // Checks asked for since construction.
    uint64_t checkCount() const { return checks_.load(); }

private:
    std::atomic<uint64_t> checks_{0};
};

}  // namespace ZefGame
