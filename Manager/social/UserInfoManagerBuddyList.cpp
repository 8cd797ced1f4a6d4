// Buddy list synchronisation: the buddy id list (321) and buddy information list (322) replies,
// the buddy-list version counters, the removal of one buddy, and the user query reply (292).
#include <algorithm>
#include <boost/make_shared.hpp>
#include <iterator>
#include <set>

#include "Manager/account/IVersionControlManager.h"
#include "Manager/social/UserInfoManager.h"
#include "Manager/social/UserRecordCheck.h"
#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/ListVersionInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

// Applies three kinds of server reply to the user cache and the database. Each handler moves
// itself to the logic thread, checks the result code and the records, changes the cache under
// cacheMutex_ and emits its signals after the unlock. The id list reply drops buddies the server
// no longer names; the information list reply merges records and statuses, then asks for the Zef
// part; the query reply merges what came and hands the first record to the asker. The two list
// replies raise different counters of one shared version record.
const char* const kTag = "ZefUserInfo";

// The buddy list's version record: kind 1, id 0.
constexpr int kBuddyListVersionKind = 1;
constexpr uint64_t kBuddyListVersionId = 0;

}  // namespace

// The caller must hold cacheMutex_, as the entry is looked up and changed in place. The entry
// stays in the cache, so the user can still be found by uid and name, just not as a buddy.
void UserInfoManager::removeBuddyHelper(uint64_t uid) {
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user) return;
    user->info.removeAsBuddy();
    // From here hasUserKezInfo and getUserKezInfo answer false for this user.
    user->kez.valid = false;
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
        database->deleteBuddy(uid);
        // After a Kez store still under way: it holds an earlier state of the cache.
        std::lock_guard<std::mutex> store(kezStoreMutex_);
        // The store lock is taken while the caller still holds cacheMutex_.
        // updateUserKezInfoHelper takes the two in the same order, so neither path can deadlock
        // the other.
        database->deleteBuddyExtra(uid);
    }
}

// Each caller passes 0 for the counters its reply says nothing about. With 5, 7, 7 stored, a call
// with 6, 0, 0 gives 6, 7, 7, and a later one with 0, 8, 6 gives 6, 8, 7.
void UserInfoManager::updateBuddyListVersion(uint32_t first, uint32_t second, uint32_t third) {
    const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (!versions) return;
    boost::shared_ptr<Data::ListVersionInfo> record;
    if (versions->getListVersionInfo(kBuddyListVersionKind, kBuddyListVersionId, record) && record) {
        // Counters never go down; 0 leaves one as it is.
        if (first != 0 && first > record->firstCounter) record->firstCounter = first;
        if (second != 0 && second > record->secondCounter) record->secondCounter = second;
        if (third != 0 && third > record->thirdCounter) record->thirdCounter = third;
    } else {
        // With no record yet the values are taken as they come, zeros included: a first call with
        // 9, 0, 0 stores just that, and the next information list request then sends 0 and 0.
        record = boost::make_shared<Data::ListVersionInfo>(kBuddyListVersionId, kBuddyListVersionKind, first, second,
                                                           third);
    }
    versions->setListVersionInfo(kBuddyListVersionKind, kBuddyListVersionId, record);
}

void UserInfoManager::onBuddyUidListGetReply(unsigned command, unsigned result, unsigned field6,
                                             unsigned long long context,
                                             boost::shared_ptr<ZefData::BuddyUidListGetReply> reply,
                                             boost::shared_ptr<ZefData::EmptyPacket> request) {
    // True means the call was passed on with its arguments and ends here; the body below runs in
    // the later call, on the logic thread.
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyUidListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onBuddyUidListGetReply", command, result, field6, context);
    if (result != 0) {
        Logger::LogA(3, kTag, "on_bud_uid_list_rep|err=%u", result);
        return;
    }
    // A list that cannot be trusted must not drop buddies.
    if (!Net::RecordCheck(kTag, command).keys(reply->uids(), "uids").accepted()) return;
    // The set sorts the ids and folds duplicates; set_difference below needs both of its inputs
    // sorted.
    const std::set<uint64_t> serverIds(reply->uids().begin(), reply->uids().end());

    // Without the stored list nothing can be compared: nothing is removed and the version stays,
    // so that the next sign-in asks again.
    std::set<uint64_t> storedIds;
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) {
        ZEF_VERIFY("Failed to get db manager");
        return;
    }
    if (!database->getBuddyUidList(storedIds)) {
        Logger::LogA(3, kTag, "bud_uid_list_read_failed");
        return;
    }

    std::vector<uint64_t> removed;
    // Keeps what is stored but no longer on the server: stored 3, 5, 8 against server 5, 8, 9
    // leaves 3. The new id 9 is not handled here; its record comes with the information list.
    std::set_difference(storedIds.begin(), storedIds.end(), serverIds.begin(), serverIds.end(),
                        std::back_inserter(removed));
    // A uid of 0 names nobody, so it must not reach the removal or the signal.
    removed.erase(std::remove(removed.begin(), removed.end(), uint64_t{0}), removed.end());
    {
        // One lock spans all removals, so a getter sees the buddy list either before or after the
        // whole change.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const uint64_t uid : removed) {
            removeBuddyHelper(uid);
            Logger::LogA(0, kTag, "bud_deleted|uid=%llu", static_cast<unsigned long long>(uid));
        }
    }
    // Handlers run inline on this thread: only after the unlock, in order.
    for (const uint64_t uid : removed) emitNamedSignal<NamedSignals::BuddyDeleted>(0u, uid);
    // Raises the id list's counter alone, and only once the removals are done.
    updateBuddyListVersion(reply->uid_list_version(), 0, 0);
}

