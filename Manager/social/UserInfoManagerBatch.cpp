// Batched user-information requests: the four queues (basic, Zef, full, Kez), their delayed
// batch runs of at most 50 entries per request, the records of the requests under way, and the
// four replies. Each request ends once in its reply handler (reply, error, unparsable reply,
// time-out, refused send, lost connection): a failure releases its ids and Zef marks.
//
// Queues, runs, in-flight sets and request records live on the logic thread only; the cache is
// read and changed under cacheMutex_, and the signals come after it is released.
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cmath>
#include <unordered_set>

#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/UserInfoManager.h"
#include "Manager/social/UserRecordCheck.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

// Turns many small asks for user records into few requests. An ask puts its uids into the set of
// its kind and makes sure that one delayed run is scheduled; the run empties the set, builds the
// messages and files a record for each one except Kez. A reply handler rebuilds the id list from
// the request it gets back, takes the record filed under that list, checks the reply, merges it
// into the cache and emits a signal. This depends on filing a record before its request is sent
// and on keeping the ids in the same order in both.
const char* const kTag = "ZefUserInfo";

// Entries per request.
constexpr size_t kBatchSize = 50;
// Ids one queue holds at most: a peer that names more cannot grow memory without bound.
constexpr size_t kMaxQueuedIds = 50000;
// Counted from the ask that schedules the run; later asks join that run without pushing it back.
constexpr unsigned kBatchDelayMs = 2000;

// What differs between the kinds when a run is scheduled and a request is sent.
struct KindInfo {
    unsigned command;
    // Sent with the request and compared in the basic, Zef and full reply handlers, which leave a
    // reply with another context alone. The Kez handler does not compare it.
    unsigned long long context;
    const char* jobName;
};

// Indexed by BatchKind, so the rows must stay in the enum's order: basic, Zef, full, Kez.
const KindInfo kKinds[] = {
    {ZefData::Cmd::kUserBasicInfoListGet, 0, "UserInfoManager::sendUpdateUserBasicInfoListRequest"},
    {ZefData::Cmd::kUserZefInfoListGet, 2, "UserInfoManager::sendUpdateUserZefInfoListRequest"},
    {ZefData::Cmd::kUserFullInfoListGet, 4, "UserInfoManager::sendUpdateUserFullInfoListRequest"},
    {ZefData::Cmd::kUserKezInfoListGet, 0, "UserInfoManager::sendUpdateUserKezInfoListRequest"},
};

}  // namespace

// --- Queueing -------------------------------------------------------------------------------------

void UserInfoManager::sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) {
    // True means that the call was made off the logic thread and has been posted there with the
    // same arguments, so this one must stop. The queues have no lock and rely on this move; the
    // other entry points and the reply handlers below start the same way.
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUpdateUserBasicInfoListRequest, uids)) {
        return;
    }
    queueForBatch(kBatchBasic, uids);
}

void UserInfoManager::sendUpdateUserZefInfoListRequest(const std::vector<uint64_t>& uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUpdateUserZefInfoListRequest, uids)) {
        return;
    }
    queueForBatch(kBatchZef, uids);
}

void UserInfoManager::sendUpdateUserFullInfoListRequest(const std::vector<uint64_t>& uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUpdateUserFullInfoListRequest, uids)) {
        return;
    }
    queueForBatch(kBatchFull, uids);
}

void UserInfoManager::sendUpdateUserKezInfoListRequest(const std::vector<uint64_t>& uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUpdateUserKezInfoListRequest, uids)) {
        return;
    }
    queueForBatch(kBatchKez, uids);
}

