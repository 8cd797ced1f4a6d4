#pragma once

// The data-model records that named signals and manager interfaces pass around in shared
// pointers. Code that only passes them on includes this header; each record gets its own
// header under host/datamodel/ where it is defined.
namespace Data {
class AvatarCategoryInfo;
class DiscussionInfo;
class FileVersionInfo;
class GameDataInfo;
class ListVersionInfo;
class LoginHistoryInfo;
class LoginInfo;
class OAuthTokenInfo;
class TokenInfo;
class SettingsInfo;
class UserAccountingInfo;
class UserKezInfo;
class UserAppStatus;
class UserBuddyRecommendInfo;
class UserGameInfo;
class UserRecentGameListInfo;
class TagInfo;
class TrayNotificationInfo;
class UserInfo;
namespace MessageInfo {
class SysMessageInfo;
class ZefMessageInfo;
}  // namespace MessageInfo
}  // namespace Data

// Stage of a reconnect, carried by "ReconnectStatusUpdate": 1 an attempt starts, 2 an attempt
// failed, 3 logging in again. Declared with its underlying type so it can be passed by value
// before its enumerators are defined; the definition must repeat ": int".
enum ReconnectStatus : int;
