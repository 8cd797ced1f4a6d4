// The user-information cache: merges, loading from the database, the buddy-list request and the
// getters.
#include <boost/make_shared.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/UserInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/ListVersionInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

// The buddy list's version record: kind 1, id 0.
constexpr int kBuddyListVersionKind = 1;
// Must match the key under which updateBuddyListVersion writes; otherwise
// sendBuddyInfoListGetRequest would not read the counters that the replies raised.
constexpr uint64_t kBuddyListVersionId = 0;

}  // namespace

// --- Merges --------------------------------------------------------------------------------------------

uint64_t UserInfoManager::ownUidForMerges() {
    // 0 stands for "not known yet" and is never stored, so the my-info manager is asked again on
    // each call until it gives a real uid. After that the stored value is enough. Given 0,
    // mergeUserRecords leaves out only the records whose uid is 0.
    uint64_t uid = ownUid_.load();
    if (uid != 0) return uid;
    const std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo || !myInfo->getMyUid(uid) || uid == 0) return 0;
    ownUid_.store(uid);
    return uid;
}

// The caller must hold cacheMutex_. The result is the cached entry itself, not a copy, so its
// fields may be read or changed only while that lock is held; null means the uid is unknown.
boost::shared_ptr<User> UserInfoManager::findLocked(uint64_t uid) const {
    const auto& byUid = cache_.get<UserByUid>();
    const auto it = byUid.find(uid);
    return it == byUid.end() ? boost::shared_ptr<User>() : *it;
}

// An entry already there is returned as it is: the record's name is not applied to it. A new one
// gets the uid and name only, both set before the insert because the two indexes hash them at that
// moment.
boost::shared_ptr<User> UserInfoManager::findOrInsert(const Data::UserInfo& record, bool& inserted) {
    inserted = false;
    if (boost::shared_ptr<User> user = findLocked(record.uid)) return user;
    auto entry = boost::make_shared<User>();
    entry->info.uid = record.uid;
    entry->info.name = record.name;
    cache_.get<UserByUid>().insert(entry);
    inserted = true;
    return entry;
}

// Names may repeat, so this gives one of the entries with that name. The lock rule of findLocked
// holds here as well.
boost::shared_ptr<User> UserInfoManager::findByNameLocked(const std::string& name) const {
    const auto& byName = cache_.get<UserByName>();
    const auto it = byName.find(name);
    return it == byName.end() ? boost::shared_ptr<User>() : *it;
}

namespace {

// A record of a list read only to be merged gives its texts away; a kept one is copied.
const Data::UserInfo& takeFrom(const Data::UserInfo& record) { return record; }
// Chosen when the caller's list is not const. The cast moves nothing by itself; the texts leave
// the record inside the merge call, so whatever is needed from the record must be read before
// that.
Data::UserInfo&& takeFrom(Data::UserInfo& record) { return std::move(record); }

// Merges the named parts of each record into its entry (made when missing), then hands the
// entry to `each`. `Records` is a const list (copied from) or a list read only to be merged
// (moved from).
template <class Records, class Each>
void mergeUserRecords(UserCache& cache, Records& records, bool withBasic, bool withZef, bool withFull, uint64_t ownUid,
                      Each each) {
    auto& byUid = cache.get<UserByUid>();
    // auto& keeps the constness of the list, and that picks the takeFrom overload: const lists are
    // copied from, others moved from.
    for (auto& record : records) {
        // My own record is the my-info manager's; a uid of 0 names nobody.
        if (record.uid == ownUid || record.uid == 0) continue;
        boost::shared_ptr<User> entry;
        const auto it = byUid.find(record.uid);
        if (it == byUid.end()) {
            // The uid and the merged parts are in place before the insert, so both indexes file
            // the entry under its final keys.
            entry = boost::make_shared<User>();
            entry->info.uid = record.uid;
            entry->info.mergeUserInfoOnly(takeFrom(record), withBasic, withZef, withFull);
            byUid.insert(entry);
        } else {
            entry = *it;
            // Only a merge that changes the name pays for re-indexing. With "ann" cached, a
            // complete basic record saying "anna" goes through modify, while one saying "ann" is
            // merged in place. The comparison comes before takeFrom, which may empty record.name.
            const bool renames = withBasic && record.complete && record.name != entry->info.name;
            if (renames) {
                // The name is a key: the index must see the change.
                byUid.modify(it, [&](boost::shared_ptr<User>& user) {
                    // modify files the entry again once this returns. The uid stays the same and
                    // names may repeat, so no index can refuse the entry, which would make modify
                    // erase it.
                    user->info.mergeUserInfoOnly(takeFrom(record), withBasic, withZef, withFull);
                });
            } else {
                entry->info.mergeUserInfoOnly(takeFrom(record), withBasic, withZef, withFull);
            }
        }
        // Runs for new and known entries alike, after the merge, so `each` sees the combined
        // record. Skipped records never get here.
        each(*entry);
    }
}

// As mergeUserRecords, for the buddy part (which holds no key).
template <class Records, class Each>
void mergeBuddyRecords(UserCache& cache, Records& records, Each each) {
    auto& byUid = cache.get<UserByUid>();
    for (auto& record : records) {
        // Unlike mergeUserRecords, this has no test for the user's own uid.
        if (record.uid == 0) continue;
        boost::shared_ptr<User> entry;
        const auto it = byUid.find(record.uid);
        if (it == byUid.end()) {
            entry = boost::make_shared<User>();
            entry->info.uid = record.uid;
            // No name comes with the buddy part. An entry made here gets its name from a later
            // basic merge, which then goes through modify.
            entry->info.mergeBuddyInfoOnly(takeFrom(record));
            byUid.insert(entry);
        } else {
            entry = *it;
            entry->info.mergeBuddyInfoOnly(takeFrom(record));
        }
        each(*entry);
    }
}

// Passed while loading: what was just read from the database need not be written back.
void noFurtherStep(User&) {}

}  // namespace

