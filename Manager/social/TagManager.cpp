/*
 * Keeps the user's tags and the tag-to-buddy relations in memory and in the database, in step with
 * the server. Edits go out as requests and change nothing here; the store changes when the reply,
 * a relayed request of another client or a push reaches its handler on the logic thread. A handler
 * checks the record, changes the store under the mutexes and emits its signals after releasing
 * them. tagMutex_ guards tags_ and relationMutex_ guards relations_; where both are needed, the
 * tag mutex is taken first. Buddy removal and blacklisting erase relations locally, without a
 * request.
 */
#include "Manager/social/TagManager.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include <boost/make_shared.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/UserInfo.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefTags";

// Plain list-version kinds of the tag list and of the tag relations.
constexpr unsigned kTagListKind = 1;
constexpr unsigned kTagRelationKind = 5;
// Tag ids per remove request.
constexpr size_t kRemoveBatch = 50;
// Buddy-removal codes that mean the buddy is gone.
constexpr unsigned kBuddyDeletedCodes[] = {0, 115};
// Sent with the requests whose reply handler does not read the context; only the tag list request
// carries a value there, the relation version.
constexpr unsigned long long kNoContext = 0;

using ull = unsigned long long;

// Tag names match when they are equal once ASCII letters are folded; other bytes (UTF-8
// included) must be equal as they are, whatever the process's locale.
char foldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folding maps one byte to one byte, so names of different length cannot match. "Work" equals
// "WORK", while two names that differ in the case of a non-ASCII letter stay different.
bool sameTagName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

// The signal handlers capture this, so their connections are kept in signals_ and must be released
// before the object goes.
TagManager::TagManager() {
    attachC2STunnel();
    attachS2CTunnel();
    attachSyncRequestNode();
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    signals_.add(signals->connect<NamedSignals::BuddyDeleted::Sig>(
        NamedSignals::BuddyDeleted::name, [this](unsigned int code, uint64_t uid) { onBuddyDeleted(code, uid); },
        "TagManager::onBuddyDeleted"));
    signals_.add(signals->connect<void(uint64_t)>(
        NamedSignals::kUserAddedToBlackList, [this](uint64_t uid) { onBlacklistUserAdded(uid); },
        "TagManager::onBlacklistUserAdded"));
}

// The sources go first, in the reverse order of the constructor, and the queued tasks last:
// cancelling earlier would let a signal or packet that still arrives queue a new task on an object
// being destroyed.
TagManager::~TagManager() {
    signals_.release();
    detachSyncRequestNode();
    detachS2CTunnel();
    detachC2STunnel();
    callbacks_.cancelAll();
}

// --- Loading and queries ------------------------------------------------------------------------

void TagManager::initFromDatabase() {
    // Without a database nothing is loaded and neither signal is emitted.
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) return;
    {
        std::lock_guard<std::mutex> lock(tagMutex_);
        if (tags_.empty()) {
            database->getTagList(tags_);
        } else {
            // Entries already held stay as they are.
            std::map<uint64_t, Data::TagInfo> loaded;
            database->getTagList(loaded);
            // map::insert skips ids already present. With tag 3 held as "Work" and loaded as
            // "Job", tag 3 stays "Work", and a loaded tag 4 that is not held is added.
            tags_.insert(loaded.begin(), loaded.end());
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    database->getTagBuddyRelations(pairs);
    {
        std::lock_guard<std::mutex> lock(relationMutex_);
        // Pairs arrive as (tag id, uid). They go straight into the container, not through
        // insertRelation, which would write them back to the database they came from; repeated
        // pairs therefore stay until the relation list reconciles them.
        for (const auto& pair : pairs) relations_.insert(TagBuddyRelation(pair.first, pair.second));
    }
    // Both mutexes are released here, so a handler of these signals can call the getters without
    // blocking on a lock its own thread holds.
    emitNamedSignal<NamedSignals::TagListUpdated>();
    emitNamedSignal<NamedSignals::TagBuddyRelationsUpdated>();
}

// The map is keyed by id, so a name is found by a scan under the same folding that addTag and
// renameTag apply.
bool TagManager::hasTagName(const std::string& name) {
    std::lock_guard<std::mutex> lock(tagMutex_);
    for (const auto& entry : tags_) {
        if (sameTagName(entry.second.name, name)) return true;
    }
    return false;
}

// Appends to `out` without clearing it, in order of tag id. Both mutexes are held for the whole
// walk, so names and counts belong to one state; a count includes repeated pairs and is 0 when not
// asked for.
void TagManager::getTagList(std::vector<boost::shared_ptr<Data::TagInfo>>& out, bool withBuddyCount) {
    std::lock_guard<std::mutex> tagLock(tagMutex_);
    std::lock_guard<std::mutex> relationLock(relationMutex_);
    for (const auto& entry : tags_) {
        const uint32_t count = withBuddyCount ? static_cast<uint32_t>(relationCount(relations_, entry.first)) : 0;
        out.push_back(boost::make_shared<Data::TagInfo>(entry.first, entry.second.name, count));
    }
}

// Hands out a copy, so the caller can keep or change it without the mutex. Leaves `out` alone and
// returns false for an unknown tag.
bool TagManager::getTagInfo(uint64_t tagId, boost::shared_ptr<Data::TagInfo>& out, bool withBuddyCount) {
    std::lock_guard<std::mutex> tagLock(tagMutex_);
    std::lock_guard<std::mutex> relationLock(relationMutex_);
    const auto it = tags_.find(tagId);
    if (it == tags_.end()) return false;
    out = boost::make_shared<Data::TagInfo>(it->second);
    // Counted afresh from the relations. Without this the copy carries the count stored with the
    // entry, which inserting or erasing a relation does not touch.
    if (withBuddyCount) out->buddyCount = static_cast<uint32_t>(relationCount(relations_, tagId));
    return true;
}

// Three answers rather than two, because callers act on NotBuddy by asking the server to remove
// relations. Treating an Unknown user the same way would strip the tags of buddies whose records
// have not arrived.
TagManager::Buddyship TagManager::buddyship(IUserInfoManager& users, uint64_t uid) {
    if (users.isBuddy(uid)) return Buddyship::Buddy;
    // isBuddy is false for users the cache does not hold (and the buddy list may not have
    // arrived yet): only a record the cache has tells that a user is no buddy.
    boost::shared_ptr<Data::UserInfo> record;
    if (!users.getUserInfo(uid, record) || !record) return Buddyship::Unknown;
    return record->isBuddy() ? Buddyship::Buddy : Buddyship::NotBuddy;
}

// Takes the relation mutex itself, so it must be called without it. Appends the buddies with the
// tag to `out` and, as a side effect, asks for the removal of users known to be no buddies;
// Unknown users are left out of both.
void TagManager::getUserIdsWithTag(uint64_t tagId, std::vector<uint64_t>& out) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) {
        ZEF_VERIFY("Failed to get user info manager");
        return;
    }
    std::vector<uint64_t> uids;
    {
        std::lock_guard<std::mutex> lock(relationMutex_);
        uids = uidsWithTag(relations_, tagId);
    }
    // The cache is asked without our locks: it emits "BuddyDeleted" under its own, and our
    // handler of that takes the relation mutex.
    std::map<uint64_t, Buddyship> known;
    // A set, so that a repeated pair names its user once in the remove request.
    std::set<uint64_t> nonBuddies;
    for (const uint64_t uid : uids) {
        auto it = known.find(uid);
        // Each uid is put to the cache once per call. A repeated pair reuses the answer, so its
        // uid is appended to `out` again.
        if (it == known.end()) it = known.emplace(uid, buddyship(*users, uid)).first;
        if (it->second == Buddyship::Buddy) {
            out.push_back(uid);
        } else if (it->second == Buddyship::NotBuddy) {
            nonBuddies.insert(uid);
        }
    }
    // This only sends a request. The pairs stay in the store until its reply is handled, and until
    // then a further call finds the same users and asks again.
    if (!nonBuddies.empty()) removeUsersFromTag(tagId, std::vector<uint64_t>(nonBuddies.begin(), nonBuddies.end()));
}

