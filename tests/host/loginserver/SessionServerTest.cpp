// The session server against a client made of the real network manager: what a server of the
// client's protocol must answer, relay, push and refuse.
#include "tests/support/SessionServer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/config/ConfigIds.h"
#include "host/net/HttpTransfer.h"
#include "tests/host/loginserver/LoginClient.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TaskSync.h"

namespace {

using namespace LoginTest;
using ZefTest::LoginServer;
using ZefTest::SessionServer;
using ZefTest::World;

// Both sides read these lines: makeServer registers the accounts from them and signedIn logs in
// with them, so a name, uid and password cannot drift apart.
struct AccountLine {
    const char* name;
    uint64_t uid;
    const char* password;
};
const AccountLine kAlice{"alice", 1001, "alice-pw-1"};
const AccountLine kBob{"bob", 1002, "bob-pw-2"};

// Gives a server with alice and bob on it. manualTime is forced on whatever options were passed,
// so scheduled pushes, drops and kicks move when a test calls advance(); replyDelay still runs in
// real time. The options are taken by value, so the caller's copy stays as it was.
std::unique_ptr<SessionServer> makeServer(World world, SessionServer::Options options = SessionServer::Options()) {
    options.manualTime = true;
    auto server = std::make_unique<SessionServer>(std::move(world), options);
    for (const AccountLine& line : {kAlice, kBob}) {
        LoginServer::Account account;
        account.account = line.name;
        account.uid = line.uid;
        account.password = line.password;
        std::string error;
        EXPECT_TRUE(server->addAccount(account, error)) << error;
    }
    return server;
}

// Opens a new connection per call, so two calls for one account give two sessions of it. The
// checks do not stop the test, and a client comes back even after a failed login. The tests
// declare the result after the server, so that it is destroyed first.
std::unique_ptr<Client> signedIn(SessionServer& server, const AccountLine& account) {
    auto client = std::make_unique<Client>(server.address());
    EXPECT_TRUE(client->connect());
    PrepareArgs args;
    args.account = account.name;
    EXPECT_EQ(client->signIn(args, account.password).uid(), account.uid);
    return client;
}

// Checks an answer and decodes its body in one go. A failure marks the test but lets it go on with
// whatever was parsed, so check sizes before indexing into the result. An empty body parses too
// where the message has no required fields, which suits EmptyPacket.
template <class M>
M parsed(const Answer& answer, uint32_t err = 0) {
    M message;
    EXPECT_TRUE(answer.arrived);
    EXPECT_EQ(answer.header.err(), err);
    EXPECT_TRUE(message.ParseFromString(answer.body));
    return message;
}

template <class M>
boost::shared_ptr<M> make() {
    return boost::make_shared<M>();
}

// The pushes of one command a client got.
std::vector<PushEvent> pushesOf(const Client& client, unsigned command) {
    // This does not wait: it filters what has been recorded so far, in order of arrival, so at(0)
    // is the oldest. Call waitFor first, and remember that it counts pushes whatever their
    // command.
    std::vector<PushEvent> out;
    for (const PushEvent& push : client.pushes->items()) {
        if (push.header.cmd() == command) out.push_back(push);
    }
    return out;
}

// Walks through the version scheme: the client sends the versions it holds, and the server leaves
// out what has not changed. The reply to 276 is the reference, since the versions it announces
// must match those in the later replies that carry the lists.
TEST(SessionServer, ListsGoOutOnceAndNotAgainWhileUnchanged) {
    auto server = makeServer(World::generate(30));
    auto alice = signedIn(*server, kAlice);

    auto info = parsed<ZefData::LoginInfoGetReply>(alice->call(276));
    EXPECT_EQ(info.server_setting().heartbeat_setting(), 60u);
    EXPECT_NE(info.uid_list_version(), 0u);
    EXPECT_EQ(info.discussion_versions_size(), 1);
    EXPECT_EQ(parsed<ZefData::BuddyUidListGetReply>(alice->call(321)).uids_size(), 30);

    auto ask = make<ZefData::BuddyInfoListGetRequest>();
    // Version 0 stands for holding nothing, so the whole list comes.
    ask->set_buddy_info_version1(0);
    ask->set_buddy_info_version2(0);
    auto full = parsed<ZefData::BuddyInfoListGetReply>(alice->call(322, ask));
    EXPECT_EQ(full.buddies_size(), 30);
    EXPECT_EQ(full.basic_infos_size(), 30);
    EXPECT_EQ(full.statuses_size(), 30);

    // With the versions it holds, the client gets the statuses only.
    ask->set_buddy_info_version1(full.buddy_info_version1());
    ask->set_buddy_info_version2(full.buddy_info_version2());
    auto same = parsed<ZefData::BuddyInfoListGetReply>(alice->call(322, ask));
    EXPECT_EQ(same.buddies_size(), 0);
    EXPECT_EQ(same.basic_infos_size(), 0);
    EXPECT_EQ(same.statuses_size(), 30);

    // Basic records: only those whose version differs from the one held; statuses for all.
    auto basic = make<ZefData::UserBasicInfoListGetRequest>();
    for (int i = 0; i < 10; ++i) {
        ZefData::UserBasicInfo* held = basic->add_basic_infos();
        held->set_uid(full.basic_infos(i).uid());
        // Records 0 to 3 claim version 0 and records 4 to 9 the current one, so 4 records come
        // back while the statuses come for all 10.
        held->set_info_version(i < 4 ? 0 : full.basic_infos(i).info_version());
    }
    auto basics = parsed<ZefData::UserBasicInfoListGetReply>(alice->call(289, basic));
    EXPECT_EQ(basics.basic_infos_size(), 4);
    EXPECT_EQ(basics.statuses_size(), 10);

    // A change of the list: the old versions get the whole list again, the new ones nothing.
    auto rename = make<ZefData::BuddyRenameRequest>();
    // `ask` still holds the versions from before this rename, so sending it again unchanged is
    // what an out-of-date client would do.
    rename->set_uid(full.buddies(0).uid());
    rename->set_name("Robbie");
    parsed<ZefData::EmptyPacket>(alice->call(323, rename));
    auto changed = parsed<ZefData::BuddyInfoListGetReply>(alice->call(322, ask));
    EXPECT_EQ(changed.buddies_size(), 30);
    EXPECT_GT(changed.buddy_info_version1(), full.buddy_info_version1());
    EXPECT_EQ(changed.buddies(0).field3(), "Robbie");
    // A rename changes a record but not who is on the list, so the uid list version from the first
    // 276 still holds.
    EXPECT_EQ(parsed<ZefData::LoginInfoGetReply>(alice->call(276)).uid_list_version(), info.uid_list_version());

    // `info` was fetched before the rename. Its tag and relation versions still match, so the
    // rename left those alone too.
    auto tags = parsed<ZefData::TagListGetReply>(alice->call(305));
    EXPECT_EQ(tags.tag_list_version(), info.tag_list_version());
    EXPECT_EQ(tags.tags_size(), 1);
    auto relations = parsed<ZefData::TagBuddyListGetReply>(alice->call(309));
    EXPECT_EQ(relations.relation_list_version(), info.relation_list_version());
    ASSERT_EQ(relations.tag_buddies_size(), 1);
    // The one tag of this world holds 15 of its 30 buddies.
    EXPECT_EQ(relations.tag_buddies(0).uids_size(), 15);

    auto ids = make<ZefData::DiscussionInfoGetRequest>();
    ids->add_discussion_ids(info.discussion_versions(0).list_id());
    // 77 is no discussion of this world. An unknown id comes back in a list of its own and does
    // not fail the request.
    ids->add_discussion_ids(77);
    auto discussions = parsed<ZefData::DiscussionInfoGetReply>(alice->call(369, ids));
    ASSERT_EQ(discussions.infos_size(), 1);
    EXPECT_EQ(discussions.infos(0).info_version(), info.discussion_versions(0).info_version());
    EXPECT_EQ(discussions.invalid_discussion_ids_size(), 1);
    auto members = make<ZefData::DiscussionUidListGetRequest>();
    members->set_discussion_id(info.discussion_versions(0).list_id());
    auto list = parsed<ZefData::DiscussionUidListGetReply>(alice->call(371, members));
    EXPECT_EQ(list.member_list_version(), info.discussion_versions(0).member_list_version());
    EXPECT_NE(std::find(list.uids().begin(), list.uids().end(), kAlice.uid), list.uids().end());

    const SessionServer::Stats stats = server->stats();
    // Two whole lists went out, the first and the one after the rename, and one request in between
    // found nothing new. "basic" counts the records of 289, 4 sent and 6 held back, and leaves out
    // the 30 that came with the first list.
    EXPECT_EQ(stats.sent.at("buddy_info"), 2u);
    EXPECT_EQ(stats.unchanged.at("buddy_info"), 1u);
    EXPECT_EQ(stats.sent.at("basic"), 4u);
    EXPECT_EQ(stats.unchanged.at("basic"), 6u);
}

// Pushes add up in each recorder, so the waitFor numbers are running totals. alice2 gets the tag,
// the status and the new discussion as syncs and then bob's leaving (4); bob gets the status and
// the discussion (2); alice1 gets just bob's leaving (1). A step added in the middle shifts the
// numbers after it.
TEST(SessionServer, ChangesReachTheAccountsOtherConnectionsAndTheOthersTheyConcern) {
    auto server = makeServer(World::generate(10));
    // Status pushes go to accounts that list the user as a buddy, so alice has to be on bob's
    // list. The edit comes after makeServer because at() needs bob's account to exist.
    server->edit([](World& world) { world.accounts.at(kBob.uid).buddies[kAlice.uid] = World::Buddy(); });
    auto alice1 = signedIn(*server, kAlice);
    auto alice2 = signedIn(*server, kAlice);
    auto bob = signedIn(*server, kBob);

    // A tag added on one connection reaches the other as the request with its reply.
    auto add = make<ZefData::TagAddRequest>();
    add->set_name("Raiders");
    const uint64_t tag = parsed<ZefData::TagAddReply>(alice1->call(306, add)).tag_id();
    EXPECT_NE(tag, 0u);
    ASSERT_TRUE(alice2->pushes->waitFor(1));
    ZefData::RequestSyncRequest sync;
    // A 496 push wraps the original exchange: the request body, the reply header and the reply
    // body. The other connection can repeat the change from these, new tag id included.
    ASSERT_TRUE(sync.ParseFromString(pushesOf(*alice2, 496).at(0).body));
    EXPECT_EQ(sync.reply_header().cmd(), 306u);
    EXPECT_EQ(sync.reply_header().err(), 0u);
    ZefData::TagAddRequest syncedRequest;
    ZefData::TagAddReply syncedReply;
    ASSERT_TRUE(syncedRequest.ParseFromString(sync.request_body()));
    ASSERT_TRUE(syncedReply.ParseFromString(sync.reply_body()));
    EXPECT_EQ(syncedRequest.name(), "Raiders");
    EXPECT_EQ(syncedReply.tag_id(), tag);

    // The own status: relayed to the other connection, pushed to the accounts that have alice as
    // a buddy.
    auto status = make<ZefData::UserStatusUpdateRequest>();
    status->mutable_status()->set_uid(kAlice.uid);
    status->mutable_status()->set_online_status(0x2203);
    ZefData::UserAppStatusList* apps = status->mutable_status()->add_app_status_lists();
    apps->set_app_class(1);
    apps->add_app_statuses()->set_app_id(3002);
    parsed<ZefData::EmptyPacket>(alice1->call(293, status));
    ASSERT_TRUE(bob->pushes->waitFor(1));
    ZefData::UserStatusNotifyRequest notify;
    ASSERT_TRUE(notify.ParseFromString(pushesOf(*bob, 294).at(0).body));
    ASSERT_EQ(notify.statuses_size(), 1);
    EXPECT_EQ(notify.statuses(0).uid(), kAlice.uid);
    EXPECT_EQ(notify.statuses(0).online_status(), 0x2203u);
    EXPECT_EQ(notify.statuses(0).app_status_lists(0).app_statuses(0).app_id(), 3002u);
    ASSERT_TRUE(alice2->pushes->waitFor(2));

    // A discussion with bob: bob learns it whole, alice's other connection as a synced create.
    auto create = make<ZefData::DiscussionCreateRequest>();
    create->set_name("Raid night");
    // The request names two uids and the server adds the creator, so bob is told of 3 added
    // members.
    create->add_uids(kBob.uid);
    create->add_uids(10000001);
    auto created = parsed<ZefData::DiscussionCreateReply>(alice1->call(368, create));
    EXPECT_EQ(created.info().owner_uid(), kAlice.uid);
    ASSERT_TRUE(bob->pushes->waitFor(2));
    ZefData::DiscussionInfoNotifyRequest joined;
    ASSERT_TRUE(joined.ParseFromString(pushesOf(*bob, 375).at(0).body));
    EXPECT_EQ(joined.discussion_id(), created.info().discussion_id());
    EXPECT_EQ(joined.info().name(), "Raid night");
    EXPECT_EQ(joined.added_uids_size(), 3);
    ASSERT_TRUE(alice2->pushes->waitFor(3));

    // Bob leaves: both of alice's connections hear it as a push (they did not ask).
    auto leave = make<ZefData::DiscussionLeaveRequest>();
    leave->set_discussion_id(created.info().discussion_id());
    parsed<ZefData::EmptyPacket>(bob->call(373, leave));
    ASSERT_TRUE(alice1->pushes->waitFor(1));
    ASSERT_TRUE(alice2->pushes->waitFor(4));
    for (const Client* client : {alice1.get(), alice2.get()}) {
        ZefData::DiscussionInfoNotifyRequest left;
        // The first 375 is bob's leaving on both connections, because alice2 learned of the
        // creation through a 496.
        ASSERT_TRUE(left.ParseFromString(pushesOf(*client, 375).at(0).body));
        ASSERT_EQ(left.removed_uids_size(), 1);
        EXPECT_EQ(left.removed_uids(0), kBob.uid);
        EXPECT_GT(left.member_list_version(), joined.member_list_version());
    }

    // The asker never hears its own change again, and nobody hears another account's syncs.
    EXPECT_TRUE(pushesOf(*alice1, 496).empty());
    EXPECT_TRUE(pushesOf(*bob, 496).empty());
    // The tag, the status and the discussion make three.
    EXPECT_EQ(pushesOf(*alice2, 496).size(), 3u);
}

TEST(SessionServer, UnknownCommandsAndEarlyRequestsGetAnErrorAndTheConnectionStays) {
    auto server = makeServer(World::generate(3));
    std::vector<std::string> lines;
    std::mutex linesMutex;
    server->setLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    });
    // Signs in by hand instead of through signedIn, to have a connection on which the early
    // requests can be sent.
    Client client(server->address());
    ASSERT_TRUE(client.connect());
    // The start-up information comes before the sign-in and names this server.
    auto startup = make<ZefData::InitInfoGetRequest>();
    startup->set_client_version(1000);
    auto init = parsed<ZefData::InitInfoGetReply>(client.call(513, startup));
    ASSERT_EQ(init.servers_size(), 1);
    EXPECT_EQ(init.servers(0), server->address());
    EXPECT_EQ(init.region(), "SG");
    // 276 needs a sign-in and is refused with a code. The connection stays open, and the sign-in
    // below uses it.
    EXPECT_EQ(client.call(276).header.err(), LoginServer::kResultNotLoggedIn);

    PrepareArgs args;
    args.account = kAlice.name;
    ASSERT_EQ(client.signIn(args, kAlice.password).uid(), kAlice.uid);
    const Answer unknown = client.call(999);
    ASSERT_TRUE(unknown.arrived);
    EXPECT_EQ(unknown.header.err(), SessionServer::kResultUnknownCommand);
    const Answer garbled = [&] {
        auto bad = make<ZefData::TagAddRequest>();
        return client.call(306, bad);  // a valid empty name: refused, not dropped
    }();
    EXPECT_EQ(garbled.header.err(), SessionServer::kResultRefused);
    // An answer here shows that the connection outlived both errors. The uid list version is 1, as
    // nothing has changed that list.
    EXPECT_EQ(parsed<ZefData::LoginInfoGetReply>(client.call(276)).uid_list_version(), 1u);
    // The refused 306 is a known command and does not count here.
    EXPECT_EQ(server->stats().unknownCommands, 1u);
    std::lock_guard<std::mutex> lock(linesMutex);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("cmd=999 err=207 unknown_command") != std::string::npos; }),
              lines.end());
}

