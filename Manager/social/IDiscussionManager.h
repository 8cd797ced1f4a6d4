#pragma once

#include <cstdint>
#include <unordered_map>

namespace ZefCore {

// Discussions (group chats).
class IDiscussionManager {
public:
    virtual ~IDiscussionManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // From discussion id to its current info version; on the logic thread.
    virtual void syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& infoVersions) = 0;
    // Queues a fetch of the discussion's member list; on the logic thread.
    virtual void queueDiscussionUidListGetRequest(uint64_t discussionId) = 0;
};

}  // namespace ZefCore