// Adds the uids to the queue of `kind` and schedules a run unless one is waiting. The queue is a
// set, so a uid asked for several times before the run is requested once.
void UserInfoManager::queueForBatch(unsigned kind, const std::vector<uint64_t>& uids) {
    Framework::assertOnLogicThread();
    std::set<uint64_t>& pending = pendingIds_[kind];
    unsigned dropped = 0;
    for (const uint64_t uid : uids) {
        // A full queue still lets a uid through that it already holds, since inserting it adds
        // nothing and it is not lost. With 49999 queued and three new uids, the first goes in and
        // the other two count as dropped.
        if (pending.size() >= kMaxQueuedIds && !pending.count(uid)) {
            ++dropped;
            continue;
        }
        pending.insert(uid);
    }
    if (dropped != 0) {
        Logger::LogA(2, kTag, "user_info_queue_full|cmd=%u, dropped=%u", kKinds[kind].command, dropped);
    }
    // The waiting run takes whatever is in the queue when it starts, so the uids just added go
    // with it.
    if (scheduledBatch_[kind]) return;

    // Indexed by `kind` like kKinds, so this list must follow the enum's order too.
    void (UserInfoManager::*const senders[])() = {
        &UserInfoManager::sendUserBasicInfoListGetRequests, &UserInfoManager::sendUserZefInfoListGetRequests,
        &UserInfoManager::sendUserFullInfoListGetRequests, &UserInfoManager::sendUserKezInfoListGetRequests};
    // Straight to the logic thread, and guarded like tracked work: teardown waits for a run
    // under way and none starts after it.
    scheduledBatch_[kind] = ZefTaskManager::TaskPool::getInstance()->DelayRun(
        ZefTaskManager::CallbackStruct_t{callbacks_.guard(boost::bind(senders[kind], this)), kKinds[kind].jobName},
        kBatchDelayMs, ZEF_THREADNAME_COMMON_LOGIC);
}

// --- Batch runs -----------------------------------------------------------------------------------

void UserInfoManager::sendUserBasicInfoListGetRequests() {
    // The delayed task already runs on the logic thread and passes straight on to runBatch; the
    // move only acts for a call from another thread.
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUserBasicInfoListGetRequests)) return;
    runBatch(kBatchBasic);
}

void UserInfoManager::sendUserZefInfoListGetRequests() {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUserZefInfoListGetRequests)) return;
    runBatch(kBatchZef);
}

void UserInfoManager::sendUserFullInfoListGetRequests() {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUserFullInfoListGetRequests)) return;
    runBatch(kBatchFull);
}

void UserInfoManager::sendUserKezInfoListGetRequests() {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::sendUserKezInfoListGetRequests)) return;
    runBatch(kBatchKez);
}

