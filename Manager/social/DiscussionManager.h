#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "Manager/social/IDiscussionManager.h"
#include "host/datamodel/DiscussionInfo.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/CallbackHolder.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

// The signed-in user's discussions: a cache of records with their members, kept in step with
// the database, the member-list versions of the list-versions manager and the servers. State
// changes only on the logic thread and always under `mutex_`; reads may come from any thread
// and hand out copies. Signals go out after the lock is released. Registry object, deleted
// through its interface.
class DiscussionManager : public IDiscussionManager,
                          public Net::ZefC2STunnelBase<DiscussionManager>,
                          public Net::ZefS2CTunnelBase<DiscussionManager>,
                          public ZefSyncRequestNodeBase<DiscussionManager> {
public:
    // The list-version kind of a discussion's member list.
    static constexpr int kMemberListVersionKind = 3;
    // The most ids one information request carries.
    static constexpr size_t kInfoRequestBatch = 50;
    // A create request carries 2 to 199 member uids.
    static constexpr size_t kMaxCreateMembers = 199;
    // Member-list requests waiting for their discussion's record, at most.
    static constexpr size_t kMaxQueuedUidListRequests = 10000;

    DiscussionManager();
    ~DiscussionManager() override;
    DiscussionManager(const DiscussionManager&) = delete;
    DiscussionManager& operator=(const DiscussionManager&) = delete;

    // --- IDiscussionManager ---
    void initFromDatabase() override;
    bool isReady() override;
    void syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& versions) override;
    void queueDiscussionUidListGetRequest(uint64_t discussionId) override;
    void getDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) override;
    void getDeletedDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) override;
    void getAllDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) override;
    bool searchDiscussions(const std::string& text, std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) override;
    bool findDiscussionByMembers(const std::set<uint64_t>& members,
                                 boost::shared_ptr<Data::DiscussionInfo>& out) override;
    bool getDiscussionInfo(uint64_t discussionId, boost::shared_ptr<Data::DiscussionInfo>& out) override;
    bool getDiscussionName(uint64_t discussionId, std::string& name) override;
    bool getDiscussionMemberLimit(uint64_t discussionId, unsigned& limit) override;
    bool getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& members) override;
    bool hasDiscussion(uint64_t discussionId) override;
    bool isDiscussionListSynced() override;
    bool isDiscussionDeleted(uint64_t discussionId) override;
    bool isDiscussionUnavailable(uint64_t discussionId) override;
    bool isOnePersonDiscussion(uint64_t discussionId) override;
    bool isMemberOfDiscussion(uint64_t discussionId, uint64_t uid) override;
    void getDiscussionIdsOfMember(uint64_t uid, std::set<uint64_t>& discussionIds) override;
    void setDiscussionAsPermament(uint64_t discussionId, bool permanent) override;
    void createDiscussion(const std::string& name, const std::vector<uint64_t>& members, unsigned tag) override;
    void leaveDiscussion(uint64_t discussionId) override;
    void modifyDiscussionName(uint64_t discussionId, const std::string& name) override;
    void inviteMembersToDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) override;
    void kickMemberFromDiscussion(uint64_t discussionId, uint64_t uid) override;
    void kickMembersFromDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) override;
    bool setDiscussionLocalValue(uint64_t discussionId, unsigned value) override;
    void transferDiscussionOwner(uint64_t discussionId, uint64_t newOwner) override;

    // --- Tunnel and sync-node overrides: parse, then hand to the typed handlers ---
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;
    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override;

    // A record built from a server message: no members, not deleted, local value 0.
    static Data::DiscussionInfo fromMessage(const ZefData::DiscussionInfo& message);
    // The rules a discussion record from the server keeps before it reaches the cache: its id is
    // not 0 and its name is bounded.
    static void checkRecord(Net::RecordCheck& check, const ZefData::DiscussionInfo& message);
    // The context value of the information requests of the latest synchronisation; replies with
    // another value belong to an earlier one.
    uint64_t currentSyncGeneration() const { return syncGeneration_.load(); }

