// The session commands of the test server: each answered from the world, as a server of the
// client's protocol answers them.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "host/datamodel/UserAppStatus.h"
#include "tests/support/SessionServerImpl.h"

namespace ZefTest {

namespace {

using Impl = SessionServer::Impl;
using Outcome = Impl::Outcome;
using Push = Impl::Push;
using Packet = LoopbackPeer::Packet;

// The one app class this server handles: statusUpdate drops lists of any other class, and statusOf
// puts this one on the list it builds.
constexpr uint32_t kAppClassPc = 1;
// Property that statusOf sets to 1 for a running app when the world holds no data for it.
constexpr uint32_t kAppStartProperty = 10001;
// Upper bound on the entries of one list request. The checks use a strict comparison, so 50
// entries pass and 51 are refused as a whole; nothing is cut down to fit.
constexpr size_t kMaxIdsPerRequest = 50;
// Both create limits count the uids in the request, not the final size. The creator is added
// afterwards, so 199 distinct other users make a discussion of 200.
constexpr size_t kMinCreateMembers = 2;
constexpr size_t kMaxCreateMembers = 199;
// A search stops at this many hits and still succeeds; the reply does not say that more users
// would have matched.
constexpr size_t kMaxQueryResults = 20;
// An unparsable body for any message of the schema: field 1, length-delimited, whose length is a
// varint that never ends.
const std::string kGarbage("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12);

// Command numbers as they stand in the packet header. The enum is unscoped over unsigned so that
// the values compare with header.cmd() and fill the vector in servedCommands without casts. A new
// request needs an entry here, one in servedCommands and a case in handle. The notify commands,
// kRequestSync and kC2cRelayNotify are what the server itself pushes, so they appear in neither
// place.
enum : unsigned {
    kLoginInfoGet = 276,
    kUserBasicInfoListGet = 289,
    kUserZefInfoListGet = 290,
    kUserFullInfoListGet = 291,
    kUserInfoQuery = 292,
    kUserStatusUpdate = 293,
    kUserStatusNotify = 294,
    kUserInfoUpdate = 295,
    kUserInfoNotify = 296,
    kUserSettingListGet = 298,
    kUserSettingSet = 299,
    kUserDataListGet = 300,
    kUserDataSet = 301,
    kTagListGet = 305,
    kTagAdd = 306,
    kTagRename = 307,
    kTagRemove = 308,
    kTagBuddyListGet = 309,
    kTagBuddyUpdate = 310,
    kTagBuddyUpdateByTag = 312,
    kBuddyUidListGet = 321,
    kBuddyInfoListGet = 322,
    kBuddyRename = 323,
    kBuddyDelete = 324,
    kUserKezInfoListGet = 337,
    kUserBuddyRecommendListGet = 341,
    kUserAccountInfoGet = 342,
    kDiscussionCreate = 368,
    kDiscussionInfoGet = 369,
    kDiscussionInfoModify = 370,
    kDiscussionUidListGet = 371,
    kDiscussionInvite = 372,
    kDiscussionLeave = 373,
    kDiscussionKick = 374,
    kDiscussionInfoNotify = 375,
    kRequestBuddyAdd = 401,
    kGameUserLogListGet = 435,
    kGameUserInfoGet = 436,
    kRequestSync = 496,
    kC2cRelaySend = 497,
    kC2cRelayNotify = 498,
    kClientDataReport = 501,
    kInitInfoGet = 513,
};

// A refusal has an error and an empty body. The about text goes into the log line in respond, not
// to the client. Since respond mirrors a request only when err is 0, a refused command is not
// shown to the account's other clients.
Outcome failed(uint32_t err, const std::string& about = std::string()) {
    Outcome out;
    out.err = err;
    out.about = about;
    return out;
}

// Handlers that read a body return this before they touch the world, so an unparsable request
// changes nothing there.
Outcome badRequest() { return failed(LoginServer::kResultBadRequest, "unparsable"); }

// Wraps a reply message as a success by leaving err at its default. Pass sync as true for commands
// that change the account: respond then repeats the request and this body to the account's other
// connections. Plain reads leave it false.
template <class M>
Outcome replied(const M& message, const std::string& about = std::string(), bool sync = false) {
    Outcome out;
    out.body = message.SerializeAsString();
    out.about = about;
    out.sync = sync;
    return out;
}

// Answer for a change that has nothing to return but success. It sets sync, so it suits commands
// that alter state, not reads.
Outcome done(const std::string& about = std::string()) { return replied(ZefData::EmptyPacket(), about, true); }

template <class M>
bool parse(const Packet& packet, M& message) {
    return message.ParseFromString(packet.body);
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed. Folding goes byte by byte, so in the default C locale
// just the ASCII letters change and UTF-8 sequences stay intact.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool sameName(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Packs the first two bytes of each code into one number, first letter in the highest byte: "en"
// and "us" give 0x656E7573. settingList sends the result as one setting value, and unpackCodes is
// the reverse.
uint32_t packCodes(const std::string& language, const std::string& region) {
    const std::string both = language.substr(0, 2) + region.substr(0, 2);
    uint32_t value = 0;
    // It runs four rounds whatever the input length, so missing bytes become zeros at the low end:
    // "en" with an empty region gives 0x656E0000.
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | (i < both.size() ? static_cast<unsigned char>(both[i]) : 0u);
    }
    return value;
}

// Splits the number from the top byte down: 0x656E7573 gives "en" and "us". Each string comes out
// exactly two characters long, because the braces build it from two chars.
void unpackCodes(uint32_t value, std::string& language, std::string& region) {
    language = {static_cast<char>(value >> 24), static_cast<char>(value >> 16)};
    region = {static_cast<char>(value >> 8), static_cast<char>(value)};
}

// --- Users ------------------------------------------------------------------------------------

Outcome loginInfo(Impl& s, uint64_t uid) {
    // at() throws on a missing key. For a signed-in user respond has checked that the account
    // exists, but not the user record, so every account in a test world needs a user with the same
    // uid.
    const World::User& self = s.world_.users.at(uid);
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::LoginInfoGetReply reply;
    reply.mutable_server_setting()->set_heartbeat_setting(s.world_.heartbeatSeconds);
    reply.set_my_basic_version(self.basicVersion);
    reply.set_my_zef_version(self.zefVersion);
    reply.set_tag_list_version(account.tagListVersion);
    reply.set_relation_list_version(account.relationVersion);
    reply.set_uid_list_version(account.uidListVersion);
    for (const auto& entry : s.world_.discussions) {
        const World::Discussion& d = entry.second;
        // Versions go out just for discussions this user belongs to, so that the client can
        // compare them with what it holds and ask for the ones that moved.
        if (d.members.count(uid) == 0) continue;
        ZefData::UserListVersion* version = reply.add_discussion_versions();
        version->set_list_id(d.id);
        version->set_info_version(d.infoVersion);
        version->set_member_list_version(d.memberListVersion);
    }
    reply.set_client_settings_version(account.userDataVersion);
    reply.mutable_accounting_info()->set_accounting_value(account.accounting);
    reply.set_region(s.world_.startup.region);
    return replied(reply, "discussions=" + std::to_string(reply.discussion_versions_size()));
}

// The client lists users with the version it holds of each. A record goes back only where that
// version differs from the world's, while the status goes back for every known user, since
// statuses carry no version. Holding version 3 of a user at version 3 yields a status alone;
// holding version 2 yields both.
Outcome basicInfos(Impl& s, const Packet& packet) {
    ZefData::UserBasicInfoListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.basic_infos_size()) > kMaxIdsPerRequest) return failed(SessionServer::kResultRefused, "too_many");
    ZefData::UserBasicInfoListGetReply reply;
    unsigned same = 0;
    for (const ZefData::UserBasicInfo& held : request.basic_infos()) {
        auto it = s.world_.users.find(held.uid());
        // Unknown uids are left out without an error, so the reply can be shorter than the request
        // and its entries must be matched by uid, not by position.
        if (it == s.world_.users.end()) continue;
        // Version 0 stands for holding nothing and gets the record in any case. The test is for
        // difference, not for age, so a client with a higher number than the world's is also sent
        // the record.
        if (held.info_version() == 0 || held.info_version() != it->second.basicVersion) {
            *reply.add_basic_infos() = s.basicOf(it->second);
        } else {
            ++same;
        }
        *reply.add_statuses() = s.statusOf(it->second);
    }
    // These counters add up records, not replies, so a test can tell a client that reuses its
    // cache from one that fetches everything again.
    s.stats_.sent["basic"] += reply.basic_infos_size();
    s.stats_.unchanged["basic"] += same;
    return replied(reply, "asked=" + std::to_string(request.basic_infos_size()) +
                              " sent=" + std::to_string(reply.basic_infos_size()));
}

// Works as basicInfos does, against zefVersion, but sends no statuses. The two versions move
// separately: a new signature makes this record stale and leaves the basic one valid.
Outcome zefInfos(Impl& s, const Packet& packet) {
    ZefData::UserZefInfoListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.zef_infos_size()) > kMaxIdsPerRequest) return failed(SessionServer::kResultRefused, "too_many");
    ZefData::UserZefInfoListGetReply reply;
    unsigned same = 0;
    for (const ZefData::UserZefInfo& held : request.zef_infos()) {
        auto it = s.world_.users.find(held.uid());
        if (it == s.world_.users.end()) continue;
        if (held.info_version() == 0 || held.info_version() != it->second.zefVersion) {
            *reply.add_zef_infos() = s.zefOf(it->second);
        } else {
            ++same;
        }
    }
    s.stats_.sent["zef"] += reply.zef_infos_size();
    s.stats_.unchanged["zef"] += same;
    return replied(reply, "asked=" + std::to_string(request.zef_infos_size()) +
                              " sent=" + std::to_string(reply.zef_infos_size()));
}

