// The discussion requests: the synchronisation of the list after each login-information reply
// and the user's own operations. None changes a record; the replies do.
#include <boost/make_shared.hpp>

#include "Manager/social/DiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

const char kTag[] = "ZefDiscussion";

// My uid from the my-info manager; taken before the manager's own lock.
bool myUid(uint64_t& uid) {
    // Fails when there is no my-info manager or it has no uid yet. Callers must test the result:
    // `me` then stays 0 in them and would match a record whose owner is 0.
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    return myInfo && myInfo->getMyUid(uid);
}

// The %llu of the log formats needs exactly unsigned long long, while uint64_t is unsigned long on
// some platforms.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// Compares the server's id -> version map with the cache in two passes: stale or unknown
// discussions are requested in batches, then cached ones absent from the map are treated as left.
// An empty map therefore requests nothing and marks every cached discussion not yet deleted as
// left.
void DiscussionManager::syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& versions) {
    Framework::assertOnLogicThread();
    std::vector<uint64_t> left;
    {
        boost::mutex::scoped_lock lock(mutex_);
        // A new generation: replies to the requests of an earlier call no longer count.
        const uint64_t generation = ++syncGeneration_;
        // Reset under the same lock as the new generation, so the count covers this call's
        // requests alone.
        outstandingInfoRequests_ = 0;
        bool requested = false;

        auto it = versions.begin();
        while (it != versions.end()) {
            auto request = boost::make_shared<ZefData::DiscussionInfoGetRequest>();
            for (; it != versions.end() && static_cast<size_t>(request->discussion_ids_size()) < kInfoRequestBatch;
                 ++it) {
                // An equal or newer cached version is skipped: cached 5 against 5 asks nothing,
                // cached 4 against 5 asks again.
                auto cached = discussions_.find(it->first);
                if (cached == discussions_.end() || cached->second.infoVersion < it->second) {
                    request->add_discussion_ids(it->first);
                }
            }
            // The inner loop stops short of a full batch only at the end of the map, so an empty
            // request means the remaining ids were all up to date and the outer loop ends too.
            if (request->discussion_ids_size() == 0) continue;
            const int32_t num = ++outstandingInfoRequests_;
            requested = true;
            Logger::LogA(1, kTag, "send_discussion_info_req|num=%d", num);
            sendRequestAlt<ZefData::Cmd::kDiscussionInfoGet>(&DiscussionManager::onDiscussionInfoGetReply, generation,
                                                             request);
        }

        // Records already deleted are passed over, so a later sync does not announce the same
        // departure again. The key is still read after the helper, which must therefore leave the
        // entry in the map.
        for (auto& entry : discussions_) {
            if (entry.second.deleted || versions.count(entry.first) != 0) continue;
            deleteDiscussionHelper(entry.second);
            Logger::LogA(0, kTag, "leave_discussion|id=%llu", ull(entry.first));
            left.push_back(entry.first);
        }

        // With no information request on its way there is no reply to wait for, so the queued
        // member-list requests go out now; otherwise they stay in the queue.
        if (!requested) sendQueuedUidListRequests();
    }
    // Emitted after mutex_ is released, so that a handler may call back into the manager;
    // boost::mutex cannot be locked twice by one thread.
    for (uint64_t id : left) emitNamedSignal<NamedSignals::DiscussionLeft>(0u, id, true);
}

// The caller holds mutex_. Each request is marked pending and sent in queue order, and the queue
// is emptied afterwards so that nothing in it goes out a second time.
void DiscussionManager::sendQueuedUidListRequests() {
    for (const auto& request : uidListRequestQueue_) {
        const uint64_t id = request->discussion_id();
        sendUidListRequest(request);
        Logger::LogA(0, kTag, "update_discussion|id=%llu", ull(id));
    }
    uidListRequestQueue_.clear();
}

void DiscussionManager::sendUidListRequest(const boost::shared_ptr<ZefData::DiscussionUidListGetRequest>& request) {
    // Pending until the request ends in onDiscussionUidListGetReply, whatever becomes of it.
    pendingUidListIds_.insert(request->discussion_id());
    sendRequestAlt<ZefData::Cmd::kDiscussionUidListGet>(&DiscussionManager::onDiscussionUidListGetReply, 0ull,
                                                        request);
}

