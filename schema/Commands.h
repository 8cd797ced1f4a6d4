// The command index of the server protocol: every command number the client uses, named after
// what it does, with its request, reply or push body. Dispatchers use these names rather than bare
// numbers. A request and its reply share a number; each kind of push has a number of its own.
//
// This header needs no generated code; schema/CommandBodies.h maps the numbers to the message
// classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZefData {

namespace Cmd {

// Login prepare step: request LoginPrepareRequest, reply LoginPrepareReply.
constexpr std::uint32_t kLoginPrepare = 256;
// Login proper: request LoginRequest, reply LoginReply.
constexpr std::uint32_t kLogin = 257;
// Logout: request no body (read back as EmptyPacket), reply EmptyPacket.
constexpr std::uint32_t kLogout = 271;
// Heartbeat: request no body (read back as EmptyPacket), reply HeartbeatReply.
constexpr std::uint32_t kHeartbeat = 272;
// The server ended this session: push EmptyPacket.
constexpr std::uint32_t kSessionKicked = 274;
// Login information: request no body (read back as EmptyPacket), reply LoginInfoGetReply.
constexpr std::uint32_t kLoginInfoGet = 276;
// Login token: request LoginTokenGetRequest, reply LoginTokenGetReply.
constexpr std::uint32_t kLoginTokenGet = 277;
// Session token of an application: request SessionTokenGetRequest, reply SessionTokenGetReply.
constexpr std::uint32_t kSessionTokenGet = 278;
// Basic user records with statuses: request UserBasicInfoListGetRequest, reply
// UserBasicInfoListGetReply.
constexpr std::uint32_t kUserBasicInfoListGet = 289;
// Zef parts of user records: request UserZefInfoListGetRequest, reply UserZefInfoListGetReply.
constexpr std::uint32_t kUserZefInfoListGet = 290;
// Full user records: request UserFullInfoListGetRequest, reply UserFullInfoListGetReply.
constexpr std::uint32_t kUserFullInfoListGet = 291;
// User search: request UserInfoQueryRequest, reply UserInfoQueryReply.
constexpr std::uint32_t kUserInfoQuery = 292;
// Own status update: request UserStatusUpdateRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kUserStatusUpdate = 293;
// Statuses of users: push UserStatusNotifyRequest.
constexpr std::uint32_t kUserStatusNotify = 294;
// Own profile update: request UserInfoUpdateRequest, reply UserInfoUpdateReply; also synced (push
// 496).
constexpr std::uint32_t kUserInfoUpdate = 295;
// Changed user records: push UserInfoNotifyRequest.
constexpr std::uint32_t kUserInfoNotify = 296;
// Server-kept user settings: request no body (read back as EmptyPacket), reply
// UserSettingListGetReply.
constexpr std::uint32_t kUserSettingListGet = 298;
// Set user settings: request UserSettingSetRequest, reply UserSettingSetReply; also synced (push
// 496).
constexpr std::uint32_t kUserSettingSet = 299;
// User data items: request UserDataListGetRequest, reply UserDataListGetReply.
constexpr std::uint32_t kUserDataListGet = 300;
// Set user data items: request UserDataSetRequest, reply UserDataSetReply; also synced (push 496).
constexpr std::uint32_t kUserDataSet = 301;
// Tag list: request no body (read back as EmptyPacket), reply TagListGetReply.
constexpr std::uint32_t kTagListGet = 305;
// Add a tag: request TagAddRequest, reply TagAddReply; also synced (push 496).
constexpr std::uint32_t kTagAdd = 306;
// Rename a tag: request TagRenameRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kTagRename = 307;
// Remove tags: request TagRemoveRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kTagRemove = 308;
// Tag-buddy relations: request no body (read back as EmptyPacket), reply TagBuddyListGetReply.
constexpr std::uint32_t kTagBuddyListGet = 309;
// Change the tags of a buddy: request TagBuddyUpdateRequest, reply EmptyPacket; also synced (push
// 496).
constexpr std::uint32_t kTagBuddyUpdate = 310;
// Tag-buddy relations changed elsewhere: push TagBuddyNotifyRequest.
constexpr std::uint32_t kTagBuddyNotify = 311;
// Change the buddies of a tag: request TagBuddyUpdateByTagRequest, reply EmptyPacket; also synced
// (push 496).
constexpr std::uint32_t kTagBuddyUpdateByTag = 312;
// Buddy uid list: request no body (read back as EmptyPacket), reply BuddyUidListGetReply.
constexpr std::uint32_t kBuddyUidListGet = 321;
// Buddy records: request BuddyInfoListGetRequest, reply BuddyInfoListGetReply.
constexpr std::uint32_t kBuddyInfoListGet = 322;
// Rename a buddy: request BuddyRenameRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kBuddyRename = 323;
// Delete a buddy: request BuddyDeleteRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kBuddyDelete = 324;
// Buddies added or removed: push BuddyNotifyRequest.
constexpr std::uint32_t kBuddyNotify = 326;
// Kez records: request UserKezInfoListGetRequest, reply UserKezInfoListGetReply.
constexpr std::uint32_t kUserKezInfoListGet = 337;
// Own Kez record: push UserKezInfoNotifyRequest.
constexpr std::uint32_t kUserKezInfoNotify = 338;
// Own accounting record: push UserAccountingInfoNotifyRequest.
constexpr std::uint32_t kUserAccountingInfoNotify = 340;
// Recommended buddies: request no body (read back as EmptyPacket), reply
// UserBuddyRecommendListGetReply.
constexpr std::uint32_t kUserBuddyRecommendListGet = 341;
// Own account information: request EmptyPacket, reply UserAccountInfoGetReply.
constexpr std::uint32_t kUserAccountInfoGet = 342;
// Create a discussion: request DiscussionCreateRequest, reply DiscussionCreateReply; also synced
// (push 496).
constexpr std::uint32_t kDiscussionCreate = 368;
// Discussion records: request DiscussionInfoGetRequest, reply DiscussionInfoGetReply.
constexpr std::uint32_t kDiscussionInfoGet = 369;
// Change a discussion: request DiscussionInfoModifyRequest, reply DiscussionInfoModifyReply; also
// synced (push 496).
constexpr std::uint32_t kDiscussionInfoModify = 370;
// Discussion member list: request DiscussionUidListGetRequest, reply DiscussionUidListGetReply.
constexpr std::uint32_t kDiscussionUidListGet = 371;
// Invite into a discussion: request DiscussionInviteRequest, reply EmptyPacket; also synced (push
// 496).
constexpr std::uint32_t kDiscussionInvite = 372;
// Leave a discussion: request DiscussionLeaveRequest, reply EmptyPacket; also synced (push 496).
constexpr std::uint32_t kDiscussionLeave = 373;
// Remove discussion members: request DiscussionKickRequest, reply EmptyPacket; also synced (push
// 496).
constexpr std::uint32_t kDiscussionKick = 374;
// Discussion changed: push DiscussionInfoNotifyRequest.
constexpr std::uint32_t kDiscussionInfoNotify = 375;
// Buddy request: request RequestBuddyAddRequest, reply RequestBuddyAddReply.
constexpr std::uint32_t kRequestBuddyAdd = 401;
// Recently played games of a user: request GameUserLogListGetRequest, reply
// GameUserLogListGetReply.
constexpr std::uint32_t kGameUserLogListGet = 435;
// A user's data for a game: request GameUserInfoGetRequest, reply GameUserInfoGetReply.
constexpr std::uint32_t kGameUserInfoGet = 436;
// OAuth token of an application: request AppOauthLoginRequest, reply AppOauthLoginReply.
constexpr std::uint32_t kAppOauthLogin = 439;
// Single-sign-on key: request no body (read back as EmptyPacket), reply SsoKeyGetReply.
constexpr std::uint32_t kSsoKeyGet = 442;
// A synced request with its reply: push RequestSyncRequest.
constexpr std::uint32_t kRequestSync = 496;
// Relay data to another client: request C2cRelaySendRequest, reply C2cRelaySendReply.
constexpr std::uint32_t kC2cRelaySend = 497;
// Data relayed from another client: push C2cRelaySendRequest.
constexpr std::uint32_t kC2cRelayNotify = 498;
// Statistics report: request ClientDataReportRequest, reply none handled.
constexpr std::uint32_t kClientDataReport = 501;
// Start-up information: request InitInfoGetRequest, reply InitInfoGetReply.
constexpr std::uint32_t kInitInfoGet = 513;

}  // namespace Cmd

