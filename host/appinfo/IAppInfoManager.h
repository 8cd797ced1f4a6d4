#pragma once

namespace ZefGame {

// The host's application-information manager.
class IAppInfoManager {
public:
    virtual ~IAppInfoManager() = default;
};

}  // namespace ZefGame