// Turns the queue of one kind into requests and sends them. The set hands out the uids in
// ascending order, and that order carries through the message, the record and the key the reply is
// matched by.
void UserInfoManager::runBatch(unsigned kind) {
    Framework::assertOnLogicThread();
    // Must be cleared in each run: queueForBatch schedules nothing while the handle is set, so a
    // stale one would stop this kind for good.
    scheduledBatch_[kind].reset();
    std::set<uint64_t> ids;
    // Takes the whole queue at once. A uid skipped below is not put back: it is either under way
    // or already marked as refreshed.
    ids.swap(pendingIds_[kind]);

    // The requests are built under the lock (the entries read and mark cached records) and sent
    // after it.
    std::vector<std::pair<boost::shared_ptr<google::protobuf::MessageLite>, SentRequest>> requests;
    // Only the message of the current kind is created, and not before its first entry, so a run
    // that skips every uid sends nothing.
    boost::shared_ptr<ZefData::UserBasicInfoListGetRequest> basic;
    boost::shared_ptr<ZefData::UserZefInfoListGetRequest> zef;
    boost::shared_ptr<ZefData::UserFullInfoListGetRequest> full;
    boost::shared_ptr<ZefData::UserKezInfoListGetRequest> kez;
    // Grows in step with the message being filled: one id here for each entry there.
    SentRequest record;
    // Closes the current message when it holds kBatchSize entries, or with `force` when it holds
    // any. 120 accepted uids give requests of 50, 50 and 20; with exactly 100 the forced call
    // finds nothing left. Resetting the message pointer makes the next uid start a new one.
    auto flush = [&](bool force) {
        if (record.ids.empty() || (!force && record.ids.size() < kBatchSize)) return;
        boost::shared_ptr<google::protobuf::MessageLite> message;
        switch (kind) {
            case kBatchBasic: message = basic; basic.reset(); break;
            case kBatchZef: message = zef; zef.reset(); break;
            case kBatchFull: message = full; full.reset(); break;
            default: message = kez; kez.reset(); break;
        }
        requests.emplace_back(message, std::move(record));
        // A moved-from record has no guaranteed content, so a fresh one is assigned before the
        // next id is added.
        record = SentRequest();
    };
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const uint64_t uid : ids) {
            switch (kind) {
                case kBatchBasic: {
                    // Asked for and not yet answered. This `continue` goes to the next uid of the
                    // outer loop and so passes over the push_back into the record, which keeps
                    // record and message equal.
                    if (basicInFlight_.count(uid)) continue;
                    const boost::shared_ptr<User> user = findLocked(uid);
                    if (!basic) basic = boost::make_shared<ZefData::UserBasicInfoListGetRequest>();
                    ZefData::UserBasicInfo* entry = basic->add_basic_infos();
                    // The cached version is sent only for a complete record; an unknown user or an
                    // incomplete record sends 0.
                    entry->set_info_version(user && user->info.complete ? user->info.basicVersion : 0);
                    entry->set_uid(uid);
                    // Set while the request is being built, so that later runs skip the uid until
                    // the reply handler or releaseSentRequest takes it out.
                    basicInFlight_.insert(uid);
                    break;
                }
                case kBatchZef: {
                    const boost::shared_ptr<User> user = findLocked(uid);
                    const bool hasZef = user && user->info.hasZefInfo;
                    // A user whose Zef part was already asked for is left out while the mark
                    // stands. Users without a Zef part have no such mark and are asked for in each
                    // run that names them.
                    if (hasZef && user->info.zefRefreshed) continue;
                    if (!zef) zef = boost::make_shared<ZefData::UserZefInfoListGetRequest>();
                    ZefData::UserZefInfo* entry = zef->add_zef_infos();
                    entry->set_info_version(hasZef ? user->info.zefVersion : 0);
                    entry->set_uid(uid);
                    // `hasZef` implies that `user` is not null. Only marks set here are noted, so
                    // a failure takes back this request's marks and no others.
                    if (hasZef) {
                        user->info.zefRefreshed = true;
                        record.zefMarked.push_back(uid);
                    }
                    break;
                }
                case kBatchFull:
                    // Full requests carry bare uids without a version; the in-flight set alone
                    // keeps a uid from being asked for twice at a time.
                    if (fullInFlight_.count(uid)) continue;
                    if (!full) full = boost::make_shared<ZefData::UserFullInfoListGetRequest>();
                    full->add_uids(uid);
                    fullInFlight_.insert(uid);
                    break;
                // Kez requests have no filter: each queued uid is asked for, whatever the cache
                // holds or is under way.
                default:
                    if (!kez) kez = boost::make_shared<ZefData::UserKezInfoListGetRequest>();
                    kez->add_uids(uid);
                    break;
            }
            // Reached only when an entry was added above.
            record.ids.push_back(uid);
            flush(false);
        }
        // Sends off the remainder that did not fill a whole request.
        flush(true);
    }
    // A refused send also ends in a reply handler, and those lock the non-recursive cacheMutex_,
    // so the lock has to be free by now.
    for (auto& request : requests) sendBatchRequest(kind, request.first, std::move(request.second));
}

void UserInfoManager::sendBatchRequest(unsigned kind, boost::shared_ptr<google::protobuf::MessageLite> message,
                                       SentRequest record) {
    Framework::assertOnLogicThread();
    namespace Cmd = ZefData::Cmd;
    const unsigned long long context = kKinds[kind].context;
    // Filed before the send, because the handler that ends the request looks for this record. The
    // key keeps its own copy of the ids while the record is moved in. A multimap is needed because
    // two requests may name the same ids, for example Zef requests for users that have no Zef part
    // yet.
    if (kind != kBatchKez) {
        auto key = std::make_pair(kind, record.ids);
        sentRequests_.emplace(std::move(key), std::move(record));
    }
    // The casts are unchecked; they hold because runBatch picks the message by the same `kind`.
    switch (kind) {
        case kBatchBasic:
            sendRequest<Cmd::kUserBasicInfoListGet>(
                &UserInfoManager::onUserBasicInfoListGetReply, context,
                boost::static_pointer_cast<ZefData::UserBasicInfoListGetRequest>(message));
            break;
        case kBatchZef:
            sendRequest<Cmd::kUserZefInfoListGet>(&UserInfoManager::onUserZefInfoListGetReply, context,
                                                  boost::static_pointer_cast<ZefData::UserZefInfoListGetRequest>(message));
            break;
        case kBatchFull:
            sendRequest<Cmd::kUserFullInfoListGet>(
                &UserInfoManager::onUserFullInfoListGetReply, context,
                boost::static_pointer_cast<ZefData::UserFullInfoListGetRequest>(message));
            break;
        default:
            sendRequest<Cmd::kUserKezInfoListGet>(&UserInfoManager::onUserKezInfoListGetReply, context,
                                                  boost::static_pointer_cast<ZefData::UserKezInfoListGetRequest>(message));
            break;
    }
}

