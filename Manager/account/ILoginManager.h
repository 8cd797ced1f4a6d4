#pragma once

#include <cstdint>

namespace ZefCore {

// Signs the user in.
class ILoginManager {
public:
    virtual ~ILoginManager() = default;

    // The current login's user id and status; false, writing nothing, while no user is known.
    virtual bool getLoginUid(uint64_t& uid, uint32_t& status) = 0;
};

}  // namespace ZefCore
