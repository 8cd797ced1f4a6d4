// Buddy changes one at a time: the rename, delete, query and buddy requests and their replies,
// the buddy and user-information pushes, a blacklisted buddy, and the recommended buddies.
//
// Signals are emitted with no lock held; the recommend lock is never taken with cacheMutex_.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <unordered_set>

#include "Manager/social/UserInfoManager.h"
#include "Manager/social/UserRecordCheck.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/UserBuddyRecommendInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefUserInfo";

// A delete answered with this result was done all the same.
constexpr unsigned kBuddyAlreadyDeleted = 115;
// The third value of "BuddyInfoUpdated" for a rename.
constexpr unsigned kBuddyRenamed = 1;

// The monotonic expiry of the recommend list: at least a second (as the stamp in whole seconds
// gives) and within a year.
constexpr uint64_t kLongestRefreshPeriod = 365ULL * 24 * 3600;

// Wall clock in whole seconds as an unsigned value. A reading of zero or below becomes 0, because
// a cast of -1 would wrap to a huge time and make the recommend stamp look long expired.
uint64_t nowSeconds() {
    const int64_t now = Clock::wallSeconds();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

}  // namespace

// --- Requests -------------------------------------------------------------------------------------

void UserInfoManager::queryUserInfo(const std::string& text, unsigned queryType) {
    // Off the logic thread, the call is queued there with the same arguments and this one returns;
    // the queued call then runs the part below. The handlers in this file start the same way, so
    // their bodies do not overlap one another.
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::queryUserInfo, text, queryType)) return;
    Framework::assertOnLogicThread();
    // An empty query ends here, with neither a request nor a signal to tell the caller.
    if (text.empty()) return;
    auto request = boost::make_shared<ZefData::UserInfoQueryRequest>();
    request->set_query_type(queryType);
    request->set_query(text);
    sendRequest<ZefData::Cmd::kUserInfoQuery>(&UserInfoManager::onUserInfoQueryReply, 0ULL, request);
}

// Asks the server to rename a buddy and leaves the cached name alone; onBuddyRenameReply writes it
// once the server agrees. An empty name is passed on like another, so it can clear a remark name.
void UserInfoManager::renameBuddy(uint64_t uid, const std::string& name) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::renameBuddy, uid, name)) return;
    Framework::assertOnLogicThread();
    if (uid == 0) return;
    // The lock is held until after the send, so the reply handler must not run inside sendRequest:
    // it takes cacheMutex_ too, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    // The comparison is with the cached name, which changes only on the reply. With "Ann" cached,
    // two quick calls for "Bob" send two requests; a third after the first good reply sends none.
    if (!user || !user->info.isBuddy() || user->info.remarkName == name) return;
    auto request = boost::make_shared<ZefData::BuddyRenameRequest>();
    request->set_uid(uid);
    request->set_name(name);
    // The context stays 0 because the handler gets the request back and reads the uid and name
    // from it.
    sendRequest<ZefData::Cmd::kBuddyRename>(&UserInfoManager::onBuddyRenameReply, 0ULL, request);
}

// Sends the request only for a cached user who is a buddy now. The entry stays a buddy until
// onBuddyDeleteReply removes it, so a refused delete needs no undoing.
void UserInfoManager::deleteBuddy(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::deleteBuddy, uid)) return;
    Framework::assertOnLogicThread();
    if (uid == 0) return;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user || !user->info.isBuddy()) return;
    auto request = boost::make_shared<ZefData::BuddyDeleteRequest>();
    request->set_uid(uid);
    sendRequest<ZefData::Cmd::kBuddyDelete>(&UserInfoManager::onBuddyDeleteReply, 0ULL, request);
}

// Needs no cached record, since the uid is usually that of someone who is not a buddy yet; only a
// zero uid is dropped. Nothing in the cache changes here or in the reply handler.
void UserInfoManager::requestBuddyAdd(uint64_t uid, const std::vector<uint64_t>& ids, const std::string& text,
                                      const std::string& text2) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::requestBuddyAdd, uid, ids, text, text2)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (uid == 0) return;
    auto request = boost::make_shared<ZefData::RequestBuddyAddRequest>();
    request->set_uid(uid);
    // Both texts are optional: an empty one leaves its field unset instead of sending an empty
    // string.
    if (!text.empty()) request->set_text(text);
    for (const uint64_t id : ids) request->add_ids(id);
    if (!text2.empty()) request->set_text2(text2);
    sendRequest<ZefData::Cmd::kRequestBuddyAdd>(&UserInfoManager::onRequestBuddyAddReply, 0ULL, request);
}

// --- Replies --------------------------------------------------------------------------------------