// No versions are compared here: every known user asked for is sent in full. The caller's uid
// serves just to choose the counter.
Outcome fullInfos(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::UserFullInfoListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.uids_size()) > kMaxIdsPerRequest) return failed(SessionServer::kResultRefused, "too_many");
    ZefData::UserFullInfoListGetReply reply;
    for (uint64_t asked : request.uids()) {
        auto it = s.world_.users.find(asked);
        if (it != s.world_.users.end()) *reply.add_full_infos() = s.fullOf(it->second);
    }
    // A request for exactly the caller's own uid is counted apart. Asking for oneself together
    // with others falls under "full".
    const bool own = request.uids_size() == 1 && request.uids(0) == uid;
    s.stats_.sent[own ? "my_full" : "full"] += reply.full_infos_size();
    return replied(reply, "asked=" + std::to_string(request.uids_size()) + " sent=" + std::to_string(reply.full_infos_size()));
}

// Finds users whose name contains the text, in any letter case, or whose uid written in decimal
// equals it entirely. The text "12" finds a user named "Bob12" and the user 12, but not user 123
// unless the name matches.
Outcome query(Impl& s, const Packet& packet) {
    ZefData::UserInfoQueryRequest request;
    if (!parse(packet, request)) return badRequest();
    const std::string text = lower(request.query());
    // Without this check an empty text would match everybody, because find of an empty string
    // succeeds at position 0.
    if (text.empty()) return failed(SessionServer::kResultRefused, "empty_query");
    ZefData::UserInfoQueryReply reply;
    for (const auto& entry : s.world_.users) {
        // The bound is tested before each user, so the reply holds the first matches in the order
        // of the world's container, not the best ones.
        if (static_cast<size_t>(reply.full_infos_size()) >= kMaxQueryResults) break;
        const World::User& user = entry.second;
        if (lower(user.name).find(text) != std::string::npos || std::to_string(user.uid) == text) {
            *reply.add_full_infos() = s.fullOf(user);
        }
    }
    return replied(reply, "found=" + std::to_string(reply.full_infos_size()));
}

// Replaces the caller's status and running apps with those of the request, then tells the
// signed-in users who have the caller as a buddy.
Outcome statusUpdate(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::UserStatusUpdateRequest request;
    if (!parse(packet, request)) return badRequest();
    const ZefData::UserStatus& status = request.status();
    // A client sets its own status only.
    if (status.has_uid() && status.uid() != uid) return failed(SessionServer::kResultRefused, "not_own_uid");
    World::User& self = s.world_.users.at(uid);
    self.status = status.online_status();
    // The request describes the complete state, not a difference. Clearing both containers first
    // means that an app absent from the request counts as closed, and a request without any app
    // list leaves none running.
    self.apps.clear();
    self.appData.clear();
    for (const ZefData::UserAppStatusList& list : status.app_status_lists()) {
        if (list.app_class() != kAppClassPc) continue;
        for (const ZefData::UserAppStatus& app : list.app_statuses()) {
            self.apps.push_back(app.app_id());
            // Data is stored even when it is empty. statusOf then finds an entry and returns it as
            // sent, instead of making up data for the app.
            self.appData[app.app_id()] = app.app_data();
        }
    }
    // The push is built after self has been changed, so buddies receive the new status in the same
    // form that statusOf gives to list requests.
    ZefData::UserStatusNotifyRequest push;
    *push.add_statuses() = s.statusOf(self);
    s.announceToBuddiesOf(uid, kUserStatusNotify, push.SerializeAsString(), pushes);
    return done("status=" + std::to_string(self.status) + " apps=" + std::to_string(self.apps.size()));
}

// A partial update: only fields present in the request are written. Presence is not the same as
// content, so a signature that is present but empty clears the old one, while an absent one is
// left alone. All checks come before the first write, so a refused request changes nothing.
Outcome profileUpdate(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::UserInfoUpdateRequest request;
    if (!parse(packet, request)) return badRequest();
    // Here the uid must be present and equal to the caller's, unlike in statusUpdate, where it may
    // be left out.
    if (request.uid() != uid) return failed(SessionServer::kResultRefused, "not_own_uid");
    // An avatar name is the 32 bytes of an uploaded picture's id.
    if (request.has_avatar() && !request.avatar().empty() && request.avatar().size() != 32) {
        return failed(SessionServer::kResultRefused, "bad_avatar");
    }
    World::User& self = s.world_.users.at(uid);
    if (request.has_profile_text1()) self.profileText1 = request.profile_text1();
    if (request.has_avatar()) self.avatar = request.avatar();
    if (request.has_profile_number()) self.profileNumber = request.profile_number();
    if (request.has_profile_text2()) self.profileText2 = request.profile_text2();
    if (request.has_signature()) self.signature = request.signature();
    // The fields fall into two groups with a version each. Profile number and text 2 travel in the
    // full record only, yet they raise the basic version too. A request with just a signature
    // raises zefVersion by one and leaves basicVersion as it was.
    const bool basic = request.has_profile_text1() || request.has_avatar() || request.has_profile_number() ||
                       request.has_profile_text2();
    const bool zef = request.has_signature();
    if (basic) {
        // The version goes up once per request, however many fields changed, and it must go up:
        // basicInfos would otherwise tell a client holding the old record that nothing is new.
        ++self.basicVersion;
        // The buddies' list of every account that has this user as a buddy changed with it.
        for (auto& entry : s.world_.accounts) {
            if (entry.second.buddies.count(uid) != 0) ++entry.second.buddyProfileVersion;
        }
    }
    if (zef) ++self.zefVersion;
    ZefData::UserInfoUpdateReply reply;
    *reply.mutable_full_info() = s.fullOf(self);
    // Buddies get the same full record as the caller's reply, made after the versions were raised,
    // so the version they store matches the one in the world.
    ZefData::UserInfoNotifyRequest push;
    *push.add_full_infos() = reply.full_info();
    s.announceToBuddiesOf(uid, kUserInfoNotify, push.SerializeAsString(), pushes);
    return replied(reply, "basic_v=" + std::to_string(self.basicVersion) + " zef_v=" + std::to_string(self.zefVersion),
                   true);
}