// Each row is a request that parses but that one rule forbids. The world is compared before and
// after every row, so a change that slipped in can be tied to the request that made it.
TEST(SessionServer, RefusedChangesLeaveTheWorldAsItWas) {
    struct Case {
        const char* name;
        unsigned command;
        // Held as a function, so the message is built when its row runs and not while the table is
        // set up.
        std::function<boost::shared_ptr<google::protobuf::MessageLite>()> request;
        uint32_t err;
    };
    // Being constexpr, the id can be read by the lambdas in the table without a capture.
    constexpr uint64_t discussion = 5000000001ull;  // alice's own, with buddies 1..2 and bob
    const Case cases[] = {
        {"tag name taken (any case)", 306, [] {
             auto r = make<ZefData::TagAddRequest>();
             r->set_name("FRIENDS");
             return r;
         }, SessionServer::kResultDuplicate},
        {"rename of an unknown tag", 307, [] {
             auto r = make<ZefData::TagRenameRequest>();
             r->set_tag_id(999);
             r->set_name("x");
             return r;
         }, SessionServer::kResultNotFound},
        {"relation of a tag that is not there", 310, [] {
             auto r = make<ZefData::TagBuddyUpdateRequest>();
             // 10000001 is a buddy of alice, so the missing tag 999 is what stops this update.
             r->add_updates()->set_uid(10000001);
             r->mutable_updates(0)->add_added_tag_ids(999);
             return r;
         }, SessionServer::kResultNotFound},
        {"delete of a non-buddy", 324, [] {
             auto r = make<ZefData::BuddyDeleteRequest>();
             r->set_uid(10000401);  // recommended, not a buddy
             return r;
         }, SessionServer::kResultNotABuddy},
        {"status of another user", 293, [] {
             auto r = make<ZefData::UserStatusUpdateRequest>();
             r->mutable_status()->set_uid(10000001);
             r->mutable_status()->set_online_status(0x220A);
             return r;
         }, SessionServer::kResultRefused},
        {"profile of another user", 295, [] {
             auto r = make<ZefData::UserInfoUpdateRequest>();
             r->set_uid(kBob.uid);
             r->set_signature("mine now");
             return r;
         }, SessionServer::kResultRefused},
        {"avatar name of the wrong size", 295, [] {
             auto r = make<ZefData::UserInfoUpdateRequest>();
             r->set_uid(kAlice.uid);
             // The avatar name that the HTTP test looks at has 32 bytes; this one has 5.
             r->set_avatar("short");
             return r;
         }, SessionServer::kResultRefused},
        {"discussion of one member", 368, [] {
             auto r = make<ZefData::DiscussionCreateRequest>();
             r->set_name("x");
             // Together with alice this would make two members. The creation that succeeds in the
             // test of pushed changes names two uids and makes three.
             r->add_uids(10000001);
             return r;
         }, SessionServer::kResultRefused},
        {"invitation over the limit", 372, [] {
             auto r = make<ZefData::DiscussionInviteRequest>();
             r->set_discussion_id(discussion);
             // The limit is set to 4 below, and alice, two buddies and bob already fill it, so two
             // more would make 6.
             r->add_uids(10000003);
             r->add_uids(10000004);
             return r;
         }, SessionServer::kResultRefused},
        {"ownership to a non-member", 370, [] {
             auto r = make<ZefData::DiscussionInfoModifyRequest>();
             r->mutable_info()->set_discussion_id(discussion);
             r->mutable_info()->set_owner_uid(10000005);
             return r;
         }, SessionServer::kResultRefused},
        {"kick by a member who is not the owner", 374, [] {
             auto r = make<ZefData::DiscussionKickRequest>();
             r->set_discussion_id(5000000002ull);
             r->add_uids(kAlice.uid);
             return r;
         }, SessionServer::kResultRefused},
        {"more ids than one request carries", 369, [] {
             auto r = make<ZefData::DiscussionInfoGetRequest>();
             // Unknown ids are reported as invalid and cause no error, as 77 was in the list test,
             // so it is the number of ids, 51, that gets this refused.
             for (uint64_t i = 1; i <= 51; ++i) r->add_discussion_ids(i);
             return r;
         }, SessionServer::kResultRefused},
    };
    // The 400 buddies start at 10000001, which puts 10000401 just outside the list. The size also
    // matters for the kick row, which needs the second discussion.
    World world = World::generate(400);  // two discussions: the first alice's, the second a buddy's
    // The limit has to be set before makeServer, which gets its own copy of the world.
    world.discussions.at(discussion).memberLimit = 4;
    auto server = makeServer(world);
    auto alice = signedIn(*server, kAlice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const World before = server->world();
        const Answer answer = alice->call(c.command, c.request());
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.header.err(), c.err);
        const World after = server->world();
        const World::Account& a = before.accounts.at(kAlice.uid);
        const World::Account& b = after.accounts.at(kAlice.uid);
        EXPECT_EQ(a.tags, b.tags);
        EXPECT_EQ(a.tagMembers, b.tagMembers);
        // Buddies are compared by number, which is enough to notice a deletion.
        EXPECT_EQ(a.buddies.size(), b.buddies.size());
        EXPECT_EQ(a.tagListVersion, b.tagListVersion);
        EXPECT_EQ(before.users.at(kAlice.uid).status, after.users.at(kAlice.uid).status);
        EXPECT_EQ(before.users.at(kAlice.uid).avatar, after.users.at(kAlice.uid).avatar);
        EXPECT_EQ(before.users.at(kBob.uid).signature, after.users.at(kBob.uid).signature);
        EXPECT_EQ(before.discussions.size(), after.discussions.size());
        EXPECT_EQ(before.discussions.at(discussion).members, after.discussions.at(discussion).members);
        EXPECT_EQ(before.discussions.at(discussion).owner, after.discussions.at(discussion).owner);
    }
}

