#pragma once

#include <cstdint>
#include <vector>

namespace ZefCore {

// The user-information cache and the buddy list.
class IUserInfoManager {
public:
    virtual ~IUserInfoManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // Queues the uids for a batched request of their basic information; any thread.
    virtual void sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) = 0;
};

}  // namespace ZefCore
