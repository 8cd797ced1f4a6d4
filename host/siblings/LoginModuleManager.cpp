#include "host/siblings/LoginModuleManager.h"

#include "host/basekit/Logger.h"

namespace ZefLogin {

void HostLoginManager::notifyVersionOutdated() {
    const unsigned count = ++versionOutdatedCalls_;
    Logger::LogA(2, "ZefLoginModule", "notify_version_outdated|count=%u", count);
}

}  // namespace ZefLogin