// Points and level for each known user; unknown uids are skipped. There is no version to compare,
// so the values are sent on each request.
Outcome kezInfos(Impl& s, const Packet& packet) {
    ZefData::UserKezInfoListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.uids_size()) > kMaxIdsPerRequest) return failed(SessionServer::kResultRefused, "too_many");
    ZefData::UserKezInfoListGetReply reply;
    for (uint64_t asked : request.uids()) {
        auto it = s.world_.users.find(asked);
        if (it == s.world_.users.end()) continue;
        ZefData::UserKezInfo* kez = reply.add_kez_infos();
        kez->set_uid(asked);
        kez->set_points(it->second.kezPoints);
        // Level is the whole part of sqrt(points / 5 + 4) - 1. With 0 points that is sqrt(4) - 1 =
        // 1, with 25 points sqrt(9) - 1 = 2, with 60 points sqrt(16) - 1 = 3. Dividing by 5.0
        // keeps the fraction, and the cast drops what is left of it, so 24 points are still level
        // 1.
        kez->set_level(static_cast<uint32_t>(std::sqrt(it->second.kezPoints / 5.0 + 4.0) - 1.0));
    }
    return replied(reply, "sent=" + std::to_string(reply.kez_infos_size()));
}

Outcome recommendations(Impl& s, uint64_t uid) {
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::UserBuddyRecommendListGetReply reply;
    // Values fall in the order of the account's list: 100, 90 and so on down to 10 for the tenth,
    // then 1 for all that follow. This keeps them above zero and never rising, for a list of any
    // length.
    uint32_t value = 100;
    for (uint64_t suggested : account.recommended) {
        auto it = s.world_.users.find(suggested);
        // Users who no longer exist or are already buddies are passed over before a value is used
        // up, so the first suggestion sent has 100 even if earlier ones were skipped.
        if (it == s.world_.users.end() || account.buddies.count(suggested) != 0) continue;
        ZefData::UserBuddyRecommendInfo* info = reply.add_recommendations();
        *info->mutable_basic_info() = s.basicOf(it->second);
        info->set_recommendation_value(value);
        value = value > 10 ? value - 10 : 1;
    }
    return replied(reply, "sent=" + std::to_string(reply.recommendations_size()));
}

// --- Buddies ----------------------------------------------------------------------------------

Outcome buddyUids(Impl& s, uint64_t uid) {
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::BuddyUidListGetReply reply;
    reply.set_uid_list_version(account.uidListVersion);
    // The uids come straight from the account, without a look at the world's users. A buddy with
    // no user record is therefore listed here, while buddyInfos leaves it out.
    for (const auto& buddy : account.buddies) reply.add_uids(buddy.first);
    // Counts lists, not uids: one reply adds one, also when the account has no buddies.
    ++s.stats_.sent["buddy_uids"];
    return replied(reply, "list=buddy_uids sent=" + std::to_string(reply.uids_size()));
}

// Two counters guard the list: buddyInfoVersion moves with the account's own changes (rename,
// delete), buddyProfileVersion with changes to the buddies' profiles. Both have to match for the
// short answer. A client holding 4 and 7 against 4 and 8 gets everything again.
Outcome buddyInfos(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::BuddyInfoListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::BuddyInfoListGetReply reply;
    reply.set_buddy_info_version1(account.buddyInfoVersion);
    reply.set_buddy_info_version2(account.buddyProfileVersion);
    // The versions the client holds: an unchanged list goes out as its statuses only.
    const bool unchanged = request.buddy_info_version1() == account.buddyInfoVersion &&
                           request.buddy_info_version2() == account.buddyProfileVersion;
    for (const auto& buddy : account.buddies) {
        auto it = s.world_.users.find(buddy.first);
        if (it == s.world_.users.end()) continue;
        // Entry and basic record are added together, so the two lists stay in step. The status
        // further down is outside this test, as it can change without either version moving.
        if (!unchanged) {
            ZefData::BuddyInfo* info = reply.add_buddies();
            info->set_uid(buddy.first);
            info->set_field2(buddy.second.value);
            info->set_field3(buddy.second.remark);
            *reply.add_basic_infos() = s.basicOf(it->second);
        }
        *reply.add_statuses() = s.statusOf(it->second);
    }
    // An unchanged list counts under "unchanged", so a test can check that the client really
    // presented its stored versions.
    if (unchanged) {
        ++s.stats_.unchanged["buddy_info"];
        return replied(reply, "list=buddy_info unchanged statuses=" + std::to_string(reply.statuses_size()));
    }
    ++s.stats_.sent["buddy_info"];
    return replied(reply, "list=buddy_info sent=" + std::to_string(reply.buddies_size()));
}

// Sets the name under which this account lists the buddy. The other user's own name stays as it
// is, and nobody but the account's own clients is told.
Outcome buddyRename(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::BuddyRenameRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    auto it = account.buddies.find(request.uid());
    if (it == account.buddies.end()) return failed(SessionServer::kResultNotABuddy, "not_a_buddy");
    it->second.remark = request.name();
    // Raising this version makes the next buddyInfos send the list again, with the new remark in
    // it.
    ++account.buddyInfoVersion;
    return done("buddy=" + std::to_string(request.uid()));
}

// Removes the buddy from this account only; the other account's list is not touched. The uid list
// and the buddy information change together, so both versions rise, and the tag relations' version
// rises if the buddy had a tag.
Outcome buddyDelete(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::BuddyDeleteRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    // The erase is also the test: it returns 0 when there was no such buddy, and then no version
    // has moved yet.
    if (account.buddies.erase(request.uid()) == 0) return failed(SessionServer::kResultNotABuddy, "not_a_buddy");
    bool tagged = false;
    // The erase has to stand left of the "or". The other way round, it would be skipped once
    // tagged is true, and the buddy would stay in the remaining tags.
    for (auto& members : account.tagMembers) tagged = members.second.erase(request.uid()) != 0 || tagged;
    if (tagged) ++account.relationVersion;
    ++account.uidListVersion;
    ++account.buddyInfoVersion;
    return done("buddy=" + std::to_string(request.uid()));
}

// Checks the request and hands out an id for it, no more: neither account's buddy list changes and
// the other user gets no push. It is not mirrored to other clients either, since sync stays false.
Outcome buddyRequest(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::RequestBuddyAddRequest request;
    if (!parse(packet, request)) return badRequest();
    if (s.world_.users.count(request.uid()) == 0) return failed(SessionServer::kResultNotFound, "no_user");
    const World::Account& account = s.world_.accounts.at(uid);
    // Asking for oneself gets the same refusal as asking for someone already in the list.
    if (request.uid() == uid || account.buddies.count(request.uid()) != 0) {
        return failed(SessionServer::kResultRefused, "already_buddy");
    }
    ZefData::RequestBuddyAddReply reply;
    reply.set_field1(request.uid());
    // The number is taken after all checks, so a refused request uses none and successful ones
    // count up without gaps.
    reply.set_request_id(s.nextRequestId_++);
    return replied(reply, "to=" + std::to_string(request.uid()));
}

// --- Tags -------------------------------------------------------------------------------------

Outcome tagList(Impl& s, uint64_t uid) {
    // The whole list is sent with its version. The client learns the current version from
    // loginInfo, so the decision whether to ask is left to it.
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::TagListGetReply reply;
    reply.set_tag_list_version(account.tagListVersion);
    for (const auto& tag : account.tags) {
        ZefData::TagInfo* info = reply.add_tags();
        info->set_tag_id(tag.first);
        info->set_name(tag.second);
    }
    ++s.stats_.sent["tags"];
    return replied(reply, "list=tags sent=" + std::to_string(reply.tags_size()));
}