TEST(SessionServer, PushesDropsAndKicksFollowTheServersTimeBase) {
    SessionServer::Options options;
    options.statusPushesPerSecond = 10;
    options.dropEvery = std::chrono::seconds(3);
    options.kickAfter = std::chrono::milliseconds(1500);
    auto server = makeServer(World::generate(40), options);
    // Nobody signed in: no pushes pile up.
    server->advance(std::chrono::seconds(1));
    EXPECT_EQ(server->stats().statusChanges, 0u);

    auto alice = signedIn(*server, kAlice);
    server->advance(std::chrono::milliseconds(500));
    // The first second, with nobody signed in, is not made up for: the count is 5, not 15.
    EXPECT_EQ(server->stats().statusChanges, 5u);
    ASSERT_TRUE(alice->pushes->waitFor(1));
    // Taken after the advance, so it already holds the statuses that were pushed.
    const World world = server->world();
    for (const PushEvent& push : pushesOf(*alice, 294)) {
        ZefData::UserStatusNotifyRequest notify;
        ASSERT_TRUE(notify.ParseFromString(push.body));
        for (const ZefData::UserStatus& status : notify.statuses()) {
            EXPECT_EQ(world.accounts.at(kAlice.uid).buddies.count(status.uid()), 1u) << "only buddies' statuses";
            EXPECT_EQ(world.users.at(status.uid()).status, status.online_status()) << "the world follows its pushes";
        }
    }
    EXPECT_EQ(server->stats().kicks, 0u);

    // 1.5 s after the login: the kick; at 3 s on the time base: the drop of every signed-in
    // connection.
    server->advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(server->stats().statusChanges, 15u);
    EXPECT_EQ(server->stats().kicks, 1u);
    // advance() has counted the kick, but the push still has to travel to the client's recorder,
    // hence the polling.
    EXPECT_TRUE(ZefTest::eventually([&] { return pushesOf(*alice, 274).size() == 1; }));
    auto bob = signedIn(*server, kBob);
    // bob's own connect is already recorded, so the next status is the loss.
    const size_t before = bob->statuses->size();
    EXPECT_EQ(server->stats().drops, 0u);
    server->advance(std::chrono::milliseconds(500));
    // alice counts too: the kick was a push and left her connection signed in.
    EXPECT_EQ(server->stats().drops, 2u) << "both signed-in connections";
    ASSERT_TRUE(bob->statuses->waitFor(before + 1));
    EXPECT_EQ(bob->statuses->items()[before].status, Net::kConnectionLost);
}