// Like getUserIdsWithTag, but hands out the cached records, each user once. A user without a
// record is skipped and keeps the relation, since nothing tells whether they are a buddy.
void TagManager::getBuddiesWithTag(uint64_t tagId, std::vector<boost::shared_ptr<Data::UserInfo>>& out) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) return;
    std::vector<uint64_t> uids;
    {
        // The uids are copied out under the mutex and the cache is asked after its release, for
        // the lock order reason given in getUserIdsWithTag.
        std::lock_guard<std::mutex> lock(relationMutex_);
        uids = uidsWithTag(relations_, tagId);
    }
    std::set<uint64_t> handedOut;
    std::set<uint64_t> nonBuddies;
    for (const uint64_t uid : uids) {
        boost::shared_ptr<Data::UserInfo> record;
        if (!users->getUserInfo(uid, record) || !record) continue;
        if (handedOut.count(record->uid) != 0) continue;
        if (record->isBuddy()) {
            handedOut.insert(record->uid);
            out.push_back(record);
        } else {
            nonBuddies.insert(uid);
        }
    }
    if (!nonBuddies.empty()) removeUsersFromTag(tagId, std::vector<uint64_t>(nonBuddies.begin(), nonBuddies.end()));
}

void TagManager::getTagsOfUser(uint64_t uid, std::vector<boost::shared_ptr<Data::TagInfo>>& out) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) return;
    // Asked before our mutexes are taken, as the cache has a lock of its own. Only a known buddy
    // gets past the switch: an Unknown user yields nothing and keeps the relations, a known
    // non-buddy has them removed through the server.
    switch (buddyship(*users, uid)) {
        case Buddyship::Unknown:
            return;
        case Buddyship::NotBuddy:
            removeAllTagsForUser(uid);
            return;
        case Buddyship::Buddy:
            break;
    }
    std::lock_guard<std::mutex> tagLock(tagMutex_);
    std::lock_guard<std::mutex> relationLock(relationMutex_);
    for (const uint64_t tagId : tagsOfUser(relations_, uid)) {
        const auto it = tags_.find(tagId);
        // A relation may name a tag that has not arrived yet, or one the last tag list dropped.
        // Such an id has no name to show and is passed over.
        if (it != tags_.end()) out.push_back(boost::make_shared<Data::TagInfo>(it->second));
    }
}

// False also for a user the cache does not hold, because isBuddy is false for them. A held
// relation alone is therefore not enough for true.
bool TagManager::doesUserHaveTag(uint64_t uid, uint64_t tagId) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) {
        ZEF_VERIFY("Failed to get user info manager");
        return false;
    }
    if (!users->isBuddy(uid)) return false;
    std::lock_guard<std::mutex> lock(relationMutex_);
    return holdsRelation(relations_, tagId, uid);
}

// The same question as doesUserHaveTag with the arguments the other way round. Both ids are
// uint64_t, so the compiler does not catch a swap.
bool TagManager::doesTagHaveUser(uint64_t tagId, uint64_t uid) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) {
        ZEF_VERIFY("Failed to get user info manager");
        return false;
    }
    if (!users->isBuddy(uid)) return false;
    std::lock_guard<std::mutex> lock(relationMutex_);
    return holdsRelation(relations_, tagId, uid);
}