// Only stores the request; sendQueuedUidListRequests sends it later. The duplicate test comes
// before the bound, so an id already waiting in a full queue returns without a warning.
void DiscussionManager::queueDiscussionUidListGetRequest(uint64_t discussionId) {
    Framework::assertOnLogicThread();
    boost::mutex::scoped_lock lock(mutex_);
    // One request per discussion, and no more than a bound: each login-information reply queues
    // its list again, and a discussion that is never cached would otherwise pile up.
    for (const auto& queued : uidListRequestQueue_) {
        if (queued->discussion_id() == discussionId) return;
    }
    if (uidListRequestQueue_.size() >= kMaxQueuedUidListRequests) {
        Logger::LogA(2, kTag, "uid_list_queue_full|id=%llu", ull(discussionId));
        return;
    }
    auto request = boost::make_shared<ZefData::DiscussionUidListGetRequest>();
    request->set_discussion_id(discussionId);
    uidListRequestQueue_.push_back(request);
}

// Off the logic thread the call is posted there with its arguments and this one returns; the other
// operations start the same way. Only the owner of a cached, undeleted discussion gets a request
// sent, and other cases end without a signal from here.
void DiscussionManager::setDiscussionAsPermament(uint64_t discussionId, bool permanent) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::setDiscussionAsPermament, discussionId,
                                     permanent)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (isDiscussionDeleted(discussionId)) return;
    uint64_t me = 0;
    const bool haveMe = myUid(me);
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return;
    if (!haveMe) {
        ZEF_VERIFY("Failed to get my id");
        return;
    }
    if (it->second.owner != me) return;
    auto request = boost::make_shared<ZefData::DiscussionInfoModifyRequest>();
    request->mutable_info()->set_discussion_id(discussionId);
    // The whole flags word is sent, so it is built from the cached one with only bit 0 changed:
    // flags 6 become 7 for permanent, and 7 become 6 otherwise.
    request->mutable_info()->set_flags(permanent ? (it->second.flags | 1u) : (it->second.flags & ~1u));
    sendRequestAlt<ZefData::Cmd::kDiscussionInfoModify>(&DiscussionManager::onDiscussionInfoModifyReply, 0ull, request);
}

// Needs a name and between 2 and kMaxCreateMembers entries; an empty name or a short list is
// dropped silently, too long a list is logged. No lock is taken, as no cached record is read. The
// tag travels as the request context and so comes back to onDiscussionCreateReply.
void DiscussionManager::createDiscussion(const std::string& name, const std::vector<uint64_t>& members, unsigned tag) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::createDiscussion, name, members, tag)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (name.empty()) return;
    const size_t n = members.size();
    if (n < 2) return;
    if (n > kMaxCreateMembers) {
        Logger::LogA(3, kTag, "create_failed|size=%u", static_cast<unsigned>(n));
        return;
    }
    auto request = boost::make_shared<ZefData::DiscussionCreateRequest>();
    request->set_name(name);
    for (uint64_t uid : members) request->add_uids(uid);
    Logger::LogA(1, kTag, "req_create|name=%s, size=%u", name.c_str(), static_cast<unsigned>(n));
    sendRequestAlt<ZefData::Cmd::kDiscussionCreate>(&DiscussionManager::onDiscussionCreateReply,
                                                    static_cast<unsigned long long>(tag), request);
}

// Open to members as well as the owner, so no uid is compared. The cached record stays as it is
// until the reply is handled.
void DiscussionManager::leaveDiscussion(uint64_t discussionId) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::leaveDiscussion, discussionId)) return;
    Framework::assertOnLogicThread();
    if (isDiscussionDeleted(discussionId)) return;
    auto request = boost::make_shared<ZefData::DiscussionLeaveRequest>();
    request->set_discussion_id(discussionId);
    Logger::LogA(1, kTag, "req_leave|id=%llu", ull(discussionId));
    sendRequestAlt<ZefData::Cmd::kDiscussionLeave>(&DiscussionManager::onDiscussionLeaveReply, 0ull, request);
}