void UserInfoManager::onBuddyRenameReply(unsigned command, unsigned result, unsigned field6,
                                         unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                         boost::shared_ptr<ZefData::BuddyRenameRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyRenameReply, command, result, field6,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onBuddyRenameReply", command, result, field6, context);
    // A relayed request is the server's word as much as a reply.
    if (!Net::RecordCheck(kTag, command)
             .key(request->uid(), "uid")
             .text(request->name(), Net::RecordLimits::kNameBytes, "name")
             .accepted()) {
        return;
    }
    boost::shared_ptr<Data::UserInfo> copy;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        const boost::shared_ptr<User> user = findLocked(request->uid());
        // The user may have left the cache between request and reply. Then there is no record to
        // hand to listeners, so the signal is left out as well.
        if (!user) return;
        if (result == 0) {
            // The remark name is no index key: it changes in place.
            user->info.remarkName = request->name();
            // Saved under the lock, so the row is written from the same state the cache holds.
            // Without a database the new name lives in the cache alone.
            if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
                database->saveBuddyInfo(user->info);
            }
        } else {
            Logger::LogA(3, kTag, "on_bud_rename_rep|err=%u", result);
        }
        Logger::LogA(0, kTag, "bud_rename|uid=%llu, name=%s", static_cast<unsigned long long>(request->uid()),
                     request->name().c_str());
        // Listeners get a snapshot, since the cached record may change under cacheMutex_ while
        // they read theirs. After a failed rename it still carries the old name, and the result
        // passed with it tells the two cases apart.
        copy = boost::make_shared<Data::UserInfo>(user->info);
    }
    emitNamedSignal<NamedSignals::BuddyInfoUpdated>(result, copy, kBuddyRenamed);
}

// Turns the server's answer into a cache removal and a signal. The uid comes from the request, as
// the reply packet is empty, and is checked before it touches the cache.
void UserInfoManager::onBuddyDeleteReply(unsigned command, unsigned result, unsigned field6,
                                         unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                         boost::shared_ptr<ZefData::BuddyDeleteRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyDeleteReply, command, result, field6,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onBuddyDeleteReply", command, result, field6, context);
    const uint64_t uid = request->uid();
    if (!Net::RecordCheck(kTag, command).key(uid, "uid").accepted()) return;
    // A buddy the server had already deleted must go from the cache too, or it would stay listed
    // here with no later delete able to succeed.
    if (result == 0 || result == kBuddyAlreadyDeleted) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        removeBuddyHelper(uid);
    } else {
        Logger::LogA(3, kTag, "on_bud_delete_rep|err=%u", result);
    }
    Logger::LogA(0, kTag, "bud_delted|uid=%llu", static_cast<unsigned long long>(uid));
    // Sent for failures as well, with the server's result unchanged: a listener sees 115, not 0,
    // for a buddy that was already deleted, though the removal was done.
    emitNamedSignal<NamedSignals::BuddyDeleted>(result, uid);
}

// Reports only whether the request was taken. A result of 0 does not make the user a buddy here;
// buddies are added when onBuddyNotifyRequest receives them.
void UserInfoManager::onRequestBuddyAddReply(unsigned command, unsigned result, unsigned field6,
                                             unsigned long long context,
                                             boost::shared_ptr<ZefData::RequestBuddyAddReply> reply,
                                             boost::shared_ptr<ZefData::RequestBuddyAddRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onRequestBuddyAddReply, command, result,
                                     field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onRequestBuddyAddReply", command, result, field6, context);
    Logger::LogA(1, kTag, "req_bud_add|uid=%llu, rid=%llu", static_cast<unsigned long long>(request->uid()),
                 static_cast<unsigned long long>(reply->request_id()));
    if (result != 0) Logger::LogA(3, kTag, "on_req_bud_add_rep|err=%u", result);
    emitNamedSignal<NamedSignals::BuddyAddRequestResult>(result, request->uid());
}

// --- Pushes and a blacklisted buddy ---------------------------------------------------------------

