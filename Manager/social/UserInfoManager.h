#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Manager/social/IUserInfoManager.h"
#include "Manager/social/UserInfoManagerCache.h"
#include "host/basekit/Clock.h"
#include "host/basekit/TaskPool.h"
#include "host/datamodel/MessageInfo.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/CallbackHolder.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

class IUserGameInfoManager;

// The user-information cache and the buddy list behind IUserInfoManager. Server replies, pushes
// and synced replies arrive on the network manager's thread; the dispatchers only parse them and
// hand them to the typed handlers, which move to the logic thread. The cache is guarded by
// `cacheMutex_` (not recursive): nothing that holds it calls another manager, emits a signal or
// calls an operation that takes it again. Registry object, deleted through its interface.
class UserInfoManager : public IUserInfoManager,
                        public Net::ZefC2STunnelBase<UserInfoManager>,
                        public Net::ZefS2CTunnelBase<UserInfoManager>,
                        public ZefSyncRequestNodeBase<UserInfoManager> {
public:
    UserInfoManager();
    ~UserInfoManager() override;
    UserInfoManager(const UserInfoManager&) = delete;
    UserInfoManager& operator=(const UserInfoManager&) = delete;

    // --- IUserInfoManager (UserInfoManagerCache.cpp) ---
    void initFromDatabase() override;
    void sendBuddyInfoListGetRequest() override;
    void updateAllBuddyZefInfo() override;
    uint64_t findUidByName(const std::string& name) override;
    bool hasUserInfo(uint64_t uid) override;
    bool getUserInfoByName(const std::string& name, boost::shared_ptr<Data::UserInfo>& out) override;
    bool getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) override;
    bool getUserInfoWithRefresh(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) override;
    bool hasUserKezInfo(uint64_t uid) override;
    bool getUserKezInfo(uint64_t uid, boost::shared_ptr<Data::UserKezInfo>& out) override;
    bool getUidByName(const std::string& name, uint64_t& uid) override;
    bool getDisplayName(uint64_t uid, std::string& name) override;
    bool getUserStatus(uint64_t uid, unsigned& status) override;
    bool getUserAvatarPath(uint64_t uid, std::wstring& path) override;
    bool isBuddy(uint64_t uid) override;
    bool isOnline(uint64_t uid) override;
    void getBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override;
    void getOnlineBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override;
    void getNonBuddyUserList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override;
    bool getBuddyKezInfoList(std::vector<boost::shared_ptr<Data::UserKezInfo>>& out) override;
    void searchUsers(const std::string& text, std::vector<uint64_t>& out, bool buddiesOnly) override;

    // --- IUserInfoManager: displayed application statuses (UserInfoManagerStatus.cpp) ---
    bool getDisplayUserAppStatusList(uint64_t uid, unsigned maxCount,
                                     std::vector<boost::shared_ptr<Data::UserAppStatus>>& out, bool& inVoiceRoom,
                                     TalkRoomKey& roomKey, std::string& roomName) override;
    bool getUserLastStartAppId(uint64_t uid, unsigned& appId) override;

    // --- IUserInfoManager: queueing for batched requests (UserInfoManagerBatch.cpp) ---
    void sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) override;
    void sendUpdateUserZefInfoListRequest(const std::vector<uint64_t>& uids) override;
    void sendUpdateUserFullInfoListRequest(const std::vector<uint64_t>& uids) override;
    void sendUpdateUserKezInfoListRequest(const std::vector<uint64_t>& uids) override;

    // --- IUserInfoManager: buddy requests and recommended buddies (UserInfoManagerBuddyChanges.cpp) ---
    bool getBuddyRecommendList(uint64_t& stamp,
                               std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>& out) override;
    void queryUserInfo(const std::string& text, unsigned queryType) override;
    void renameBuddy(uint64_t uid, const std::string& name) override;
    void deleteBuddy(uint64_t uid) override;
    void requestBuddyAdd(uint64_t uid, const std::vector<uint64_t>& ids, const std::string& text,
                         const std::string& text2) override;

    // --- Dispatchers (network manager's and router's threads) ---
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;
    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override;

    // --- Typed handlers: (command, result, header field 6, context, reply, request) or
    // (command, result, header field 6, push); each moves to the logic thread first ---
    void onUserBasicInfoListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                     boost::shared_ptr<ZefData::UserBasicInfoListGetReply> reply,
                                     boost::shared_ptr<ZefData::UserBasicInfoListGetRequest> request);
    void onUserZefInfoListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                   boost::shared_ptr<ZefData::UserZefInfoListGetReply> reply,
                                   boost::shared_ptr<ZefData::UserZefInfoListGetRequest> request);
    void onUserFullInfoListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                    boost::shared_ptr<ZefData::UserFullInfoListGetReply> reply,
                                    boost::shared_ptr<ZefData::UserFullInfoListGetRequest> request);
    void onUserInfoQueryReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                              boost::shared_ptr<ZefData::UserInfoQueryReply> reply,
                              boost::shared_ptr<ZefData::UserInfoQueryRequest> request);
    void onBuddyUidListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                boost::shared_ptr<ZefData::BuddyUidListGetReply> reply,
                                boost::shared_ptr<ZefData::EmptyPacket> request);
    void onBuddyInfoListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                 boost::shared_ptr<ZefData::BuddyInfoListGetReply> reply,
                                 boost::shared_ptr<ZefData::BuddyInfoListGetRequest> request);
    void onBuddyRenameReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                            boost::shared_ptr<ZefData::EmptyPacket> reply,
                            boost::shared_ptr<ZefData::BuddyRenameRequest> request);
    void onBuddyDeleteReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                            boost::shared_ptr<ZefData::EmptyPacket> reply,
                            boost::shared_ptr<ZefData::BuddyDeleteRequest> request);
    void onUserKezInfoListGetReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                   boost::shared_ptr<ZefData::UserKezInfoListGetReply> reply,
                                   boost::shared_ptr<ZefData::UserKezInfoListGetRequest> request);
    void onUserBuddyRecommendListGetReply(unsigned command, unsigned result, unsigned field6,
                                          unsigned long long context,
                                          boost::shared_ptr<ZefData::UserBuddyRecommendListGetReply> reply,
                                          boost::shared_ptr<ZefData::EmptyPacket> request);
    void onRequestBuddyAddReply(unsigned command, unsigned result, unsigned field6, unsigned long long context,
                                boost::shared_ptr<ZefData::RequestBuddyAddReply> reply,
                                boost::shared_ptr<ZefData::RequestBuddyAddRequest> request);
    void onUserStatusNotifyRequest(unsigned command, unsigned result, unsigned field6,
                                   boost::shared_ptr<ZefData::UserStatusNotifyRequest> push);
    void onUserInfoNotifyRequest(unsigned command, unsigned result, unsigned field6,
                                 boost::shared_ptr<ZefData::UserInfoNotifyRequest> push);
    void onBuddyNotifyRequest(unsigned command, unsigned result, unsigned field6,
                              boost::shared_ptr<ZefData::BuddyNotifyRequest> push);

    // --- Handlers of other modules' signals; each moves to the logic thread first ---
    void onBuddyBlacklisted(uint64_t uid);
    void onGameAppLiteInfoGet(std::vector<unsigned> appIds);

