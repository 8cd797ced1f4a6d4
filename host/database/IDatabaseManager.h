#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/datamodel/DiscussionInfo.h"
#include "host/datamodel/FileVersionInfo.h"
#include "host/datamodel/GameDataInfo.h"
#include "host/datamodel/ListVersionInfo.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/TagInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "host/datamodel/UserGameInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/datamodel/UserKezInfo.h"
#include "host/datamodel/UserRecentGameListInfo.h"

namespace Database {

// The host's database manager: the user's data kept between runs. Callable from any thread; a
// write is visible to every later read. Reads never clear what they are handed: lists are
// appended to, maps and sets get the stored entries (a stored key replaces that key). Results
// are true when the call ran, false on a database error.
class IDatabaseManager {
public:
    virtual ~IDatabaseManager() = default;

    // Remembered logins, most recent login first.
    virtual bool getLoginInfoList(std::vector<Data::LoginInfo>& out) = 0;
    // The stored login of the uid into `out`; false, `out` untouched, when none is stored.
    virtual bool getLoginInfo(uint64_t uid, Data::LoginInfo& out) = 0;
    virtual bool deleteLoginInfo(uint64_t uid) = 0;
    // These three change only their columns of an existing record; a uid without one is left
    // without one.
    virtual bool updateLoginInfoFromUser(uint64_t uid, const std::string& avatarName) = 0;
    virtual bool saveLoginOptions(uint64_t uid, uint32_t options) = 0;
    // The token's id, text (the record's credential) and expiry.
    virtual bool saveLoginToken(uint64_t uid, const Data::TokenInfo& token) = 0;
    // Past logins, most recent first.
    virtual bool getLoginHistoryInfoList(std::vector<Data::LoginHistoryInfo>& out) = 0;

    virtual bool saveListVersion(uint32_t kind, uint32_t version) = 0;
    virtual bool getListVersions(std::unordered_map<uint32_t, uint32_t>& out) = 0;
    // Stored by (kind, id).
    virtual bool saveListVersionInfo(const Data::ListVersionInfo& info) = 0;
    virtual bool getListVersionInfos(std::vector<Data::ListVersionInfo>& out) = 0;
    virtual bool deleteListVersionInfo(uint64_t id, int32_t kind) = 0;

    // My record: all four parts of one uid (only the parts the record carries are written), in
    // the tables of the per-part saves below. getUserInfo is true when any part is stored.
    virtual bool saveUserInfo(const Data::UserInfo& info) = 0;
    virtual bool getUserInfo(uint64_t uid, Data::UserInfo& out) = 0;

    // By id; the members and the local value are kept apart and stay as they are.
    virtual bool saveDiscussionInfo(const Data::DiscussionInfo& info) = 0;
    // Records without members, each with its stored local value.
    virtual bool getDiscussionList(std::vector<Data::DiscussionInfo>& out) = 0;
    // Stores the mark (1: deleted); the record stays.
    virtual bool deleteDiscussion(uint64_t discussionId, uint32_t deletedMark) = 0;
    // Removes the record and its members.
    virtual bool deleteInvalidDiscussion(uint64_t discussionId) = 0;
    virtual bool addDiscussionMember(uint64_t uid, uint64_t discussionId) = 0;
    virtual bool deleteDiscussionMember(uint64_t uid, uint64_t discussionId) = 0;
    virtual bool deleteDiscussionMembers(uint64_t discussionId) = 0;
    virtual bool getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& out) = 0;
    // Every stored member of every discussion, by discussion id, in one read.
    virtual bool getAllDiscussionMembers(std::map<uint64_t, std::set<uint64_t>>& out) = 0;
    // False, `out` untouched, when the discussion is not stored; 0 until something sets it.
    virtual bool getDiscussionLocalValue(uint64_t discussionId, uint32_t& out) = 0;
    // The `count` members added first (ties by uid).
    virtual bool getDiscussionMembersLimited(uint64_t discussionId, std::set<uint64_t>& out, uint32_t count) = 0;

    virtual bool getTagList(std::map<uint64_t, Data::TagInfo>& out) = 0;
    // By id.
    virtual bool saveTagInfo(const Data::TagInfo& info) = 0;
    // Tag rows only; relations stay.
    virtual bool deleteTag(uint64_t tagId) = 0;
    virtual bool clearTags() = 0;
    // (tag id, uid) pairs in the order they were added; equal pairs may repeat.
    virtual bool getTagBuddyRelations(std::vector<std::pair<uint64_t, uint64_t>>& out) = 0;
    virtual bool addTagBuddyRelation(uint64_t tagId, uint64_t uid) = 0;
    // The oldest equal pair only.
    virtual bool deleteTagBuddyRelation(uint64_t tagId, uint64_t uid) = 0;

    // Stored users with their basic and full parts; the Zef parts; the buddy parts.
    virtual bool getUserInfoList(std::vector<Data::UserInfo>& out) = 0;
    virtual bool getUserZefInfoList(std::vector<Data::UserInfo>& out) = 0;
    virtual bool getBuddyInfoList(std::vector<Data::UserInfo>& out) = 0;
    virtual bool getUserKezInfoList(std::vector<Data::UserKezInfo>& out) = 0;
    // Each replaces its part(s) of the user when the record carries them: basic and full; Zef;
    // buddy.
    virtual bool saveUserBasicInfo(const Data::UserInfo& info) = 0;
    virtual bool saveUserZefInfo(const Data::UserInfo& info) = 0;
    virtual bool saveBuddyInfo(const Data::UserInfo& info) = 0;
    virtual bool saveUserKezInfo(const Data::UserKezInfo& info) = 0;
    // Each record in order, as saveUserKezInfo does, in one transaction: all or none.
    virtual bool saveUserKezInfoList(const std::vector<Data::UserKezInfo>& list) = 0;
    // The buddy part; then the user's Kez record. The other parts stay.
    virtual bool deleteBuddy(uint64_t uid) = 0;
    virtual bool deleteBuddyExtra(uint64_t uid) = 0;
    virtual bool getBuddyUidList(std::set<uint64_t>& out) = 0;
    // Replaces the user's list (in its order) and its receive time.
    virtual bool saveUserRecentGameList(uint64_t uid, const std::vector<Data::UserRecentGameListInfo>& list,
                                        uint32_t receiveTime) = 0;
    virtual bool getUserRecentGameLists(std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>>& lists,
                                        std::unordered_map<uint64_t, uint32_t>& receiveTimes) = 0;
    // By (uid, game id).
    virtual bool saveUserGameInfo(const Data::UserGameInfo& info) = 0;
    // Adds that user's stored records under out[uid].
    virtual bool getUserGameInfos(uint64_t uid,
                                  std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>>& out) = 0;
    // By game id.
    virtual bool saveGameDataInfo(const Data::GameDataInfo& info) = 0;
    // False when no record of the game is stored.
    virtual bool updateGameIcon(uint32_t gameId, const std::wstring& iconPath) = 0;
    virtual bool getGameDataInfoList(std::vector<Data::GameDataInfo>& out) = 0;
    // One JSON text per application id.
    virtual bool saveVoiceOverlayConfig(uint32_t appId, const std::string& json) = 0;
    virtual bool getVoiceOverlayConfigs(std::unordered_map<uint32_t, std::string>& out) = 0;
    // The installed client's files.
    virtual bool getFileVersionList(std::vector<Data::FileVersionInfo>& out) = 0;
    // Puts what this database and the configuration store hold into their main files, synced,
    // so the application may end.
    virtual bool flush() = 0;
};

}  // namespace Database