enum class CommandKind { Request, Push };

// One row of the index. Body names are message names of ZefData.proto; null where there is none:
// requestBody for a push, replyBody for a push and for a request whose reply nobody handles,
// pushBody for a request.
struct CommandInfo {
    std::uint32_t cmd;
    const char* name;
    CommandKind kind;
    const char* requestBody;
    const char* replyBody;
    const char* pushBody;
    // Sent without a message; the dispatcher still parses the request bytes as EmptyPacket.
    bool requestWithoutBody;
    // The request and its reply can also arrive inside the request-sync push (496).
    bool synced;
};

inline constexpr std::array<CommandInfo, 56> kCommandIndex = {{
    {Cmd::kLoginPrepare, "LoginPrepare", CommandKind::Request,
     "LoginPrepareRequest", "LoginPrepareReply", nullptr, false, false},
    {Cmd::kLogin, "Login", CommandKind::Request,
     "LoginRequest", "LoginReply", nullptr, false, false},
    {Cmd::kLogout, "Logout", CommandKind::Request,
     "EmptyPacket", "EmptyPacket", nullptr, true, false},
    {Cmd::kHeartbeat, "Heartbeat", CommandKind::Request,
     "EmptyPacket", "HeartbeatReply", nullptr, true, false},
    {Cmd::kSessionKicked, "SessionKicked", CommandKind::Push,
     nullptr, nullptr, "EmptyPacket", false, false},
    {Cmd::kLoginInfoGet, "LoginInfoGet", CommandKind::Request,
     "EmptyPacket", "LoginInfoGetReply", nullptr, true, false},
    {Cmd::kLoginTokenGet, "LoginTokenGet", CommandKind::Request,
     "LoginTokenGetRequest", "LoginTokenGetReply", nullptr, false, false},
    {Cmd::kSessionTokenGet, "SessionTokenGet", CommandKind::Request,
     "SessionTokenGetRequest", "SessionTokenGetReply", nullptr, false, false},
    {Cmd::kUserBasicInfoListGet, "UserBasicInfoListGet", CommandKind::Request,
     "UserBasicInfoListGetRequest", "UserBasicInfoListGetReply", nullptr, false, false},
    {Cmd::kUserZefInfoListGet, "UserZefInfoListGet", CommandKind::Request,
     "UserZefInfoListGetRequest", "UserZefInfoListGetReply", nullptr, false, false},
    {Cmd::kUserFullInfoListGet, "UserFullInfoListGet", CommandKind::Request,
     "UserFullInfoListGetRequest", "UserFullInfoListGetReply", nullptr, false, false},
    {Cmd::kUserInfoQuery, "UserInfoQuery", CommandKind::Request,
     "UserInfoQueryRequest", "UserInfoQueryReply", nullptr, false, false},
    {Cmd::kUserStatusUpdate, "UserStatusUpdate", CommandKind::Request,
     "UserStatusUpdateRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kUserStatusNotify, "UserStatusNotify", CommandKind::Push,
     nullptr, nullptr, "UserStatusNotifyRequest", false, false},
    {Cmd::kUserInfoUpdate, "UserInfoUpdate", CommandKind::Request,
     "UserInfoUpdateRequest", "UserInfoUpdateReply", nullptr, false, true},
    {Cmd::kUserInfoNotify, "UserInfoNotify", CommandKind::Push,
     nullptr, nullptr, "UserInfoNotifyRequest", false, false},
    {Cmd::kUserSettingListGet, "UserSettingListGet", CommandKind::Request,
     "EmptyPacket", "UserSettingListGetReply", nullptr, true, false},
    {Cmd::kUserSettingSet, "UserSettingSet", CommandKind::Request,
     "UserSettingSetRequest", "UserSettingSetReply", nullptr, false, true},
    {Cmd::kUserDataListGet, "UserDataListGet", CommandKind::Request,
     "UserDataListGetRequest", "UserDataListGetReply", nullptr, false, false},
    {Cmd::kUserDataSet, "UserDataSet", CommandKind::Request,
     "UserDataSetRequest", "UserDataSetReply", nullptr, false, true},
    {Cmd::kTagListGet, "TagListGet", CommandKind::Request,
     "EmptyPacket", "TagListGetReply", nullptr, true, false},
    {Cmd::kTagAdd, "TagAdd", CommandKind::Request,
     "TagAddRequest", "TagAddReply", nullptr, false, true},
    {Cmd::kTagRename, "TagRename", CommandKind::Request,
     "TagRenameRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kTagRemove, "TagRemove", CommandKind::Request,
     "TagRemoveRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kTagBuddyListGet, "TagBuddyListGet", CommandKind::Request,
     "EmptyPacket", "TagBuddyListGetReply", nullptr, true, false},
    {Cmd::kTagBuddyUpdate, "TagBuddyUpdate", CommandKind::Request,
     "TagBuddyUpdateRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kTagBuddyNotify, "TagBuddyNotify", CommandKind::Push,
     nullptr, nullptr, "TagBuddyNotifyRequest", false, false},
    {Cmd::kTagBuddyUpdateByTag, "TagBuddyUpdateByTag", CommandKind::Request,
     "TagBuddyUpdateByTagRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kBuddyUidListGet, "BuddyUidListGet", CommandKind::Request,
     "EmptyPacket", "BuddyUidListGetReply", nullptr, true, false},
    {Cmd::kBuddyInfoListGet, "BuddyInfoListGet", CommandKind::Request,
     "BuddyInfoListGetRequest", "BuddyInfoListGetReply", nullptr, false, false},
    {Cmd::kBuddyRename, "BuddyRename", CommandKind::Request,
     "BuddyRenameRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kBuddyDelete, "BuddyDelete", CommandKind::Request,
     "BuddyDeleteRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kBuddyNotify, "BuddyNotify", CommandKind::Push,
     nullptr, nullptr, "BuddyNotifyRequest", false, false},
    {Cmd::kUserKezInfoListGet, "UserKezInfoListGet", CommandKind::Request,
     "UserKezInfoListGetRequest", "UserKezInfoListGetReply", nullptr, false, false},
    {Cmd::kUserKezInfoNotify, "UserKezInfoNotify", CommandKind::Push,
     nullptr, nullptr, "UserKezInfoNotifyRequest", false, false},
    {Cmd::kUserAccountingInfoNotify, "UserAccountingInfoNotify", CommandKind::Push,
     nullptr, nullptr, "UserAccountingInfoNotifyRequest", false, false},
    {Cmd::kUserBuddyRecommendListGet, "UserBuddyRecommendListGet", CommandKind::Request,
     "EmptyPacket", "UserBuddyRecommendListGetReply", nullptr, true, false},
    {Cmd::kUserAccountInfoGet, "UserAccountInfoGet", CommandKind::Request,
     "EmptyPacket", "UserAccountInfoGetReply", nullptr, false, false},
    {Cmd::kDiscussionCreate, "DiscussionCreate", CommandKind::Request,
     "DiscussionCreateRequest", "DiscussionCreateReply", nullptr, false, true},
    {Cmd::kDiscussionInfoGet, "DiscussionInfoGet", CommandKind::Request,
     "DiscussionInfoGetRequest", "DiscussionInfoGetReply", nullptr, false, false},
    {Cmd::kDiscussionInfoModify, "DiscussionInfoModify", CommandKind::Request,
     "DiscussionInfoModifyRequest", "DiscussionInfoModifyReply", nullptr, false, true},
    {Cmd::kDiscussionUidListGet, "DiscussionUidListGet", CommandKind::Request,
     "DiscussionUidListGetRequest", "DiscussionUidListGetReply", nullptr, false, false},
    {Cmd::kDiscussionInvite, "DiscussionInvite", CommandKind::Request,
     "DiscussionInviteRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kDiscussionLeave, "DiscussionLeave", CommandKind::Request,
     "DiscussionLeaveRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kDiscussionKick, "DiscussionKick", CommandKind::Request,
     "DiscussionKickRequest", "EmptyPacket", nullptr, false, true},
    {Cmd::kDiscussionInfoNotify, "DiscussionInfoNotify", CommandKind::Push,
     nullptr, nullptr, "DiscussionInfoNotifyRequest", false, false},
    {Cmd::kRequestBuddyAdd, "RequestBuddyAdd", CommandKind::Request,
     "RequestBuddyAddRequest", "RequestBuddyAddReply", nullptr, false, false},
    {Cmd::kGameUserLogListGet, "GameUserLogListGet", CommandKind::Request,
     "GameUserLogListGetRequest", "GameUserLogListGetReply", nullptr, false, false},
    {Cmd::kGameUserInfoGet, "GameUserInfoGet", CommandKind::Request,
     "GameUserInfoGetRequest", "GameUserInfoGetReply", nullptr, false, false},
    {Cmd::kAppOauthLogin, "AppOauthLogin", CommandKind::Request,
     "AppOauthLoginRequest", "AppOauthLoginReply", nullptr, false, false},
    {Cmd::kSsoKeyGet, "SsoKeyGet", CommandKind::Request,
     "EmptyPacket", "SsoKeyGetReply", nullptr, true, false},
    {Cmd::kRequestSync, "RequestSync", CommandKind::Push,
     nullptr, nullptr, "RequestSyncRequest", false, false},
    {Cmd::kC2cRelaySend, "C2cRelaySend", CommandKind::Request,
     "C2cRelaySendRequest", "C2cRelaySendReply", nullptr, false, false},
    {Cmd::kC2cRelayNotify, "C2cRelayNotify", CommandKind::Push,
     nullptr, nullptr, "C2cRelaySendRequest", false, false},
    {Cmd::kClientDataReport, "ClientDataReport", CommandKind::Request,
     "ClientDataReportRequest", nullptr, nullptr, false, false},
    {Cmd::kInitInfoGet, "InitInfoGet", CommandKind::Request,
     "InitInfoGetRequest", "InitInfoGetReply", nullptr, false, false},
}};

// The commands whose request and reply the request-sync push can carry.
inline constexpr std::array<std::uint32_t, 16> kSyncedCommands = {{
    Cmd::kUserStatusUpdate, Cmd::kUserInfoUpdate, Cmd::kUserSettingSet, Cmd::kUserDataSet,
    Cmd::kTagAdd, Cmd::kTagRename, Cmd::kTagRemove, Cmd::kTagBuddyUpdate,
    Cmd::kTagBuddyUpdateByTag, Cmd::kBuddyRename, Cmd::kBuddyDelete, Cmd::kDiscussionCreate,
    Cmd::kDiscussionInfoModify, Cmd::kDiscussionInvite, Cmd::kDiscussionLeave, Cmd::kDiscussionKick
}};

// The row of a command number, or null when the client does not use the number.
constexpr const CommandInfo* findCommand(std::uint32_t cmd) {
    for (const CommandInfo& info : kCommandIndex) {
        if (info.cmd == cmd) return &info;
    }
    return nullptr;
}

constexpr bool isSyncedCommand(std::uint32_t cmd) {
    for (std::uint32_t synced : kSyncedCommands) {
        if (synced == cmd) return true;
    }
    return false;
}

}  // namespace ZefData
