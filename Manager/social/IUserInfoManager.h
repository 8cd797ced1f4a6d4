#pragma once

namespace ZefCore {

// The user-information cache and the buddy list.
class IUserInfoManager {
public:
    virtual ~IUserInfoManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
};

}  // namespace ZefCore