void UserInfoManager::onBuddyNotifyRequest(unsigned command, unsigned result, unsigned field6,
                                           boost::shared_ptr<ZefData::BuddyNotifyRequest> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyNotifyRequest, command, result, field6,
                                     push)) {
        return;
    }
    Framework::assertOnLogicThread();
    tracePush("onBuddyNotifyRequest", command, result, field6);
    {
        // Both lists are checked before anything is applied, so a push with one bad entry is
        // refused whole and leaves no half-made change.
        Net::RecordCheck check(kTag, command);
        checkBuddyList(check, push->added_buddies());
        check.keys(push->removed_uids(), "removed_uids");
        if (!check.accepted()) return;
    }
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();

    std::vector<uint64_t> added;
    // Users the cache did not hold before this push. They are a subset of the added uids and get a
    // request for basic information at the end, since only buddy information is merged from the
    // push.
    std::vector<uint64_t> newIds;
    for (const ZefData::BuddyInfo& info : push->added_buddies()) {
        const Data::UserInfo record(info);
        boost::shared_ptr<Data::UserInfo> copy;
        {
            // Locked afresh for each buddy, so that the save and the signal below run unlocked and
            // a listener may call back into methods that take cacheMutex_.
            std::lock_guard<std::mutex> lock(cacheMutex_);
            bool inserted = false;
            const boost::shared_ptr<User> user = findOrInsert(record, inserted);
            user->info.mergeBuddyInfoOnly(record);
            if (inserted) newIds.push_back(record.uid);
            copy = boost::make_shared<Data::UserInfo>(user->info);
        }
        added.push_back(record.uid);
        if (database) database->saveBuddyInfo(*copy);
        Logger::LogA(0, kTag, "bud_added|uid=%llu", static_cast<unsigned long long>(record.uid));
        emitNamedSignal<NamedSignals::BuddyAdded>(copy);
    }
    // Asked for all added buddies, known or new, in one request after the loop. If the push adds 5
    // and 7 and only 7 was unknown, this asks for both and the last call asks for 7.
    if (!added.empty()) sendUpdateUserKezInfoListRequest(added);

    std::vector<uint64_t> removed;
    {
        // Removals come after the additions and share one lock, so other threads see them happen
        // together. Their signals wait for the second loop, when the whole list has already been
        // processed.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const uint64_t uid : push->removed_uids()) {
            removeBuddyHelper(uid);
            Logger::LogA(0, kTag, "bud_deleted|uid=%llu", static_cast<unsigned long long>(uid));
            removed.push_back(uid);
        }
    }
    for (const uint64_t uid : removed) emitNamedSignal<NamedSignals::BuddyDeleted>(0u, uid);
    sendUpdateUserBasicInfoListRequest(newIds);
}

// Merges a pushed list of full user records in one step. The list is checked first and refused
// whole if an entry fails, and one signal then covers all the uids.
void UserInfoManager::onUserInfoNotifyRequest(unsigned command, unsigned result, unsigned field6,
                                              boost::shared_ptr<ZefData::UserInfoNotifyRequest> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserInfoNotifyRequest, command, result,
                                     field6, push)) {
        return;
    }
    Framework::assertOnLogicThread();
    tracePush("onUserInfoNotifyRequest", command, result, field6);
    {
        Net::RecordCheck check(kTag, command);
        checkFullList(check, push->full_infos(), nullptr);
        if (!check.accepted()) return;
    }
    std::vector<Data::UserInfo> records;
    // Filled in step with records, so the signal names the users in the order of the push.
    std::vector<uint64_t> uids;
    records.reserve(static_cast<size_t>(push->full_infos_size()));
    for (const ZefData::UserFullInfo& info : push->full_infos()) {
        records.emplace_back(info);
        uids.push_back(records.back().uid);
    }
    // Fetched before cacheMutex_ is taken, which keeps whatever this call does out of the locked
    // part.
    const uint64_t ownUid = ownUidForMerges();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        mergeUserInfoHelper(records, true, true, true, true, ownUid);
    }
    // An empty push is valid but changes no user, so listeners are not woken for it.
    if (records.empty()) return;
    Logger::LogA(0, kTag, "user_info_notify|size=%u", static_cast<unsigned>(records.size()));
    emitNamedSignal<NamedSignals::UserFullInfoListUpdated>(uids);
}

// Takes the user out of the buddies on this side only: it sends no delete request and emits no
// BuddyDeleted itself.
void UserInfoManager::onBuddyBlacklisted(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyBlacklisted, uid)) return;
    Framework::assertOnLogicThread();
    std::lock_guard<std::mutex> lock(cacheMutex_);
    removeBuddyHelper(uid);
}

// --- Recommended buddies --------------------------------------------------------------------------