// Gives one entry for every tag of the account, in the order of its tags, along with the uids that
// carry it.
Outcome tagRelations(Impl& s, uint64_t uid) {
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::TagBuddyListGetReply reply;
    reply.set_relation_list_version(account.relationVersion);
    for (const auto& tag : account.tags) {
        ZefData::TagBuddyInfo* info = reply.add_tag_buddies();
        info->set_tag_id(tag.first);
        auto members = account.tagMembers.find(tag.first);
        // A tag without a member set keeps its entry, with no uids, so the client can see that it
        // is empty.
        if (members == account.tagMembers.end()) continue;
        for (uint64_t member : members->second) info->add_uids(member);
    }
    ++s.stats_.sent["relations"];
    return replied(reply, "list=relations sent=" + std::to_string(reply.tag_buddies_size()));
}

// Compares without regard to letter case. The tag given as except is ignored, so that renaming
// "Work" to "work" is allowed, while a second tag named "WORK" would be refused.
bool nameTaken(const World::Account& account, const std::string& name, uint64_t except) {
    for (const auto& tag : account.tags) {
        if (tag.first != except && sameName(tag.second, name)) return true;
    }
    return false;
}

Outcome tagAdd(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::TagAddRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    if (request.name().empty()) return failed(SessionServer::kResultRefused, "empty_name");
    // 0 excludes no tag here, which holds as long as no tag has the id 0.
    if (nameTaken(account, request.name(), 0)) return failed(SessionServer::kResultDuplicate, "name_taken");
    // The id comes from a counter shared by the whole world, not one per account, and is taken
    // only once the name has been accepted.
    const uint64_t id = s.world_.nextTagId++;
    account.tags[id] = request.name();
    // Indexing creates the empty member set. The relations' version stays where it is, because no
    // buddy has been tagged yet.
    account.tagMembers[id];
    ++account.tagListVersion;
    ZefData::TagAddReply reply;
    reply.set_tag_id(id);
    return replied(reply, "tag=" + std::to_string(id), true);
}

// Reports an unknown tag before looking at the name, so a request wrong in both ways fails with
// "no_tag". The id and the members remain, which is why just the tag list's version rises.
Outcome tagRename(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::TagRenameRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    auto it = account.tags.find(request.tag_id());
    if (it == account.tags.end()) return failed(SessionServer::kResultNotFound, "no_tag");
    if (request.name().empty()) return failed(SessionServer::kResultRefused, "empty_name");
    if (nameTaken(account, request.name(), request.tag_id())) return failed(SessionServer::kResultDuplicate, "name_taken");
    it->second = request.name();
    ++account.tagListVersion;
    return done("tag=" + std::to_string(request.tag_id()));
}

// Removes the tags that exist and skips the rest, so an unknown id is no error and the request
// succeeds even if nothing was removed. An id listed twice counts once, because the second erase
// finds nothing.
Outcome tagRemove(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::TagRemoveRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.tag_ids_size()) > kMaxIdsPerRequest) return failed(SessionServer::kResultRefused, "too_many");
    World::Account& account = s.world_.accounts.at(uid);
    size_t removed = 0;
    bool relations = false;
    for (uint64_t id : request.tag_ids()) {
        if (account.tags.erase(id) == 0) continue;
        ++removed;
        auto members = account.tagMembers.find(id);
        if (members != account.tagMembers.end()) {
            // This has to be read before the set is erased on the next line. Dropping a tag nobody
            // carried leaves the relations the same, so it must not raise their version.
            relations = relations || !members->second.empty();
            account.tagMembers.erase(members);
        }
    }
    // Each version rises at most once per request and only on a real change, so clients are not
    // made to fetch an identical list again.
    if (removed > 0) ++account.tagListVersion;
    if (relations) ++account.relationVersion;
    return done("removed=" + std::to_string(removed));
}

Outcome tagBuddyUpdate(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::TagBuddyUpdateRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    // All or nothing: every update is checked before one is applied.
    for (const ZefData::TagBuddyUpdateInfo& update : request.updates()) {
        for (uint64_t tag : update.added_tag_ids()) {
            if (account.tags.count(tag) == 0) return failed(SessionServer::kResultNotFound, "no_tag");
        }
        // Only adding requires the uid to be a buddy. Removal is not checked, in this loop or
        // later: taking away a tag that is not set simply has no effect.
        if (update.added_tag_ids_size() > 0 && account.buddies.count(update.uid()) == 0) {
            return failed(SessionServer::kResultRefused, "not_a_buddy");
        }
    }
    // Counts effects, not entries: adding a tag the buddy already has counts 0, removing one it
    // has counts 1. With a total of 0 the version stays put.
    size_t changes = 0;
    for (const ZefData::TagBuddyUpdateInfo& update : request.updates()) {
        // Additions go first, so within one update a tag found in both lists ends up removed.
        for (uint64_t tag : update.added_tag_ids()) changes += account.tagMembers[tag].insert(update.uid()).second ? 1 : 0;
        for (uint64_t tag : update.removed_tag_ids()) {
            auto members = account.tagMembers.find(tag);
            if (members != account.tagMembers.end()) changes += members->second.erase(update.uid());
        }
    }
    if (changes > 0) ++account.relationVersion;
    return done("changes=" + std::to_string(changes));
}

// The same change seen from the tag: one tag with many buddies, where tagBuddyUpdate takes a buddy
// with many tags. Again all added uids are checked before the first insert, so a refusal leaves
// the tag as it was.
Outcome tagBuddyUpdateByTag(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::TagBuddyUpdateByTagRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    if (account.tags.count(request.tag_id()) == 0) return failed(SessionServer::kResultNotFound, "no_tag");
    for (uint64_t added : request.added_uids()) {
        if (account.buddies.count(added) == 0) return failed(SessionServer::kResultRefused, "not_a_buddy");
    }
    std::set<uint64_t>& members = account.tagMembers[request.tag_id()];
    size_t changes = 0;
    for (uint64_t added : request.added_uids()) changes += members.insert(added).second ? 1 : 0;
    // Runs after the inserts, so a uid both added and removed does not carry the tag in the end.
    for (uint64_t removed : request.removed_uids()) changes += members.erase(removed);
    if (changes > 0) ++account.relationVersion;
    return done("tag=" + std::to_string(request.tag_id()) + " changes=" + std::to_string(changes));
}

// --- Settings ---------------------------------------------------------------------------------

Outcome settingList(Impl& s, uint64_t uid) {
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::UserSettingListGetReply reply;
    reply.set_list_version(account.settingListVersion);
    // Type 1 is sent for every account, so the list has at least this entry.
    ZefData::UserSetting* privacy = reply.add_settings();
    privacy->set_setting_type(1);
    privacy->set_setting_value(account.privacy);
    // Type 3 is sent only once a language is known; settingSet fills it in when a client stores
    // that type.
    if (!account.language.empty()) {
        ZefData::UserSetting* codes = reply.add_settings();
        codes->set_setting_type(3);
        codes->set_setting_value(packCodes(account.language, account.region));
    }
    ++s.stats_.sent["settings"];
    return replied(reply, "list=settings sent=" + std::to_string(reply.settings_size()));
}

// Applies the types this server knows, 1 and 3, and ignores others without an error. If a type
// occurs twice, the later entry wins.
Outcome settingSet(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::UserSettingSetRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    for (const ZefData::UserSetting& setting : request.settings()) {
        // Keeps the lowest three bits: 13, which is 1101 in binary, is stored as 5.
        if (setting.setting_type() == 1) account.privacy = setting.setting_value() & 7u;
        if (setting.setting_type() == 3) unpackCodes(setting.setting_value(), account.language, account.region);
    }
    // One step per request, however many settings it carries. The reply returns the new number, so
    // the caller can store it without reading the list again.
    ++account.settingListVersion;
    ZefData::UserSettingSetReply reply;
    reply.set_list_version(account.settingListVersion);
    return replied(reply, "list_v=" + std::to_string(account.settingListVersion), true);
}

