// Buddy requests, buddy changes and recommended buddies on a real host: requests reach a
// loopback peer, replies come back from it or relayed in push 496 through the router, the cache
// is loaded from and stored to a real database in a temporary folder.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/UserBuddyRecommendInfo.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/Manager/social/UserInfoTestSupport.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"

namespace {

namespace Cmd = ZefData::Cmd;
using UserInfoTest::waitForLog;
using ZefTest::LoopbackPeer;
using Ids = std::vector<uint64_t>;
using UserPtr = boost::shared_ptr<Data::UserInfo>;
using RecommendList = std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>;

// Kept apart from the uids the tests use for buddies, strangers and recommendations, so nothing
// here is taken for the user's own record.
constexpr uint64_t kMe = 500;

// Every test starts from a manager whose cache was loaded from seeded rows: buddies 1 to 4, and 6
// as a plain cached user. Tests drive it through its public calls or through the peer, wait for
// the logic thread, then compare three views: the cache, the stored rows and the recorded signals.
class BuddyChangesTest : public RouterTest::ConnectedHost {
protected:
    // The order matters: fakes, clock, signals and rows must all be in place before start(),
    // because the manager reads the database there and the recorder should miss nothing it emits.
    void SetUp() override {
        ConnectedHost::SetUp();
        myInfo = getMyInfoManager();
        // Guards the index on the next line: asking for the manager above must have built exactly
        // one fake.
        ASSERT_EQ(myInfos.size(), 1u);
        myInfos[0]->myUid = kMe;
        settings = getSettingsManager();
        // A round start time keeps the recommendation stamps easy to follow: with a period of 600
        // the first one is 1'000'600.
        clock.setWallSeconds(1'000'000);
        // The fixture plays the module that owns this signal, so it creates it itself, before the
        // manager is built.
        blacklisted = SingletonT<Framework::SignalManager2>::getInstance()->createSignal<void(uint64_t)>(
            NamedSignals::kBuddyBlacklisted);
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted"));
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyInfoUpdated::Sig>("BuddyInfoUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyAdded::Sig>("BuddyAdded"));
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyAddRequestResult::Sig>("BuddyAddRequestResult"));
        ASSERT_TRUE(recorder.record<NamedSignals::UserFullInfoListUpdated::Sig>("UserFullInfoListUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::MyBuddyRecommendListUpdated::Sig>("MyBuddyRecommendListUpdated"));
        // Only uid 1 gets a remark, so the rename tests have a known old value to keep, clear or
        // replace.
        saveUser(1, "Al", true);
        saveUser(2, "", true);
        saveUser(3, "", true);
        saveUser(4, "", true);
        saveUser(6, "", false);
        start();
    }
    // The manager goes first, while the host it works on is still up.
    void TearDown() override {
        manager.reset();
        ConnectedHost::TearDown();
    }

    Database::DatabaseManager& db() { return *host.host().databaseManager(); }
    // Writes the basic row first and the buddy row only when asked, so uid 6 ends up cached but no
    // buddy. A failed ASSERT ends just this helper; the failure is still recorded for the test.
    void saveUser(uint64_t uid, const std::string& remark, bool buddy) {
        Data::UserInfo user;
        user.uid = uid;
        user.name = "user" + std::to_string(uid);
        user.complete = true;
        ASSERT_TRUE(db().saveUserBasicInfo(user));
        if (!buddy) return;
        user.buddy = true;
        user.remarkName = remark;
        ASSERT_TRUE(db().saveBuddyInfo(user));
    }
    // Also serves as a reload in the middle of a test. The explicit reset destroys the old manager
    // before the new one is built; assignment alone would build the new one first and let both
    // live for a moment.
    void start() {
        manager.reset();
        manager = std::make_unique<ZefCore::UserInfoManager>();
        manager->initFromDatabase();
    }
    // Reads the database past the manager's cache, so a change made only in memory shows up as a
    // difference from isBuddy().
    std::set<uint64_t> storedBuddies() {
        std::set<uint64_t> ids;
        EXPECT_TRUE(db().getBuddyUidList(ids));
        return ids;
    }
    // Every request the manager sent before now has reached the peer once this returns: a
    // marker query goes out behind them on the same connection.
    void flushRequests() {
        // Work already queued on the logic thread has to send its requests first, or they could
        // end up behind the marker.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // Taken before the marker is sent, so a second flush in the same test waits for its own
        // marker and is not satisfied by an earlier one.
        const size_t markers = markerCount();
        manager->queryUserInfo("marker", 9);
        ASSERT_TRUE(ZefTest::eventually([&] { return markerCount() > markers; }));
    }
    // Markers are told from real queries by their text alone, so a test must not use "marker" as a
    // query of its own.
    size_t markerCount() {
        size_t count = 0;
        for (const auto& packet : peer.packetsOf(Cmd::kUserInfoQuery)) {
            if (parsedAs<ZefData::UserInfoQueryRequest>(packet).query() == "marker") ++count;
        }
        return count;
    }
    // Gives the commands of all kinds in arrival order, which packetsOf() cannot show. The body is
    // parsed only after the command matched, since other commands carry other messages.
    std::vector<unsigned> commandsSent() {
        std::vector<unsigned> commands;
        for (const auto& packet : peer.packets()) {
            const bool marker = packet.header.cmd() == Cmd::kUserInfoQuery &&
                                parsedAs<ZefData::UserInfoQueryRequest>(packet).query() == "marker";
            if (!marker) commands.push_back(packet.header.cmd());
        }
        return commands;
    }
    // A body that does not parse marks the test as failed but still returns the message, so
    // callers go on with whatever fields were read.
    template <class Message>
    static Message parsedAs(const LoopbackPeer::Packet& packet) {
        Message message;
        EXPECT_TRUE(message.ParseFromString(packet.body));
        return message;
    }
    // The count is a running total for the test, not the number since the last wait: the second
    // reply to a handler needs 2. The comma closes the handler's name, so a longer name with the
    // same start does not match. The drain lets the logic thread finish before the cache and the
    // signals are read.
    void waitHandled(const std::string& handler, size_t count) {
        ASSERT_TRUE(waitForLog(log, "typed_rep|handler=" + handler + ",", count));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // The same wait for handlers of plain pushes, which log under another tag. A reply relayed by
    // pushSynced() reaches a reply handler and is therefore awaited with waitHandled().
    void waitPushed(const std::string& handler, size_t count) {
        ASSERT_TRUE(waitForLog(log, "typed_push|handler=" + handler + ",", count));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Builds what the host gets when another client's request was answered: the original request
    // as serialized bytes, plus a reply header with the outcome. Both headers name the same
    // command, and no reply body is set.
    bool pushSynced(unsigned command, unsigned err, const std::string& requestBody) {
        ZefData::RequestSyncRequest sync;
        sync.mutable_request_header()->set_cmd(command);
        sync.set_request_body(requestBody);
        sync.mutable_reply_header()->set_cmd(command);
        sync.mutable_reply_header()->set_err(err);
        return peer.push(Cmd::kRequestSync, sync);
    }
    // The placeholder separates a user who is not cached from one whose remark is empty.
    std::string remarkOf(uint64_t uid) {
        UserPtr user;
        return manager->getUserInfo(uid, user) ? user->remarkName : std::string("<none>");
    }

    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    Clock::TestClock clock;
    // Members are built in this order and destroyed in reverse, so the named signals exist before
    // the recorder and outlast it.
    NamedSignalHolder signalHolder = createNamedSignals();
    std::shared_ptr<nsNamedSigslot::Signal<void(uint64_t)>> blacklisted;
    ZefTest::SignalRecorder recorder;
    ZefTest::Journal journal;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos;
    // Needs the journal and myInfos, so both are declared above it.
    std::shared_ptr<void> myInfoClass = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal, "", &myInfos);
    std::shared_ptr<void> settingsClass = ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal);
    // These two references keep the fakes alive during the test; myInfos holds plain pointers and
    // owns nothing.
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo;
    std::shared_ptr<ZefCore::ISettingsManager> settings;
    // Declared last and so destroyed first, ahead of the fakes and signals, even if TearDown() has
    // not reset it.
    std::unique_ptr<ZefCore::UserInfoManager> manager;
};

// --- Requests -------------------------------------------------------------------------------------

TEST_F(BuddyChangesTest, RequestsCarryTheirFieldsAndRefusedOnesSendNothing) {
    // Buddies 1 ("Al"), 2..4; 6 is cached but no buddy; 7 is unknown.
    manager->queryUserInfo("", 1);
    // The empty query before it is refused; this one goes out, with type 0 as a valid value.
    manager->queryUserInfo("bob", 0);
    // Refused because the remark is already "Al". The next call does differ: an empty name clears
    // the remark and is sent.
    manager->renameBuddy(1, "Al");
    manager->renameBuddy(1, "");
    // A rename needs a cached buddy: 6 is cached but no buddy, 7 is not cached, and 0 is no valid
    // uid. The deletes below follow the same rule, which leaves only uid 2.
    manager->renameBuddy(6, "x");
    manager->renameBuddy(7, "x");
    manager->renameBuddy(0, "x");
    manager->deleteBuddy(6);
    manager->deleteBuddy(7);
    manager->deleteBuddy(0);
    manager->deleteBuddy(2);
    // Uid 0 is refused even though ids and a text are given.
    manager->requestBuddyAdd(0, {1}, "hi", "");
    manager->requestBuddyAdd(2, {}, "", "");  // already a buddy: asked all the same
    // Unlike rename and delete, an add request may name a user who is not in the cache.
    manager->requestBuddyAdd(7, {7, 3}, "hello", "note");
    flushRequests();

    // Five of the fourteen calls reach the peer, in the order they were made.
    EXPECT_EQ(commandsSent(), (std::vector<unsigned>{Cmd::kUserInfoQuery, Cmd::kBuddyRename, Cmd::kBuddyDelete,
                                                     Cmd::kRequestBuddyAdd, Cmd::kRequestBuddyAdd}));
    const auto query = parsedAs<ZefData::UserInfoQueryRequest>(peer.packetsOf(Cmd::kUserInfoQuery)[0]);
    // Presence is checked because an unset type would also read as 0; the request has to state it.
    EXPECT_TRUE(query.has_query_type() && query.has_query());
    EXPECT_EQ(query.query_type(), 0u);
    EXPECT_EQ(query.query(), "bob");
    const auto rename = parsedAs<ZefData::BuddyRenameRequest>(peer.packetsOf(Cmd::kBuddyRename)[0]);
    EXPECT_EQ(rename.uid(), 1u);
    // Clearing a remark sends an explicit empty name, so the peer can tell it from a missing
    // field.
    EXPECT_TRUE(rename.has_name());
    EXPECT_EQ(rename.name(), "");
    EXPECT_EQ(parsedAs<ZefData::BuddyDeleteRequest>(peer.packetsOf(Cmd::kBuddyDelete)[0]).uid(), 2u);
    const auto adds = peer.packetsOf(Cmd::kRequestBuddyAdd);
    ASSERT_EQ(adds.size(), 2u);
    const auto bare = parsedAs<ZefData::RequestBuddyAddRequest>(adds[0]);
    EXPECT_EQ(bare.uid(), 2u);
    // Here empty texts are left out altogether, unlike the empty name in a rename.
    EXPECT_FALSE(bare.has_text() || bare.has_text2());
    EXPECT_EQ(bare.ids_size(), 0);
    const auto full = parsedAs<ZefData::RequestBuddyAddRequest>(adds[1]);
    EXPECT_EQ(full.uid(), 7u);
    EXPECT_EQ(full.text(), "hello");
    EXPECT_EQ(full.text2(), "note");
    EXPECT_EQ(Ids(full.ids().begin(), full.ids().end()), (Ids{7, 3}));
    // Nothing changed in the cache before a reply.
    EXPECT_EQ(remarkOf(1), "Al");
    EXPECT_TRUE(manager->isBuddy(2));
}

TEST_F(BuddyChangesTest, CallsFromOtherThreadsReturnAtOnceAndCancelledOnesSendNothing) {
    {
        // Occupies the logic thread until release(), so whatever the manager queues there stays
        // pending and the test can look at the state in between.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        manager->deleteBuddy(2);  // returns while the logic thread is held
        // The request is sent from the logic thread, so nothing can have gone out yet.
        EXPECT_TRUE(peer.packetsOf(Cmd::kBuddyDelete).empty());
        blocker.release();
    }
    ASSERT_TRUE(peer.waitForCommand(Cmd::kBuddyDelete, 1));

    {
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        // Would be sent if it ran: 1 is a buddy and "Gone" differs from "Al". Its absence at the
        // end is therefore due to the cancel, not to a refusal.
        manager->renameBuddy(1, "Gone");
        // Must come before the release, so the queued rename finds its manager gone when the
        // thread gets to it.
        manager.reset();
        blocker.release();
    }
    // A new manager is needed to send the marker that proves the rename did not go out.
    start();
    flushRequests();
    EXPECT_TRUE(peer.packetsOf(Cmd::kBuddyRename).empty());
}

// --- Replies --------------------------------------------------------------------------------------

TEST_F(BuddyChangesTest, RenameRepliesDirectAndRelayed) {
    std::string seenInHandler;
    auto& signals = *SingletonT<Framework::SignalManager2>::getInstance();
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> connections;
    // Reads the cache from inside the signal. This shows that the new remark is in place before
    // listeners are told, and that a listener may call back into the manager.
    connections.add(signals.connect<NamedSignals::BuddyInfoUpdated::Sig>(
        "BuddyInfoUpdated",
        [&](unsigned, UserPtr, unsigned) {
            UserPtr user;
            if (manager->getUserInfo(1, user)) seenInHandler = user->remarkName;
        },
        "Test::renamed"));

    peer.replyTo(Cmd::kBuddyRename, LoopbackPeer::Reply());
    manager->renameBuddy(1, "Bo");
    waitHandled("onBuddyRenameReply", 1);
    EXPECT_EQ(remarkOf(1), "Bo");
    EXPECT_EQ(seenInHandler, "Bo");

    LoopbackPeer::Reply refused;
    refused.err = 5;
    // Replaces the answer set above for later renames.
    peer.replyTo(Cmd::kBuddyRename, refused);
    manager->renameBuddy(1, "Zed");
    waitHandled("onBuddyRenameReply", 2);
    EXPECT_EQ(log.count("on_bud_rename_rep|err=5"), 1u);
    EXPECT_EQ(log.count("bud_rename|uid=1, name=Zed"), 1u);
    // A refused rename leaves the earlier remark in place.
    EXPECT_EQ(remarkOf(1), "Bo");

    // Relayed from another client of the same user (context 0), and one for an uncached id.
    ZefData::BuddyRenameRequest relayed;
    relayed.set_uid(1);
    relayed.set_name("Cy");
    ASSERT_TRUE(pushSynced(Cmd::kBuddyRename, 0, relayed.SerializeAsString()));
    waitHandled("onBuddyRenameReply", 3);
    // Handled like the others, but with no cached user to change it gives neither a rename log
    // line nor a signal.
    relayed.set_uid(99);
    ASSERT_TRUE(pushSynced(Cmd::kBuddyRename, 0, relayed.SerializeAsString()));
    waitHandled("onBuddyRenameReply", 4);
    EXPECT_EQ(remarkOf(1), "Cy");
    EXPECT_EQ(log.count("bud_rename|uid=99"), 0u);

    const auto calls = recorder.calls<NamedSignals::BuddyInfoUpdated::Sig>("BuddyInfoUpdated");
    // Four replies give three signals: the one for uid 99 has none, while the refused one is still
    // reported, with its error and the unchanged user.
    ASSERT_EQ(calls.size(), 3u);
    const unsigned results[] = {0, 5, 0};
    // The first record must still read "Bo" although the cache has moved on to "Cy", so a record
    // handed to listeners is not altered by a later rename.
    const char* remarks[] = {"Bo", "Bo", "Cy"};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(std::get<0>(calls[i]), results[i]);
        ASSERT_TRUE(std::get<1>(calls[i]));
        EXPECT_EQ(std::get<1>(calls[i])->uid, 1u);
        EXPECT_EQ(std::get<1>(calls[i])->remarkName, remarks[i]);
        EXPECT_EQ(std::get<2>(calls[i]), 1u);
    }
    // Stored: seen after a reload.
    connections.release();
    start();
    EXPECT_EQ(remarkOf(1), "Cy");
}

TEST_F(BuddyChangesTest, DeleteAndBuddyRequestReplies) {
    // Result 115 counts as done, like 0: the buddy is removed although the peer returned an error.
    // Result 3 stands for the errors that keep the buddy.
    const struct {
        uint64_t uid;
        unsigned result;
        bool removed;
    } cases[] = {{2, 0, true}, {3, 115, true}, {4, 3, false}};
    size_t handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        LoopbackPeer::Reply reply;
        reply.err = c.result;
        peer.replyTo(Cmd::kBuddyDelete, reply);
        manager->deleteBuddy(c.uid);
        // Each round adds one reply, so the running total grows with the loop.
        waitHandled("onBuddyDeleteReply", ++handled);
        EXPECT_EQ(manager->isBuddy(c.uid), !c.removed);
        EXPECT_EQ(storedBuddies().count(c.uid) == 0, c.removed);
        EXPECT_EQ(log.count("bud_delted|uid=" + std::to_string(c.uid)), 1u);
        // Listeners get the peer's result unchanged, so the removal of uid 3 is reported with 115
        // and not with 0.
        EXPECT_EQ(recorder.calls<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted").back(),
                  std::make_tuple(c.result, c.uid));
    }
    EXPECT_EQ(log.count("on_bud_delete_rep|err=3"), 1u);
    // Together with the line above: of the three replies only the one with 3 is logged as an
    // error, so 115 is not.
    EXPECT_EQ(log.count("on_bud_delete_rep|"), 1u);

