#pragma once

#include <cstdint>
#include <set>

namespace ZefCore {

// The member sets from which discussion icons are drawn: up to four avatar members and the
// other members of each discussion. Any thread.
class IDiscussionAvatarManager {
public:
    virtual ~IDiscussionAvatarManager() = default;

    // The cached sets when they are marked ready (true), else the caller's sets stay (false). A
    // discussion asked for the first time is loaded from the database.
    virtual bool getAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                    std::set<uint64_t>& otherMembers) = 0;
    // The same, ready or not.
    virtual void fetchAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                      std::set<uint64_t>& otherMembers) = 0;
    virtual void setAvatarMemberSetReady(uint64_t discussionId, bool ready) = 0;
};

}  // namespace ZefCore