// The whole id list is the key, order included: a request for 7, 9 is not found under 9, 7. One
// call removes one record, so two equal requests under way are ended by two separate outcomes.
bool UserInfoManager::takeSentRequest(unsigned kind, unsigned command, const std::vector<uint64_t>& ids,
                                      SentRequest& out) {
    const auto found = sentRequests_.find(std::make_pair(kind, ids));
    if (found == sentRequests_.end()) {
        Logger::LogA(2, kTag, "user_info_reply_unknown|cmd=%u", command);
        return false;
    }
    out = std::move(found->second);
    sentRequests_.erase(found);
    return true;
}

// Undoes what runBatch marked for a request. Basic and full uids leave their in-flight sets, Zef
// marks are cleared in the cache, and for Kez there is nothing to do. The Zef branch takes
// cacheMutex_ itself, so the caller must not hold it.
void UserInfoManager::releaseSentRequest(unsigned kind, const SentRequest& record) {
    if (kind == kBatchBasic) {
        for (const uint64_t uid : record.ids) basicInFlight_.erase(uid);
    } else if (kind == kBatchFull) {
        for (const uint64_t uid : record.ids) fullInFlight_.erase(uid);
    } else if (kind == kBatchZef && !record.zefMarked.empty()) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const uint64_t uid : record.zefMarked) {
            // The user is looked up again because the lock was released since the mark was set;
            // one no longer cached is skipped.
            if (const boost::shared_ptr<User> user = findLocked(uid)) user->info.zefRefreshed = false;
        }
    }
}

// --- Replies --------------------------------------------------------------------------------------

void UserInfoManager::onUserBasicInfoListGetReply(unsigned command, unsigned result, unsigned field6,
                                                  unsigned long long context,
                                                  boost::shared_ptr<ZefData::UserBasicInfoListGetReply> reply,
                                                  boost::shared_ptr<ZefData::UserBasicInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserBasicInfoListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserBasicInfoListGetReply", command, result, field6, context);
    // Tested before the record lookup, so a reply with another context neither uses up a record
    // nor logs an unknown reply.
    if (context != kKinds[kBatchBasic].context) return;

    // Read in entry order, which rebuilds exactly the list runBatch filed the record under.
    std::vector<uint64_t> asked;
    asked.reserve(static_cast<size_t>(request->basic_infos_size()));
    for (const ZefData::UserBasicInfo& entry : request->basic_infos()) asked.push_back(entry.uid());
    SentRequest record;
    // Without a record the reply is not merged, and no in-flight mark is touched, since none can
    // be shown to belong to it.
    if (!takeSentRequest(kBatchBasic, command, asked, record)) return;
    if (result != 0) {
        Logger::LogA(3, kTag, "on_usr_basic_info_list_get_rep|err=%u", result);
        releaseSentRequest(kBatchBasic, record);
        return;
    }
    {
        // Both lists are checked before anything is changed, so a refused reply leaves the cache
        // as it was.
        const std::unordered_set<uint64_t> askedSet(asked.begin(), asked.end());
        Net::RecordCheck check(kTag, command);
        checkBasicList(check, reply->basic_infos(), &askedSet);
        checkStatusList(check, reply->statuses(), &askedSet);
        // Refused like an error reply: the ids may be asked for again.
        if (!check.accepted()) {
            releaseSentRequest(kBatchBasic, record);
            return;
        }
    }
    // Covers all asked ids, not only the returned ones; a uid the reply leaves out would otherwise
    // stay blocked for later runs.
    for (const uint64_t uid : asked) basicInFlight_.erase(uid);

    std::vector<Data::UserInfo> records;
    std::vector<uint64_t> uids;
    records.reserve(static_cast<size_t>(reply->basic_infos_size()));
    for (const ZefData::UserBasicInfo& info : reply->basic_infos()) {
        records.emplace_back(info);
        uids.push_back(info.uid());
    }
    // Asked before the lock is taken, because it may have to call the my-info manager, which must
    // not happen under cacheMutex_.
    const uint64_t ownUid = ownUidForMerges();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // The flags select the basic part only and have the merged records saved.
        mergeUserInfoHelper(records, true, false, false, true, ownUid);
    }

    std::map<uint64_t, unsigned> statuses;
    // Runs between the two locked blocks because updateUserAppStatusHelper takes cacheMutex_
    // itself.
    for (const ZefData::UserStatus& status : reply->statuses()) {
        statuses.emplace(status.uid(), status.online_status());
        updateUserAppStatusHelper(status);
    }
    // An asked user without a status in the reply counts as 0, while emplace leaves a reported
    // status alone. Asked 5, 6 and 7 with status 1 for 6 gives 5:0, 6:1, 7:0.
    for (const uint64_t uid : asked) statuses.emplace(uid, 0u);
    StatusChanges noted;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // With `notify` false no buddy is noted as coming online, so a plain refresh raises no
        // pop-up.
        setStatusHelper(statuses, false, noted);
    }
    announceStatusChanges(noted);

    // The signal is for the basic records alone; status changes were announced above even if no
    // record came.
    if (!records.empty()) {
        Logger::LogA(0, kTag, "usr_status_list_updated|size=%u", static_cast<unsigned>(records.size()));
        emitNamedSignal<NamedSignals::UserBasicInfoListUpdated>(uids);
    }
}