    ZefData::RequestBuddyAddReply added;
    added.set_request_id(77);
    peer.replyTo(Cmd::kRequestBuddyAdd, LoopbackPeer::replyWith(added));
    manager->requestBuddyAdd(9, {}, "", "");
    waitHandled("onRequestBuddyAddReply", 1);
    // The same body with an error: the request id is not logged this time, only the error.
    peer.replyTo(Cmd::kRequestBuddyAdd, LoopbackPeer::replyWith(added, 4));
    manager->requestBuddyAdd(10, {}, "", "");
    waitHandled("onRequestBuddyAddReply", 2);
    EXPECT_EQ(log.count("req_bud_add|uid=9, rid=77"), 1u);
    EXPECT_EQ(log.count("on_req_bud_add_rep|err=4"), 1u);
    // The reply set up here holds no uid, so 9 and 10 must come from the requests that were
    // answered.
    EXPECT_EQ(recorder.calls<NamedSignals::BuddyAddRequestResult::Sig>("BuddyAddRequestResult"),
              (std::vector<std::tuple<unsigned, uint64_t>>{{0u, 9u}, {4u, 10u}}));
    // An accepted request does not make a buddy; the test below shows that a push does.
    EXPECT_FALSE(manager->isBuddy(9));
}

// --- Pushes ---------------------------------------------------------------------------------------

TEST_F(BuddyChangesTest, BuddyPushesAddAndRemoveAndAskForWhatIsMissing) {
    // One push covers three cases: 1 is already a buddy and gets a new remark, 40 is not cached,
    // and 2 is removed.
    ZefData::BuddyNotifyRequest push;
    auto* known = push.add_added_buddies();
    known->set_uid(1);
    known->set_field3("Ace");
    auto* fresh = push.add_added_buddies();
    fresh->set_uid(40);
    fresh->set_field3("Newbie");
    push.add_removed_uids(2);
    ASSERT_TRUE(peer.push(Cmd::kBuddyNotify, push));
    waitPushed("onBuddyNotifyRequest", 1);

    const auto added = recorder.calls<NamedSignals::BuddyAdded::Sig>("BuddyAdded");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(std::get<0>(added[0])->uid, 1u);
    EXPECT_EQ(std::get<0>(added[0])->remarkName, "Ace");
    EXPECT_EQ(std::get<0>(added[0])->name, "user1");  // merged into the cached record
    EXPECT_EQ(std::get<0>(added[1])->uid, 40u);
    EXPECT_TRUE(manager->isBuddy(40));
    EXPECT_FALSE(manager->isBuddy(2));
    // The database follows the push as well: 2 is gone, 40 is new, and 1 is updated.
    EXPECT_EQ(storedBuddies(), (std::set<uint64_t>{1, 3, 4, 40}));
    EXPECT_EQ(log.count("bud_added|uid=1"), 1u);
    EXPECT_EQ(log.count("bud_deleted|uid=2"), 1u);
    // A removal that comes by push has no result of its own and is reported with 0.
    EXPECT_EQ(recorder.calls<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted"),
              (std::vector<std::tuple<unsigned, uint64_t>>{{0u, 2u}}));

    // One Kez request for all added, one basic request for the new one only.
    clock.advance(std::chrono::milliseconds(2001));
    // The clock has just moved 2001 ms on; draining lets the work due by then run and send the
    // collected requests.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserKezInfoListGet, 1));
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserBasicInfoListGet, 1));
    const auto kez = parsedAs<ZefData::UserKezInfoListGetRequest>(peer.packetsOf(Cmd::kUserKezInfoListGet)[0]);
    EXPECT_EQ(Ids(kez.uids().begin(), kez.uids().end()), (Ids{1, 40}));
    const auto basic =
        parsedAs<ZefData::UserBasicInfoListGetRequest>(peer.packetsOf(Cmd::kUserBasicInfoListGet)[0]);
    ASSERT_EQ(basic.basic_infos_size(), 1);
    EXPECT_EQ(basic.basic_infos(0).uid(), 40u);

    // A push that only removes asks for nothing.
    ZefData::BuddyNotifyRequest removeOnly;
    removeOnly.add_removed_uids(3);
    ASSERT_TRUE(peer.push(Cmd::kBuddyNotify, removeOnly));
    waitPushed("onBuddyNotifyRequest", 2);
    // The same wait as before, so a request delayed in the same way would be due by now and the
    // flush would bring it to light.
    clock.advance(std::chrono::milliseconds(2001));
    flushRequests();
    // Totals for the whole test: both requests date from the first push.
    EXPECT_EQ(peer.packetsOf(Cmd::kUserKezInfoListGet).size(), 1u);
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBasicInfoListGet).size(), 1u);
    EXPECT_FALSE(manager->isBuddy(3));

    // Another module blacklists a buddy.
    emitNamedSignal<void(uint64_t)>(NamedSignals::kBuddyBlacklisted, uint64_t{4});
    // The manager handles the signal on the logic thread, so the removal is visible only after
    // this.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_FALSE(manager->isBuddy(4));
    EXPECT_EQ(storedBuddies(), (std::set<uint64_t>{1, 40}));
}

