// The discussion cache: construction, loading, the helpers every change goes through, and the
// read operations.
#include "Manager/social/DiscussionManager.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/make_shared.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"

namespace ZefCore {

namespace {

const char kTag[] = "ZefDiscussion";

using InfoPtr = boost::shared_ptr<Data::DiscussionInfo>;

// Callers receive their own copy of a row, so they can read or keep it after mutex_ is released
// without seeing later changes.
InfoPtr copyOf(const Data::DiscussionInfo& info) { return boost::make_shared<Data::DiscussionInfo>(info); }

// Folds ASCII letters only, so the result does not depend on the process's locale and UTF-8
// sequences stay intact.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

DiscussionManager::DiscussionManager() {
    attachC2STunnel();
    attachS2CTunnel();
    attachSyncRequestNode();
}

// Undoes the constructor in reverse order. Detaching comes before cancelAll, so that incoming
// traffic does not queue new callbacks once the pending ones are cancelled.
DiscussionManager::~DiscussionManager() {
    detachSyncRequestNode();
    detachS2CTunnel();
    detachC2STunnel();
    callbacks_.cancelAll();
}

// Sets only what the message supplies here; members, deleted and localValue keep their defaults. A
// result used to update a held row therefore must not replace that row outright, which is why
// updateDiscussionHelper merges and restores localValue.
Data::DiscussionInfo DiscussionManager::fromMessage(const ZefData::DiscussionInfo& message) {
    Data::DiscussionInfo info;
    info.id = message.discussion_id();
    info.name = message.name();
    info.owner = message.owner_uid();
    info.memberLimit = message.member_limit();
    info.flags = message.flags();
    info.infoVersion = message.info_version();
    return info;
}

void DiscussionManager::checkRecord(Net::RecordCheck& check, const ZefData::DiscussionInfo& message) {
    check.key(message.discussion_id(), "discussion_id").text(message.name(), Net::RecordLimits::kNameBytes, "name");
}

// --- Loading --------------------------------------------------------------------------------

void DiscussionManager::initFromDatabase() {
    // Collects the ids to announce. Deleted records are cached as well, since
    // getDeletedDiscussionList and isDiscussionDeleted need them, but they are left out of this
    // list.
    std::vector<uint64_t> loaded;
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) {
        ZEF_VERIFY("Failed to get db manager");
    } else {
        boost::mutex::scoped_lock lock(mutex_);
        // Two reads for the whole table, whatever the number of discussions; the list carries
        // each record's local value.
        std::vector<Data::DiscussionInfo> stored;
        db->getDiscussionList(stored);
        std::map<uint64_t, std::set<uint64_t>> members;
        db->getAllDiscussionMembers(members);
        for (Data::DiscussionInfo& record : stored) {
            const auto found = members.find(record.id);
            if (found != members.end()) record.members = std::move(found->second);
            // Both values are read before the record is moved into the map, because its contents
            // must not be relied on afterwards.
            const bool live = !record.deleted;
            const uint64_t id = record.id;
            discussions_.emplace(id, std::move(record));
            if (live) loaded.push_back(id);
        }
    }
    // Sent after the lock's block has ended: mutex_ is not recursive, so a handler that called a
    // read operation on this thread while it was held would block forever.
    if (!loaded.empty()) emitNamedSignal<NamedSignals::DiscussionListUpdated>(loaded);
    // Set before the ready signal, so that a handler asking isReady gets true. This point is also
    // reached without a database manager, and the cache then gains no rows from this load.
    ready_ = true;
    emitNamedSignal<NamedSignals::DiscussionManagerReady>();
}

// --- Helpers --------------------------------------------------------------------------------

boost::shared_ptr<Data::DiscussionInfo> DiscussionManager::createDiscussionHelper(const Data::DiscussionInfo& record) {
    // The helper changes discussions_ without locking mutex_, while the read operations lock it,
    // so the caller has to hold the lock. Calling the self-locking methods from here would
    // deadlock.
    Framework::assertOnLogicThread();
    const auto known = discussions_.find(record.id);
    if (known != discussions_.end()) {
        // Held already (a creation relayed back, or its record came first): the record counts as
        // a change of the one held, so that the cache and the store stay one.
        addMembersToDiscussionHelper(known->second, std::vector<uint64_t>(record.members.begin(), record.members.end()));
        // The version test in here may refuse the record, and the result is ignored on purpose:
        // the caller gets the held row either way. Members were only added before this, so a held
        // {1,2} and a record with {2,3} end as {1,2,3}.
        updateDiscussionHelper(record);
        return copyOf(known->second);
    }
    discussions_.emplace(record.id, record);
    if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) {
        db->saveDiscussionInfo(record);
        // Membership is stored as one entry per user, apart from the discussion's own record, so
        // both have to be written for initFromDatabase to join them again.
        for (uint64_t uid : record.members) db->addDiscussionMember(uid, record.id);
    } else {
        ZEF_VERIFY("Failed to get db manager");
    }
    Logger::LogA(1, kTag, "create_discussion|id=%llu, size=%d", static_cast<unsigned long long>(record.id),
                 static_cast<int>(record.members.size()));
    // With raise false this only makes sure that a member-list version record exists for the new
    // discussion; a counter that is already there is not changed.
    updateDiscussionListVersionHelper(record.id, false, 0);
    return copyOf(record);
}

