#pragma once

namespace ZefCore {

// The member sets from which discussion icons are drawn.
class IDiscussionAvatarManager {
public:
    virtual ~IDiscussionAvatarManager() = default;
};

}  // namespace ZefCore
