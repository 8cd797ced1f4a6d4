#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/MyStatusManagement.h"
#include "host/datamodel/UserAccountingInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/datamodel/UserKezInfo.h"
#include "host/datamodel/VoxhallRoomInfo.h"
#include "host/framework/NamedSigslot.h"
#include "host/platform/ZefBaseRunModeObj.h"
#include "host/platform/ZefBaseStateObj.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/CallbackHolder.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

// What the module knows of the signed-in user: my record, my Kez and accounting records, the
// account-information flag, the suspicious-login record and the status stack my presence status
// comes from. Loads my record from the database, refreshes it from the servers, uploads profile
// and status changes and follows the Kez and accounting pushes.
//
// Threads: replies, pushes, relayed pairs, the run-mode and application-state hooks, the four
// signal handlers, setMyStatus and updateMyUserInfo move to the logic thread, where the status
// stack lives. The getters run on any thread under the manager's mutex; every member they read
// is written under it. Under the mutex only the database, the configuration store, network
// sends and the logger are called; other managers and signals come after it is released.
class MyInfoManager : public IMyInfoManager,
                      public Net::ZefC2STunnelBase<MyInfoManager>,
                      public Net::ZefS2CTunnelBase<MyInfoManager>,
                      public ZefSyncRequestNodeBase<MyInfoManager>,
                      public Framework::ZefBaseRunModeObj,
                      public Framework::ZefBaseStateObj {
public:
    // Context of the full-information request that refreshes my record.
    static constexpr unsigned long long kMyFullInfoContext = 5;
    // The change mask of a whole reload of my record.
    static constexpr unsigned kWholeRecordMask = 0xffff;

    MyInfoManager();
    ~MyInfoManager() override;
    MyInfoManager(const MyInfoManager&) = delete;
    MyInfoManager& operator=(const MyInfoManager&) = delete;

    // --- IMyInfoManager ---
    void initFromDatabase() override;
    bool getMyUid(uint64_t& uid) override;
    void getMyDisplayName(std::string& name) override;
    bool getMyStatus(unsigned& status) override;
    bool getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) override;
    bool getMyAccountingInfo(boost::shared_ptr<Data::UserAccountingInfo>& out) override;
    bool getMyKezInfo(boost::shared_ptr<Data::UserKezInfo>& out) override;
    int64_t getNextChangeTime() override;
    bool getMyAvatarPath(std::wstring& path) override;
    unsigned getStatusBeforeOffline() override;
    bool getAccountInfoFlag() override;
    bool sendUserAccountInfoGetRequest() override;
    bool canUploadSticker() override;
    void getSuspiciousLoginInfo(boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& out) override;
    void setLoginData(uint64_t uid, uint32_t status) override;
    void setMyAccountingInfo(const ZefData::UserAccountingInfo& info) override;
    void setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) override;
    void setMyStatus(unsigned status) override;
    void updateMyUserInfo(boost::shared_ptr<Data::UserInfo> info) override;

    // --- Tunnels ---
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;
    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override;

    // --- Typed handlers (each moves to the logic thread) ---
    void onUserFullInfoListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                    boost::shared_ptr<ZefData::UserFullInfoListGetReply> reply,
                                    boost::shared_ptr<ZefData::UserFullInfoListGetRequest> request);
    void onUserStatusUpdateReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                 boost::shared_ptr<ZefData::EmptyPacket> reply,
                                 boost::shared_ptr<ZefData::UserStatusUpdateRequest> request);
    // Another client's upload, relayed: its failure is that client's own; its success sets my
    // status and, when it carries a choice, my chosen entry.
    void onUserStatusUpdateSynced(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                  boost::shared_ptr<ZefData::EmptyPacket> reply,
                                  boost::shared_ptr<ZefData::UserStatusUpdateRequest> request);
    void onUserInfoUpdateReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                               boost::shared_ptr<ZefData::UserInfoUpdateReply> reply,
                               boost::shared_ptr<ZefData::UserInfoUpdateRequest> request);
    void onUserInfoUpdateSynced(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::UserInfoUpdateReply> reply,
                                boost::shared_ptr<ZefData::UserInfoUpdateRequest> request);
    void onUserAccountInfoGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                   boost::shared_ptr<ZefData::UserAccountInfoGetReply> reply,
                                   boost::shared_ptr<ZefData::EmptyPacket> request);
    void onUserKezInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                    boost::shared_ptr<ZefData::UserKezInfoNotifyRequest> push);
    void onUserAccountingInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                           boost::shared_ptr<ZefData::UserAccountingInfoNotifyRequest> push);

    // --- Hooks and signal handlers (each moves to the logic thread) ---
    void onRunModeChanged(uint32_t oldMode, uint32_t newMode) override;
    void onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) override;
    void onAppLaunched(unsigned appId, unsigned second, unsigned kind);
    void onAppQuit(unsigned appId, unsigned second, unsigned kind);
    void onTalkRoomJoined(bool flag, boost::shared_ptr<Data::VoxhallRoomInfo> room);
    void onTalkRoomLeft(unsigned first, uint64_t second, bool third);

    // --- Status operations (logic thread only) ---
    // Pushes a status of `type` and uploads the stack's current status when that matters.
    void pushStatus(unsigned status, int type, unsigned appId);
    // Uploads `status` with my applications (command 293). Nothing goes out while no uid is
    // known or the stack is empty.
    void sendUserStatusUpdateRequest(unsigned status);

private:
    // The reply half of a profile update, for the own reply and a relayed one.
    // The record of an update reply: there, whole and mine. False after the refusal line.
    bool acceptUserInfoUpdateReply(unsigned command, const ZefData::UserInfoUpdateReply& reply);
    void applyUserInfoUpdateReply(unsigned result, unsigned long long context,
                                  const boost::shared_ptr<ZefData::UserInfoUpdateReply>& reply);
    // My status becomes what an accepted upload carried; false (after the refusal line) when the
    // upload was not mine.
    bool takeUploadedStatus(unsigned command, const ZefData::UserStatusUpdateRequest& request, unsigned& status);
    void pushOfflineStatus();
    void tryUpdateStatusWhenReconnected();
    // Pops an activity's entry and uploads the current status, changed or not.
    void popActivityAndUpload(unsigned appId);
    void reconnectNow();
    void emitMyAppStatusesUpdated();
    // Read once, at the first use.
    unsigned voiceAppId();
    uint64_t myUid();
    unsigned myStatus();

    std::mutex mutex_;
    bool accountInfoFlag_ = true;
    Data::UserInfo myInfo_;
    Data::UserAccountingInfo accounting_;
    Data::UserKezInfo kez_;
    // Logic thread only.
    MyStatusManagement statusStack_;
    unsigned statusBeforeOffline_ = MyStatusManagement::kDefaultStatus;
    boost::shared_ptr<ZefData::SuspiciousUserLoginInfo> suspiciousLogin_;
    // Read under the mutex at the first canUploadSticker.
    bool stickerThresholdRead_ = false;
    uint32_t stickerThreshold_ = 0;
    // Logic thread only.
    bool voiceAppIdRead_ = false;
    unsigned voiceAppId_ = 0;

    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
