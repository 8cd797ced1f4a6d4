#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "host/appinfo/IAppInfoManager.h"

namespace ZefGame {

class AppInfoManager : public IAppInfoManager {
public:
    bool setGameModuleKey(const std::wstring& key) override;
    void uninit(bool afterLoginDone) override;
    bool getInstalledAppIds(std::vector<uint32_t>& ids) override;
    bool getAppProperty(uint32_t appId, uint32_t& value) override;

    // Host side: the installed applications and their properties.
    void setInstalledApp(uint32_t appId, uint32_t property);
    std::wstring gameModuleKey() const;
    // What the last uninit said, if it was called.
    std::optional<bool> lastUninit() const;

private:
    mutable std::mutex mutex_;
    std::wstring gameModuleKey_;
    std::map<uint32_t, uint32_t> apps_;
    std::optional<bool> lastUninit_;
};

}  // namespace ZefGame