TEST_F(BuddyChangesTest, UserInfoPushMergesEveryRecord) {
    ZefData::UserInfoNotifyRequest push;
    // 1 is a cached buddy and must be merged; 50 is unknown and must be created.
    for (uint64_t uid : {1, 50}) {
        auto* full = push.add_full_infos();
        full->mutable_basic_info()->set_uid(uid);
        full->mutable_basic_info()->set_user_name("pushed" + std::to_string(uid));
        full->mutable_zef_info()->set_uid(uid);
        full->mutable_zef_info()->set_signature("sig" + std::to_string(uid));
    }
    ASSERT_TRUE(peer.push(Cmd::kUserInfoNotify, push));
    waitPushed("onUserInfoNotifyRequest", 1);
    EXPECT_EQ(log.count("user_info_notify|size=2"), 1u);
    const auto calls = recorder.calls<NamedSignals::UserFullInfoListUpdated::Sig>("UserFullInfoListUpdated");
    ASSERT_EQ(calls.size(), 1u);
    // One signal for the whole push, with the ids in the order they came.
    EXPECT_EQ(std::get<0>(calls[0]), (Ids{1, 50}));
    UserPtr user;
    ASSERT_TRUE(manager->getUserInfo(50, user));
    EXPECT_EQ(user->signature, "sig50");
    ASSERT_TRUE(manager->getUserInfo(1, user));
    EXPECT_EQ(user->name, "pushed1");
    EXPECT_EQ(user->remarkName, "Al");  // the buddy part stays

    // An empty push is handled without a signal, so listeners are not woken for nothing.
    ASSERT_TRUE(peer.push(Cmd::kUserInfoNotify, ZefData::UserInfoNotifyRequest()));
    waitPushed("onUserInfoNotifyRequest", 2);
    EXPECT_EQ(recorder.count("UserFullInfoListUpdated"), 1u);
}