// --- Requests ------------------------------------------------------------------------------------

void TagManager::syncTagList(unsigned tagListVersion, unsigned tagRelationVersion) {
    const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (!versions) return;
    // Version 0 forces the request. Otherwise the list is asked for only when the stored version
    // is older: with 7 stored, 7 goes straight on to the relations, while 8 requests the list
    // first and leaves the relations to its reply.
    if (tagListVersion != 0 && versions->getListVersion(kTagListKind) >= tagListVersion) {
        syncTagBuddyList(tagRelationVersion);
        return;
    }
    // The list's reply checks the relations against the version carried here.
    sendEmptyRequest<ZefData::Cmd::kTagListGet>(&TagManager::onTagListGetReply, static_cast<ull>(tagRelationVersion));
}

void TagManager::syncTagBuddyList(unsigned tagRelationVersion) {
    const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (!versions) return;
    // Again 0 forces the request, and an equal or newer stored version sends nothing: with 5
    // stored, 5 is skipped and 6 is asked for.
    if (tagRelationVersion == 0 || versions->getListVersion(kTagRelationKind) < tagRelationVersion) {
        sendEmptyRequest<ZefData::Cmd::kTagBuddyListGet>(&TagManager::onTagBuddyListGetReply, kNoContext);
    }
}

// True means that the name was free and the request was handed over, not that the tag exists. It
// enters the map in onTagAddReply, where the server's id for it is known.
bool TagManager::addTag(const std::string& name) {
    // Held across the send, so the check and the request see one state of the map.
    std::lock_guard<std::mutex> lock(tagMutex_);
    for (const auto& entry : tags_) {
        if (sameTagName(entry.second.name, name)) return false;
    }
    auto request = boost::make_shared<ZefData::TagAddRequest>();
    request->set_name(name);
    sendRequest<ZefData::Cmd::kTagAdd>(&TagManager::onTagAddReply, kNoContext, request);
    return true;
}

// False without a request when another tag has the name, when the tag is unknown, or when the new
// name matches its own. The map keeps the old name until onTagRenameReply.
bool TagManager::renameTag(uint64_t tagId, const std::string& name) {
    std::lock_guard<std::mutex> lock(tagMutex_);
    for (const auto& entry : tags_) {
        // The tag's own entry is left out here so that only a clash with another tag counts.
        if (entry.first != tagId && sameTagName(entry.second.name, name)) return false;
    }
    const auto it = tags_.find(tagId);
    // The match folds case, so a change from "work" to "Work" counts as no change and sends
    // nothing.
    if (it == tags_.end() || sameTagName(it->second.name, name)) return false;
    auto request = boost::make_shared<ZefData::TagRenameRequest>();
    request->set_tag_id(tagId);
    request->set_name(name);
    sendRequest<ZefData::Cmd::kTagRename>(&TagManager::onTagRenameReply, kNoContext, request);
    return true;
}

void TagManager::removeTags(const std::vector<uint64_t>& tagIds) {
    // Off the logic thread the call is queued to run there and this one returns at once. The other
    // methods that start this way follow the same pattern.
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::removeTags, tagIds)) return;
    Framework::assertOnLogicThread();
    std::lock_guard<std::mutex> lock(tagMutex_);
    // Cuts the ids into requests of at most 50: 120 ids go out as 50, 50 and 20, and an empty list
    // sends nothing. Each batch has its own reply, so one can fail while the others succeed.
    for (size_t first = 0; first < tagIds.size(); first += kRemoveBatch) {
        const size_t last = std::min(tagIds.size(), first + kRemoveBatch);
        auto request = boost::make_shared<ZefData::TagRemoveRequest>();
        for (size_t i = first; i < last; ++i) request->add_tag_ids(tagIds[i]);
        sendRequest<ZefData::Cmd::kTagRemove>(&TagManager::onTagRemoveReply, kNoContext, request);
    }
}

// Builds one update for one user, with every tag on either the added or the removed side. It takes
// the tag mutex, so callers must not hold it, and it leaves the relations alone;
// onTagBuddyUpdateReply applies the change.
void TagManager::sendTagBuddyUpdate(uint64_t uid, const std::vector<uint64_t>& tagIds, bool added) {
    std::lock_guard<std::mutex> lock(tagMutex_);
    auto request = boost::make_shared<ZefData::TagBuddyUpdateRequest>();
    ZefData::TagBuddyUpdateInfo* info = request->add_updates();
    info->set_uid(uid);
    for (const uint64_t tagId : tagIds) {
        // Ids not in the map are dropped, so the server is not asked about tags this client does
        // not know.
        if (tags_.count(tagId) == 0) continue;
        if (added) {
            info->add_added_tag_ids(tagId);
        } else {
            info->add_removed_tag_ids(tagId);
        }
    }
    // Reached with both lists empty when no id was given or none was known; an update without
    // changes is not worth a request.
    if (info->added_tag_ids_size() == 0 && info->removed_tag_ids_size() == 0) return;
    sendRequest<ZefData::Cmd::kTagBuddyUpdate>(&TagManager::onTagBuddyUpdateReply, kNoContext, request);
}

// Tags are given to buddies only. The check comes before sendTagBuddyUpdate, so the cache is asked
// while no mutex of this manager is held.
void TagManager::addTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) {
    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) {
        ZEF_VERIFY("Failed to get user info manager");
        return;
    }
    if (!users->isBuddy(uid)) return;
    sendTagBuddyUpdate(uid, tagIds, true);
}

void TagManager::removeTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) {
    // No buddy check: it also takes tags off a former buddy.
    sendTagBuddyUpdate(uid, tagIds, false);
}