// The other schedule test moves the time by hand; here the server's own timing has to set off a
// status push, a drop and a kick without any call to advance().
TEST(SessionServer, TheRealTimeBaseRunsByItself) {
    struct Case {
        const char* name;
        SessionServer::Options options;
        std::function<bool(const SessionServer::Stats&)> done;
        unsigned push;  // the push alice gets, 0 for none
    };
    Case cases[] = {{"status pushes", {}, [](const SessionServer::Stats& s) { return s.statusChanges > 0; }, 294},
                    {"drop", {}, [](const SessionServer::Stats& s) { return s.drops == 1; }, 0},
                    {"kick", {}, [](const SessionServer::Stats& s) { return s.kicks == 1; }, 274}};
    // The table leaves the options at their defaults, and each case then gets a single schedule,
    // so the counter that `done` looks at is moved by that schedule alone.
    cases[0].options.statusPushesPerSecond = 50;
    cases[1].options.dropEvery = std::chrono::milliseconds(200);
    cases[2].options.kickAfter = std::chrono::milliseconds(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly, because makeServer would switch the time base to manual.
        SessionServer server(World::generate(20), c.options);
        LoginServer::Account account;
        account.account = kAlice.name;
        account.uid = kAlice.uid;
        account.password = kAlice.password;
        std::string error;
        ASSERT_TRUE(server.addAccount(account, error)) << error;
        auto alice = signedIn(server, kAlice);
        // This waits on the server's own counters. Where a push is expected, its arrival at the
        // client is polled for separately, since it may come after the count.
        EXPECT_TRUE(server.waitFor(c.done));
        if (c.push != 0) {
            EXPECT_TRUE(ZefTest::eventually([&] { return !pushesOf(*alice, c.push).empty(); }));
        }
    }
}