// --- Recommended buddies --------------------------------------------------------------------------

TEST_F(BuddyChangesTest, RecommendedBuddiesAreAskedForOnceAtATime) {
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyRecommendRefreshPeriod, 600));
    // Holds one entry on purpose: a call that returns false must leave both the list and the stamp
    // alone.
    RecommendList out{boost::make_shared<Data::UserBuddyRecommendInfo>()};
    uint64_t stamp = 0;
    // With no list yet the call returns false and sends a request. The second call finds that
    // request still open and sends none.
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, out));
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(stamp, 0u);
    flushRequests();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 1u);

    auto reply = boost::make_shared<ZefData::UserBuddyRecommendListGetReply>();
    // Deliberately out of order, giving uids 105, 109 and 107, so the descending order checked
    // below has to come from the manager.
    for (uint32_t value : {5u, 9u, 7u}) {
        auto* entry = reply->add_recommendations();
        entry->mutable_basic_info()->set_uid(100 + value);
        entry->set_recommendation_value(value);
    }
    // Hands the reply straight to the handler, so the test decides when the open request ends, and
    // with which result.
    auto deliver = [this](unsigned result, boost::shared_ptr<ZefData::UserBuddyRecommendListGetReply> body) {
        manager->onUserBuddyRecommendListGetReply(Cmd::kUserBuddyRecommendListGet, result, 0, 0, body,
                                                  boost::make_shared<ZefData::EmptyPacket>());
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };
    deliver(0, reply);
    EXPECT_EQ(recorder.count("MyBuddyRecommendListUpdated"), 1u);
    EXPECT_TRUE(manager->getBuddyRecommendList(stamp, out));
    // The clock at the reply plus the period: 1'000'000 + 600. Callers pass it back to say which
    // list they hold.
    EXPECT_EQ(stamp, 1'000'600u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->recommendationValue, 9u);
    EXPECT_EQ(out[1]->recommendationValue, 7u);
    EXPECT_EQ(out[2]->recommendationValue, 5u);
    EXPECT_EQ(out[0]->user.uid, 109u);
    // Neither the reply nor the cache has a name for 109, so it stays empty.
    EXPECT_EQ(out[0]->user.name, "");
    RecommendList again;
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, again));  // same stamp
    EXPECT_TRUE(again.empty());
    // The kept list is still in reply order: another caller sorts its own copy.
    uint64_t other = 1;
    // A stamp of 1 matches no list, so this caller gets the full one.
    RecommendList second;
    EXPECT_TRUE(manager->getBuddyRecommendList(other, second));
    // Compares pointers: both callers have their own list, but the entries in it are shared.
    EXPECT_EQ(second[0], out[0]);
    flushRequests();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 1u);

    // Expired: one request until its reply; an error reply changes nothing but lets the next
    // call ask again.
    clock.setWallSeconds(1'000'601);
    // One second past the stamp, so a refresh is sent. The result is still false because the
    // caller already holds the newest list.
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, again));
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, again));
    flushRequests();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 2u);
    deliver(3, boost::make_shared<ZefData::UserBuddyRecommendListGetReply>());
    EXPECT_EQ(log.count("on_usr_bud_recom_list_get_rep|err=3"), 1u);
    EXPECT_EQ(recorder.count("MyBuddyRecommendListUpdated"), 1u);
    uint64_t fresh = 0;
    // The expired list is still served, with its old stamp, to a caller who has none. The call
    // also sends the third request, as the error reply ended the second.
    EXPECT_TRUE(manager->getBuddyRecommendList(fresh, again));
    EXPECT_EQ(fresh, 1'000'600u);
    EXPECT_EQ(again.size(), 3u);
    flushRequests();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 3u);
    // How the other ends of a request let the next call ask: UserInfoBatchTest's outcome table.
}