// Unlike eraseRelationsOfUser, this goes through the server: the local pairs stay until the reply
// is handled.
void TagManager::removeAllTagsForUser(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::removeAllTagsForUser, uid)) return;
    Framework::assertOnLogicThread();
    // A set, since tagsOfUser may name a tag twice while acceptUpdates wants each id once when the
    // request comes back with its reply.
    std::set<uint64_t> tagIds;
    {
        std::lock_guard<std::mutex> tagLock(tagMutex_);
        std::lock_guard<std::mutex> relationLock(relationMutex_);
        for (const uint64_t tagId : tagsOfUser(relations_, uid)) {
            if (tags_.count(tagId) != 0) tagIds.insert(tagId);
        }
    }
    // Returns when the user has no relation to a known tag. Both mutexes are free again before the
    // request is sent.
    if (tagIds.empty()) return;
    auto request = boost::make_shared<ZefData::TagBuddyUpdateRequest>();
    ZefData::TagBuddyUpdateInfo* info = request->add_updates();
    info->set_uid(uid);
    for (const uint64_t tagId : tagIds) info->add_removed_tag_ids(tagId);
    sendRequest<ZefData::Cmd::kTagBuddyUpdate>(&TagManager::onTagBuddyUpdateReply, kNoContext, request);
}

// Makes `uids` the tag's users by sending only the difference to the users held now. The relations
// change when onTagBuddyUpdateByTagReply handles the answer.
void TagManager::updateUsersForTag(uint64_t tagId, std::vector<uint64_t> uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::updateUsersForTag, tagId, uids)) return;
    Framework::assertOnLogicThread();
    std::vector<uint64_t> held;
    // Only known buddies come back. Users the cache cannot judge are in neither set below, so
    // their relations are not removed by being absent from `uids`; known non-buddies are already
    // covered by the request this call sends itself.
    getUserIdsWithTag(tagId, held);
    const std::set<uint64_t> current(held.begin(), held.end());

    const std::shared_ptr<IUserInfoManager> users = getUserInfoManager();
    if (!users) {
        ZEF_VERIFY("Failed to get user info manager");
        return;
    }
    std::set<uint64_t> wanted;
    for (const uint64_t uid : uids) {
        // Uids that are not buddies are dropped without an error, and the set drops repeats.
        if (users->isBuddy(uid)) wanted.insert(uid);
    }
    std::vector<uint64_t> added;
    std::vector<uint64_t> removed;
    // set_difference needs sorted input, which the sets give. With 1, 2, 3 held and 2, 3, 4
    // wanted, `added` becomes 4 and `removed` becomes 1.
    std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(), std::back_inserter(added));
    std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(), std::back_inserter(removed));
    if (added.empty() && removed.empty()) return;

    auto request = boost::make_shared<ZefData::TagBuddyUpdateByTagRequest>();
    request->set_tag_id(tagId);
    for (const uint64_t uid : added) request->add_added_uids(uid);
    for (const uint64_t uid : removed) request->add_removed_uids(uid);
    sendRequest<ZefData::Cmd::kTagBuddyUpdateByTag>(&TagManager::onTagBuddyUpdateByTagReply, kNoContext, request);
}

// Also the clean-up path of the getters that find non-buddies, which may run on any thread; the
// move brings the send to the logic thread. The users are sent as given, without a buddy check.
void TagManager::removeUsersFromTag(uint64_t tagId, std::vector<uint64_t> uids) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::removeUsersFromTag, tagId, uids)) return;
    Framework::assertOnLogicThread();
    if (uids.empty()) return;
    auto request = boost::make_shared<ZefData::TagBuddyUpdateByTagRequest>();
    request->set_tag_id(tagId);
    for (const uint64_t uid : uids) request->add_removed_uids(uid);
    sendRequest<ZefData::Cmd::kTagBuddyUpdateByTag>(&TagManager::onTagBuddyUpdateByTagReply, kNoContext, request);
}

// --- Dispatch ----------------------------------------------------------------------------------

void TagManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                            unsigned replyLength, const char* request, unsigned requestLength) {
    using namespace ZefData::Cmd;
    // Picks the typed handler for the command; dispatchReply gets the raw bytes of both reply and
    // request, because several replies are empty and the request alone says what changed. Other
    // commands are ignored.
    switch (header.cmd()) {
        case kTagListGet:
            Net::dispatchReply<kTagListGet>(this, &TagManager::onTagListGetReply, header, context, reply, replyLength,
                                            request, requestLength);
            break;
        case kTagAdd:
            Net::dispatchReply<kTagAdd>(this, &TagManager::onTagAddReply, header, context, reply, replyLength, request,
                                        requestLength);
            break;
        case kTagRename:
            Net::dispatchReply<kTagRename>(this, &TagManager::onTagRenameReply, header, context, reply, replyLength,
                                           request, requestLength);
            break;
        case kTagRemove:
            Net::dispatchReply<kTagRemove>(this, &TagManager::onTagRemoveReply, header, context, reply, replyLength,
                                           request, requestLength);
            break;
        case kTagBuddyListGet:
            Net::dispatchReply<kTagBuddyListGet>(this, &TagManager::onTagBuddyListGetReply, header, context, reply,
                                                 replyLength, request, requestLength);
            break;
        case kTagBuddyUpdate:
            Net::dispatchReply<kTagBuddyUpdate>(this, &TagManager::onTagBuddyUpdateReply, header, context, reply,
                                                replyLength, request, requestLength);
            break;
        case kTagBuddyUpdateByTag:
            Net::dispatchReply<kTagBuddyUpdateByTag>(this, &TagManager::onTagBuddyUpdateByTagReply, header, context,
                                                     reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void TagManager::onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                               const char* request, unsigned requestLength) {
    using namespace ZefData::Cmd;
    // Another client's request runs through the same handlers as an own one, so those handlers
    // must not assume that this client sent it. The two list commands have no case here, as they
    // change nothing on the server.
    switch (header.cmd()) {
        case kTagAdd:
            Net::dispatchSyncedReply<kTagAdd>(this, &TagManager::onTagAddReply, header, reply, replyLength, request,
                                              requestLength);
            break;
        case kTagRename:
            Net::dispatchSyncedReply<kTagRename>(this, &TagManager::onTagRenameReply, header, reply, replyLength,
                                                 request, requestLength);
            break;
        case kTagRemove:
            Net::dispatchSyncedReply<kTagRemove>(this, &TagManager::onTagRemoveReply, header, reply, replyLength,
                                                 request, requestLength);
            break;
        case kTagBuddyUpdate:
            Net::dispatchSyncedReply<kTagBuddyUpdate>(this, &TagManager::onTagBuddyUpdateReply, header, reply,
                                                      replyLength, request, requestLength);
            break;
        case kTagBuddyUpdateByTag:
            Net::dispatchSyncedReply<kTagBuddyUpdateByTag>(this, &TagManager::onTagBuddyUpdateByTagReply, header,
                                                           reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// Only the relation push is handled; tags themselves change through replies, relayed requests and
// the tag list.
void TagManager::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    if (header.cmd() == ZefData::Cmd::kTagBuddyNotify) {
        Net::dispatchPush<ZefData::Cmd::kTagBuddyNotify>(this, &TagManager::onTagBuddyNotifyRequest, header, body,
                                                          length);
    }
}

// --- Replies, push and buddy removal ------------------------------------------------------------

namespace {

using Limits = Net::RecordLimits;

// The relation changes of one user: the user and every tag named, each tag once per list.
void checkUpdateInfo(Net::RecordCheck& check, const ZefData::TagBuddyUpdateInfo& info) {
    check.key(info.uid(), "uid").keys(info.added_tag_ids(), "added_tag_ids").keys(info.removed_tag_ids(),
                                                                                   "removed_tag_ids");
}

// Checks the whole list before anything is applied, so a bad entry at the end cannot leave the
// first ones half stored. The loop stops at the first failed check.
template <class Updates>
bool acceptUpdates(unsigned command, const Updates& updates) {
    Net::RecordCheck check(kTag, command);
    check.count(static_cast<size_t>(updates.size()), Limits::kListEntries, "updates");
    for (auto it = updates.begin(); check.ok() && it != updates.end(); ++it) checkUpdateInfo(check, *it);
    return check.accepted();
}

}  // namespace

// Runs the queued signals and log lines in the order they were queued. Call it with both mutexes
// released: a signal handler that asks this manager for tags would otherwise wait for a mutex its
// own thread holds.
void TagManager::emitPending(const Pending& pending) {
    for (const auto& step : pending) step();
}

void TagManager::onTagListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                   boost::shared_ptr<ZefData::TagListGetReply> reply,
                                   boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagListGetReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed request leaves the tags and the stored version alone, and the relations are not
    // checked either.
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_get_rep|err=%u", result);
        return;
    }
    {
        // The list replaces every tag: it must name each once.
        Net::RecordCheck check(kTag, command);
        check.count(static_cast<size_t>(reply->tags_size()), Limits::kListEntries, "tags");
        std::unordered_set<uint64_t> seen;
        for (int i = 0; check.ok() && i < reply->tags_size(); ++i) {
            check.unique(reply->tags(i).tag_id(), seen, "tag_id").text(reply->tags(i).name(), Limits::kNameBytes,
                                                                        "name");
        }
        // A refused list returns before clearAllTags, so the old tags survive. The version is not
        // stored either, so a later sync with a newer version asks again.
        if (!check.accepted()) return;
    }
    {
        std::lock_guard<std::mutex> lock(tagMutex_);
        // Relations of tags the list no longer names stay.
        clearAllTags();
        // Runs under the same lock as the clearing, so no reader sees the list empty or half
        // filled.
        for (const ZefData::TagInfo& tag : reply->tags()) storeTag(tag.tag_id(), tag.name());
    }
    if (const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager()) {
        // Stored only after the tags are in place; a version ahead of its data would make
        // syncTagList skip a list that is still needed.
        versions->setListVersion(kTagListKind, reply->tag_list_version());
    }
    emitNamedSignal<NamedSignals::TagListUpdated>();
    // The context carries the relation version that syncTagList was given.
    syncTagBuddyList(static_cast<unsigned>(context & 0xffffffffULL));
}

// Reconciles the stored pairs with the server's list, tag by tag. Tags the reply does not name
// keep their relations, and no signal goes out per pair, just one at the end.
void TagManager::onTagBuddyListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                        unsigned long long context,
                                        boost::shared_ptr<ZefData::TagBuddyListGetReply> reply,
                                        boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagBuddyListGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_bud_list_get_rep|err=%u", result);
        return;
    }
    {
        Net::RecordCheck check(kTag, command);
        check.count(static_cast<size_t>(reply->tag_buddies_size()), Limits::kListEntries, "tag_buddies");
        std::unordered_set<uint64_t> seen;
        for (int i = 0; check.ok() && i < reply->tag_buddies_size(); ++i) {
            check.unique(reply->tag_buddies(i).tag_id(), seen, "tag_id").keys(reply->tag_buddies(i).uids(), "uids");
        }
        if (!check.accepted()) return;
    }
    for (const ZefData::TagBuddyInfo& listedTag : reply->tag_buddies()) {
        const uint64_t tagId = listedTag.tag_id();
        const std::set<uint64_t> listed(listedTag.uids().begin(), listedTag.uids().end());
        // Locked per tag, so readers can get in between two tags but never see one tag half
        // reconciled.
        std::lock_guard<std::mutex> lock(relationMutex_);
        const std::vector<uint64_t> storedUids = uidsWithTag(relations_, tagId);
        // Each listed uid keeps one stored pair; the other stored pairs go, repeats included.
        std::multiset<uint64_t> surplus(storedUids.begin(), storedUids.end());
        for (const uint64_t uid : listed) {
            const auto it = surplus.find(uid);
            // Erasing by iterator takes out a single copy; erasing by value would drop every copy
            // and let the repeats survive.
            if (it != surplus.end()) surplus.erase(it);
        }
        // With uids 5, 5, 7 stored and 5, 9 listed, the surplus is 5 and 7. One pair with 5 stays,
        // and 9 is inserted below.
        for (const uint64_t uid : surplus) eraseRelation(uid, tagId);
        const std::set<uint64_t> stored(storedUids.begin(), storedUids.end());
        for (const uint64_t uid : listed) {
            // `stored` was taken before the erasing, and that is still right: a listed uid found
            // in it has kept one pair.
            if (stored.count(uid) == 0) insertRelation(uid, tagId);
        }
    }
    if (const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager()) {
        // As with the tag list, the version follows the data, so a refused or failed reply does
        // not mark the relations as current.
        versions->setListVersion(kTagRelationKind, reply->relation_list_version());
    }
    emitNamedSignal<NamedSignals::TagBuddyRelationsUpdated>();
}

