#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZefGame {

// The host's application-information manager: which applications and games are installed.
class IAppInfoManager {
public:
    virtual ~IAppInfoManager() = default;

    // The registry key of the game module's plug-in object.
    virtual bool setGameModuleKey(const std::wstring& key) = 0;
    // The module stops; `afterLoginDone` says whether its second start stage had completed.
    virtual void uninit(bool afterLoginDone) = 0;
    virtual bool getInstalledAppIds(std::vector<uint32_t>& ids) = 0;
    // A numeric property of an application; false when the application is unknown.
    virtual bool getAppProperty(uint32_t appId, uint32_t& value) = 0;
};

}  // namespace ZefGame
