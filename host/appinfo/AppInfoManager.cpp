/*
 * Keeps what the host says about applications and what the game module reports about itself, in
 * memory behind one mutex. The host fills the map through setInstalledApp(), the query calls read
 * from it, and results leave as copies, so no reference to guarded data gets out.
 */
#include "host/appinfo/AppInfoManager.h"

#include "host/basekit/Logger.h"

namespace ZefGame {

bool AppInfoManager::setGameModuleKey(const std::wstring& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    gameModuleKey_ = key;
    return true;
}

void AppInfoManager::uninit(bool afterLoginDone) {
    Logger::LogA(1, "ZefAppInfo", "app_info_uninit|after_login=%d", afterLoginDone ? 1 : 0);
    std::lock_guard<std::mutex> lock(mutex_);
    lastUninit_ = afterLoginDone;
}

bool AppInfoManager::getInstalledAppIds(std::vector<uint32_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller's list is replaced, not extended, and the ids come out ascending because apps_ is
    // ordered.
    ids.clear();
    for (const auto& app : apps_) ids.push_back(app.first);
    return true;
}

bool AppInfoManager::getAppProperty(uint32_t appId, uint32_t& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = apps_.find(appId);
    if (it == apps_.end()) return false;
    value = it->second;
    return true;
}

void AppInfoManager::setInstalledApp(uint32_t appId, uint32_t property) {
    std::lock_guard<std::mutex> lock(mutex_);
    apps_[appId] = property;
}

std::wstring AppInfoManager::gameModuleKey() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gameModuleKey_;
}

std::optional<bool> AppInfoManager::lastUninit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUninit_;
}

}  // namespace ZefGame