void DiscussionManager::modifyDiscussionName(uint64_t discussionId, const std::string& name) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::modifyDiscussionName, discussionId, name)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (isDiscussionDeleted(discussionId) || name.empty()) return;
    auto request = boost::make_shared<ZefData::DiscussionInfoModifyRequest>();
    request->mutable_info()->set_discussion_id(discussionId);
    request->mutable_info()->set_name(name);
    sendRequestAlt<ZefData::Cmd::kDiscussionInfoModify>(&DiscussionManager::onDiscussionInfoModifyReply, 0ull, request);
}

void DiscussionManager::inviteMembersToDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::inviteMembersToDiscussion, discussionId,
                                     uids)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (isDiscussionDeleted(discussionId) || uids.empty()) return;
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it != discussions_.end()) {
        // The limit is tested on the union, so people already in the discussion are not counted
        // twice: with 9 members and a limit of 10, inviting one present and one new uid gives 10
        // and passes, two new ones give 11 and are refused. An uncached discussion skips this test
        // and leaves the decision to the server.
        std::set<uint64_t> together = it->second.members;
        together.insert(uids.begin(), uids.end());
        if (together.size() > it->second.memberLimit) {
            Logger::LogA(2, kTag, "member_limit_exceeded|size=%u", static_cast<unsigned>(together.size()));
            return;
        }
    }
    auto request = boost::make_shared<ZefData::DiscussionInviteRequest>();
    request->set_discussion_id(discussionId);
    for (uint64_t uid : uids) request->add_uids(uid);
    Logger::LogA(1, kTag, "req_invite|id=%llu, size=%u", ull(discussionId), static_cast<unsigned>(uids.size()));
    sendRequestAlt<ZefData::Cmd::kDiscussionInvite>(&DiscussionManager::onDiscussionInviteReply, 0ull, request);
}

void DiscussionManager::kickMemberFromDiscussion(uint64_t discussionId, uint64_t uid) {
    kickMembersFromDiscussion(discussionId, std::vector<uint64_t>{uid});
}

// Unlike an invitation this needs a cached record, since ownership can be read only from there.
// Owner and deleted flag are read under one lock, which is held until the request is handed over.
void DiscussionManager::kickMembersFromDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::kickMembersFromDiscussion, discussionId,
                                     uids)) {
        return;
    }
    Framework::assertOnLogicThread();
    uint64_t me = 0;
    const bool haveMe = myUid(me);
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) {
        Logger::LogA(3, kTag, "kick_failed_no_discussion|id=%llu", ull(discussionId));
        return;
    }
    // A missing uid is reported on its own here and then falls into the common refusal below.
    if (!haveMe) ZEF_VERIFY("Failed to get my id");
    if (!haveMe || it->second.owner != me || it->second.deleted) {
        Logger::LogA(3, kTag, "kick_failed_not_owner_or_deleleted|id=%llu", ull(discussionId));
        return;
    }
    auto request = boost::make_shared<ZefData::DiscussionKickRequest>();
    request->set_discussion_id(discussionId);
    for (uint64_t uid : uids) request->add_uids(uid);
    sendRequest<ZefData::Cmd::kDiscussionKick>(&DiscussionManager::onDiscussionKickReply, 0ull, request);
}

// Uses the same modify request as the name and the permanent flag, with only the owner field set.
// The cached owner is unchanged meanwhile, so owner operations still pass their local test until
// the reply arrives.
void DiscussionManager::transferDiscussionOwner(uint64_t discussionId, uint64_t newOwner) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::transferDiscussionOwner, discussionId,
                                     newOwner)) {
        return;
    }
    Framework::assertOnLogicThread();
    uint64_t me = 0;
    const bool haveMe = myUid(me);
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return;
    if (!haveMe) {
        ZEF_VERIFY("Failed to get my id");
        return;
    }
    if (it->second.owner != me || it->second.deleted) return;
    auto request = boost::make_shared<ZefData::DiscussionInfoModifyRequest>();
    request->mutable_info()->set_discussion_id(discussionId);
    request->mutable_info()->set_owner_uid(newOwner);
    sendRequestAlt<ZefData::Cmd::kDiscussionInfoModify>(&DiscussionManager::onDiscussionInfoModifyReply, 0ull, request);
}

}  // namespace ZefCore
