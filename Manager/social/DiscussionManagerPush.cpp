// The server's change push of one discussion (375).
#include "Manager/social/DiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/basekit/Logger.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

const char kTag[] = "ZefDiscussion";

// `%llu` expects `unsigned long long`, while `uint64_t` is `unsigned long` on some platforms, so
// ids pass through this cast before they reach a log call.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Call it without `mutex_`, as the callers below do. A missing user manager is only reported: the
// membership change stands and no basic information is requested for these uids.
void requestBasicInfo(const std::vector<uint64_t>& uids) {
    if (std::shared_ptr<IUserInfoManager> users = getUserInfoManager()) {
        users->sendUpdateUserBasicInfoListRequest(uids);
    } else {
        ZEF_VERIFY("Failed to get user info manager");
    }
}

}  // namespace

void DiscussionManager::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    if (header.cmd() == ZefData::Cmd::kDiscussionInfoNotify) {
        Net::dispatchPush<ZefData::Cmd::kDiscussionInfoNotify>(this, &DiscussionManager::onDiscussionInfoNotifyRequest,
                                                               header, body, length);
    }
}

void DiscussionManager::onDiscussionInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                                      boost::shared_ptr<ZefData::DiscussionInfoNotifyRequest> push) {
    // True means that the call was posted to the logic thread and this pass must stop. The shared
    // pointer keeps the parsed push alive until the handler runs again there.
    if (Framework::moveToLogicThread(callbacks_, this, &DiscussionManager::onDiscussionInfoNotifyRequest, command,
                                     result, serverTime, push)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint64_t id = push->discussion_id();
    // The whole push is judged before any of it is applied: an embedded record names this
    // discussion and no other.
    Net::RecordCheck check(kTag, command);
    check.key(id, "discussion_id");
    if (push->has_info()) {
        checkRecord(check, push->info());
        check.same(push->info().discussion_id(), id, "info.discussion_id");
    }
    check.keys(push->added_uids(), "added_uids").keys(push->removed_uids(), "removed_uids");
    if (!check.accepted()) return;

    // Handled before my uid is looked up, because this path does not need it. The signal goes out
    // even when the discussion is not cached, and its last argument is true here but false where
    // my uid is found among the removed.
    if (push->left()) {
        {
            boost::mutex::scoped_lock lock(mutex_);
            auto it = discussions_.find(id);
            if (it != discussions_.end()) deleteDiscussionHelper(it->second);
        }
        Logger::LogA(1, kTag, "left_disscution|id=%llu", ull(id));
        emitNamedSignal<NamedSignals::DiscussionLeft>(0u, id, true);
        return;
    }

    // Without my uid the push cannot be judged (am I among the removed? who else joined?); the
    // next login information brings the state.
    uint64_t me = 0;
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo || !myInfo->getMyUid(me)) {
        ZEF_VERIFY("Failed to get my id");
        return;
    }
    const std::vector<uint64_t> joined(push->added_uids().begin(), push->added_uids().end());
    const std::vector<uint64_t> gone(push->removed_uids().begin(), push->removed_uids().end());

    // Held across the branches below, so each one unlocks by hand before it requests user
    // information or emits a signal.
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(id);
    if (it == discussions_.end()) {
        // A discussion the client does not know yet: only a push with its record can make it.
        if (!push->has_info()) {
            lock.unlock();
            Net::RecordCheck(kTag, command).present(false, "info of an unknown discussion").accepted();
            return;
        }
        Data::DiscussionInfo record = fromMessage(push->info());
        std::vector<uint64_t> others;
        // `fromMessage` leaves the member set empty, so the added uids are the only source of
        // members for the new record. My own uid joins the set but is left out of the information
        // request.
        for (uint64_t uid : joined) {
            record.members.insert(uid);
            if (uid != me) others.push_back(uid);
        }
        boost::shared_ptr<Data::DiscussionInfo> created = createDiscussionHelper(record);
        Logger::LogA(1, kTag, "discussion_created|id=%llu", ull(record.id));
        lock.unlock();
        requestBasicInfo(others);
        emitNamedSignal<NamedSignals::DiscussionCreated>(0u, created, 1u);
        return;
    }

    Data::DiscussionInfo& cached = it->second;
    // Additions come before removals, so a uid in both lists ends up outside: with 5 and 7 added
    // and 7 removed, only 5 stays.
    addMembersToDiscussionHelper(cached, joined);
    for (uint64_t uid : gone) {
        if (uid != me) continue;
        deleteDiscussionHelper(cached);
        Logger::LogA(1, kTag, "left_or_kicked|id=%llu", ull(id));
        lock.unlock();
        emitNamedSignal<NamedSignals::DiscussionLeft>(0u, id, false);
        return;
    }
    deleteMembersFromDiscussionHelper(cached, gone);
    bool revived = false;
    boost::shared_ptr<Data::DiscussionInfo> changed;
    if (push->has_info()) {
        // Read before the update, because afterwards the flag may no longer show that the
        // discussion had been deleted. It decides below between a created and an updated signal.
        revived = cached.deleted;
        changed = updateDiscussionHelper(fromMessage(push->info()));
    }
    updateDiscussionListVersionHelper(id, true, push->member_list_version());
    lock.unlock();

    if (push->has_info()) {
        // A revived discussion is announced as created, since listeners last heard that it was
        // gone. In the other case `changed` is empty if the cached record was already as new, and
        // the signal still goes out.
        if (revived) {
            Logger::LogA(1, kTag, "discussion_created|id=%llu", ull(id));
            emitNamedSignal<NamedSignals::DiscussionCreated>(0u, changed, 1u);
        } else {
            Logger::LogA(1, kTag, "discussion_updated|id=%llu", ull(id));
            emitNamedSignal<NamedSignals::DiscussionInfoUpdated>(0u, changed);
        }
    }
    if (!joined.empty()) {
        requestBasicInfo(joined);
        Logger::LogA(1, kTag, "add_mem|id=%llu, size=%u", ull(id), static_cast<unsigned>(joined.size()));
        emitNamedSignal<NamedSignals::MembersAddedToDiscussion>(id, joined);
    }
    if (!gone.empty()) {
        Logger::LogA(1, kTag, "rmv_mem|id=%llu, size=%u", ull(id), static_cast<unsigned>(gone.size()));
        emitNamedSignal<NamedSignals::MembersRemovedFromDiscussion>(id, gone);
    }
}

}  // namespace ZefCore