// The caller must hold cacheMutex_. The list is const, so texts are copied and the caller's
// records stay whole. Without a database the merge still happens, in memory only.
void UserInfoManager::mergeUserInfoHelper(const std::vector<Data::UserInfo>& records, bool withBasic, bool withZef,
                                          bool withFull, bool save, uint64_t ownUid) {
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    mergeUserRecords(cache_, records, withBasic, withZef, withFull, ownUid, [&](User& entry) {
        // Marks Zef data that came through a saving merge. Loading calls mergeUserRecords
        // directly, so stored Zef data does not get this mark from it.
        if (withZef && save) entry.info.zefRefreshed = true;
        if (save && database) {
            // Basic and full parts share one write, so a merge with both saves once. What is saved
            // is the merged entry, not the incoming record.
            if (withBasic || withFull) database->saveUserBasicInfo(entry.info);
            if (withZef) database->saveUserZefInfo(entry.info);
        }
    });
}

void UserInfoManager::mergeBuddyInfoHelper(const std::vector<Data::UserInfo>& records, bool save) {
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    mergeBuddyRecords(cache_, records, [&](User& entry) {
        if (save && database) database->saveBuddyInfo(entry.info);
    });
}

// Must be called with the lock held and returns with it released, so the caller may not touch the
// cache afterwards without locking again. Records of users not in the cache are neither kept nor
// stored.
void UserInfoManager::updateUserKezInfoHelper(std::unique_lock<std::mutex>& lock,
                                              const std::vector<Data::UserKezInfo>& records) {
    std::vector<Data::UserKezInfo> applied;
    applied.reserve(records.size());
    for (const Data::UserKezInfo& record : records) {
        const boost::shared_ptr<User> entry = findLocked(record.uid);
        if (!entry) continue;
        // Replaces the whole Kez record, its valid flag included. It holds no index key, so no
        // modify is needed.
        entry->kez = record;
        applied.push_back(record);
    }
    // Stored in one transaction, with the cache released: getters do not wait for the disk. The
    // store lock, taken before the cache is released, keeps a later change's write (another
    // store, a removed buddy's delete) after this one.
    std::lock_guard<std::mutex> store(kezStoreMutex_);
    // From here on only the copies in `applied` are used; the entries may change under other
    // threads.
    lock.unlock();
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (database) database->saveUserKezInfoList(applied);
}

// --- Loading and refreshing ------------------------------------------------------------------------------

void UserInfoManager::initFromDatabase() {
    // Loads four lists, each under its own lock, and a list that cannot be read is skipped without
    // stopping the others. Kez records come last because updateUserKezInfoHelper applies them only
    // to users already in the cache.
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) return;
    const uint64_t ownUid = ownUidForMerges();

    std::vector<Data::UserInfo> users;
    if (database->getUserInfoList(users)) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Grown once for the whole list rather than step by step.
        cache_.get<UserByUid>().reserve(cache_.size() + users.size());
        cache_.get<UserByName>().reserve(cache_.size() + users.size());
        // The lists are read only to be merged: their texts move into the cache.
        mergeUserRecords(cache_, users, true, false, true, ownUid, noFurtherStep);
    }
    // Drops the records whose texts were moved away before the vector is filled again.
    users.clear();
    if (database->getUserZefInfoList(users)) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Only the Zef part is merged, so the name index is not affected.
        mergeUserRecords(cache_, users, false, true, false, ownUid, noFurtherStep);
    }
    users.clear();
    if (database->getBuddyInfoList(users)) {
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            mergeBuddyRecords(cache_, users, noFurtherStep);
        }
        // Emitted outside the lock, since a handler may well call getBuddyList, which locks
        // cacheMutex_.
        emitNamedSignal<NamedSignals::BuddyListUpdated>();
    }
    std::vector<Data::UserKezInfo> kezRecords;
    if (database->getUserKezInfoList(kezRecords)) {
        {
            // A unique_lock, because the helper has to release it before writing to the disk; a
            // lock_guard could not be released early.
            std::unique_lock<std::mutex> lock(cacheMutex_);
            // Every applied Kez record is stored, also while loading.
            updateUserKezInfoHelper(lock, kezRecords);
        }
        emitNamedSignal<NamedSignals::BuddyKezInfoListUpdated>();
    }
}

