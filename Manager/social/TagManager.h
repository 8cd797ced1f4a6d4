#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Manager/social/ITagManager.h"
#include "Manager/social/TagBuddyRelation.h"
#include "host/datamodel/TagInfo.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/CallbackHolder.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

class IUserInfoManager;

// The user's buddy tags and which buddy carries which tag: mirrored from the servers, kept in
// the database, answered to the other modules. Changes are only asked of the server (the
// request slots); the replies, the synced replies and the relation push change the stores, on
// the logic thread.
//
// Locks: the tag mutex guards the tag map, the relation mutex the relation store; when both are
// held the tag mutex is taken first. Nothing is called under them but the database, network
// sends, the logger and the version store. Queries copy what they need and ask the
// user-information cache after unlocking; handlers emit their signals after unlocking, so a
// signal handler may call the queries. Registry object, deleted through its interface.
class TagManager : public ITagManager,
                   public Net::ZefC2STunnelBase<TagManager>,
                   public Net::ZefS2CTunnelBase<TagManager>,
                   public ZefSyncRequestNodeBase<TagManager> {
public:
    TagManager();
    ~TagManager() override;
    TagManager(const TagManager&) = delete;
    TagManager& operator=(const TagManager&) = delete;

    // ITagManager
    void initFromDatabase() override;
    void syncTagList(unsigned tagListVersion, unsigned tagRelationVersion) override;
    void syncTagBuddyList(unsigned tagRelationVersion) override;
    bool hasTagName(const std::string& name) override;
    void getTagList(std::vector<boost::shared_ptr<Data::TagInfo>>& out, bool withBuddyCount) override;
    bool getTagInfo(uint64_t tagId, boost::shared_ptr<Data::TagInfo>& out, bool withBuddyCount) override;
    void getUserIdsWithTag(uint64_t tagId, std::vector<uint64_t>& out) override;
    void getBuddiesWithTag(uint64_t tagId, std::vector<boost::shared_ptr<Data::UserInfo>>& out) override;
    void getTagsOfUser(uint64_t uid, std::vector<boost::shared_ptr<Data::TagInfo>>& out) override;
    bool doesUserHaveTag(uint64_t uid, uint64_t tagId) override;
    bool doesTagHaveUser(uint64_t tagId, uint64_t uid) override;
    bool addTag(const std::string& name) override;
    bool renameTag(uint64_t tagId, const std::string& name) override;
    void removeTags(const std::vector<uint64_t>& tagIds) override;
    void addTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) override;
    void removeTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) override;
    void removeAllTagsForUser(uint64_t uid) override;
    void updateUsersForTag(uint64_t tagId, std::vector<uint64_t> uids) override;
    void removeUsersFromTag(uint64_t tagId, std::vector<uint64_t> uids) override;

    // Tunnel and node overrides (network and router threads).
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;
    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override;

    // Typed handlers: each moves to the logic thread first.
    void onTagListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                           boost::shared_ptr<ZefData::TagListGetReply> reply,
                           boost::shared_ptr<ZefData::EmptyPacket> request);
    void onTagAddReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                       boost::shared_ptr<ZefData::TagAddReply> reply, boost::shared_ptr<ZefData::TagAddRequest> request);
    void onTagRenameReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                          boost::shared_ptr<ZefData::EmptyPacket> reply,
                          boost::shared_ptr<ZefData::TagRenameRequest> request);
    void onTagRemoveReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                          boost::shared_ptr<ZefData::EmptyPacket> reply,
                          boost::shared_ptr<ZefData::TagRemoveRequest> request);
    void onTagBuddyListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::TagBuddyListGetReply> reply,
                                boost::shared_ptr<ZefData::EmptyPacket> request);
    void onTagBuddyUpdateReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                               boost::shared_ptr<ZefData::EmptyPacket> reply,
                               boost::shared_ptr<ZefData::TagBuddyUpdateRequest> request);
    void onTagBuddyUpdateByTagReply(unsigned command, unsigned result, unsigned serverTime,
                                    unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                    boost::shared_ptr<ZefData::TagBuddyUpdateByTagRequest> request);
    void onTagBuddyNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                 boost::shared_ptr<ZefData::TagBuddyNotifyRequest> push);

    // Named-signal handlers ("BuddyDeleted", "UserAddedToBlackList").
    void onBuddyDeleted(unsigned int code, uint64_t uid);
    void onBlacklistUserAdded(uint64_t uid);

private:
    // Signals and log lines made while a mutex is held, given out after unlocking, in order.
    using Pending = std::vector<std::function<void()>>;
    static void emitPending(const Pending& pending);

    // Store operations: each changes memory and writes the database (when there is one). The
    // caller holds the mutex of the store it changes (storeTag: the tag mutex only).
    void clearAllTags();
    void storeTag(uint64_t id, const std::string& name);
    void eraseTag(uint64_t id);
    void insertRelation(uint64_t uid, uint64_t tagId);
    void eraseRelation(uint64_t uid, uint64_t tagId);

    // With both mutexes held. True when a relation was added for a tag the map does not hold.
    bool applyTagBuddyUpdateInfo(const ZefData::TagBuddyUpdateInfo& info, unsigned code, Pending& pending);
    void applyTagBuddyUpdateByTag(const ZefData::TagBuddyUpdateByTagRequest& request, unsigned code,
                                  Pending& pending);
    void eraseRelationsOfUser(uint64_t uid);

    // A uid as the user-information cache knows it: a buddy, a user known not to be one, or a
    // user it cannot identify.
    enum class Buddyship { Buddy, NotBuddy, Unknown };
    static Buddyship buddyship(IUserInfoManager& users, uint64_t uid);
    // Command 310 with one update of `uid`: the given ids the tag map holds, as added or removed
    // tags; nothing when none is held.
    void sendTagBuddyUpdate(uint64_t uid, const std::vector<uint64_t>& tagIds, bool added);

    std::map<uint64_t, Data::TagInfo> tags_;  // guarded by tagMutex_
    TagBuddyRelationSet relations_;           // guarded by relationMutex_
    std::mutex tagMutex_;
    std::mutex relationMutex_;
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