// Follows the path of the basic handler for the Zef part, without statuses. On success the
// refreshed marks stay, so runBatch goes on skipping these users; only an error or a refused reply
// clears them here.
void UserInfoManager::onUserZefInfoListGetReply(unsigned command, unsigned result, unsigned field6,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::UserZefInfoListGetReply> reply,
                                                boost::shared_ptr<ZefData::UserZefInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserZefInfoListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserZefInfoListGetReply", command, result, field6, context);
    if (context != kKinds[kBatchZef].context) return;

    std::vector<uint64_t> asked;
    asked.reserve(static_cast<size_t>(request->zef_infos_size()));
    for (const ZefData::UserZefInfo& entry : request->zef_infos()) asked.push_back(entry.uid());
    SentRequest record;
    if (!takeSentRequest(kBatchZef, command, asked, record)) return;
    if (result != 0) {
        Logger::LogA(1, kTag, "on_zef_info_list_get_rep|err=%u", result);
        releaseSentRequest(kBatchZef, record);
        return;
    }
    {
        const std::unordered_set<uint64_t> askedSet(asked.begin(), asked.end());
        Net::RecordCheck check(kTag, command);
        checkZefList(check, reply->zef_infos(), &askedSet);
        if (!check.accepted()) {
            // Clears the marks this request set, so the next ask for these users is sent.
            releaseSentRequest(kBatchZef, record);
            return;
        }
    }

    std::vector<Data::UserInfo> records;
    std::vector<uint64_t> uids;
    records.reserve(static_cast<size_t>(reply->zef_infos_size()));
    for (const ZefData::UserZefInfo& info : reply->zef_infos()) {
        records.emplace_back(info);
        uids.push_back(info.uid());
    }
    const uint64_t ownUid = ownUidForMerges();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Merges the Zef part only and saves it.
        mergeUserInfoHelper(records, false, true, false, true, ownUid);
    }
    if (!records.empty()) {
        Logger::LogA(0, "ZefChat", "user_zef_info_list_updated|size=%u", static_cast<unsigned>(records.size()));
        emitNamedSignal<NamedSignals::UserZefInfoListUpdated>(uids);
    }
}