// The client names the keys it wants with the version it holds of each, and gets back those for
// which the account has something newer. Stored keys that the request does not name are not
// mentioned in the reply.
Outcome userDataList(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::UserDataListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    const World::Account& account = s.world_.accounts.at(uid);
    ZefData::UserDataListGetReply reply;
    reply.set_list_version(account.userDataVersion);
    for (const ZefData::UserData& held : request.items()) {
        auto it = account.userData.find(held.key());
        // An equal version counts as up to date: held 5 against stored 5 sends nothing, held 4
        // sends the item. Keys the account does not have are skipped.
        if (it == account.userData.end() || held.version() >= it->second.version) continue;
        ZefData::UserData* item = reply.add_items();
        item->set_key(held.key());
        item->set_value(it->second.value);
        item->set_version(it->second.version);
    }
    // One request counts as either sent or unchanged, whatever the number of items. A request
    // naming no keys falls under unchanged.
    if (reply.items_size() > 0) {
        ++s.stats_.sent["user_data"];
    } else {
        ++s.stats_.unchanged["user_data"];
    }
    return replied(reply, "list=user_data sent=" + std::to_string(reply.items_size()));
}

Outcome userDataSet(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::UserDataSetRequest request;
    if (!parse(packet, request)) return badRequest();
    World::Account& account = s.world_.accounts.at(uid);
    // Raised before the loop so that every item of the request gets the new number. With the list
    // at 4, storing two keys marks both with 5 and leaves the list at 5. Item versions thus come
    // from the list's own sequence, which is what userDataList compares.
    ++account.userDataVersion;
    for (const ZefData::UserData& item : request.items()) {
        account.userData[item.key()] = World::UserDataItem{item.value(), account.userDataVersion};
    }
    ZefData::UserDataSetReply reply;
    reply.set_list_version(account.userDataVersion);
    return replied(reply, "list_v=" + std::to_string(account.userDataVersion), true);
}

// --- Discussions ------------------------------------------------------------------------------

bool member(const World::Discussion& d, uint64_t uid) { return d.members.count(uid) != 0; }

// Builds the discussion in a local object and puts it into the world only after all uids were
// accepted, so a refused request leaves no half-made discussion and uses no id.
Outcome discussionCreate(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::DiscussionCreateRequest request;
    if (!parse(packet, request)) return badRequest();
    if (request.name().empty()) return failed(SessionServer::kResultRefused, "empty_name");
    // Counts the uids as sent, before the set below merges repeated ones. The creator need not be
    // among them.
    const size_t asked = static_cast<size_t>(request.uids_size());
    if (asked < kMinCreateMembers || asked > kMaxCreateMembers) return failed(SessionServer::kResultRefused, "size");
    World::Discussion d;
    for (uint64_t invited : request.uids()) {
        if (s.world_.users.count(invited) == 0) return failed(SessionServer::kResultNotFound, "no_user");
        d.members.insert(invited);
    }
    // The creator belongs to the discussion whether listed or not. This also keeps the rule that
    // the owner is a member, which removeMembers relies on to notice that an owner has left.
    d.members.insert(uid);
    d.id = s.world_.nextDiscussionId++;
    d.name = request.name();
    d.owner = uid;
    s.world_.discussions[d.id] = d;
    ZefData::DiscussionCreateReply reply;
    *reply.mutable_info() = s.discussionOf(d);
    ZefData::DiscussionInfoNotifyRequest push;
    push.set_discussion_id(d.id);
    *push.mutable_info() = reply.info();
    push.set_member_list_version(d.memberListVersion);
    // For the people invited the discussion is new, so all members are listed as added, the
    // creator included.
    for (uint64_t m : d.members) push.add_added_uids(m);
    // The creator is left out, since the reply carries the same information; the creator's other
    // clients get it through the sync in respond.
    s.announceDiscussion(push, d.members, uid, pushes);
    return replied(reply, "discussion=" + std::to_string(d.id) + " size=" + std::to_string(d.members.size()), true);
}

// Answers for each id separately: either its information or a place in the invalid list. One bad
// id does not fail the others.
Outcome discussionInfos(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::DiscussionInfoGetRequest request;
    if (!parse(packet, request)) return badRequest();
    if (static_cast<size_t>(request.discussion_ids_size()) > kMaxIdsPerRequest) {
        return failed(SessionServer::kResultRefused, "too_many");
    }
    ZefData::DiscussionInfoGetReply reply;
    for (uint64_t id : request.discussion_ids()) {
        auto it = s.world_.discussions.find(id);
        // A discussion the caller is not in is reported just like one that does not exist.
        if (it != s.world_.discussions.end() && member(it->second, uid)) {
            *reply.add_infos() = s.discussionOf(it->second);
        } else {
            reply.add_invalid_discussion_ids(id);
        }
    }
    s.stats_.sent["discussions"] += reply.infos_size();
    return replied(reply, "list=discussions sent=" + std::to_string(reply.infos_size()) +
                              " invalid=" + std::to_string(reply.invalid_discussion_ids_size()));
}

// Any member may change the name, only the owner may change flags or pass on ownership, and the
// member limit cannot be changed by this command. All checks precede the first assignment, so a
// request with one forbidden field changes nothing.
Outcome discussionModify(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::DiscussionInfoModifyRequest request;
    if (!parse(packet, request)) return badRequest();
    const ZefData::DiscussionInfo& change = request.info();
    auto it = s.world_.discussions.find(change.discussion_id());
    if (it == s.world_.discussions.end() || !member(it->second, uid)) return failed(SessionServer::kResultNotFound, "no_discussion");
    World::Discussion& d = it->second;
    const bool owner = d.owner == uid;
    if (change.has_name() && change.name().empty()) return failed(SessionServer::kResultRefused, "empty_name");
    // The new owner has to be a member already; an owner from outside would break the rule that
    // the owner is in the member set.
    if (change.has_owner_uid() && (!owner || !member(d, change.owner_uid()))) return failed(SessionServer::kResultRefused, "owner");
    if (change.has_flags() && !owner) return failed(SessionServer::kResultRefused, "not_owner");
    if (change.has_member_limit()) return failed(SessionServer::kResultRefused, "limit");
    if (change.has_name()) d.name = change.name();
    if (change.has_owner_uid()) d.owner = change.owner_uid();
    if (change.has_flags()) d.flags = change.flags();
    // One step per accepted request. The member list has its own version, which stays the same
    // here, so clients need not fetch the members again.
    ++d.infoVersion;
    ZefData::DiscussionInfoModifyReply reply;
    *reply.mutable_info() = s.discussionOf(d);
    ZefData::DiscussionInfoNotifyRequest push;
    push.set_discussion_id(d.id);
    *push.mutable_info() = reply.info();
    s.announceDiscussion(push, d.members, uid, pushes);
    return replied(reply, "discussion=" + std::to_string(d.id) + " info_v=" + std::to_string(d.infoVersion), true);
}

Outcome discussionMembers(Impl& s, uint64_t uid, const Packet& packet) {
    ZefData::DiscussionUidListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    auto it = s.world_.discussions.find(request.discussion_id());
    // Member lists are given to members only; to others the discussion appears not to exist.
    if (it == s.world_.discussions.end() || !member(it->second, uid)) return failed(SessionServer::kResultNotFound, "no_discussion");
    ZefData::DiscussionUidListGetReply reply;
    reply.set_member_list_version(it->second.memberListVersion);
    for (uint64_t m : it->second.members) reply.add_uids(m);
    ++s.stats_.sent["members"];
    return replied(reply, "list=members discussion=" + std::to_string(request.discussion_id()) +
                              " sent=" + std::to_string(reply.uids_size()));
}