// Merges a record into a held row and returns a copy of the result, or a null pointer when the row
// is unknown or the record brings nothing newer. It never creates a row; that is left to
// createDiscussionHelper. The caller holds mutex_, as for the other helpers that take no lock.
boost::shared_ptr<Data::DiscussionInfo> DiscussionManager::updateDiscussionHelper(const Data::DiscussionInfo& record) {
    Framework::assertOnLogicThread();
    auto it = discussions_.find(record.id);
    if (it == discussions_.end()) return InfoPtr();
    Data::DiscussionInfo& cached = it->second;
    // With version 5 held, a record of version 4 or 5 is dropped and version 6 is merged. A row
    // marked deleted skips the comparison, so a record of the same or a lower version can still be
    // merged into it.
    if (cached.infoVersion >= record.infoVersion && !cached.deleted) return InfoPtr();
    // The servers never carry the client's own value, so the cached one stays.
    const uint64_t localValue = cached.localValue;
    cached.mergeFrom(record);
    cached.localValue = localValue;
    if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) {
        // The merged row is saved and not the incoming record, so the store receives the same
        // state as the cache, including the kept local value.
        db->saveDiscussionInfo(cached);
    } else {
        ZEF_VERIFY("Failed to get db manager");
    }
    return copyOf(cached);
}

// Marks the row and leaves it in the map, so its name and id can still be read and it shows up in
// getDeletedDiscussionList. Contrast deleteInvalidDiscussionsHelper, which removes the row itself.
void DiscussionManager::deleteDiscussionHelper(Data::DiscussionInfo& cached) {
    Framework::assertOnLogicThread();
    cached.deleted = true;
    // isMemberOfDiscussion and getDiscussionIdsOfMember do not look at the deleted flag; they stop
    // finding this discussion because its member set is empty.
    cached.members.clear();
    if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) {
        db->deleteDiscussion(cached.id, 1);
        db->deleteDiscussionMembers(cached.id);
    } else {
        ZEF_VERIFY("Failed to get db manager");
    }
    // The member-list version goes with the members. Should the discussion come back,
    // updateDiscussionListVersionHelper starts again from a record of zeros and not from a counter
    // that described the old list.
    if (std::shared_ptr<IVersionControlManager> versions = getVersionControlManager()) {
        versions->removeListVersionInfo(kMemberListVersionKind, cached.id);
    }
}