TEST(SessionServer, EveryNthReplyIsGarbageButTheLoginExchangeStaysWhole) {
    SessionServer::Options options;
    options.garbageEvery = 3;
    auto server = makeServer(World::generate(3), options);
    auto alice = signedIn(*server, kAlice);
    std::vector<bool> parses;
    for (int i = 0; i < 6; ++i) {
        const Answer answer = alice->call(272);
        ASSERT_TRUE(answer.arrived);
        // The header stays whole, and the garbage is confined to the body, so an error code would
        // not reveal it.
        EXPECT_EQ(answer.header.err(), 0u);
        ZefData::HeartbeatReply reply;
        parses.push_back(reply.ParseFromString(answer.body));
    }
    // The count starts at the first heartbeat. If the replies to 256 and 257 counted as well, the
    // first heartbeat would be the third reply and this row would begin with false.
    EXPECT_EQ(parses, (std::vector<bool>{true, true, false, true, true, false}));
    EXPECT_EQ(server->stats().garbage, 2u);
}

TEST(SessionServer, RepliesGoOutLateWithADelay) {
    SessionServer::Options options;
    options.replyDelay = std::chrono::seconds(2);
    auto server = makeServer(World::generate(3), options);
    Client client(server->address());
    ASSERT_TRUE(client.connect());
    const size_t before = client.replies->size();
    // 513 is answered without a sign-in, so no login exchange is held up first. It is sent through
    // the manager because call would block until the reply came.
    auto startup = make<ZefData::InitInfoGetRequest>();
    ASSERT_TRUE(client.net().sendRequest(513, startup, Net::StatusCallback(), 0));
    // The server has handled the command by now, so a missing reply is due to the delay and not to
    // a request still on its way. The 2 seconds leave room for the check below.
    ASSERT_TRUE(server->waitFor([](const SessionServer::Stats& s) { return s.commands.count(513) != 0; }));
    EXPECT_EQ(client.replies->size(), before) << "answered but held";
    EXPECT_TRUE(client.replies->waitFor(before + 1, std::chrono::seconds(20)));
}