// Any member may invite. The new set is worked out aside and assigned once everything has passed,
// so an unknown uid in the middle of the list leaves the discussion unchanged.
Outcome discussionInvite(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::DiscussionInviteRequest request;
    if (!parse(packet, request)) return badRequest();
    auto it = s.world_.discussions.find(request.discussion_id());
    if (it == s.world_.discussions.end() || !member(it->second, uid)) return failed(SessionServer::kResultNotFound, "no_discussion");
    World::Discussion& d = it->second;
    if (request.uids_size() == 0) return failed(SessionServer::kResultRefused, "nobody");
    std::set<uint64_t> all = d.members;
    std::set<uint64_t> added;
    for (uint64_t invited : request.uids()) {
        if (s.world_.users.count(invited) == 0) return failed(SessionServer::kResultNotFound, "no_user");
        // A uid is added only if it is neither a member nor already seen in this request. With
        // members 1 and 2 and invitations for 2, 3 and 3, added becomes just 3.
        if (all.insert(invited).second) added.insert(invited);
    }
    // The limit applies to the resulting size, so inviting people who are already in takes up no
    // room.
    if (all.size() > d.memberLimit) return failed(SessionServer::kResultRefused, "member_limit");
    // If everybody was a member already, the command still succeeds, but no version moves and
    // nobody is notified.
    if (!added.empty()) {
        // The earlier members are kept so that they alone get the short notice. Sending it to
        // d.members after the assignment would reach the newcomers too, who get the complete one
        // below.
        const std::set<uint64_t> before = d.members;
        d.members = all;
        ++d.memberListVersion;
        ZefData::DiscussionInfoNotifyRequest toMembers;
        toMembers.set_discussion_id(d.id);
        toMembers.set_member_list_version(d.memberListVersion);
        for (uint64_t a : added) toMembers.add_added_uids(a);
        s.announceDiscussion(toMembers, before, uid, pushes);
        // The newcomers learn the whole discussion.
        ZefData::DiscussionInfoNotifyRequest toNew;
        toNew.set_discussion_id(d.id);
        *toNew.mutable_info() = s.discussionOf(d);
        toNew.set_member_list_version(d.memberListVersion);
        // To a newcomer every member is new, so the list holds all of them and not just those
        // added now.
        for (uint64_t m : d.members) toNew.add_added_uids(m);
        s.announceDiscussion(toNew, added, uid, pushes);
    }
    return done("discussion=" + std::to_string(d.id) + " added=" + std::to_string(added.size()));
}

// Shared by leaving and kicking. The caller must pass at least one actual member, because the
// version rises without a check. The notice goes to those still in the set after the erase, so the
// removed users do not get it; discussionKick informs them itself.
void removeMembers(Impl& s, World::Discussion& d, const std::set<uint64_t>& removed, uint64_t actor,
                   std::vector<Push>& pushes) {
    for (uint64_t r : removed) d.members.erase(r);
    ++d.memberListVersion;
    ZefData::DiscussionInfoNotifyRequest push;
    push.set_discussion_id(d.id);
    push.set_member_list_version(d.memberListVersion);
    for (uint64_t r : removed) push.add_removed_uids(r);
    // Owner 0 means there is none. The set is ordered, so the first member is the one with the
    // lowest uid: if 3 leaves a discussion of 3, 5 and 9 that it owned, 5 takes over. The
    // information goes along in the push only in this case, as the owner is part of it.
    if (d.owner != 0 && !member(d, d.owner)) {
        // The owner left: the discussion passes to its first member.
        d.owner = d.members.empty() ? 0 : *d.members.begin();
        ++d.infoVersion;
        *push.mutable_info() = s.discussionOf(d);
    }
    s.announceDiscussion(push, d.members, actor, pushes);
}

Outcome discussionLeave(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::DiscussionLeaveRequest request;
    if (!parse(packet, request)) return badRequest();
    auto it = s.world_.discussions.find(request.discussion_id());
    if (it == s.world_.discussions.end() || !member(it->second, uid)) return failed(SessionServer::kResultNotFound, "no_discussion");
    removeMembers(s, it->second, {uid}, uid, pushes);
    // An empty discussion is deleted, and only after removeMembers, which works on a reference to
    // it. From here on the iterator may be invalid, so the next line takes the id from the
    // request.
    if (it->second.members.empty()) s.world_.discussions.erase(it);
    return done("discussion=" + std::to_string(request.discussion_id()));
}

// Reserved to the owner. Uids that are not members are ignored, and so is the owner's own, so
// ownership does not change hands here; the owner goes through discussionLeave instead.
Outcome discussionKick(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::DiscussionKickRequest request;
    if (!parse(packet, request)) return badRequest();
    auto it = s.world_.discussions.find(request.discussion_id());
    if (it == s.world_.discussions.end() || !member(it->second, uid)) return failed(SessionServer::kResultNotFound, "no_discussion");
    World::Discussion& d = it->second;
    if (d.owner != uid) return failed(SessionServer::kResultRefused, "not_owner");
    std::set<uint64_t> removed;
    for (uint64_t kicked : request.uids()) {
        if (kicked != uid && member(d, kicked)) removed.insert(kicked);
    }
    if (!removed.empty()) {
        removeMembers(s, d, removed, uid, pushes);
        // The removed users are no longer among the members, so they need a notice of their own.
        // It has just the id and the left mark, without versions or members.
        ZefData::DiscussionInfoNotifyRequest left;
        left.set_discussion_id(d.id);
        left.set_left(true);
        s.announceDiscussion(left, removed, uid, pushes);
    }
    return done("discussion=" + std::to_string(d.id) + " removed=" + std::to_string(removed.size()));
}

// --- Games, relay, statistics, start-up ---------------------------------------------------------

Outcome gameLogs(Impl& s, const Packet& packet) {
    ZefData::GameUserLogListGetRequest request;
    if (!parse(packet, request)) return badRequest();
    // Any known user's games can be asked for, not just the caller's.
    auto it = s.world_.users.find(request.uid());
    if (it == s.world_.users.end()) return failed(SessionServer::kResultNotFound, "no_user");
    ZefData::GameUserLogListGetReply reply;
    for (const auto& played : it->second.recentGames) {
        ZefData::GameUserLog* log = reply.add_logs();
        log->set_uid(request.uid());
        log->set_game_id(played.first);
        log->set_recency(played.second);
    }
    return replied(reply, "user=" + std::to_string(request.uid()) + " games=" + std::to_string(reply.logs_size()));
}

Outcome gameUserInfo(Impl& s, const Packet& packet) {
    ZefData::GameUserInfoGetRequest request;
    if (!parse(packet, request)) return badRequest();
    auto user = s.world_.users.find(request.uid());
    auto game = s.world_.games.find(request.game_id());
    if (user == s.world_.users.end() || game == s.world_.games.end()) return failed(SessionServer::kResultNotFound, "unknown");
    ZefData::GameUserInfoGetReply reply;
    ZefData::GameUserInfo* info = reply.mutable_game_user_info();
    info->set_uid(request.uid());
    info->set_game_id(request.game_id());
    // The figures are derived from the points so that they are the same on each run. The rank lies
    // between 1 and 50: 123 points give 1 + 23 = "rank 24", and 12 in field 5.
    info->set_field3("rank " + std::to_string(1 + user->second.kezPoints % 50));
    info->set_field4(user->second.name);
    info->set_field5(user->second.kezPoints / 10);
    return replied(reply, "user=" + std::to_string(request.uid()) + " game=" + std::to_string(request.game_id()));
}