// A clock set back holds neither the refresh (it follows the time that passed) nor the list
// (each reply gives a newer stamp, so a caller holding the last one gets the new list).
TEST_F(BuddyChangesTest, RecommendedBuddiesRefreshAfterTheClockWasSetBack) {
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyRecommendRefreshPeriod, 600));
    // Delivers a successful reply with a single entry, so its value tells the old list from the
    // new one.
    auto deliver = [this](uint32_t value) {
        auto reply = boost::make_shared<ZefData::UserBuddyRecommendListGetReply>();
        auto* entry = reply->add_recommendations();
        entry->mutable_basic_info()->set_uid(100 + value);
        entry->set_recommendation_value(value);
        manager->onUserBuddyRecommendListGetReply(Cmd::kUserBuddyRecommendListGet, 0, 0, 0, reply,
                                                  boost::make_shared<ZefData::EmptyPacket>());
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };
    RecommendList out;
    uint64_t stamp = 0;
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, out));
    flushRequests();
    ASSERT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 1u);
    deliver(5);
    EXPECT_TRUE(manager->getBuddyRecommendList(stamp, out));
    EXPECT_EQ(stamp, 1'000'600u);

    clock.setWallSeconds(1'000'000 - 86'400);
    // Only 300 of the 600 seconds have passed since the reply, so no request is due yet, whatever
    // the wall clock says.
    clock.advance(std::chrono::seconds(300));
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, out));
    flushRequests();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 1u) << "not before the period has passed";
    // Brings the time passed to 601 seconds, just over the period. The wall clock is still almost
    // a day below the stamp, so comparing the two would hold the refresh back.
    clock.advance(std::chrono::seconds(301));
    // False because the caller's stamp is still the current one; the call is made for the request
    // it sends.
    EXPECT_FALSE(manager->getBuddyRecommendList(stamp, out));
    flushRequests();
    ASSERT_EQ(peer.packetsOf(Cmd::kUserBuddyRecommendListGet).size(), 2u);

    deliver(8);
    EXPECT_TRUE(manager->getBuddyRecommendList(stamp, out));
    // With the clock near 913'600, adding the period would give a stamp far below the old one. The
    // new stamp has to be pushed past the last, or it would not count as newer.
    EXPECT_GT(stamp, 1'000'600u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->recommendationValue, 8u);
}

}  // namespace