protected:
    // Typed handlers: (command, result code, header field 6, context, reply, request), or the
    // push. Each moves itself to the logic thread.
    void onDiscussionCreateReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                 boost::shared_ptr<ZefData::DiscussionCreateReply> reply,
                                 boost::shared_ptr<ZefData::DiscussionCreateRequest> request);
    void onDiscussionInfoGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                  boost::shared_ptr<ZefData::DiscussionInfoGetReply> reply,
                                  boost::shared_ptr<ZefData::DiscussionInfoGetRequest> request);
    void onDiscussionInfoModifyReply(unsigned command, unsigned result, unsigned serverTime,
                                     unsigned long long context,
                                     boost::shared_ptr<ZefData::DiscussionInfoModifyReply> reply,
                                     boost::shared_ptr<ZefData::DiscussionInfoModifyRequest> request);
    void onDiscussionUidListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                     unsigned long long context,
                                     boost::shared_ptr<ZefData::DiscussionUidListGetReply> reply,
                                     boost::shared_ptr<ZefData::DiscussionUidListGetRequest> request);
    void onDiscussionInviteReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                 boost::shared_ptr<ZefData::EmptyPacket> reply,
                                 boost::shared_ptr<ZefData::DiscussionInviteRequest> request);
    void onDiscussionLeaveReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::EmptyPacket> reply,
                                boost::shared_ptr<ZefData::DiscussionLeaveRequest> request);
    void onDiscussionKickReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                               boost::shared_ptr<ZefData::EmptyPacket> reply,
                               boost::shared_ptr<ZefData::DiscussionKickRequest> request);
    void onDiscussionInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                       boost::shared_ptr<ZefData::DiscussionInfoNotifyRequest> push);

    // Helpers through which every change reaches the cache, the database and the member-list
    // versions. On the logic thread with `mutex_` held, except deleteInvalidDiscussionsHelper,
    // which takes it itself.
    boost::shared_ptr<Data::DiscussionInfo> createDiscussionHelper(const Data::DiscussionInfo& record);
    // Empty when the cached record is newer or as new and not deleted.
    boost::shared_ptr<Data::DiscussionInfo> updateDiscussionHelper(const Data::DiscussionInfo& record);
    void deleteDiscussionHelper(Data::DiscussionInfo& cached);
    void addMembersToDiscussionHelper(Data::DiscussionInfo& cached, const std::vector<uint64_t>& uids);
    void deleteMembersFromDiscussionHelper(Data::DiscussionInfo& cached, const std::vector<uint64_t>& uids);
    void deleteInvalidDiscussionsHelper(std::vector<uint64_t> ids);
    void updateDiscussionListVersionHelper(uint64_t discussionId, bool raise, unsigned version);

    // The records of an information reply: each describes or declares invalid one discussion the
    // request asked for, once. False after the refusal line.
    static bool checkInfoGetReply(unsigned command, const ZefData::DiscussionInfoGetReply& reply,
                                  const ZefData::DiscussionInfoGetRequest& request);

    // Sends every queued member-list request (their ids become pending); with `mutex_` held.
    void sendQueuedUidListRequests();
    void sendUidListRequest(const boost::shared_ptr<ZefData::DiscussionUidListGetRequest>& request);
    // The end of a synchronisation: the requests still queued are dropped. Takes `mutex_`.
    void dropQueuedUidListRequests();
    // The same for the queued requests whose discussion is cached; the others stay queued, except
    // those of `dropped` ids. With `mutex_` held.
    void sendQueuedUidListRequestsForCached(const std::set<uint64_t>& dropped);

    boost::mutex mutex_;
    std::unordered_map<uint64_t, Data::DiscussionInfo> discussions_;
    // Member-list requests waiting to go out (one per discussion, bounded); cleared when the
    // synchronisation ends.
    std::vector<boost::shared_ptr<ZefData::DiscussionUidListGetRequest>> uidListRequestQueue_;
    // One entry per member-list request sent and not yet ended.
    std::multiset<uint64_t> pendingUidListIds_;
    std::atomic<bool> ready_{false};
    // Information requests of the latest synchronisation not yet answered; 1 before the first.
    std::atomic<int32_t> outstandingInfoRequests_{1};
    std::atomic<uint64_t> syncGeneration_{0};
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