// The reply brings only the new id, so the name is taken from the request. Every path that ends
// here emits TagAdded; on failure it carries the error code and a null record.
void TagManager::onTagAddReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                               boost::shared_ptr<ZefData::TagAddReply> reply,
                               boost::shared_ptr<ZefData::TagAddRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagAddReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_add_rep|err=%u", result);
        emitNamedSignal<NamedSignals::TagAdded>(result, boost::shared_ptr<Data::TagInfo>());
        return;
    }
    // A tag is known by its id: without one nothing was made that the client can name.
    if (!Net::RecordCheck(kTag, command)
             .key(reply->tag_id(), "tag_id")
             .text(request->name(), Limits::kNameBytes, "name")
             .accepted()) {
        emitNamedSignal<NamedSignals::TagAdded>(Net::kResultRecordRefused, boost::shared_ptr<Data::TagInfo>());
        return;
    }
    const uint64_t tagId = reply->tag_id();
    const std::string& name = request->name();
    {
        std::lock_guard<std::mutex> lock(tagMutex_);
        storeTag(tagId, name);
    }
    // A new tag has count 0. The signal gets its own record, not the map's entry, so its handlers
    // need no lock.
    emitNamedSignal<NamedSignals::TagAdded>(0u, boost::make_shared<Data::TagInfo>(tagId, name, 0));
    Logger::LogA(0, kTag, "tag_added|tag=%llu, name=%s", static_cast<ull>(tagId), name.c_str());
}

// The reply is empty; the request says which tag got which name. TagUpdated goes out in every
// case, with a null record unless the rename was stored.
void TagManager::onTagRenameReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                  boost::shared_ptr<ZefData::EmptyPacket> reply,
                                  boost::shared_ptr<ZefData::TagRenameRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagRenameReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    boost::shared_ptr<Data::TagInfo> record;
    // A relayed request is the server's word as much as a reply.
    if (result == 0 && !Net::RecordCheck(kTag, command)
                            .key(request->tag_id(), "tag_id")
                            .text(request->name(), Limits::kNameBytes, "name")
                            .accepted()) {
        // `result` is overwritten so that the signal below reports the refusal as an error, just
        // as it reports one from the server.
        result = Net::kResultRecordRefused;
    } else if (result == 0) {
        const uint64_t tagId = request->tag_id();
        const std::string& name = request->name();
        {
            std::lock_guard<std::mutex> tagLock(tagMutex_);
            // Must come before relationLock: for a held tag storeTag takes the relation mutex
            // itself, and std::mutex cannot be locked twice by one thread. An id not held yet is
            // added under the new name.
            storeTag(tagId, name);
            std::lock_guard<std::mutex> relationLock(relationMutex_);
            record = boost::make_shared<Data::TagInfo>(tagId, name,
                                                       static_cast<uint32_t>(relationCount(relations_, tagId)));
        }
        Logger::LogA(0, kTag, "tag_info|id=%llu, name=%s", static_cast<ull>(tagId), name.c_str());
    } else {
        Logger::LogA(3, kTag, "on_tag_rename_rep|err=%u", result);
    }
    emitNamedSignal<NamedSignals::TagUpdated>(result, record);
}

// Removes each tag together with its relations. The signals are queued under the mutexes and
// emitted after them, for each tag first its lost relations and then the tag.
void TagManager::onTagRemoveReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                  boost::shared_ptr<ZefData::EmptyPacket> reply,
                                  boost::shared_ptr<ZefData::TagRemoveRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagRemoveReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_rmv_rep|err=%u", result);
        // A failure is reported once for the whole batch, with tag id 0, since no single tag
        // stands for it.
        emitNamedSignal<NamedSignals::TagDeleted>(result, uint64_t{0});
        return;
    }
    if (!Net::RecordCheck(kTag, command).keys(request->tag_ids(), "tag_ids").accepted()) {
        emitNamedSignal<NamedSignals::TagDeleted>(Net::kResultRecordRefused, uint64_t{0});
        return;
    }
    Pending pending;
    {
        std::lock_guard<std::mutex> tagLock(tagMutex_);
        for (const uint64_t tagId : request->tag_ids()) {
            eraseTag(tagId);
            {
                std::lock_guard<std::mutex> relationLock(relationMutex_);
                // uidsWithTag returns a copy, so erasing does not disturb the loop. A pair held
                // twice is listed twice and erased twice, so none is left over.
                for (const uint64_t uid : uidsWithTag(relations_, tagId)) {
                    eraseRelation(uid, tagId);
                    pending.push_back([tagId, uid]() {
                        emitNamedSignal<NamedSignals::TagBuddyRelationDeleted>(0u, tagId, uid);
                        Logger::LogA(0, kTag, "tag_bud_rel_delted|uid=%llu, tagId=%llu", static_cast<ull>(uid),
                                     static_cast<ull>(tagId));
                    });
                }
            }
            pending.push_back([tagId]() {
                emitNamedSignal<NamedSignals::TagDeleted>(0u, tagId);
                Logger::LogA(0, kTag, "tag_deleted|id=%llu", static_cast<ull>(tagId));
            });
        }
    }
    emitPending(pending);
}