// cached must be a reference to the row inside discussions_, since the change is made in place.
// Without a database manager the members are still added to the cache, just not stored.
void DiscussionManager::addMembersToDiscussionHelper(Data::DiscussionInfo& cached, const std::vector<uint64_t>& uids) {
    Framework::assertOnLogicThread();
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) ZEF_VERIFY("Failed to get db manager");
    for (uint64_t uid : uids) {
        // insert reports false for a user already held or repeated in uids, so each new member is
        // written to the database once. Adding {2,3,3} to {1,2} writes only 3.
        if (!cached.members.insert(uid).second) continue;
        if (db) db->addDiscussionMember(uid, cached.id);
    }
    Logger::LogA(1, kTag, "add_members|id=%llu, osz=%u, nsz=%u", static_cast<unsigned long long>(cached.id),
                 static_cast<unsigned>(cached.members.size()), static_cast<unsigned>(uids.size()));
}

void DiscussionManager::deleteMembersFromDiscussionHelper(Data::DiscussionInfo& cached,
                                                          const std::vector<uint64_t>& uids) {
    Framework::assertOnLogicThread();
    Logger::LogA(1, kTag, "delete_member|id=%llu, osz=%u, delz=%u", static_cast<unsigned long long>(cached.id),
                 static_cast<unsigned>(cached.members.size()), static_cast<unsigned>(uids.size()));
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) ZEF_VERIFY("Failed to get db manager");
    for (uint64_t uid : uids) {
        // Users who were not members are passed over, so the database is asked to delete only what
        // the cache really held.
        if (cached.members.erase(uid) == 0) continue;
        if (db) db->deleteDiscussionMember(uid, cached.id);
    }
}

void DiscussionManager::deleteInvalidDiscussionsHelper(std::vector<uint64_t> ids) {
    Framework::assertOnLogicThread();
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) ZEF_VERIFY("Failed to get db manager");
    // Unlike the helpers that work on a row, this one takes the lock itself, so it must not be
    // called with mutex_ held.
    boost::mutex::scoped_lock lock(mutex_);
    for (uint64_t id : ids) {
        // Only ids found in the cache go on to the database; an unknown or repeated id is ignored.
        if (discussions_.erase(id) == 0) continue;
        Logger::LogA(2, kTag, "delete_invalid_disscussion|id=%llu", static_cast<unsigned long long>(id));
        if (db) db->deleteInvalidDiscussion(id);
    }
}

// Makes sure the discussion has a member-list version record and, when raise is set, lifts its
// firstCounter to version. The counter never goes down here: from 5, version 8 gives 8, while
// version 3 leaves 5. With raise false the version argument is ignored and the record is stored as
// found or as newly made.
void DiscussionManager::updateDiscussionListVersionHelper(uint64_t discussionId, bool raise, unsigned version) {
    std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (!versions) return;
    boost::shared_ptr<Data::ListVersionInfo> record;
    // A lookup that succeeds but yields a null pointer is handled like a missing record, because
    // the pointer is dereferenced below.
    if (!versions->getListVersionInfo(kMemberListVersionKind, discussionId, record) || !record) {
        record = boost::make_shared<Data::ListVersionInfo>(discussionId, kMemberListVersionKind, 0, 0, 0);
    }
    if (raise && record->firstCounter < version) record->firstCounter = version;
    versions->setListVersionInfo(kMemberListVersionKind, discussionId, record);
}

// --- Reads ----------------------------------------------------------------------------------

bool DiscussionManager::isReady() { return ready_; }

// Appends to out without clearing it, as do the two list reads that follow, so a caller who wants
// only this result passes an empty vector.
void DiscussionManager::getDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_)
        if (!entry.second.deleted) out.push_back(copyOf(entry.second));
}

void DiscussionManager::getDeletedDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_)
        if (entry.second.deleted) out.push_back(copyOf(entry.second));
}

void DiscussionManager::getAllDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_) out.push_back(copyOf(entry.second));
}

