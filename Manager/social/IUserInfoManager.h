#pragma once

namespace ZefCore {

// The user-information cache and the buddy list.
class IUserInfoManager {
public:
    virtual ~IUserInfoManager() = default;
};

}  // namespace ZefCore
