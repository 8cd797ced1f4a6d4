#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "host/siblings/ILoginModuleManager.h"

namespace ZefLogin {

// The host's stand-in for the login module's manager: there is no login module here, so a call
// is logged and counted for the host's report and for tests, and handed to the hook of the
// program that signs in in the login module's place.
class HostLoginManager : public ILoginManager {
public:
    void notifyVersionOutdated() override;

    unsigned versionOutdatedCalls() const { return versionOutdatedCalls_.load(); }
    // Called on the caller's thread for each notifyVersionOutdated; an empty hook removes it.
    void setVersionOutdatedHook(std::function<void()> hook);

private:
    std::atomic<unsigned> versionOutdatedCalls_{0};
    std::mutex mutex_;
    std::function<void()> versionOutdatedHook_;
};

}  // namespace ZefLogin
