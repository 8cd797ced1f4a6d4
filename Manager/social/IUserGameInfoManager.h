#pragma once

namespace ZefCore {

// The games that users play.
class IUserGameInfoManager {
public:
    virtual ~IUserGameInfoManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
};

}  // namespace ZefCore
