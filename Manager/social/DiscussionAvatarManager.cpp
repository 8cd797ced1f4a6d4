/*
 * Keeps two member sets per discussion in cache_, guarded by mutex_: the few the database picks
 * for the avatar, and the rest. A lookup goes through serve, which answers from the cache or loads
 * the sets on a miss, while the member signals go through reloadAvatarMemberSet, which replaces a
 * cached pair. Each entry carries a ready flag that decides whether getAvatarMemberSet hands the
 * sets out; fetchAvatarMemberSet hands them out regardless.
 */
#include "Manager/social/DiscussionAvatarManager.h"

#include <algorithm>
#include <iterator>

#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

DiscussionAvatarManager::DiscussionAvatarManager()
    : connections_(std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>()) {
    // The handlers capture a bare this, so the connections must not outlive the object;
    // connections_ holds them for the destructor to drop.
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    connections_->add(signals->connect<NamedSignals::MembersAddedToDiscussion::Sig>(
        NamedSignals::MembersAddedToDiscussion::name,
        [this](uint64_t id, std::vector<uint64_t> uids) { onMembersAddedToDiscussion(id, std::move(uids)); },
        "DiscussionAvatarManager::onMembersAddedToDiscussion"));
    connections_->add(signals->connect<NamedSignals::MembersRemovedFromDiscussion::Sig>(
        NamedSignals::MembersRemovedFromDiscussion::name,
        [this](uint64_t id, std::vector<uint64_t> uids) { onMembersRemovedFromDiscussion(id, std::move(uids)); },
        "DiscussionAvatarManager::onMembersRemovedFromDiscussion"));
}

DiscussionAvatarManager::~DiscussionAvatarManager() {
    // Dropping the connections comes before cancelAll, so that a late signal does not queue
    // another callback after the pending ones were cancelled.
    connections_.reset();
    callbacks_.cancelAll();
}

// Adds to the given sets without clearing them, and members already in avatarMembers are also kept
// out of otherMembers, so callers pass empty sets. Without a database manager both stay as they
// were.
void DiscussionAvatarManager::getAvatarMemberSetHelper(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                                       std::set<uint64_t>& otherMembers) {
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) {
        ZEF_VERIFY("Failed to get db manager");
        return;
    }
    db->getDiscussionMembersLimited(discussionId, avatarMembers, kAvatarMemberCount);
    std::set<uint64_t> all;
    db->getDiscussionMembers(discussionId, all);
    // set_difference needs sorted input, which std::set provides. With all members {1,2,3,5,8,9}
    // and avatar members {1,2,3,5}, otherMembers receives {8,9}.
    std::set_difference(all.begin(), all.end(), avatarMembers.begin(), avatarMembers.end(),
                        std::inserter(otherMembers, otherMembers.end()));
}

bool DiscussionAvatarManager::serve(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                    std::set<uint64_t>& otherMembers, bool onlyReady) {
    auto it = cache_.find(discussionId);
    if (it != cache_.end()) {
        // An entry that is not ready still returns false when onlyReady is off, but its sets are
        // copied out. With onlyReady on, the caller's sets are left alone.
        if (it->second.ready || !onlyReady) {
            avatarMembers = it->second.avatarMembers;
            otherMembers = it->second.otherMembers;
        }
        return it->second.ready;
    }
    // Loaded into fresh sets, so that what the caller's sets held never becomes a member.
    std::set<uint64_t> avatar, other;
    getAvatarMemberSetHelper(discussionId, avatar, other);
    // An empty result is not cached, so the next call asks the database again.
    if (avatar.empty() && other.empty()) return false;
    // The entry copies both sets, so this must come before the swaps, which leave the caller's old
    // contents in the locals.
    cache_.emplace(discussionId, AvatarMemberSetInfo(true, avatar, other));
    avatarMembers.swap(avatar);
    otherMembers.swap(other);
    return true;
}

bool DiscussionAvatarManager::getAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                                 std::set<uint64_t>& otherMembers) {
    boost::mutex::scoped_lock lock(mutex_);
    return serve(discussionId, avatarMembers, otherMembers, true);
}

void DiscussionAvatarManager::fetchAvatarMemberSet(uint64_t discussionId, std::set<uint64_t>& avatarMembers,
                                                   std::set<uint64_t>& otherMembers) {
    boost::mutex::scoped_lock lock(mutex_);
    serve(discussionId, avatarMembers, otherMembers, false);
}

void DiscussionAvatarManager::setAvatarMemberSetReady(uint64_t discussionId, bool ready) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = cache_.find(discussionId);
    if (it != cache_.end()) {
        it->second.ready = ready;
        return;
    }
    // An uncached discussion is loaded here so that the flag has an entry to live in. If nothing
    // loads, the flag is not remembered, and a later load by serve starts as ready.
    std::set<uint64_t> avatar, other;
    getAvatarMemberSetHelper(discussionId, avatar, other);
    if (avatar.empty() && other.empty()) return;
    cache_.emplace(discussionId, AvatarMemberSetInfo(ready, avatar, other));
}

void DiscussionAvatarManager::reloadAvatarMemberSet(uint64_t discussionId) {
    std::set<uint64_t> avatar, other;
    getAvatarMemberSetHelper(discussionId, avatar, other);
    // An empty read, which is also what a missing database manager gives, leaves the cached entry
    // as it is.
    if (avatar.empty() && other.empty()) return;
    auto it = cache_.find(discussionId);
    if (it == cache_.end()) {
        cache_.emplace(discussionId, AvatarMemberSetInfo(true, avatar, other));
        return;
    }
    // A reload makes the entry ready again, even after setAvatarMemberSetReady had set it to
    // false.
    it->second.ready = true;
    it->second.avatarMembers.swap(avatar);
    it->second.otherMembers.swap(other);
}

void DiscussionAvatarManager::onMembersAddedToDiscussion(uint64_t discussionId, std::vector<uint64_t> uids) {
    // Off the logic thread this queues the same call there and returns true; the queued run gets
    // false and continues below. The lock is taken only after this check. The uids are not applied
    // to the cached sets, because a change of members can also change which ones the database
    // picks for the avatar.
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionAvatarManager::onMembersAddedToDiscussion,
                                     discussionId, uids)) {
        return;
    }
    Framework::assertOnLogicThread();
    boost::mutex::scoped_lock lock(mutex_);
    reloadAvatarMemberSet(discussionId);
}

void DiscussionAvatarManager::onMembersRemovedFromDiscussion(uint64_t discussionId, std::vector<uint64_t> uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionAvatarManager::onMembersRemovedFromDiscussion,
                                     discussionId, uids)) {
        return;
    }
    Framework::assertOnLogicThread();
    boost::mutex::scoped_lock lock(mutex_);
    reloadAvatarMemberSet(discussionId);
}

}  // namespace ZefCore