private:
    // --- Batched requests (UserInfoManagerBatch.cpp) ---
    enum BatchKind : unsigned { kBatchBasic = 0, kBatchZef, kBatchFull, kBatchKez, kBatchKinds };
    // A basic, Zef or full request sent and not yet ended: its ids in request order, and the
    // records whose Zef-refreshed mark it set. Kez requests hold nothing, so keep no record.
    struct SentRequest {
        std::vector<uint64_t> ids;
        std::vector<uint64_t> zefMarked;
    };
    void queueForBatch(unsigned kind, const std::vector<uint64_t>& uids);
    void sendUserBasicInfoListGetRequests();
    void sendUserZefInfoListGetRequests();
    void sendUserFullInfoListGetRequests();
    void sendUserKezInfoListGetRequests();
    // The batch run of a kind, on the logic thread.
    void runBatch(unsigned kind);
    // Records the request (but a Kez one) and sends it; its reply handler ends it.
    void sendBatchRequest(unsigned kind, boost::shared_ptr<google::protobuf::MessageLite> message,
                          SentRequest record);
    // Takes the record of the request an outcome ends; false, with the line, when none matches
    // (another sender's request of the same command).
    bool takeSentRequest(unsigned kind, unsigned command, const std::vector<uint64_t>& ids, SentRequest& out);
    // The request failed: its ids may be asked for again.
    void releaseSentRequest(unsigned kind, const SentRequest& record);
    static double kezLevel(uint32_t value);

    // --- Buddy changes (UserInfoManagerBuddyChanges.cpp) ---
    // Configuration id 1046 in seconds; kept once it is not 0. Logic thread.
    uint64_t recommendRefreshPeriod();

    // --- Buddy list synchronisation (UserInfoManagerBuddyList.cpp) ---
    // The caller holds cacheMutex_: drops the buddy part and the Kez record of a cached user
    // and deletes the buddy from the database.
    void removeBuddyHelper(uint64_t uid);
    void updateBuddyListVersion(uint32_t first, uint32_t second, uint32_t third);

    // --- Online and application statuses (UserInfoManagerStatus.cpp) ---
    // What setStatusHelper noted under the lock, announced by announceStatusChanges after it.
    struct StatusChanges {
        size_t given = 0;
        bool notify = false;
        std::map<uint64_t, unsigned> changes;
        std::vector<uint64_t> comingOnline;
    };
    // A start pop-up that waits for its application's game information.
    struct PendingAppStart {
        uint32_t appId = 0;
        // Seconds since 1970, cut to 32 bits.
        uint32_t time = 0;
    };
    // Applies the application-status lists of one user; the result is non-zero when the user
    // started an application. Takes cacheMutex_ itself.
    unsigned updateUserAppStatusHelper(const ZefData::UserStatus& status);
    // The caller holds cacheMutex_: applies the online statuses of cached users and notes the
    // changes and the buddies that came online (with `notify`).
    void setStatusHelper(const std::map<uint64_t, unsigned>& statuses, bool notify, StatusChanges& noted);
    // With no lock held: the log line and "UserStatusesUpdated" for the changes, then the
    // buddy-online pop-ups.
    void announceStatusChanges(const StatusChanges& noted);
    // Caller holds cacheMutex_ (reads the configuration store only).
    bool isBuddyComingOnline(const Data::UserInfo& record, unsigned newStatus) const;
    // The settings switch both pop-ups need; false (with the check line naming `function`)
    // without a settings manager.
    bool notifySettingOn(const char* function) const;
    void buddyOnlineNotifyHelper(const std::vector<uint64_t>& uids);
    void appStartNotifyHelper(const std::vector<uint64_t>& uids);
    void showAppStartNotification(uint64_t uid);
    static boost::shared_ptr<Data::MessageInfo::SysMessageInfo> createBuddyOnlineMessage(uint64_t uid);
    static boost::shared_ptr<Data::MessageInfo::SysMessageInfo> createAppStartMessage(uint64_t uid);
    // Run mode without bit 0x1 and connection state 3. This, notifySettingOn,
    // isBuddyComingOnline and userGameInfoManager run on the logic thread only: inside a batch of
    // status pushes they answer from pushLookups_.
    bool popUpsPossible() const;
    std::shared_ptr<IUserGameInfoManager> userGameInfoManager() const;
    // What a status push asks of the platform, the settings, the configuration store and the
    // game information manager, kept while the logic thread handles one batch of pushes: none
    // of it can change in between, and asking it again for every push of a burst cost more than
    // the push's own work. Each is asked on first use; outside a batch nothing is kept.
    struct PushLookups {
        std::optional<bool> popUps;
        // Whether a settings manager was there, and its snapshot's switch.
        std::optional<std::pair<bool, bool>> notifySetting;
        std::optional<bool> notifyConfig;
        std::optional<std::shared_ptr<IUserGameInfoManager>> games;
    };
    // Configuration id 1148, read once.
    uint32_t voiceRoomAppId();

    // --- Merges (UserInfoManagerCache.cpp); the caller holds cacheMutex_ ---
    // `ownUid` comes from ownUidForMerges(), asked before the lock was taken: records of that uid
    // are skipped.
    void mergeUserInfoHelper(const std::vector<Data::UserInfo>& records, bool withBasic, bool withZef,
                             bool withFull, bool save, uint64_t ownUid);
    void mergeBuddyInfoHelper(const std::vector<Data::UserInfo>& records, bool save);
    // Applies the records of cached uids (the others are ignored) under `lock` (on cacheMutex_),
    // releases it and then stores the applied ones.
    void updateUserKezInfoHelper(std::unique_lock<std::mutex>& lock, const std::vector<Data::UserKezInfo>& records);
    // The entry of `uid`, made and inserted (with the name `record` has) when missing.
    boost::shared_ptr<User> findOrInsert(const Data::UserInfo& record, bool& inserted);
    // The own uid the merges skip, kept once known; asks the my-info manager while it is 0.
    // Never called with cacheMutex_ held.
    uint64_t ownUidForMerges();
    // The entry of uid / of the first record with that name; null when not cached.
    boost::shared_ptr<User> findLocked(uint64_t uid) const;
    boost::shared_ptr<User> findByNameLocked(const std::string& name) const;

    // The trace of a typed handler reached on the logic thread.
    static void traceReply(const char* handler, unsigned command, unsigned result, unsigned field6,
                           unsigned long long context);
    static void tracePush(const char* handler, unsigned command, unsigned result, unsigned field6);

    // --- Status pushes in batches (UserInfoManagerStatus.cpp) ---
    struct StatusPush {
        unsigned command;
        unsigned result;
        unsigned field6;
        // Null for a push still to be parsed: its body is at `bodyOffset` in the batch's bodies.
        boost::shared_ptr<ZefData::UserStatusNotifyRequest> push;
        size_t bodyOffset = 0;
        size_t bodyLength = 0;
    };
    struct StatusPushBatch {
        std::vector<StatusPush> pushes;
        std::string bodies;
    };
    // Off the logic thread: joins the batch still waiting for the logic thread when that batch's
    // task is the last work this manager posted, else posts a new batch. With `body`, the push
    // is parsed by the batch, on the logic thread.
    void queueStatusPush(StatusPush push, const char* body = nullptr, size_t length = 0);
    void handleStatusPushes(const std::shared_ptr<StatusPushBatch>& batch);
    // A status push that arrives off the logic thread: its body joins a batch unparsed.
    void queueStatusPushBody(const ZefData::ClientPacketHeader& header, const char* body, unsigned length);

    std::atomic<uint64_t> ownUid_{0};
    std::atomic<bool> myIdMissingLogged_{false};
    std::once_flag voiceRoomAppIdRead_;
    uint32_t voiceRoomAppId_ = 10004;
    mutable std::mutex cacheMutex_;
    UserCache cache_;
    // Writers of the Kez table take it under cacheMutex_ (a Kez store keeps it past the release):
    // the table is written in the order the cache changed.
    std::mutex kezStoreMutex_;
    // Guarded by cacheMutex_.
    std::map<uint64_t, PendingAppStart> pendingAppStarts_;
    // Batches: touched on the logic thread only.
    std::set<uint64_t> pendingIds_[kBatchKinds];
    ZefTaskManager::TaskHandle scheduledBatch_[kBatchKinds];
    std::unordered_set<uint64_t> basicInFlight_;
    std::unordered_set<uint64_t> fullInFlight_;
    // By (kind, ids), oldest first: each ends with its request's reply or failure.
    std::multimap<std::pair<unsigned, std::vector<uint64_t>>, SentRequest> sentRequests_;
    // The recommended buddies, in reply order; never locked together with cacheMutex_.
    mutable std::mutex recommendMutex_;
    std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>> recommendList_;
    // The list's version and the time (seconds since 1970) after which it is asked for again.
    // Each reply raises it, also after the clock was set back, so a caller holding an older
    // stamp always gets the newer list.
    uint64_t recommendStamp_ = 0;
    // The same expiry on the monotonic clock: a clock set back does not hold the refresh.
    Clock::TimePoint recommendRefreshAt_{};
    // A 341 is under way: no second one until its reply handler ends it (reply or failure).
    bool recommendRequestOutstanding_ = false;
    // Logic thread.
    uint64_t recommendPeriod_ = 0;
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    // The status-push batch not yet taken by the logic thread, and callbacks_' post count right
    // after its task was posted.
    std::mutex statusPushMutex_;
    std::shared_ptr<StatusPushBatch> openStatusPushes_;
    uint64_t openStatusPushesPosts_ = 0;
    // Set while handleStatusPushes runs; logic thread only.
    mutable std::optional<PushLookups> pushLookups_;
    // The message the pushes of a batch are parsed into, one after the other; logic thread only.
    boost::shared_ptr<ZefData::UserStatusNotifyRequest> statusPushScratch_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