// Applies what the request asked for, once the server has accepted it; the reply itself is empty.
// A failure is only logged, without a signal.
void TagManager::onTagBuddyUpdateReply(unsigned command, unsigned result, unsigned serverTime,
                                       unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                       boost::shared_ptr<ZefData::TagBuddyUpdateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagBuddyUpdateReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_bud_upd_rep|err=%u", result);
        return;
    }
    if (!acceptUpdates(command, request->updates())) return;
    Pending pending;
    {
        std::lock_guard<std::mutex> tagLock(tagMutex_);
        std::lock_guard<std::mutex> relationLock(relationMutex_);
        // Both mutexes are needed: tags_ is read and relations_ is changed. The unknown-tag answer
        // is not used here; only the push handler asks for the tag list on it.
        for (const ZefData::TagBuddyUpdateInfo& info : request->updates()) applyTagBuddyUpdateInfo(info, 0, pending);
    }
    emitPending(pending);
}

// The counterpart of onTagBuddyUpdateReply for requests that name one tag and many users. All
// three parts of the request are checked before the first pair changes.
void TagManager::onTagBuddyUpdateByTagReply(unsigned command, unsigned result, unsigned serverTime,
                                            unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                            boost::shared_ptr<ZefData::TagBuddyUpdateByTagRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagBuddyUpdateByTagReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_tag_bud_upd_by_tag_rep|err=%u", result);
        return;
    }
    if (!Net::RecordCheck(kTag, command)
             .key(request->tag_id(), "tag_id")
             .keys(request->added_uids(), "added_uids")
             .keys(request->removed_uids(), "removed_uids")
             .accepted()) {
        return;
    }
    Pending pending;
    {
        std::lock_guard<std::mutex> tagLock(tagMutex_);
        std::lock_guard<std::mutex> relationLock(relationMutex_);
        applyTagBuddyUpdateByTag(*request, 0, pending);
    }
    emitPending(pending);
}

void TagManager::onTagBuddyNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                         boost::shared_ptr<ZefData::TagBuddyNotifyRequest> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onTagBuddyNotifyRequest, command, result,
                                     serverTime, push)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A refused push is dropped whole, before any relation changes.
    if (!acceptUpdates(command, push->updates())) return;
    bool unknownTag = false;
    Pending pending;
    {
        std::lock_guard<std::mutex> tagLock(tagMutex_);
        std::lock_guard<std::mutex> relationLock(relationMutex_);
        for (const ZefData::TagBuddyUpdateInfo& info : push->updates()) {
            // One unknown tag among all updates is enough. The request for the list waits until
            // after the loop, so it is sent at most once and without the mutexes.
            if (applyTagBuddyUpdateInfo(info, result, pending)) unknownTag = true;
        }
    }
    emitPending(pending);
    if (!unknownTag) return;
    // A relation names a tag not known here yet: the list is asked for whatever its version, and
    // its reply checks the relations against the stored relation version.
    if (const std::shared_ptr<IVersionControlManager> versions = getVersionControlManager()) {
        // List version 0 forces the tag list request. If the stored relation version is, say, 12
        // and still 12 when the reply comes, syncTagBuddyList sends nothing, as 12 is not older
        // than 12; the relations from this push are already stored.
        syncTagList(0, versions->getListVersion(kTagRelationKind));
    }
}

// Applies one user's changes and queues their signals; the caller holds both mutexes and runs
// `pending` after releasing them. Returns true when an added tag is not in the map.
bool TagManager::applyTagBuddyUpdateInfo(const ZefData::TagBuddyUpdateInfo& info, unsigned code, Pending& pending) {
    bool unknownTag = false;
    const uint64_t uid = info.uid();
    for (const uint64_t tagId : info.added_tag_ids()) {
        // The relation is stored even if its tag is unknown. getTagsOfUser passes over it until
        // the tag arrives.
        insertRelation(uid, tagId);
        if (tags_.count(tagId) == 0) unknownTag = true;
        // Captures by value, because the step runs after this method has returned. It is queued
        // even when the pair was already held, so a change that arrives both relayed and pushed is
        // signalled twice.
        pending.push_back([code, tagId, uid]() {
            emitNamedSignal<NamedSignals::TagBuddyRelationAdded>(code, tagId, uid);
            Logger::LogA(0, kTag, "tag_bud_rel_added|uid=%llu, tag=%llu", static_cast<ull>(uid),
                         static_cast<ull>(tagId));
        });
    }
    // Removals come after additions, so a tag named in both lists ends up removed.
    for (const uint64_t tagId : info.removed_tag_ids()) {
        eraseRelation(uid, tagId);
        pending.push_back([code, tagId, uid]() {
            emitNamedSignal<NamedSignals::TagBuddyRelationDeleted>(code, tagId, uid);
            Logger::LogA(0, kTag, "tag_bud_rel_deleted|uid=%llu, tag=%llu", static_cast<ull>(uid),
                         static_cast<ull>(tagId));
        });
    }
    return unknownTag;
}

