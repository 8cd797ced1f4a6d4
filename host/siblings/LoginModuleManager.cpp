/*
 * Counts and logs each outdated-version call, then runs a copy of the hook taken under the lock,
 * so the hook may itself set another hook or call in again without deadlock.
 */
#include "host/siblings/LoginModuleManager.h"

#include "host/basekit/Logger.h"

namespace ZefLogin {

void HostLoginManager::notifyVersionOutdated() {
    const unsigned count = ++versionOutdatedCalls_;
    Logger::LogA(2, "ZefLoginModule", "notify_version_outdated|count=%u", count);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = versionOutdatedHook_;
    }
    if (hook) hook();
}

void HostLoginManager::setVersionOutdatedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    versionOutdatedHook_ = std::move(hook);
}

}  // namespace ZefLogin
