#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "host/datamodel/DataFwd.h"
#include "host/siblings/ITalkRoomManager.h"

namespace Data {
class UserBuddyRecommendInfo;
}

namespace ZefCore {

// The two values that identify a voice room, as the chat module takes them.
using TalkRoomKey = ZefIm::TalkRoomKey;

// The user-information cache and the buddy list: every user the client has heard of in this run,
// the buddies being the cached records that say so. Getters run on any thread and hand out
// copies or plain values, never the cached records. The order of the operations is binding:
// sibling modules call through the table.
class IUserInfoManager {
public:
    virtual ~IUserInfoManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // Asks for the buddy list with the versions the client holds (command 322).
    virtual void sendBuddyInfoListGetRequest() = 0;
    // Queues every cached buddy for a refresh of its Zef part.
    virtual void updateAllBuddyZefInfo() = 0;

    // The uid of the complete record with that name; 0 when there is none.
    virtual uint64_t findUidByName(const std::string& name) = 0;
    // Cached and complete.
    virtual bool hasUserInfo(uint64_t uid) = 0;
    // A copy of the complete record with that name / uid; false, `out` untouched, otherwise.
    virtual bool getUserInfoByName(const std::string& name, boost::shared_ptr<Data::UserInfo>& out) = 0;
    virtual bool getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) = 0;
    // A copy of the cached record, complete or not; unknown and incomplete users are queued for
    // their basic part.
    virtual bool getUserInfoWithRefresh(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) = 0;
    virtual bool hasUserKezInfo(uint64_t uid) = 0;
    virtual bool getUserKezInfo(uint64_t uid, boost::shared_ptr<Data::UserKezInfo>& out) = 0;
    // The uid of the record with that name, complete or not.
    virtual bool getUidByName(const std::string& name, uint64_t& uid) = 0;
    virtual bool getDisplayName(uint64_t uid, std::string& name) = 0;
    virtual bool getUserStatus(uint64_t uid, unsigned& status) = 0;
    // The user's avatar file, through the avatar manager.
    virtual bool getUserAvatarPath(uint64_t uid, std::wstring& path) = 0;
    // The application statuses to show for a user, newest first, and the voice room the user is in.
    virtual bool getDisplayUserAppStatusList(uint64_t uid, unsigned maxCount,
                                             std::vector<boost::shared_ptr<Data::UserAppStatus>>& out,
                                             bool& inVoiceRoom, TalkRoomKey& roomKey, std::string& roomName) = 0;
    // The newest started application that is not the voice room.
    virtual bool getUserLastStartAppId(uint64_t uid, unsigned& appId) = 0;
    // A copy of the recommended buddies when the list is newer than `stamp`.
    virtual bool getBuddyRecommendList(uint64_t& stamp,
                                       std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>& out) = 0;
    virtual bool isBuddy(uint64_t uid) = 0;
    virtual bool isOnline(uint64_t uid) = 0;
    // Replace `out` with copies of the buddies / the online buddies.
    virtual void getBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) = 0;
    virtual void getOnlineBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) = 0;
    // Appends copies of the cached users that are not buddies.
    virtual void getNonBuddyUserList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) = 0;
    // Appends the buddies' Kez records and the own one; false, with the buddies queued, when
    // no buddy has one yet.
    virtual bool getBuddyKezInfoList(std::vector<boost::shared_ptr<Data::UserKezInfo>>& out) = 0;
    // Appends the uids of the cached users (buddies only, when asked) that match `text`.
    virtual void searchUsers(const std::string& text, std::vector<uint64_t>& out, bool buddiesOnly) = 0;

    // Requests to the servers; each moves to the logic thread first.
    virtual void queryUserInfo(const std::string& text, unsigned queryType) = 0;
    virtual void renameBuddy(uint64_t uid, const std::string& name) = 0;
    virtual void deleteBuddy(uint64_t uid) = 0;
    virtual void requestBuddyAdd(uint64_t uid, const std::vector<uint64_t>& ids, const std::string& text,
                                 const std::string& text2) = 0;
    // Queue uids for the next batch of their kind.
    virtual void sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) = 0;
    virtual void sendUpdateUserZefInfoListRequest(const std::vector<uint64_t>& uids) = 0;
    virtual void sendUpdateUserFullInfoListRequest(const std::vector<uint64_t>& uids) = 0;
    virtual void sendUpdateUserKezInfoListRequest(const std::vector<uint64_t>& uids) = 0;
};

}  // namespace ZefCore
