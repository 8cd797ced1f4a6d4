#pragma once

namespace ZefCore {

// The user-information cache and the buddy list.
class IUserInfoManager {
public:
    virtual ~IUserInfoManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // Asks for the buddy information list with the versions of the stored buddy-list record.
    virtual void sendBuddyInfoListGetRequest() = 0;
    // Queues every cached buddy for a refresh of its Zef information.
    virtual void updateAllBuddyZefInfo() = 0;
};

}  // namespace ZefCore
