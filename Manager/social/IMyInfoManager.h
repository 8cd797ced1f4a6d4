#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// The own user record and its status stack.
class IMyInfoManager {
public:
    virtual ~IMyInfoManager() = default;

    // The signed-in user's id and status; an id of 0 changes nothing.
    virtual void setLoginData(uint64_t uid, uint32_t status) = 0;
    virtual void initFromDatabase() = 0;
    // False, `uid` untouched, while no uid is known. Any thread.
    virtual bool getMyUid(uint64_t& uid) = 0;
    // A copy of the own Kez record once one was received; false, `out` untouched, before.
    virtual bool getMyKezInfo(boost::shared_ptr<Data::UserKezInfo>& out) = 0;
    // Asks the server for the own account information.
    virtual void sendUserAccountInfoGetRequest() = 0;
};

}  // namespace ZefCore