// Passes the body on byte for byte under the notify command, to every connection of the target.
// The sender still gets a success when the target has no connection; how many were reached appears
// in the log only.
Outcome relay(Impl& s, uint64_t uid, const Packet& packet, std::vector<Push>& pushes) {
    ZefData::C2cRelaySendRequest request;
    if (!parse(packet, request)) return badRequest();
    size_t reached = 0;
    // A message to oneself is accepted but delivered nowhere.
    if (request.target() != uid) {
        for (int connection : s.connectionsOf(request.target(), 0)) {
            pushes.push_back(Push{connection, kC2cRelayNotify, packet.body});
            ++reached;
        }
    }
    ZefData::C2cRelaySendReply reply;
    return replied(reply, "target=" + std::to_string(request.target()) + " reached=" + std::to_string(reached));
}

Outcome report(Impl& s, const Packet& packet) {
    ZefData::ClientDataReportRequest request;
    if (!parse(packet, request)) return badRequest();
    ++s.stats_.sent["reports"];
    // Counted here because filterReply, which counts the other commands, works on a reply and a
    // successful report has none. A report that cannot be parsed is answered with an error and so
    // does not reach this line.
    ++s.stats_.commands[kClientDataReport];
    Outcome out;
    out.silent = true;
    out.about = "size=" + std::to_string(request.stats_record().size()) + " unanswered";
    return out;
}

Outcome initInfo(Impl& s, const Packet& packet) {
    ZefData::InitInfoGetRequest request;
    if (!parse(packet, request)) return badRequest();
    const World::Startup& startup = s.world_.startup;
    ZefData::InitInfoGetReply reply;
    // The server names its own address, so a client that follows the list comes back to this test
    // server.
    reply.add_servers(s.peer_->address());
    reply.set_region(startup.region);
    reply.set_latest_version(startup.latestVersion);
    for (const World::DataFile& file : startup.files) {
        ZefData::UpdateFileInfo* info = reply.add_files();
        info->set_file_id(file.id);
        info->set_version(file.version);
    }
    reply.set_text(startup.text);
    // Version 0 means no minimum: the field is then left out of the reply rather than sent as 0.
    if (startup.minVersion != 0) reply.set_min_version(startup.minVersion);
    return replied(reply, "client_version=" + std::to_string(request.client_version()));
}

}  // namespace

// Must agree with the switch in handle: respond looks here first, and a command missing from this
// list is refused without handle being called. The vector is built at the first call and shared by
// reference afterwards.
const std::vector<unsigned>& SessionServer::Impl::servedCommands() {
    static const std::vector<unsigned> commands = {
        kLoginInfoGet,      kUserBasicInfoListGet, kUserZefInfoListGet, kUserFullInfoListGet, kUserInfoQuery,
        kUserStatusUpdate,  kUserInfoUpdate,       kUserSettingListGet, kUserSettingSet,      kUserDataListGet,
        kUserDataSet,       kTagListGet,           kTagAdd,             kTagRename,           kTagRemove,
        kTagBuddyListGet,   kTagBuddyUpdate,       kTagBuddyUpdateByTag, kBuddyUidListGet,    kBuddyInfoListGet,
        kBuddyRename,       kBuddyDelete,          kUserKezInfoListGet, kUserBuddyRecommendListGet,
        kUserAccountInfoGet, kDiscussionCreate,    kDiscussionInfoGet,  kDiscussionInfoModify, kDiscussionUidListGet,
        kDiscussionInvite,  kDiscussionLeave,      kDiscussionKick,     kRequestBuddyAdd,     kGameUserLogListGet,
        kGameUserInfoGet,   kC2cRelaySend,         kClientDataReport,   kInitInfoGet,
    };
    return commands;
}

// Picks the handler for a command. respond calls this holding mutex_, which is not recursive, so
// neither the handlers nor anything they call may lock it again. Except for kInitInfoGet, the uid
// must be signed in and have an account. Handlers only queue their pushes; respond sends them
// after releasing the lock.
Impl::Outcome SessionServer::Impl::handle(unsigned command, uint64_t uid, int connection, const Packet& packet,
                                          std::vector<Push>& pushes) {
    (void)connection;
    switch (command) {
        case kLoginInfoGet: return loginInfo(*this, uid);
        case kUserBasicInfoListGet: return basicInfos(*this, packet);
        case kUserZefInfoListGet: return zefInfos(*this, packet);
        case kUserFullInfoListGet: return fullInfos(*this, uid, packet);
        case kUserInfoQuery: return query(*this, packet);
        case kUserStatusUpdate: return statusUpdate(*this, uid, packet, pushes);
        case kUserInfoUpdate: return profileUpdate(*this, uid, packet, pushes);
        case kUserSettingListGet: return settingList(*this, uid);
        case kUserSettingSet: return settingSet(*this, uid, packet);
        case kUserDataListGet: return userDataList(*this, uid, packet);
        case kUserDataSet: return userDataSet(*this, uid, packet);
        case kTagListGet: return tagList(*this, uid);
        case kTagAdd: return tagAdd(*this, uid, packet);
        case kTagRename: return tagRename(*this, uid, packet);
        case kTagRemove: return tagRemove(*this, uid, packet);
        case kTagBuddyListGet: return tagRelations(*this, uid);
        case kTagBuddyUpdate: return tagBuddyUpdate(*this, uid, packet);
        case kTagBuddyUpdateByTag: return tagBuddyUpdateByTag(*this, uid, packet);
        case kBuddyUidListGet: return buddyUids(*this, uid);
        case kBuddyInfoListGet: return buddyInfos(*this, uid, packet);
        case kBuddyRename: return buddyRename(*this, uid, packet);
        case kBuddyDelete: return buddyDelete(*this, uid, packet);
        case kUserKezInfoListGet: return kezInfos(*this, packet);
        case kUserBuddyRecommendListGet: return recommendations(*this, uid);
        // The same answer for everyone, so it needs neither the body nor the world.
        case kUserAccountInfoGet: {
            ZefData::UserAccountInfoGetReply reply;
            reply.set_field5(true);
            return replied(reply);
        }
        case kDiscussionCreate: return discussionCreate(*this, uid, packet, pushes);
        case kDiscussionInfoGet: return discussionInfos(*this, uid, packet);
        case kDiscussionInfoModify: return discussionModify(*this, uid, packet, pushes);
        case kDiscussionUidListGet: return discussionMembers(*this, uid, packet);
        case kDiscussionInvite: return discussionInvite(*this, uid, packet, pushes);
        case kDiscussionLeave: return discussionLeave(*this, uid, packet, pushes);
        case kDiscussionKick: return discussionKick(*this, uid, packet, pushes);
        case kRequestBuddyAdd: return buddyRequest(*this, uid, packet);
        case kGameUserLogListGet: return gameLogs(*this, packet);
        case kGameUserInfoGet: return gameUserInfo(*this, packet);
        case kC2cRelaySend: return relay(*this, uid, packet, pushes);
        case kClientDataReport: return report(*this, packet);
        case kInitInfoGet: return initInfo(*this, packet);
        // respond filters unknown commands before this point; the case covers a number that is in
        // servedCommands but has no case here.
        default: return failed(kResultUnknownCommand, "unknown_command");
    }
}