bool UserInfoManager::getBuddyRecommendList(uint64_t& stamp,
                                            std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>& out) {
    bool result = false;
    bool ask = false;
    {
        // There is no move to the logic thread in this getter: it answers on the caller's thread,
        // and this lock guards the list, stamps and flag it shares with the reply handler.
        std::lock_guard<std::mutex> lock(recommendMutex_);
        // The caller passes back the stamp it last got and receives a list only if a newer one is
        // stored. Holding 1600 against a stored 1600 gives false, with out and stamp untouched.
        if (stamp < recommendStamp_) {
            out = recommendList_;
            // Highest value first. Only the caller's vector is sorted, and recommendList_ keeps
            // the server's order; the entries themselves are shared pointers, so a caller that
            // altered one would alter the stored list. Entries of equal value come in no fixed
            // order.
            std::sort(out.begin(), out.end(),
                      [](const boost::shared_ptr<Data::UserBuddyRecommendInfo>& a,
                         const boost::shared_ptr<Data::UserBuddyRecommendInfo>& b) {
                          return a->recommendationValue > b->recommendationValue;
                      });
            stamp = recommendStamp_;
            result = true;
        }
        // One request at a time, however often the getter is polled; its reply handler ends it,
        // whatever becomes of it.
        const bool expired = recommendStamp_ < nowSeconds() || Clock::steadyNow() >= recommendRefreshAt_;
        // An expired list is still handed out above; expiry only starts a refresh, whose result a
        // later call picks up.
        if (expired && !recommendRequestOutstanding_) {
            recommendRequestOutstanding_ = true;
            ask = true;
        }
    }
    // Sent after the lock is released, because the reply handler takes recommendMutex_ too.
    if (ask) {
        sendEmptyRequest<ZefData::Cmd::kUserBuddyRecommendListGet>(&UserInfoManager::onUserBuddyRecommendListGetReply,
                                                                   0ULL);
    }
    return result;
}

// Reads the period from the configuration once and keeps it. Zero means not read yet, so a missing
// configuration or a period of 0 makes the next call look again. The member has no lock here; the
// reply handler calls this on the logic thread.
uint64_t UserInfoManager::recommendRefreshPeriod() {
    if (recommendPeriod_ == 0) {
        if (const std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            config->getUInt64(Config::Ids::kBuddyRecommendRefreshPeriod, recommendPeriod_);
        }
    }
    return recommendPeriod_;
}

// Checks the reply, builds the new list without the lock, then swaps it in with its two expiry
// times. Each way out past the thread move clears recommendRequestOutstanding_; a new early return
// must do so too, or no further refresh would be asked for.
void UserInfoManager::onUserBuddyRecommendListGetReply(unsigned command, unsigned result, unsigned field6,
                                                       unsigned long long context,
                                                       boost::shared_ptr<ZefData::UserBuddyRecommendListGetReply> reply,
                                                       boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onUserBuddyRecommendListGetReply, command,
                                     result, field6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    traceReply("onUserBuddyRecommendListGetReply", command, result, field6, context);
    Net::RecordCheck check(kTag, command);
    if (result == 0) {
        check.count(static_cast<size_t>(reply->recommendations_size()), Net::RecordLimits::kListEntries,
                    "recommendations");
        std::unordered_set<uint64_t> seen;
        // Stops at the first failed check, so a list over the size limit is not walked at all. A
        // uid that appears twice refuses the whole reply.
        for (int i = 0; check.ok() && i < reply->recommendations_size(); ++i) {
            checkBasic(check, reply->recommendations(i).basic_info());
            check.unique(reply->recommendations(i).basic_info().uid(), seen, "uid");
        }
    } else {
        Logger::LogA(3, kTag, "on_usr_bud_recom_list_get_rep|err=%u", result);
    }
    // Refused like an error reply: the next call may ask again.
    if (result != 0 || !check.accepted()) {
        std::lock_guard<std::mutex> lock(recommendMutex_);
        recommendRequestOutstanding_ = false;
        return;
    }
    std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>> list;
    list.reserve(static_cast<size_t>(reply->recommendations_size()));
    for (const ZefData::UserBuddyRecommendInfo& info : reply->recommendations()) {
        list.push_back(boost::make_shared<Data::UserBuddyRecommendInfo>(info));
    }
    const uint64_t period = recommendRefreshPeriod();
    {
        std::lock_guard<std::mutex> lock(recommendMutex_);
        // The old list moves into the local vector and is released when the function returns,
        // after the lock is gone.
        recommendList_.swap(list);
        // The stamp is both the wall-clock expiry and the version that callers compare, so it must
        // grow with each list. With a period of 600, a reply at 1000 gives 1600. If the clock is
        // then set back to 500, the next reply gives max(1100, 1601) = 1601, and a caller holding
        // 1600 still gets the new list.
        recommendStamp_ = std::max(nowSeconds() + period, recommendStamp_ + 1);
        // This second expiry ignores changes to the wall clock. In the case above the stamp alone
        // would hold off a refresh for 1101 seconds, but this one allows it after 600. A period of
        // 0 counts as one second here.
        recommendRefreshAt_ = Clock::steadyNow() + std::chrono::seconds(std::clamp<uint64_t>(period, 1, kLongestRefreshPeriod));
        recommendRequestOutstanding_ = false;
    }
    emitNamedSignal<NamedSignals::MyBuddyRecommendListUpdated>();
}

}  // namespace ZefCore
