#pragma once

namespace ZefCore {

// Discussions (group chats).
class IDiscussionManager {
public:
    virtual ~IDiscussionManager() = default;
};

}  // namespace ZefCore