void UserInfoManager::onBuddyInfoListGetReply(unsigned command, unsigned result, unsigned field6,
                                              unsigned long long context,
                                              boost::shared_ptr<ZefData::BuddyInfoListGetReply> reply,
                                              boost::shared_ptr<ZefData::BuddyInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyInfoListGetReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onBuddyInfoListGetReply", command, result, field6, context);
    if (result != 0) {
        Logger::LogA(3, kTag, "on_bud_info_list_get_rep|err=%u", result);
        return;
    }
    {
        // One check covers all three lists, and its verdict is read before the first merge: a
        // refusal in one of them leaves the cache, the database and the counters as they were.
        Net::RecordCheck check(kTag, command);
        checkBuddyList(check, reply->buddies());
        checkBasicList(check, reply->basic_infos(), nullptr);
        checkStatusList(check, reply->statuses(), nullptr);
        // The versions stay: the next sign-in asks again.
        if (!check.accepted()) return;
    }

    // Records are converted before the lock is taken, which keeps the time under cacheMutex_
    // short.
    std::vector<Data::UserInfo> buddies;
    std::vector<uint64_t> buddyIds;
    buddies.reserve(static_cast<size_t>(reply->buddies_size()));
    for (const ZefData::BuddyInfo& info : reply->buddies()) {
        buddies.emplace_back(info);
        buddyIds.push_back(info.uid());
    }
    std::vector<Data::UserInfo> basics;
    basics.reserve(static_cast<size_t>(reply->basic_infos_size()));
    for (const ZefData::UserBasicInfo& info : reply->basic_infos()) basics.emplace_back(info);

    // Fetched before locking, because it may call into the my-info manager.
    const uint64_t ownUid = ownUidForMerges();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Merges and saves the basic part only. The buddy part follows under the same lock, so no
        // getter finds one without the other.
        mergeUserInfoHelper(basics, true, false, false, true, ownUid);
        mergeBuddyInfoHelper(buddies, true);
    }

    // emplace keeps the first status for a uid: 1 followed by 2 for the same user leaves 1 in the
    // map.
    std::map<uint64_t, unsigned> statuses;
    for (const ZefData::UserStatus& status : reply->statuses()) {
        statuses.emplace(status.uid(), status.online_status());
        updateUserAppStatusHelper(status);
    }
    StatusChanges noted;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        setStatusHelper(statuses, false, noted);
    }
    // setStatusHelper only notes the changes while the cache is locked. They are announced here
    // because a handler may call a getter, and cacheMutex_ cannot be locked twice by one thread.
    announceStatusChanges(noted);

    updateBuddyListVersion(0, reply->buddy_info_version1(), reply->buddy_info_version2());
    emitNamedSignal<NamedSignals::BuddyListUpdated>();
    // The merge above left out the Zef part, so it is requested for the buddies just received.
    sendUpdateUserZefInfoListRequest(buddyIds);
}

void UserInfoManager::onUserInfoQueryReply(unsigned command, unsigned result, unsigned field6,
                                           unsigned long long context,
                                           boost::shared_ptr<ZefData::UserInfoQueryReply> reply,
                                           boost::shared_ptr<ZefData::UserInfoQueryRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserInfoQueryReply, command, result, field6,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserInfoQueryReply", command, result, field6, context);

    boost::shared_ptr<Data::UserInfo> answer;
    if (result == 0) {
        Net::RecordCheck check(kTag, command);
        checkFullList(check, reply->full_infos(), nullptr);
        // The asker learns that the query failed.
        if (!check.accepted()) result = Net::kResultRecordRefused;
    } else {
        Logger::LogA(3, kTag, "on_user_info_query_rep|err=%u", result);
    }
    if (result == 0) {
        std::vector<Data::UserInfo> records;
        records.reserve(static_cast<size_t>(reply->full_infos_size()));
        for (const ZefData::UserFullInfo& info : reply->full_infos()) records.emplace_back(info);
        // A successful reply without records leaves the answer null while the result stays 0, so a
        // handler must test both.
        if (!records.empty()) {
            // The answer is the record as the server sent it, not the merged entry.
            answer = boost::make_shared<Data::UserInfo>(records.front());
            const uint64_t ownUid = ownUidForMerges();
            std::lock_guard<std::mutex> lock(cacheMutex_);
            // The merge skips the user's own record, but the answer made above is still given for
            // it.
            mergeUserInfoHelper(records, true, true, true, true, ownUid);
        }
    }
    Logger::LogA(0, kTag, "query_user_info|data=%s", request->query().c_str());
    // Reached on failure too, with a non-zero result and a null answer, so the asker always hears
    // back. The lock has already gone out of scope.
    emitNamedSignal<NamedSignals::UserInfoQueryReply>(result, answer);
}

}  // namespace ZefCore
