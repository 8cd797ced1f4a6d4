#pragma once

#include <atomic>

#include "host/siblings/ILoginModuleManager.h"

namespace ZefLogin {

// The host's stand-in for the login module's manager: there is no login module here, so a call
// is logged and counted for the host's report and for tests.
class HostLoginManager : public ILoginManager {
public:
    void notifyVersionOutdated() override;

    unsigned versionOutdatedCalls() const { return versionOutdatedCalls_.load(); }

private:
    std::atomic<unsigned> versionOutdatedCalls_{0};
};

}  // namespace ZefLogin