// The same steps with the roles turned round: one tag, many users, additions before removals. The
// caller must hold the relation mutex and emit `pending` after releasing it.
void TagManager::applyTagBuddyUpdateByTag(const ZefData::TagBuddyUpdateByTagRequest& request, unsigned code,
                                          Pending& pending) {
    const uint64_t tagId = request.tag_id();
    for (const uint64_t uid : request.added_uids()) {
        insertRelation(uid, tagId);
        pending.push_back([code, tagId, uid]() {
            emitNamedSignal<NamedSignals::TagBuddyRelationAdded>(code, tagId, uid);
            Logger::LogA(0, kTag, "tag_bud_rel_added|uid=%llu, tag=%llu", static_cast<ull>(uid),
                         static_cast<ull>(tagId));
        });
    }
    for (const uint64_t uid : request.removed_uids()) {
        eraseRelation(uid, tagId);
        pending.push_back([code, tagId, uid]() {
            emitNamedSignal<NamedSignals::TagBuddyRelationDeleted>(code, tagId, uid);
            Logger::LogA(0, kTag, "tag_bud_rel_deleted|uid=%llu, tag=%llu", static_cast<ull>(uid),
                         static_cast<ull>(tagId));
        });
    }
}

// Moving to the logic thread matters when the signal comes from another thread under the user
// cache's lock: the relation mutex is then not taken beneath that lock.
void TagManager::onBuddyDeleted(unsigned int code, uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onBuddyDeleted, code, uid)) return;
    Framework::assertOnLogicThread();
    // With other codes the relations stay, as the buddy has not been removed.
    if (std::find(std::begin(kBuddyDeletedCodes), std::end(kBuddyDeletedCodes), code) != std::end(kBuddyDeletedCodes)) {
        eraseRelationsOfUser(uid);
    }
}

// A blocked user loses the relations whatever the buddy state, so there is no code to check.
void TagManager::onBlacklistUserAdded(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &TagManager::onBlacklistUserAdded, uid)) return;
    Framework::assertOnLogicThread();
    eraseRelationsOfUser(uid);
}

// Takes the relation mutex itself, so callers must not hold it.
void TagManager::eraseRelationsOfUser(uint64_t uid) {
    Framework::assertOnLogicThread();
    // Local only: the server already knows; the tags themselves stay.
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(relationMutex_);
        // Works on a copy of the tag ids, since eraseRelation changes the index they come from. A
        // repeated pair gives its tag id twice, so both copies are erased.
        for (const uint64_t tagId : tagsOfUser(relations_, uid)) {
            eraseRelation(uid, tagId);
            pending.push_back([tagId, uid]() {
                emitNamedSignal<NamedSignals::TagBuddyRelationDeleted>(0u, tagId, uid);
                Logger::LogA(0, kTag, "tag_buddy_rel_deleted|uid=%llu, tag=%llu", static_cast<ull>(uid),
                             static_cast<ull>(tagId));
            });
        }
    }
    emitPending(pending);
}

// --- Store operations ------------------------------------------------------------------------------

void TagManager::clearAllTags() {
    // The caller holds the tag mutex. Memory and database are emptied together, and the relations
    // are left alone in both.
    tags_.clear();
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) database->clearTags();
}

// Adds or renames a tag in memory and in the database. The caller holds the tag mutex but not the
// relation mutex, which is taken here for a tag already held.
void TagManager::storeTag(uint64_t id, const std::string& name) {
    auto it = tags_.find(id);
    if (it != tags_.end()) {
        it->second.name = name;
        std::lock_guard<std::mutex> lock(relationMutex_);
        it->second.buddyCount = static_cast<uint32_t>(relationCount(relations_, id));
    } else {
        // A new entry starts with count 0 and needs no relation mutex.
        it = tags_.emplace(id, Data::TagInfo(id, name, 0)).first;
    }
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
        database->saveTagInfo(it->second);
    }
}

// The caller holds the tag mutex. An unknown id is no error, which matters when the same removal
// arrives again; the tag's relations are the caller's to erase.
void TagManager::eraseTag(uint64_t id) {
    const auto it = tags_.find(id);
    if (it == tags_.end()) return;
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) database->deleteTag(id);
    tags_.erase(it);
}

// The caller holds the relation mutex. The uid comes first here, while TagBuddyRelation,
// eraseFirstRelation and the database calls take the tag id first; both are uint64_t, so a swap
// compiles.
void TagManager::insertRelation(uint64_t uid, uint64_t tagId) {
    // One relation is held once: the same change reaches this client both relayed (its other
    // client's request) and pushed, and a second copy would outlive the one removal.
    // (Looked up by the uid: a user carries few tags, a tag may have many users.)
    const auto ofUser = relations_.get<ByUid>().equal_range(uid);
    for (auto it = ofUser.first; it != ofUser.second; ++it) {
        if (it->tagId == tagId) return;
    }
    relations_.insert(TagBuddyRelation(tagId, uid));
    // Reached only for a new pair, so a repeated change does not write to the database again.
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
        database->addTagBuddyRelation(tagId, uid);
    }
}

// The caller holds the relation mutex. Takes out one copy per call, so a caller that wants every
// repeat gone calls it once for each.
void TagManager::eraseRelation(uint64_t uid, uint64_t tagId) {
    // Nothing held means nothing to delete, so a removal that arrives a second time ends here
    // without touching the database.
    if (!eraseFirstRelation(relations_, tagId, uid)) return;
    if (const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
        database->deleteTagBuddyRelation(tagId, uid);
    }
}

}  // namespace ZefCore
