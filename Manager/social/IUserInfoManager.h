#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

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
    // A new copy of the complete cached record of `uid`; false, `out` unchanged, when there is
    // none.
    virtual bool getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) = 0;
    // True when the cache holds the user and the record is a buddy's; false for users it does
    // not hold.
    virtual bool isBuddy(uint64_t uid) = 0;
};

}  // namespace ZefCore