void UserInfoManager::sendBuddyInfoListGetRequest() {
    // Both stay 0 when no version record is found.
    uint32_t version1 = 0;
    uint32_t version2 = 0;
    if (const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager()) {
        boost::shared_ptr<Data::ListVersionInfo> record;
        if (versions->getListVersionInfo(kBuddyListVersionKind, kBuddyListVersionId, record) && record) {
            // The first counter belongs to the id list and is not sent: a stored record of 9, 4, 6
            // makes the request carry 4 and 6.
            version1 = record->secondCounter;
            version2 = record->thirdCounter;
        }
    }
    auto request = boost::make_shared<ZefData::BuddyInfoListGetRequest>();
    request->set_buddy_info_version1(version1);
    request->set_buddy_info_version2(version2);
    sendRequest<ZefData::Cmd::kBuddyInfoListGet>(&UserInfoManager::onBuddyInfoListGetReply, 0ULL, request);
}

// Collects the ids under the lock and sends after releasing it, so the request code never runs
// with the cache locked.
void UserInfoManager::updateAllBuddyZefInfo() {
    std::vector<uint64_t> buddies;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const boost::shared_ptr<User>& user : cache_)
            if (user->info.isBuddy()) buddies.push_back(user->info.uid);
    }
    sendUpdateUserZefInfoListRequest(buddies);
}

// --- Getters ----------------------------------------------------------------------------------------------

uint64_t UserInfoManager::findUidByName(const std::string& name) {
    // An entry whose name has not arrived yet could be filed under the empty name, so an empty
    // search must not reach the index.
    if (name.empty()) return 0;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findByNameLocked(name);
    // Gives 0 for an entry that is not complete, where getUidByName would still give its uid.
    return user && user->info.complete ? user->info.uid : 0;
}

// Being in the cache is not enough: an entry can exist before its basic record has arrived.
bool UserInfoManager::hasUserInfo(uint64_t uid) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    return user && user->info.complete;
}

bool UserInfoManager::getUserInfoByName(const std::string& name, boost::shared_ptr<Data::UserInfo>& out) {
    if (name.empty()) return false;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findByNameLocked(name);
    if (!user || !user->info.complete) return false;
    // A copy, so later merges do not change what the caller holds. On false, `out` is left
    // untouched.
    out = boost::make_shared<Data::UserInfo>(user->info);
    return true;
}

bool UserInfoManager::getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user || !user->info.complete) return false;
    out = boost::make_shared<Data::UserInfo>(user->info);
    return true;
}

// Three outcomes: an unknown user gives false and a request; an incomplete one gives true, a copy
// of what is there and a request; a complete one gives true and no request. The caller does not
// wait for the reply.
bool UserInfoManager::getUserInfoWithRefresh(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) {
    bool found = false;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (const boost::shared_ptr<User> user = findLocked(uid)) {
            out = boost::make_shared<Data::UserInfo>(user->info);
            found = true;
            complete = user->info.complete;
        }
    }
    // Sent after the lock's scope has ended; `complete` was noted inside it.
    if (!complete) sendUpdateUserBasicInfoListRequest(std::vector<uint64_t>{uid});
    return found;
}

bool UserInfoManager::hasUserKezInfo(uint64_t uid) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    return user && user->kez.valid;
}

bool UserInfoManager::getUserKezInfo(uint64_t uid, boost::shared_ptr<Data::UserKezInfo>& out) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user || !user->kez.valid) return false;
    out = boost::make_shared<Data::UserKezInfo>(user->kez);
    return true;
}

// Needs only an entry with that name, complete or not.
bool UserInfoManager::getUidByName(const std::string& name, uint64_t& uid) {
    if (name.empty()) return false;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findByNameLocked(name);
    if (!user) return false;
    uid = user->info.uid;
    return true;
}

bool UserInfoManager::getDisplayName(uint64_t uid, std::string& name) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user) return false;
    name = user->info.getDisplayName();
    return true;
}

