#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "Manager/social/IDiscussionAvatarManager.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// Caches, per discussion, the avatar members (the database's first four) and the other members,
// and reloads a discussion's sets on the logic thread whenever its members change. Reads run on
// the caller's thread under the cache lock. Registry object, deleted through its interface.
class DiscussionAvatarManager : public IDiscussionAvatarManager {
public:
    // How many members an icon is made of.
    static constexpr uint32_t kAvatarMemberCount = 4;

    struct AvatarMemberSetInfo {
        AvatarMemberSetInfo(bool ready_, const std::set<uint64_t>& avatar, const std::set<uint64_t>& other)
            : ready(ready_), avatarMembers(avatar), otherMembers(other) {}
        bool ready = false;
        std::set<uint64_t> avatarMembers;
        std::set<uint64_t> otherMembers;
    };

    DiscussionAvatarManager();
    ~DiscussionAvatarManager() override;
    DiscussionAvatarManager(const DiscussionAvatarManager&) = delete;
    DiscussionAvatarManager& operator=(const DiscussionAvatarManager&) = delete;

    bool getAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                            std::set<uint64_t>& otherMembers) override;
    void fetchAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                              std::set<uint64_t>& otherMembers) override;
    void setAvatarMemberSetReady(uint64_t discussionId, bool ready) override;

    // Reads a discussion's two sets from the database into the sets given (added to them).
    static void getAvatarMemberSetHelper(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                         std::set<uint64_t>& otherMembers);

    // The member-signal handlers; both reload the discussion's sets on the logic thread.
    void onMembersAddedToDiscussion(uint64_t discussionId, std::vector<uint64_t> uids);
    void onMembersRemovedFromDiscussion(uint64_t discussionId, std::vector<uint64_t> uids);

private:
    // With the cache lock held.
    void reloadAvatarMemberSet(uint64_t discussionId);
    // Serves slots 1 and 2 with the cache lock held; `onlyReady`: slot 1's rule.
    bool serve(uint64_t discussionId, std::set<uint64_t>& avatarMembers, std::set<uint64_t>& otherMembers,
               bool onlyReady);

    std::unordered_map<uint64_t, AvatarMemberSetInfo> cache_;
    boost::mutex mutex_;
    std::shared_ptr<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>> connections_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
