#pragma once

namespace ZefCore {

// The games that users play.
class IUserGameInfoManager {
public:
    virtual ~IUserGameInfoManager() = default;
};

}  // namespace ZefCore
