#pragma once

#include <cstdint>

namespace ZefCore {

// The own user record and its status stack.
class IMyInfoManager {
public:
    virtual ~IMyInfoManager() = default;

    // The signed-in user's id and status; an id of 0 changes nothing.
    virtual void setLoginData(uint64_t uid, uint32_t status) = 0;
    virtual void initFromDatabase() = 0;
    // False while my uid is 0; any thread, takes only the manager's own lock.
    virtual bool getMyUid(uint64_t& uid) = 0;
    // Asks the server for the own account information.
    virtual void sendUserAccountInfoGetRequest() = 0;
};

}  // namespace ZefCore