// Looks for text anywhere in the names of discussions not marked deleted, ignoring case for ASCII
// letters only: "team" finds "My TEAM", but an accented capital does not match its small form. An
// empty text matches every such name. The return value tests out as a whole, so entries that were
// in it before the call count too.
bool DiscussionManager::searchDiscussions(const std::string& text,
                                          std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) {
    // Folded once before locking, which keeps the work under the lock to the names.
    const std::string needle = asciiLower(text);
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_) {
        if (entry.second.deleted) continue;
        if (asciiLower(entry.second.name).find(needle) != std::string::npos) out.push_back(copyOf(entry.second));
    }
    return !out.empty();
}

bool DiscussionManager::findDiscussionByMembers(const std::set<uint64_t>& members,
                                                boost::shared_ptr<Data::DiscussionInfo>& out) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_) {
        // The sets must be equal: {1,2} does not find a discussion of {1,2,3}. If several
        // discussions have the same members, the first in the map's order is returned.
        if (!entry.second.deleted && entry.second.members == members) {
            out = copyOf(entry.second);
            return true;
        }
    }
    return false;
}

// Finds deleted rows too, so a caller who cares must look at the copy's deleted flag. On false,
// out is not touched; the single-value reads below follow the same two rules.
bool DiscussionManager::getDiscussionInfo(uint64_t discussionId, boost::shared_ptr<Data::DiscussionInfo>& out) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return false;
    out = copyOf(it->second);
    return true;
}

bool DiscussionManager::getDiscussionName(uint64_t discussionId, std::string& name) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return false;
    name = it->second.name;
    return true;
}

bool DiscussionManager::getDiscussionMemberLimit(uint64_t discussionId, unsigned& limit) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return false;
    limit = it->second.memberLimit;
    return true;
}

// Replaces the contents of members. For a discussion cleared by deleteDiscussionHelper this
// returns true with an empty set, so true does not mean that there are members.
bool DiscussionManager::getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& members) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return false;
    members = it->second.members;
    return true;
}

// True for deleted rows as well; isDiscussionDeleted tells the two states apart.
bool DiscussionManager::hasDiscussion(uint64_t discussionId) {
    boost::mutex::scoped_lock lock(mutex_);
    return discussions_.count(discussionId) != 0;
}

bool DiscussionManager::isDiscussionListSynced() { return outstandingInfoRequests_ == 0; }

// An id that is not in the cache counts as deleted, so this is the exact opposite of "held and
// live" and not a sign that a deletion took place.
bool DiscussionManager::isDiscussionDeleted(uint64_t discussionId) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    return it == discussions_.end() || it->second.deleted;
}

bool DiscussionManager::isDiscussionUnavailable(uint64_t discussionId) { return isDiscussionDeleted(discussionId); }

bool DiscussionManager::isOnePersonDiscussion(uint64_t discussionId) {
    boost::mutex::scoped_lock lock(mutex_);
    // While the id is in pendingUidListIds_ the held member set is not used for the decision, and
    // the answer is no even with one member in it.
    if (pendingUidListIds_.count(discussionId) != 0) return false;
    auto it = discussions_.find(discussionId);
    // Below 2 includes zero, so a held row with no members also answers yes, whereas an unknown id
    // answers no.
    return it != discussions_.end() && it->second.members.size() < 2;
}

bool DiscussionManager::isMemberOfDiscussion(uint64_t discussionId, uint64_t uid) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    return it != discussions_.end() && it->second.members.count(uid) != 0;
}

// Adds to discussionIds without clearing it. Every row's member set is searched, so the cost grows
// with the number of discussions held.
void DiscussionManager::getDiscussionIdsOfMember(uint64_t uid, std::set<uint64_t>& discussionIds) {
    boost::mutex::scoped_lock lock(mutex_);
    for (const auto& entry : discussions_)
        if (entry.second.members.count(uid) != 0) discussionIds.insert(entry.first);
}

// Changes the cached row only and writes nothing to the database here. The value outlasts server
// updates because updateDiscussionHelper puts it back after each merge.
bool DiscussionManager::setDiscussionLocalValue(uint64_t discussionId, unsigned value) {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = discussions_.find(discussionId);
    if (it == discussions_.end()) return false;
    it->second.localValue = value;
    return true;
}

}  // namespace ZefCore
