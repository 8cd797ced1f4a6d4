#pragma once

namespace ZefCore {

// Discussions (group chats).
class IDiscussionManager {
public:
    virtual ~IDiscussionManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
};

}  // namespace ZefCore