// False means the user is unknown, and `status` then keeps its old value.
bool UserInfoManager::getUserStatus(uint64_t uid, unsigned& status) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user) return false;
    status = user->info.status;
    return true;
}

bool UserInfoManager::getUserAvatarPath(uint64_t uid, std::wstring& path) {
    std::string avatarName;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        const boost::shared_ptr<User> user = findLocked(uid);
        if (!user) return false;
        // The avatar name is copied so that the avatar manager is called without cacheMutex_ held.
        avatarName = user->info.avatarName;
    }
    const std::shared_ptr<IAvatarManager> avatars = getAvatarManager();
    if (!avatars) {
        ZEF_VERIFY("Failed to get avatar manager");
        return false;
    }
    // The avatar manager gives the default avatar's file when it has none of the user's.
    avatars->getUserAvatarPath(uid, avatarName, path);
    // True means the user is known and the manager was asked; the outcome of that call is not
    // looked at.
    return true;
}

bool UserInfoManager::isBuddy(uint64_t uid) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    return user && user->info.isBuddy();
}

bool UserInfoManager::isOnline(uint64_t uid) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    return user && user->info.isOnline();
}

void UserInfoManager::getBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (const boost::shared_ptr<User>& user : cache_)
        if (user->info.isBuddy()) out.push_back(boost::make_shared<Data::UserInfo>(user->info));
}

void UserInfoManager::getOnlineBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (const boost::shared_ptr<User>& user : cache_)
        if (user->info.isBuddy() && user->info.isOnline()) out.push_back(boost::make_shared<Data::UserInfo>(user->info));
}

// Also lists entries that are not complete, and former buddies, whose entries removeBuddyHelper
// leaves in the cache.
void UserInfoManager::getNonBuddyUserList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (const boost::shared_ptr<User>& user : cache_)
        if (!user->info.isBuddy()) out.push_back(boost::make_shared<Data::UserInfo>(user->info));
}

// Pass an empty `out`: its emptiness is what tells that no buddy has a valid Kez record. False
// means nothing is at hand and a request was sent; true can also come with a refresh under way.
bool UserInfoManager::getBuddyKezInfoList(std::vector<boost::shared_ptr<Data::UserKezInfo>>& out) {
    std::vector<uint64_t> buddies;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const boost::shared_ptr<User>& user : cache_) {
            if (!user->info.isBuddy()) continue;
            buddies.push_back(user->info.uid);
            if (user->kez.valid) out.push_back(boost::make_shared<Data::UserKezInfo>(user->kez));
        }
    }
    // One valid record is enough to go on: with three buddies and one record, that one is returned
    // and the rest wait for the due time. With no buddies at all there is nothing to ask for here.
    if (out.empty() && !buddies.empty()) {
        sendUpdateUserKezInfoListRequest(buddies);
        return false;
    }

    // The latest due time a reply can write now: one cool-down from now (0: not known).
    int64_t latestDue = 0;
    if (const std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager()) {
        boost::shared_ptr<Data::UserKezInfo> mine;
        // The user's own record joins only after the emptiness test, where it would have hidden
        // that all the buddies' records are missing.
        if (myInfo->getMyKezInfo(mine) && mine) out.push_back(mine);
        latestDue = myInfo->getNextChangeTime();
    } else {
        ZEF_VERIFY("Failed to get my info manager");
    }

    // The time after which the buddies' Kez records are due again; none stored counts as due.
    uint64_t dueTime = 0;
    if (const std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getUInt64(Config::Ids::kBuddyKezDueTime, dueTime);
    }
    const int64_t now = Clock::wallSeconds();
    // A due time beyond one cool-down from now was written before the clock was set back: it
    // would hold the records for as long as the clock jumped, so they are due now.
    const bool setBack = latestDue > 0 && dueTime > static_cast<uint64_t>(latestDue);
    // With now at 1000 and latestDue at 1600, a due time of 900 has passed and sends a request,
    // 1300 sends none, and 5000 counts as set back and sends one. If latestDue is 0, 5000 is
    // simply waited for. The test of now comes first because a negative time cast to unsigned
    // would be huge and make everything due.
    if (now > 0 && (dueTime < static_cast<uint64_t>(now) || setBack)) sendUpdateUserKezInfoListRequest(buddies);
    return true;
}

void UserInfoManager::searchUsers(const std::string& text, std::vector<uint64_t>& out, bool buddiesOnly) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (const boost::shared_ptr<User>& user : cache_) {
        // The buddy test comes first, so the text match is spared for users who would be left out
        // anyway. Results follow the cache's hash order, not the name or how well they match.
        if (buddiesOnly && !user->info.isBuddy()) continue;
        if (user->info.isMatchedWithSearchText(text)) out.push_back(user->info.uid);
    }
}

}  // namespace ZefCore
