// The replies to the discussion requests, direct and relayed from the user's other clients.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <boost/make_shared.hpp>

#include "Manager/social/DiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

// Applies server replies to the discussion cache, whether they answer this client's own requests
// or are relayed from another client of the user. Two dispatchers pick a typed handler by command;
// the handler moves to the logic thread, checks the message, changes the cache under `mutex_` and
// emits signals after unlocking. A synchronisation links two of them: information replies bring
// records, which release the queued member-list requests of cached discussions, and the last
// counted reply drops what is still queued. Replies to the user's own actions often carry no data,
// so those handlers take ids and uids from the request.
const char kTag[] = "ZefDiscussion";

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// False when the manager is missing or has no uid yet; `uid` counts only after true. Callers start
// it at 0 and keep the result, because they handle the unknown case differently.
bool myUid(uint64_t& uid) {
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    return myInfo && myInfo->getMyUid(uid);
}

// Queues the uids for basic information; never under the manager's lock.
void requestBasicInfo(const std::vector<uint64_t>& uids) {
    if (std::shared_ptr<IUserInfoManager> users = getUserInfoManager()) {
        users->sendUpdateUserBasicInfoListRequest(uids);
    } else {
        ZEF_VERIFY("Failed to get user info manager");
    }
}

}  // namespace

// --- Dispatch -------------------------------------------------------------------------------

void DiscussionManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                   const char* reply, unsigned replyLength, const char* request,
                                   unsigned requestLength) {
    namespace Cmd = ZefData::Cmd;
    // The request bytes travel with the reply because several replies are empty packets: the
    // handler then learns from the request which discussion and which uids were meant.
    switch (header.cmd()) {
        case Cmd::kDiscussionCreate:
            Net::dispatchReply<Cmd::kDiscussionCreate>(this, &DiscussionManager::onDiscussionCreateReply, header,
                                                       context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionInfoGet:
            Net::dispatchReply<Cmd::kDiscussionInfoGet>(this, &DiscussionManager::onDiscussionInfoGetReply, header,
                                                        context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionInfoModify:
            Net::dispatchReply<Cmd::kDiscussionInfoModify>(this, &DiscussionManager::onDiscussionInfoModifyReply,
                                                           header, context, reply, replyLength, request,
                                                           requestLength);
            break;
        case Cmd::kDiscussionUidListGet:
            Net::dispatchReply<Cmd::kDiscussionUidListGet>(this, &DiscussionManager::onDiscussionUidListGetReply,
                                                           header, context, reply, replyLength, request,
                                                           requestLength);
            break;
        case Cmd::kDiscussionInvite:
            Net::dispatchReply<Cmd::kDiscussionInvite>(this, &DiscussionManager::onDiscussionInviteReply, header,
                                                       context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionLeave:
            Net::dispatchReply<Cmd::kDiscussionLeave>(this, &DiscussionManager::onDiscussionLeaveReply, header,
                                                      context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionKick:
            Net::dispatchReply<Cmd::kDiscussionKick>(this, &DiscussionManager::onDiscussionKickReply, header,
                                                     context, reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// Only the five commands that change something are relayed to the handlers. The two reads, records
// and member lists, are absent, so they reach their handlers through `onC2SReply` alone, where the
// count of outstanding requests and the pending ids are kept.
void DiscussionManager::onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply,
                                      unsigned replyLength, const char* request, unsigned requestLength) {
    namespace Cmd = ZefData::Cmd;
    switch (header.cmd()) {
        case Cmd::kDiscussionCreate:
            Net::dispatchSyncedReply<Cmd::kDiscussionCreate>(this, &DiscussionManager::onDiscussionCreateReply, header,
                                                             reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionInfoModify:
            Net::dispatchSyncedReply<Cmd::kDiscussionInfoModify>(
                this, &DiscussionManager::onDiscussionInfoModifyReply, header, reply, replyLength, request,
                requestLength);
            break;
        case Cmd::kDiscussionInvite:
            Net::dispatchSyncedReply<Cmd::kDiscussionInvite>(this, &DiscussionManager::onDiscussionInviteReply, header,
                                                             reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionLeave:
            Net::dispatchSyncedReply<Cmd::kDiscussionLeave>(this, &DiscussionManager::onDiscussionLeaveReply, header,
                                                            reply, replyLength, request, requestLength);
            break;
        case Cmd::kDiscussionKick:
            Net::dispatchSyncedReply<Cmd::kDiscussionKick>(this, &DiscussionManager::onDiscussionKickReply, header,
                                                           reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// --- 369: discussion records ----------------------------------------------------------------

void DiscussionManager::sendQueuedUidListRequestsForCached(const std::set<uint64_t>& dropped) {
    // Splits the queue three ways. With requests for 4, 5 and 6 queued, 5 dropped and only 4
    // cached, the request for 4 is sent, 5 disappears and 6 is kept for a later reply.
    std::vector<boost::shared_ptr<ZefData::DiscussionUidListGetRequest>> waiting;
    for (const auto& request : uidListRequestQueue_) {
        const uint64_t id = request->discussion_id();
        // Tested before the cache lookup, because a discussion just declared invalid can still be
        // cached: its deletion comes later in the reply handler.
        if (dropped.count(id) != 0) continue;
        if (discussions_.count(id) == 0) {
            waiting.push_back(request);
            continue;
        }
        sendUidListRequest(request);
        Logger::LogA(0, kTag, "update_sent|id=%llu", ull(id));
    }
    // The queue is replaced only after the loop, since changing it during the iteration would
    // invalidate the iterators. Sent and dropped requests leave it together here.
    uidListRequestQueue_.swap(waiting);
}

void DiscussionManager::onDiscussionInfoGetReply(unsigned command, unsigned result, unsigned serverTime,
                                                 unsigned long long context,
                                                 boost::shared_ptr<ZefData::DiscussionInfoGetReply> reply,
                                                 boost::shared_ptr<ZefData::DiscussionInfoGetRequest> request) {
    // Has to come first: everything below relies on running on the logic thread. After a
    // successful move the same arguments arrive again there, with the shared pointers keeping both
    // messages alive.
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionInfoGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Both lists stay empty after an error or a refused reply, so the signals and the deletion
    // below are skipped while the counting still takes place.
    std::vector<uint64_t> updated;
    std::vector<uint64_t> invalid;
    if (result != 0) {
        Logger::LogA(3, kTag, "on_discussion_get_info_rep|err=%u", result);
    } else if (!checkInfoGetReply(command, *reply, *request)) {
        // Counted like a failed reply: the queued member lists wait for the next one.
    } else {
        {
            boost::mutex::scoped_lock lock(mutex_);
            for (const ZefData::DiscussionInfo& message : reply->infos()) {
                const Data::DiscussionInfo record = fromMessage(message);
                // The update helper may keep the cached record if it is as new, but the id goes
                // into `updated` either way. The signal therefore names the discussions the server
                // described, not just those that changed.
                if (discussions_.count(record.id) != 0) {
                    updateDiscussionHelper(record);
                } else {
                    createDiscussionHelper(record);
                }
                updated.push_back(record.id);
            }
            // Only copied here. The deletion has to wait until the lock is free, because
            // `deleteInvalidDiscussionsHelper` takes `mutex_` itself.
            invalid.assign(reply->invalid_discussion_ids().begin(), reply->invalid_discussion_ids().end());
        }
        if (!updated.empty()) {
            Logger::LogA(0, kTag, "list_updated|size=%u", static_cast<unsigned>(updated.size()));
            emitNamedSignal<NamedSignals::DiscussionListUpdated>(updated);
        }
        // Only discussions cached by now get their member list: a reply for one that is not
        // would be dropped. The others wait for a later reply that brings their record.
        boost::mutex::scoped_lock lock(mutex_);
        // Runs before the countdown below, so the discussions of the last reply still get their
        // member lists before the rest of the queue is dropped.
        sendQueuedUidListRequestsForCached(std::set<uint64_t>(invalid.begin(), invalid.end()));
    }
    // A reply to an earlier synchronisation no longer counts towards the current one. Every
    // request ends here once (reply, error, time-out, lost connection), so the count reaches 0.
    if (context == syncGeneration_.load()) {
        // The decremented value is kept in `num`, so the log line and the test for the end see the
        // same number. With three requests outstanding the replies give 2, 1 and 0, and only the
        // third ends the synchronisation.
        const int32_t num = --outstandingInfoRequests_;
        Logger::LogA(1, kTag, "on_discussion_get_info_rep|num=%d", num);
        // Takes `mutex_` itself, which is why the lock above is confined to the success branch.
        if (num == 0) dropQueuedUidListRequests();
    } else {
        // The records of such a late reply were still applied above; it only leaves the count
        // alone, because counting it would end the current synchronisation too early.
        Logger::LogA(1, kTag, "on_discussion_get_info_rep|num=%d", outstandingInfoRequests_.load());
    }
    // Comes last and outside the lock. The ids are deleted before the signal, so a listener that
    // queries the manager meets the state after the deletion.
    if (!invalid.empty()) {
        deleteInvalidDiscussionsHelper(invalid);
        Logger::LogA(1, kTag, "tidy_list|size=%u", static_cast<unsigned>(invalid.size()));
        emitNamedSignal<NamedSignals::InvalidDiscussionListDeleted>(invalid);
    }
}

void DiscussionManager::dropQueuedUidListRequests() {
    // The synchronisation is over: a discussion whose record never came gets no member list now.
    // The next login information queues it again while its list version is not recorded.
    boost::mutex::scoped_lock lock(mutex_);
    // Each dropped id is logged, since this is the only trace that its member list was not fetched
    // in this round.
    for (const auto& request : uidListRequestQueue_) {
        Logger::LogA(2, kTag, "uid_list_dropped|id=%llu", ull(request->discussion_id()));
    }
    uidListRequestQueue_.clear();
}

bool DiscussionManager::checkInfoGetReply(unsigned command, const ZefData::DiscussionInfoGetReply& reply,
                                          const ZefData::DiscussionInfoGetRequest& request) {
    // As a set it counts a repeated id once, so the limit for the number of records below is the
    // number of distinct discussions asked for.
    const std::unordered_set<uint64_t> asked(request.discussion_ids().begin(), request.discussion_ids().end());
    // A discussion is either described or declared invalid, once.
    std::unordered_set<uint64_t> seen;
    Net::RecordCheck check(kTag, command);
    check.count(static_cast<size_t>(reply.infos_size()), asked.size(), "infos");
    for (const ZefData::DiscussionInfo& message : reply.infos()) {
        // Stops at the first failed rule. One bad record refuses the whole reply, so looking at
        // the rest would change nothing.
        if (!check.ok()) break;
        checkRecord(check, message);
        check.among(message.discussion_id(), asked, "discussion_id")
            .unique(message.discussion_id(), seen, "discussion_id");
    }
    // Shares `seen` with the loop above. If 7 and 8 were asked for and 7 was already described, 7
    // among the invalid ids fails as a duplicate. An id that appears in neither list is accepted
    // and changes nothing.
    for (uint64_t id : reply.invalid_discussion_ids()) {
        if (!check.ok()) break;
        check.among(id, asked, "invalid_discussion_id").unique(id, seen, "invalid_discussion_id");
    }
    return check.accepted();
}

// --- 371: the member list of one discussion -------------------------------------------------

void DiscussionManager::onDiscussionUidListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                                    unsigned long long context,
                                                    boost::shared_ptr<ZefData::DiscussionUidListGetReply> reply,
                                                    boost::shared_ptr<ZefData::DiscussionUidListGetRequest> request) {
    // Moves the call to the logic thread before anything is read or changed, as in the other
    // handlers.
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionUidListGetReply, command,
                                     result, serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Taken from the request, which is present even if the server answered with an error, so the
    // pending entry can be removed in every outcome.
    const uint64_t id = request->discussion_id();
    Logger::LogA(1, kTag, "on_discussion_uid_list_rep|id=%llu", ull(id));
    // Filled under the lock with the real differences and used after it for the signals. They stay
    // empty when the list is refused, ignored or equal to the cached one.
    std::vector<uint64_t> added, removed;
    bool onePerson = false;
    if (result != 0) {
        Logger::LogA(3, kTag, "on_discussion_uid_list_rep|err=%u", result);
    } else if (!Net::RecordCheck(kTag, command).key(id, "discussion_id").keys(reply->uids(), "uids").accepted()) {
        // Ends like a failed reply: the id is no longer pending.
    } else {
        uint64_t me = 0;
        const bool haveMe = myUid(me);
        // Without my uid the list cannot be judged: nothing changes and no version is kept, so
        // the next login information asks again.
        bool recordVersion = haveMe;
        if (!haveMe) ZEF_VERIFY("Failed to get my id");
        {
            boost::mutex::scoped_lock lock(mutex_);
            auto it = discussions_.find(id);
            // Means something only together with `haveMe`: without my uid the search runs for 0.
            // Both branches below therefore test `haveMe` first.
            const bool listsMe = std::find(reply->uids().begin(), reply->uids().end(), me) != reply->uids().end();
            if (haveMe && it != discussions_.end() && it->second.deleted && !listsMe) {
                // A list without me for a discussion marked left: I left it (here or on another
                // client) after the list was asked for. It stays left; a list that names me again
                // (invited back) revives it below.
                Logger::LogA(1, kTag, "left_discussion_list_ignored|id=%llu", ull(id));
                // Keeping the version would mark this list as applied although the cache did not
                // take it.
                recordVersion = false;
            } else if (haveMe && it != discussions_.end()) {
                Data::DiscussionInfo& cached = it->second;
                // The set removes duplicates and sorts the uids, which the difference computation
                // below depends on.
                std::set<uint64_t> members(reply->uids().begin(), reply->uids().end());
                // A list that lacks me is applied but its version is not recorded, so it does not
                // count as the final state.
                recordVersion = listsMe;
                Logger::LogA(1, kTag, "discsion_info|id=%llu, size=%u", ull(id),
                             static_cast<unsigned>(reply->uids_size()));
                if (!recordVersion) {
                    Logger::LogA(2, kTag, "myself_not_in_dissucion|id=%llu", ull(id));
                    // Keeps me in a discussion that is not marked left. With me as 1, cached
                    // members 1 and 2 and a reply of 2 and 3, the set becomes 1, 2, 3: 3 is added
                    // and nobody is removed.
                    members.insert(me);
                }
                // A deleted discussion gets this far only if the list names me, since the branch
                // above took the other case. Saving the cleared flag keeps the database in step
                // with the cache.
                if (cached.deleted) {
                    cached.deleted = false;
                    if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) {
                        db->saveDiscussionInfo(cached);
                    } else {
                        ZEF_VERIFY("Failed to get db manager");
                    }
                }
                // `std::set_difference` needs both ranges sorted, as sets are. With 1, 2, 3 cached
                // and 1, 3, 4 received, this call yields 4 as added and the next one 2 as removed.
                std::set_difference(members.begin(), members.end(), cached.members.begin(), cached.members.end(),
                                    std::back_inserter(added));
                std::set_difference(cached.members.begin(), cached.members.end(), members.begin(), members.end(),
                                    std::back_inserter(removed));
                // Both differences must be complete before this point, because the helpers change
                // `cached.members`, which they were computed from.
                addMembersToDiscussionHelper(cached, added);
                deleteMembersFromDiscussionHelper(cached, removed);
                // Counted after both changes, so it reflects the new list. The signal waits until
                // the lock is released and the request is no longer pending.
                onePerson = cached.members.size() < 2;
            }
            // Done under the same lock as the member change, so no other holder of `mutex_` can
            // come between the new members and their version.
            if (recordVersion) updateDiscussionListVersionHelper(id, true, reply->member_list_version());
        }
        // Only uids that were not cached before are announced and looked up; a list that matches
        // the cache causes no signal.
        if (!added.empty()) {
            requestBasicInfo(added);
            Logger::LogA(0, kTag, "mem_added|id=%llu, size=%u", ull(id), static_cast<unsigned>(added.size()));
            emitNamedSignal<NamedSignals::MembersAddedToDiscussion>(id, added);
        }
        if (!removed.empty()) {
            Logger::LogA(0, kTag, "mem_rmv|id=%llu, size=%u", ull(id), static_cast<unsigned>(removed.size()));
            emitNamedSignal<NamedSignals::MembersRemovedFromDiscussion>(id, removed);
        }
    }
    {
        boost::mutex::scoped_lock lock(mutex_);
        // Erasing through the iterator removes a single entry. Erasing by value would remove all
        // entries of the id: with two requests for 7 under way, the first reply has to leave one
        // pending.
        const auto pending = pendingUidListIds_.find(id);
        if (pending != pendingUidListIds_.end()) pendingUidListIds_.erase(pending);
    }
    // Comes after the pending entry is gone, so a listener that reacts at once finds this request
    // already finished.
    if (onePerson) {
        Logger::LogA(2, kTag, "one_man_list|id=%llu", ull(id));
        emitNamedSignal<NamedSignals::OnePersonDiscussionGot>(id);
    }
}

// --- 368, 370, 372, 373, 374: the user's own requests -----------------------------------------

void DiscussionManager::onDiscussionCreateReply(unsigned command, unsigned result, unsigned serverTime,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::DiscussionCreateReply> reply,
                                                boost::shared_ptr<ZefData::DiscussionCreateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionCreateReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    boost::shared_ptr<Data::DiscussionInfo> created;
    // Declared outside the block because `check.ok()` is asked again below, to tell a refused
    // message from an error the server reported.
    Net::RecordCheck check(kTag, command);
    if (result == 0) {
        // The next line may read `info()` even when it is absent: protobuf then returns a default
        // message, and the missing record is caught by the checks instead of a null access.
        check.present(reply->has_info(), "info");
        checkRecord(check, reply->info());
        // The request is checked as well, because its uids become members and its name is logged.
        // It may have come from another client through the relay.
        check.keys(request->uids(), "uids").text(request->name(), Net::RecordLimits::kNameBytes, "name");
        // Announced as failed: the caller waiting on its tag learns that nothing was made.
        if (!check.accepted()) result = Net::kResultRecordRefused;
    }
    // Tested again because a refusal above has turned a success into a failure.
    if (result == 0) {
        uint64_t me = 0;
        const bool haveMe = myUid(me);
        boost::mutex::scoped_lock lock(mutex_);
        Data::DiscussionInfo record = fromMessage(reply->info());
        // The reply's record carries no members, so the set is built from me and the uids of the
        // request. Inserting into a set makes it harmless if the request names me too.
        if (haveMe) record.members.insert(me);
        record.members.insert(request->uids().begin(), request->uids().end());
        created = createDiscussionHelper(record);
    } else if (check.ok()) {
        Logger::LogA(3, kTag, "on_dicussion_create_rep|err=%u", result);
    }
    // A refused message may contain a name over the limit, so its name is left out of the log.
    Logger::LogA(1, kTag, "discussion_created|name=%s", check.ok() ? request->name().c_str() : "");
    // Goes out on failure too, with an empty record and the result code. The low 32 bits of the
    // context are the caller's tag: a context of 0x100000007 gives 7.
    emitNamedSignal<NamedSignals::DiscussionCreated>(result, created, static_cast<unsigned>(context & 0xFFFFFFFFull));
}

void DiscussionManager::onDiscussionLeaveReply(unsigned command, unsigned result, unsigned serverTime,
                                               unsigned long long context,
                                               boost::shared_ptr<ZefData::EmptyPacket> reply,
                                               boost::shared_ptr<ZefData::DiscussionLeaveRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionLeaveReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // The reply is an empty packet, so the id can only come from the request.
    const uint64_t id = request->discussion_id();
    // A relayed request is the server's word as much as a reply.
    if (!Net::RecordCheck(kTag, command).key(id, "discussion_id").accepted()) return;
    if (result == 0) {
        boost::mutex::scoped_lock lock(mutex_);
        auto it = discussions_.find(id);
        // A discussion that is not cached needs no deletion, and the signal below still goes out
        // for it.
        if (it != discussions_.end()) deleteDiscussionHelper(it->second);
    } else {
        Logger::LogA(3, kTag, "on_disscusion_leave_rep|err=%u", result);
    }
    Logger::LogA(1, kTag, "left_discussion|id=%llu", ull(id));
    // Emitted for failures as well, so listeners have to look at the result before they treat the
    // discussion as left.
    emitNamedSignal<NamedSignals::DiscussionLeft>(result, id, false);
}

void DiscussionManager::onDiscussionInfoModifyReply(unsigned command, unsigned result, unsigned serverTime,
                                                    unsigned long long context,
                                                    boost::shared_ptr<ZefData::DiscussionInfoModifyReply> reply,
                                                    boost::shared_ptr<ZefData::DiscussionInfoModifyRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionInfoModifyReply, command,
                                     result, serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    boost::shared_ptr<Data::DiscussionInfo> changed;
    if (result == 0) {
        // The changed record is the one the request named.
        Net::RecordCheck check(kTag, command);
        check.present(reply->has_info(), "info");
        checkRecord(check, reply->info());
        // If the request named 12 and the reply describes 15, the reply is refused, and 15 stays
        // untouched even if it is cached.
        check.same(reply->info().discussion_id(), request->info().discussion_id(), "discussion_id");
        if (!check.accepted()) result = Net::kResultRecordRefused;
    } else {
        Logger::LogA(3, kTag, "on_discussion_info_mod_rep|err=%u", result);
    }
    if (result == 0) {
        boost::mutex::scoped_lock lock(mutex_);
        const Data::DiscussionInfo record = fromMessage(reply->info());
        // An uncached discussion is not created here: the reply brings no members, so the new
        // record would have none. `changed` then stays empty while the result is still 0.
        if (discussions_.count(record.id) != 0) changed = updateDiscussionHelper(record);
    }
    Logger::LogA(0, kTag, "discussion_updated|id=%llu", ull(request->info().discussion_id()));
    // Reports success, server error and refusal alike. The record can be empty even with result 0,
    // when the discussion is not cached or the cached record was already as new.
    emitNamedSignal<NamedSignals::DiscussionInfoUpdated>(result, changed);
}

void DiscussionManager::onDiscussionInviteReply(unsigned command, unsigned result, unsigned serverTime,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::EmptyPacket> reply,
                                                boost::shared_ptr<ZefData::DiscussionInviteRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionInviteReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed invitation ends in the log: no signal is emitted and the cache keeps its members.
    if (result != 0) {
        Logger::LogA(3, kTag, "on_discussion_invite_rep|err=%u", result);
        return;
    }
    const uint64_t id = request->discussion_id();
    if (!Net::RecordCheck(kTag, command).key(id, "discussion_id").keys(request->uids(), "uids").accepted()) return;
    std::vector<uint64_t> invited;
    bool updated = false;
    boost::shared_ptr<Data::DiscussionInfo> copy;
    {
        boost::mutex::scoped_lock lock(mutex_);
        auto it = discussions_.find(id);
        // Without a cached record there is nothing to add members to. Returning from inside the
        // block releases the lock.
        if (it == discussions_.end()) return;
        invited.assign(request->uids().begin(), request->uids().end());
        // An empty uid list skips the save and leaves `updated` false, so neither of the signals
        // below goes out.
        if (!invited.empty()) {
            if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) {
                db->saveDiscussionInfo(it->second);
            } else {
                ZEF_VERIFY("Failed to get db manager");
            }
            updated = true;
        }
        addMembersToDiscussionHelper(it->second, invited);
        // Copied after the members were added and while the lock is held, so listeners see the new
        // members and can read the record without the lock.
        copy = boost::make_shared<Data::DiscussionInfo>(it->second);
    }
    if (updated) {
        Logger::LogA(0, kTag, "discussion_updated|id=%llu", ull(id));
        emitNamedSignal<NamedSignals::DiscussionInfoUpdated>(0u, copy);
    }
    // Follows the update signal, so listeners get the whole record before the list of uids. The
    // list is the one from the request and is not reduced to those who were new.
    if (!invited.empty()) {
        requestBasicInfo(invited);
        Logger::LogA(1, kTag, "mem_added|id=%llu, size=%u", ull(id), static_cast<unsigned>(invited.size()));
        emitNamedSignal<NamedSignals::MembersAddedToDiscussion>(id, invited);
    }
}

void DiscussionManager::onDiscussionKickReply(unsigned command, unsigned result, unsigned serverTime,
                                              unsigned long long context,
                                              boost::shared_ptr<ZefData::EmptyPacket> reply,
                                              boost::shared_ptr<ZefData::DiscussionKickRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionKickReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // As with invitations, a failure is only logged, and the members stay in the cache.
    if (result != 0) {
        Logger::LogA(3, kTag, "on_discussion_kick_rep|err=%u", result);
        return;
    }
    const uint64_t id = request->discussion_id();
    if (!Net::RecordCheck(kTag, command).key(id, "discussion_id").keys(request->uids(), "uids").accepted()) return;
    // A copy of the uids that outlives the lock: the same list goes to the helper, the log line
    // and the signal.
    const std::vector<uint64_t> uids(request->uids().begin(), request->uids().end());
    {
        boost::mutex::scoped_lock lock(mutex_);
        auto it = discussions_.find(id);
        // Nothing can be removed from an unknown discussion, so the handler returns before the
        // signal and listeners hear of no change.
        if (it == discussions_.end()) {
            Logger::LogA(2, kTag, "discussion_not_exist|id=%llu", ull(id));
            return;
        }
        deleteMembersFromDiscussionHelper(it->second, uids);
        Logger::LogA(0, kTag, "mem_kicked|id=%llu, size=%d", ull(id), static_cast<int>(uids.size()));
    }
    // Names all uids of the request, without comparing them with the members cached before, so a
    // listener may be told of one that it did not know as a member.
    emitNamedSignal<NamedSignals::MembersRemovedFromDiscussion>(id, uids);
}

}  // namespace ZefCore