// Takes one request through its whole course: find who is on the connection, run the handler under
// the lock, build the reply, queue copies for the account's other clients, log, and send the
// pushes before the reply is returned.
std::vector<LoopbackPeer::Reply> SessionServer::Impl::respond(const Packet& packet) {
    const unsigned command = packet.header.cmd();
    const int connection = packet.connection;
    const std::vector<unsigned>& served = servedCommands();
    const bool known = std::find(served.begin(), served.end(), command) != served.end();
    // The start-up information comes before the sign-in; everything else after it.
    const uint64_t uid = login_->connectionUid(connection);
    std::vector<Push> pushes;
    Outcome out;
    {
        // The lock covers the access to the world and the counters only. Building the reply and
        // sending take place after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        // The order decides which error is given: an unknown command is reported as such even
        // before the sign-in. The account check last protects the handlers, many of which fetch
        // the account with at(), and that would throw.
        if (!known) {
            out = failed(kResultUnknownCommand, "unknown_command");
            ++stats_.unknownCommands;
        } else if (uid == 0 && command != kInitInfoGet) {
            out = failed(LoginServer::kResultNotLoggedIn);
        } else if (uid != 0 && world_.accounts.count(uid) == 0 && command != kInitInfoGet) {
            out = failed(kResultNotFound, "no_world");
        } else {
            out = handle(command, uid, connection, packet, pushes);
        }
    }
    Reply reply;
    reply.err = out.err;
    // out.body is empty after the move, so the sync below has to use reply.body.
    reply.body = std::move(out.body);
    reply.serverTime = login_->serverTime();
    if (out.sync && out.err == 0) {
        // The account's other clients see the request with its reply, as if they had sent it.
        ZefData::RequestSyncRequest sync;
        *sync.mutable_request_header() = packet.header;
        sync.set_request_body(packet.body);
        ZefData::ClientPacketHeader* header = sync.mutable_reply_header();
        header->set_id(packet.header.id());
        header->set_cmd(command);
        header->set_err(reply.err);
        header->set_server_time(reply.serverTime);
        sync.set_reply_body(reply.body);
        const std::string body = sync.SerializeAsString();
        // The connection that sent the request is excluded, as it gets the reply itself. These
        // pushes are queued behind the handler's own.
        for (int other : connectionsOf(uid, connection)) pushes.push_back(Push{other, kRequestSync, body});
    }
    // One line per request: error, the handler's text, then each push as command and connection. A
    // push of 375 to connection 4 ends the line with "push=375:4".
    std::string line = lineOf(connection, command) + " err=" + std::to_string(out.err);
    if (!out.about.empty()) line += " " + out.about;
    for (const Push& push : pushes) line += " push=" + std::to_string(push.command) + ":" + std::to_string(push.connection);
    log(line);
    send(pushes);
    changed();
    // No reply goes out for a successful report. A refused one is answered like any other command,
    // so the client can see the error.
    if (out.silent && out.err == 0) return {};
    return {std::move(reply)};
}

// Applies the configured faults to a finished reply and counts its command. The delay is added to
// whatever the reply already has.
void SessionServer::Impl::filterReply(const Packet& request, Reply& reply) {
    const unsigned command = request.header.cmd();
    reply.delay += options_.replyDelay;
    bool garbage = false;
    // The login exchange is left whole: a garbled login reply ends the client's session, which
    // is not what this fault is for.
    if (options_.garbageEvery != 0 && command != LoginServer::kCmdPrepare && command != LoginServer::kCmdLogin) {
        // The counter moves before the test and only for replies that may be garbled: with
        // garbageEvery at 3 the third, sixth and ninth are hit, and login replies in between do
        // not shift the rhythm. The check for 0 above switches the fault off and also prevents a
        // division by zero.
        garbage = ++replies_ % options_.garbageEvery == 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.commands[command];
        if (garbage) ++stats_.garbage;
    }
    if (garbage) {
        // Only the body is replaced. Error code and server time stay, so the client gets what
        // looks like a normal reply and fails when it parses the content.
        reply.body = kGarbage;
        log(lineOf(request.connection, command) + " fault=garbage");
    }
    changed();
}

// --- Records ------------------------------------------------------------------------------------

ZefData::UserStatus SessionServer::Impl::statusOf(const World::User& user) const {
    ZefData::UserStatus status;
    status.set_uid(user.uid);
    status.set_online_status(user.status);
    // The list is added even if no app is running, so a status always has one list for this class,
    // possibly empty.
    ZefData::UserAppStatusList* list = status.add_app_status_lists();
    list->set_app_class(kAppClassPc);
    for (uint32_t app : user.apps) {
        ZefData::UserAppStatus* entry = list->add_app_statuses();
        entry->set_app_id(app);
        auto data = user.appData.find(app);
        // Stored data goes out as the client sent it. An app can also be in the world without
        // data, when it was not set through statusUpdate; the other branch builds data for it with
        // the host's own UserAppStatus class, so that the format is the one the host produces.
        if (data != user.appData.end()) {
            entry->set_app_data(data->second);
        } else {
            Data::UserAppStatus started(app, kAppClassPc);
            started.setProperty(kAppStartProperty, 1);
            entry->set_app_data(started.getPropertyData());
        }
    }
    return status;
}

// The version travels inside the record. The client keeps it and presents it in basicInfos, so the
// record and its version must come from the same state of the user.
ZefData::UserBasicInfo SessionServer::Impl::basicOf(const World::User& user) const {
    ZefData::UserBasicInfo basic;
    basic.set_info_version(user.basicVersion);
    basic.set_uid(user.uid);
    basic.set_user_name(user.name);
    basic.set_profile_text1(user.profileText1);
    basic.set_avatar(user.avatar);
    return basic;
}

// Has its own version beside the basic one, which is the number zefInfos compares.
ZefData::UserZefInfo SessionServer::Impl::zefOf(const World::User& user) const {
    ZefData::UserZefInfo zef;
    zef.set_info_version(user.zefVersion);
    zef.set_uid(user.uid);
    zef.set_signature(user.signature);
    return zef;
}

// Joins both versioned records with the fields that are in neither. Building on basicOf and zefOf
// keeps the parts identical to what the list requests send.
ZefData::UserFullInfo SessionServer::Impl::fullOf(const World::User& user) const {
    ZefData::UserFullInfo full;
    *full.mutable_basic_info() = basicOf(user);
    *full.mutable_zef_info() = zefOf(user);
    full.set_profile_number(user.profileNumber);
    full.set_profile_text2(user.profileText2);
    full.set_profile_text3(user.profileText3);
    return full;
}

// Contains no members: they have their own version and come through discussionMembers or a push.
// Anything that changes a value here has to raise infoVersion, or clients will keep the old one.
ZefData::DiscussionInfo SessionServer::Impl::discussionOf(const World::Discussion& d) const {
    ZefData::DiscussionInfo info;
    info.set_discussion_id(d.id);
    info.set_name(d.name);
    info.set_owner_uid(d.owner);
    info.set_member_limit(d.memberLimit);
    info.set_flags(d.flags);
    info.set_info_version(d.infoVersion);
    return info;
}

// Queues the notice for every signed-in connection whose user is in the given set, so a user with
// two clients gets it twice. The set need not be the current members: discussionInvite passes the
// newcomers and discussionKick the removed. All connections of the excepted user are skipped, not
// just the one that asked.
void SessionServer::Impl::announceDiscussion(const ZefData::DiscussionInfoNotifyRequest& push,
                                             const std::set<uint64_t>& members, uint64_t except,
                                             std::vector<Push>& pushes) const {
    // Serialised once ahead of the loop, as all recipients get the same bytes.
    const std::string body = push.SerializeAsString();
    for (const auto& entry : signedIn()) {
        if (entry.second != except && members.count(entry.second) != 0) {
            pushes.push_back(Push{entry.first, kDiscussionInfoNotify, body});
        }
    }
}

// Goes to those who have this user in their list, not to those in the user's own list. If 1 lists
// 2 but 2 does not list 1, a change by 2 reaches 1, while a change by 1 does not reach 2.
void SessionServer::Impl::announceToBuddiesOf(uint64_t uid, unsigned command, const std::string& body,
                                              std::vector<Push>& pushes) const {
    for (const auto& entry : signedIn()) {
        auto account = world_.accounts.find(entry.second);
        // A signed-in user may have no account in the world, so the iterator is tested before it
        // is used.
        if (entry.second != uid && account != world_.accounts.end() && account->second.buddies.count(uid) != 0) {
            pushes.push_back(Push{entry.first, command, body});
        }
    }
}

}  // namespace ZefTest
