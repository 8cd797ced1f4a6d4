// Typed access to the command index: CommandBody<Cmd::kTagAdd>::Request is TagAddRequest. Void
// where the index has no body of that kind. Includes the generated classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefData {

// Declared but not defined, so naming a body of a command that has no row below stops the build
// instead of quietly giving void. The key is the command's number, not its name: two constants
// with the same number would define one specialization twice, which does not compile either.
template <std::uint32_t Command>
struct CommandBody;

// Each use writes one full specialization holding three type aliases and no data. It has to stand
// in this namespace, where the template was declared and where Cmd and the message names are
// looked up. The closing semicolon is part of the macro, so the rows carry none. An alias may be
// void, so generic code must test it with std::is_void_v before it declares an object of that
// type.
#define ZEF_COMMAND_BODY(Command, RequestT, ReplyT, PushT) \
    template <>                                           \
    struct CommandBody<Cmd::Command> {                    \
        using Request = RequestT;                         \
        using Reply = ReplyT;                             \
        using Push = PushT;                               \
    };

// A row fills either the push slot or the request and reply slots, not both. Void and EmptyPacket
// differ: kLogout has EmptyPacket both ways, so its Reply is a real message class, while
// kClientDataReport has a void Reply and nothing to parse into. The slot tells the direction, not
// the type's name: kC2cRelayNotify has C2cRelaySendRequest as its Push, the same class that
// kC2cRelaySend has as its Request. The order of the rows has no effect, since the walk below
// follows kCommandIndex.
ZEF_COMMAND_BODY(kLoginPrepare, LoginPrepareRequest, LoginPrepareReply, void)
ZEF_COMMAND_BODY(kLogin, LoginRequest, LoginReply, void)
ZEF_COMMAND_BODY(kLogout, EmptyPacket, EmptyPacket, void)
ZEF_COMMAND_BODY(kHeartbeat, EmptyPacket, HeartbeatReply, void)
ZEF_COMMAND_BODY(kSessionKicked, void, void, EmptyPacket)
ZEF_COMMAND_BODY(kLoginInfoGet, EmptyPacket, LoginInfoGetReply, void)
ZEF_COMMAND_BODY(kLoginTokenGet, LoginTokenGetRequest, LoginTokenGetReply, void)
ZEF_COMMAND_BODY(kSessionTokenGet, SessionTokenGetRequest, SessionTokenGetReply, void)
ZEF_COMMAND_BODY(kUserBasicInfoListGet, UserBasicInfoListGetRequest, UserBasicInfoListGetReply, void)
ZEF_COMMAND_BODY(kUserZefInfoListGet, UserZefInfoListGetRequest, UserZefInfoListGetReply, void)
ZEF_COMMAND_BODY(kUserFullInfoListGet, UserFullInfoListGetRequest, UserFullInfoListGetReply, void)
ZEF_COMMAND_BODY(kUserInfoQuery, UserInfoQueryRequest, UserInfoQueryReply, void)
ZEF_COMMAND_BODY(kUserStatusUpdate, UserStatusUpdateRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kUserStatusNotify, void, void, UserStatusNotifyRequest)
ZEF_COMMAND_BODY(kUserInfoUpdate, UserInfoUpdateRequest, UserInfoUpdateReply, void)
ZEF_COMMAND_BODY(kUserInfoNotify, void, void, UserInfoNotifyRequest)
ZEF_COMMAND_BODY(kUserSettingListGet, EmptyPacket, UserSettingListGetReply, void)
ZEF_COMMAND_BODY(kUserSettingSet, UserSettingSetRequest, UserSettingSetReply, void)
ZEF_COMMAND_BODY(kUserDataListGet, UserDataListGetRequest, UserDataListGetReply, void)
ZEF_COMMAND_BODY(kUserDataSet, UserDataSetRequest, UserDataSetReply, void)
ZEF_COMMAND_BODY(kTagListGet, EmptyPacket, TagListGetReply, void)
ZEF_COMMAND_BODY(kTagAdd, TagAddRequest, TagAddReply, void)
ZEF_COMMAND_BODY(kTagRename, TagRenameRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kTagRemove, TagRemoveRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kTagBuddyListGet, EmptyPacket, TagBuddyListGetReply, void)
ZEF_COMMAND_BODY(kTagBuddyUpdate, TagBuddyUpdateRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kTagBuddyNotify, void, void, TagBuddyNotifyRequest)
ZEF_COMMAND_BODY(kTagBuddyUpdateByTag, TagBuddyUpdateByTagRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kBuddyUidListGet, EmptyPacket, BuddyUidListGetReply, void)
ZEF_COMMAND_BODY(kBuddyInfoListGet, BuddyInfoListGetRequest, BuddyInfoListGetReply, void)
ZEF_COMMAND_BODY(kBuddyRename, BuddyRenameRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kBuddyDelete, BuddyDeleteRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kBuddyNotify, void, void, BuddyNotifyRequest)
ZEF_COMMAND_BODY(kUserKezInfoListGet, UserKezInfoListGetRequest, UserKezInfoListGetReply, void)
ZEF_COMMAND_BODY(kUserKezInfoNotify, void, void, UserKezInfoNotifyRequest)
ZEF_COMMAND_BODY(kUserAccountingInfoNotify, void, void, UserAccountingInfoNotifyRequest)
ZEF_COMMAND_BODY(kUserBuddyRecommendListGet, EmptyPacket, UserBuddyRecommendListGetReply, void)
ZEF_COMMAND_BODY(kUserAccountInfoGet, EmptyPacket, UserAccountInfoGetReply, void)
ZEF_COMMAND_BODY(kDiscussionCreate, DiscussionCreateRequest, DiscussionCreateReply, void)
ZEF_COMMAND_BODY(kDiscussionInfoGet, DiscussionInfoGetRequest, DiscussionInfoGetReply, void)
ZEF_COMMAND_BODY(kDiscussionInfoModify, DiscussionInfoModifyRequest, DiscussionInfoModifyReply, void)
ZEF_COMMAND_BODY(kDiscussionUidListGet, DiscussionUidListGetRequest, DiscussionUidListGetReply, void)
ZEF_COMMAND_BODY(kDiscussionInvite, DiscussionInviteRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kDiscussionLeave, DiscussionLeaveRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kDiscussionKick, DiscussionKickRequest, EmptyPacket, void)
ZEF_COMMAND_BODY(kDiscussionInfoNotify, void, void, DiscussionInfoNotifyRequest)
ZEF_COMMAND_BODY(kRequestBuddyAdd, RequestBuddyAddRequest, RequestBuddyAddReply, void)
ZEF_COMMAND_BODY(kGameUserLogListGet, GameUserLogListGetRequest, GameUserLogListGetReply, void)
ZEF_COMMAND_BODY(kGameUserInfoGet, GameUserInfoGetRequest, GameUserInfoGetReply, void)
ZEF_COMMAND_BODY(kAppOauthLogin, AppOauthLoginRequest, AppOauthLoginReply, void)
ZEF_COMMAND_BODY(kSsoKeyGet, EmptyPacket, SsoKeyGetReply, void)
ZEF_COMMAND_BODY(kRequestSync, void, void, RequestSyncRequest)
ZEF_COMMAND_BODY(kC2cRelaySend, C2cRelaySendRequest, C2cRelaySendReply, void)
ZEF_COMMAND_BODY(kC2cRelayNotify, void, void, C2cRelaySendRequest)
ZEF_COMMAND_BODY(kClientDataReport, ClientDataReportRequest, void, void)
ZEF_COMMAND_BODY(kInitInfoGet, InitInfoGetRequest, InitInfoGetReply, void)

#undef ZEF_COMMAND_BODY

namespace detail {
template <typename Fn, std::size_t... I>
void forEachCommand(Fn& fn, std::index_sequence<I...>) {
    (fn(std::integral_constant<std::uint32_t, kCommandIndex[I].cmd>{}), ...);
}
}  // namespace detail

// Calls fn(std::integral_constant<std::uint32_t, cmd>{}) for every command of the index, in
// index order, so code can walk the typed bodies.
template <typename Fn>
void forEachCommand(Fn&& fn) {
    // Here fn is a named lvalue, so a temporary lambda also binds to the helper's Fn& and the same
    // object serves the whole walk; state it gathers carries over from call to call. The size is
    // taken at compile time, so a new index entry joins the walk by itself, and an fn that uses
    // CommandBody's aliases then fails to build until that command has its row.
    detail::forEachCommand(fn, std::make_index_sequence<kCommandIndex.size()>{});
}

}  // namespace ZefData