// --- HTTP side ---------------------------------------------------------------------------------

struct Fetched {
    unsigned status = 0;
    std::string body;
};

// An empty form makes a plain fetch, anything else a multipart upload. ok() must hold for refusals
// as well: it tells that the transfer worked, while a 403 or 404 comes back in status for the
// caller to judge.
Fetched fetch(const std::string& url, const std::vector<Net::FormPart>& form = {}) {
    Net::HttpLimits limits;
    Net::HttpTransfer transfer(url, limits);
    if (!form.empty()) {
        EXPECT_TRUE(transfer.setMultipartForm(form));
    }
    const Net::HttpResult result = transfer.perform();
    EXPECT_TRUE(result.ok()) << url;
    return Fetched{result.status, transfer.body()};
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a signed char, 0x89 would be negative, and so would the index.
    // Here it gives '8' and '9', and a name of 32 bytes gives 64 digits.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

// The addresses are taken from clientConfig(), keyed by configuration id, so the test checks the
// settings together with the downloads behind them. at() throws, and so fails the test, if an id
// is not there.
TEST(SessionServer, TheHttpSideServesTheSessionsDownloadsAndTakesUploadsWithASessionToken) {
    auto server = makeServer(World::generate(8));
    ASSERT_NE(server->httpPort(), 0u);
    std::map<uint32_t, std::string> config;
    for (const auto& value : server->clientConfig()) config[value.first] = value.second;
    const World world = server->world();
    const World::User& buddy = world.users.at(10000001);
    ASSERT_EQ(buddy.avatar.size(), 32u);

    const Fetched avatar = fetch(config.at(Config::Ids::kNamedAvatarUrlBase) + hex(buddy.avatar));
    EXPECT_EQ(avatar.status, 200u);
    // PNG files start with 0x89 and "PNG", and JPEG files, as two lines down, with 0xFF 0xD8, so
    // the first bytes tell which kind of picture came.
    EXPECT_EQ(avatar.body.compare(0, 4, "\x89PNG"), 0);
    // This name has the right length but belongs to no picture.
    EXPECT_EQ(fetch(config.at(Config::Ids::kNamedAvatarUrlBase) + std::string(64, 'A')).status, 404u);
    EXPECT_EQ(fetch(config.at(Config::Ids::kUserAvatarUrlBase) + "789/456/123456789.2147483948.jpg").body.compare(0, 2, "\xFF\xD8"), 0);
    EXPECT_EQ(fetch(config.at(Config::Ids::kSharedAvatarUrlBase) + config.at(Config::Ids::kSharedAvatarUrlPath) + "300.jpg").status, 200u);
    EXPECT_EQ(fetch(config.at(Config::Ids::kThemeBaseUrl) + "2.thumbnail.jpg").status, 200u);
    EXPECT_EQ(fetch(config.at(Config::Ids::kThemeBaseUrl) + "9.jpg").status, 404u);

    // %2C is an escaped comma, so the ids are 3001, 3007 and 42. An id like 42 that the server
    // does not know is left out of the list.
    const Fetched apps = fetch(config.at(Config::Ids::kAppListServiceUrl) + "?locale=en&app_ids=3001%2C3007%2C42");
    EXPECT_EQ(apps.status, 200u);
    EXPECT_NE(apps.body.find("\"app_id\":3001"), std::string::npos) << apps.body;
    EXPECT_NE(apps.body.find("\"flag\":0"), std::string::npos) << "3007 is hidden: " << apps.body;
    EXPECT_EQ(apps.body.find("\"app_id\":42"), std::string::npos) << apps.body;
    EXPECT_EQ(fetch(server->httpUrl("/icon/3001.png")).status, 200u);

    // An upload needs a session token of the user it names.
    auto alice = signedIn(*server, kAlice);
    auto ask = make<ZefData::SessionTokenGetRequest>();
    ask->set_app_id(0);
    // The token comes over the signed-in connection and is honoured over HTTP, so the two sides of
    // the server have to share what they know of the session.
    const std::string token = parsed<ZefData::SessionTokenGetReply>(alice->call(278, ask)).session_token();
    // An icon from the server itself serves as a real picture for the upload.
    const std::string picture = fetch(server->httpUrl("/icon/3002.png")).body;
    // The uid, the token and the file vary from call to call; just the file part has a file name
    // and a content type.
    auto form = [&](const std::string& uid, const std::string& userToken, const std::string& file) {
        return std::vector<Net::FormPart>{{"userID", uid, "", ""}, {"userToken", userToken, "", ""},
                                          {"file", file, "a.png", "application/octet-stream"}};
    };
    const std::string upload = config.at(Config::Ids::kAvatarUploadServer);
    // Each refusal has one thing wrong: the token, then the user it is used for, then the file.
    // The first two give 403 and the last 400, as there the user and token do match.
    EXPECT_EQ(fetch(upload, form("1001", "not-the-token", picture)).status, 403u);
    EXPECT_EQ(fetch(upload, form("1002", token, picture)).status, 403u) << "another user's token";
    EXPECT_EQ(fetch(upload, form("1001", token, "not a picture")).status, 400u);
    const Fetched stored = fetch(upload, form("1001", token, picture));
    ASSERT_EQ(stored.status, 200u);
    const std::string prefix = "{\"fileid\":\"";
    ASSERT_EQ(stored.body.compare(0, prefix.size(), prefix), 0) << stored.body;
    // The id follows the 11 characters of the prefix and is 64 characters long, like the hex name
    // of an avatar, so it can be added to the avatar address as it is.
    const std::string id = stored.body.substr(prefix.size(), 64);
    EXPECT_EQ(fetch(config.at(Config::Ids::kNamedAvatarUrlBase) + id).body, picture);
    // The three refused uploads are not counted.
    EXPECT_EQ(server->stats().uploads, 1u);
}

}  // namespace