// Merges the basic, Zef and full parts from one reply. Like the other two recorded kinds it ends
// its request exactly once, through the record it takes.
void UserInfoManager::onUserFullInfoListGetReply(unsigned command, unsigned result, unsigned field6,
                                                 unsigned long long context,
                                                 boost::shared_ptr<ZefData::UserFullInfoListGetReply> reply,
                                                 boost::shared_ptr<ZefData::UserFullInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserFullInfoListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserFullInfoListGetReply", command, result, field6, context);
    if (context != kKinds[kBatchFull].context) return;

    const std::vector<uint64_t> asked(request->uids().begin(), request->uids().end());
    SentRequest record;
    if (!takeSentRequest(kBatchFull, command, asked, record)) return;
    if (result != 0) {
        Logger::LogA(3, kTag, "on_usr_full_info_get_rep|err=%u", result);
        releaseSentRequest(kBatchFull, record);
        return;
    }
    {
        const std::unordered_set<uint64_t> askedSet(asked.begin(), asked.end());
        Net::RecordCheck check(kTag, command);
        checkFullList(check, reply->full_infos(), &askedSet);
        if (!check.accepted()) {
            releaseSentRequest(kBatchFull, record);
            return;
        }
    }

    // The request has ended, also for the ids the reply leaves out: a later ask for one of them
    // goes out again instead of waiting for an answer that will not come.
    releaseSentRequest(kBatchFull, record);
    std::vector<Data::UserInfo> records;
    std::vector<uint64_t> uids;
    records.reserve(static_cast<size_t>(reply->full_infos_size()));
    for (const ZefData::UserFullInfo& info : reply->full_infos()) {
        records.emplace_back(info);
        // Taken from the converted record, so the signal names the same uid the merge works with.
        uids.push_back(records.back().uid);
    }
    const uint64_t ownUid = ownUidForMerges();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        mergeUserInfoHelper(records, true, true, true, true, ownUid);
    }
    if (!records.empty()) {
        Logger::LogA(0, kTag, "usr_full_info_list_updated|size=%u", static_cast<unsigned>(records.size()));
        emitNamedSignal<NamedSignals::UserFullInfoListUpdated>(uids);
    }
}

// Inverts a quadratic scale: level L starts at 5 * ((L + 1)^2 - 4) points. 0 points give sqrt(4) -
// 1 = 1, 24 give 1.97, cut to 1, 25 give sqrt(9) - 1 = 2, and 60 give 3. The input is unsigned, so
// the result is at least 1, and even the largest input gives a level that fits the cast to
// uint32_t.
double UserInfoManager::kezLevel(uint32_t value) {
    return std::trunc(std::sqrt(static_cast<double>(value) / 5.0 + 4.0) - 1.0);
}

void UserInfoManager::onUserKezInfoListGetReply(unsigned command, unsigned result, unsigned field6,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::UserKezInfoListGetReply> reply,
                                                boost::shared_ptr<ZefData::UserKezInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserKezInfoListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserKezInfoListGetReply", command, result, field6, context);
    // No record: nothing waits for a Kez request, and its records are good whenever they come.
    if (result != 0) {
        Logger::LogA(3, kTag, "on_bud_kez_info_list_rep|err=%u", result);
        return;
    }
    {
        const std::unordered_set<uint64_t> askedSet(request->uids().begin(), request->uids().end());
        Net::RecordCheck check(kTag, command);
        checkKezList(check, reply->kez_infos(), &askedSet);
        // Nothing was marked for this request, so a refusal has nothing to release.
        if (!check.accepted()) return;
    }

    std::vector<Data::UserKezInfo> records;
    records.reserve(static_cast<size_t>(reply->kez_infos_size()));
    for (const ZefData::UserKezInfo& info : reply->kez_infos()) {
        records.emplace_back(info);
        // The level follows from the points; the server's own value is not used.
        records.back().value3 = static_cast<uint32_t>(kezLevel(records.back().value2));
    }
    {
        // A unique_lock rather than a lock_guard because updateUserKezInfoHelper releases it
        // itself before it stores the applied records.
        std::unique_lock<std::mutex> lock(cacheMutex_);
        updateUserKezInfoHelper(lock, records);
    }

    // Runs after the locked block, since no other manager may be called while cacheMutex_ is held.
    const std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo) {
        ZEF_VERIFY("Failed to get my info manager");
    } else if (const std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        // Stores the my-info manager's next change time under kBuddyKezDueTime. Without a
        // configuration this step is left out silently, and the signal below goes out either way.
        config->setUInt64(Config::Ids::kBuddyKezDueTime, static_cast<uint64_t>(myInfo->getNextChangeTime()));
    }
    // Carries no uids, so a listener has to read the records again. Unlike the other three signals
    // it is sent even when the reply held no record.
    emitNamedSignal<NamedSignals::BuddyKezInfoListUpdated>();
}

}  // namespace ZefCore
