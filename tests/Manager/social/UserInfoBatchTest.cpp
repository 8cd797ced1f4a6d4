// Batched user-information requests and buddy list synchronisation on a real host: requests go
// to a loopback peer, which answers as each test scripts it; the batch delay runs on the test
// clock; the cache is loaded from a real database in a temporary folder.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/ListVersionInfo.h"
#include "host/datamodel/UserBuddyRecommendInfo.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/Manager/social/UserInfoTestSupport.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/RequestOutcomes.h"

namespace {

namespace Cmd = ZefData::Cmd;
using UserInfoTest::waitForLog;
using ZefTest::LoopbackPeer;
using Ids = std::vector<uint64_t>;

// Assigned to the own-info fake in SetUp(), so the uid is in place before start() builds a
// UserInfoManager.
constexpr uint64_t kMe = 500;

// A body that does not parse is a non-fatal failure and the message is still returned: ASSERT_
// needs a void function, and this one returns a value. Later checks then run on whatever was
// parsed.
template <class Message>
Message parsed(const LoopbackPeer::Packet& packet) {
    Message message;
    EXPECT_TRUE(message.ParseFromString(packet.body));
    return message;
}

// Keeps the order of the entries on the wire, so comparing the result with an expected list checks
// the order of the ids as well as their presence.
Ids basicIds(const LoopbackPeer::Packet& packet) {
    const auto request = parsed<ZefData::UserBasicInfoListGetRequest>(packet);
    Ids ids;
    for (const auto& entry : request.basic_infos()) ids.push_back(entry.uid());
    return ids;
}

// Both ends are included: range(1, 50) gives 50 ids, and from > to gives none. The largest
// uint64_t must not be passed as `to`, since the loop condition would then hold forever.
Ids range(uint64_t from, uint64_t to) {
    Ids ids;
    for (uint64_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
}

// A test first fills the database with saveUser() and saveBuddy(), then calls start(), which loads
// the cache from it. After that it queues ids, moves the clock with runBatches() and waits for the
// scripted answers with waitHandled(). Rows saved after start() are in the database but not in the
// running manager's cache.
class UserInfoBatchTest : public RouterTest::ConnectedHost {
protected:
    void SetUp() override {
        ConnectedHost::SetUp();
        // The getter makes the registered fake appear in myInfos, and the size check confirms
        // there is exactly one before myInfos[0] is used. The shared pointer is kept as a member
        // because myInfos holds raw pointers.
        myInfo = getMyInfoManager();
        ASSERT_EQ(myInfos.size(), 1u);
        myInfos[0]->myUid = kMe;
        versions = getVersionControlManager();
        ASSERT_EQ(versionFakes.size(), 1u);
        settings = getSettingsManager();
        // Base of the wall clock. The due times in the Kez tests are chosen around it: 1'000'100
        // lies ahead, 999'999 lies behind.
        clock.setWallSeconds(1'000'000);
        // Recording begins before any test calls start(), so signals sent by the load itself are
        // counted too. Tests that count signals after a load must include those or take the count
        // first.
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted"));
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyListUpdated::Sig>("BuddyListUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::BuddyKezInfoListUpdated::Sig>("BuddyKezInfoListUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::UserBasicInfoListUpdated::Sig>("UserBasicInfoListUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::UserInfoQueryReply::Sig>("UserInfoQueryReply"));
    }
    void TearDown() override {
        // The manager goes first, while the host, its database and its network are still up.
        manager.reset();
        ConnectedHost::TearDown();
    }

    Database::DatabaseManager& db() { return *host.host().databaseManager(); }
    std::string dbPath() const { return host.dataDir() + "/" + Database::DatabaseManager::kFileName; }

    // A zefVersion of -1 means that no Zef part is stored; 0 is a real version, hence the negative
    // marker. A failed ASSERT in here leaves this helper but not the calling test.
    void saveUser(uint64_t uid, uint32_t basicVersion, bool buddy, int zefVersion = -1) {
        Data::UserInfo user;
        user.uid = uid;
        user.name = "user" + std::to_string(uid);
        user.basicVersion = basicVersion;
        // Marks the basic part as known, which is what keeps getUserInfoWithRefresh() from asking
        // for the user again.
        user.complete = true;
        ASSERT_TRUE(db().saveUserBasicInfo(user));
        if (zefVersion >= 0) {
            user.signature = "sig";
            user.zefVersion = static_cast<uint32_t>(zefVersion);
            user.hasZefInfo = true;
            ASSERT_TRUE(db().saveUserZefInfo(user));
        }
        if (buddy) saveBuddy(uid);
    }
    // Writes the buddy row alone, with no name or version. Used without saveUser(), it gives a
    // user who is known as a buddy but has incomplete information.
    void saveBuddy(uint64_t uid) {
        Data::UserInfo user;
        user.uid = uid;
        user.buddy = true;
        ASSERT_TRUE(db().saveBuddyInfo(user));
    }
    // May be called again in the same test: the new manager is built first, the old one is
    // destroyed on assignment, and the new cache is then filled from the database. Checks after a
    // second start() therefore show what was stored, not what was cached.
    void start() {
        manager = std::make_unique<ZefCore::UserInfoManager>();
        manager->initFromDatabase();
    }
    // Reads the table, not the manager's cache, so a test can tell a buddy removed from memory
    // from one removed on disk.
    std::set<uint64_t> storedBuddies() {
        std::set<uint64_t> ids;
        EXPECT_TRUE(db().getBuddyUidList(ids));
        return ids;
    }

    // Lets the batch delay pass and waits until the requests of the run reached the peer.
    void runBatches(unsigned command = 0, size_t expectedTotal = 0) {
        // The queueing calls schedule the run on the logic thread: let them first.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // Just past the delay of two seconds. The first batching test pins it from both sides:
        // nothing is sent after 1999 ms, and the requests are out after 2001 ms.
        clock.advance(std::chrono::milliseconds(2001));
        // The run itself happens on the logic thread, so it has to be drained again once its time
        // has come.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // Command 0 skips the wait, for runs that should send nothing. expectedTotal counts the
        // packets of that command received so far, not those of this run: after three packets, a
        // run that sends one more waits for 4.
        if (command != 0) {
            ASSERT_TRUE(peer.waitForCommand(command, expectedTotal));
        }
    }
    // Waits until the manager handled `count` replies in all with that handler.
    void waitHandled(const std::string& handler, size_t count) {
        // `count` is a running total since the log was last cleared. The comma closes the
        // handler's name, so a longer name with the same beginning does not match.
        ASSERT_TRUE(waitForLog(log, "typed_rep|handler=" + handler + ",", count));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Sends a request of our own through the network manager (as another sender of the command
    // would), answered by the peer as scripted.
    void sendOwn(unsigned command, const google::protobuf::MessageLite& message, unsigned long long context) {
        // The concrete type is not known here, so New() makes an empty message of the same type
        // and a round trip through the serialised form fills it. The request gets its own copy and
        // does not depend on the caller's local message.
        auto copy = boost::shared_ptr<google::protobuf::MessageLite>(message.New());
        copy->ParseFromString(message.SerializeAsString());
        ASSERT_TRUE(network()->sendRequest(command, copy, Net::StatusCallback(), context));
    }

    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    // Drives the batch delay, the request time-outs and the wall time, so no test has to sleep for
    // them.
    Clock::TestClock clock;
    NamedSignalHolder signalHolder = createNamedSignals();
    ZefTest::SignalRecorder recorder;
    // Members are initialised from top to bottom. The journal and the two vectors must come before
    // the registerFake() members below, which are given references or pointers to them.
    ZefTest::Journal journal;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos;
    std::vector<ZefTest::VersionControlManagerFake*> versionFakes;
    std::shared_ptr<void> myInfoClass = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal, "", &myInfos);
    std::shared_ptr<void> versionClass =
        ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal, "", &versionFakes);
    std::shared_ptr<void> settingsClass = ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal);
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo;
    std::shared_ptr<ZefCore::IVersionControlManager> versions;
    std::shared_ptr<ZefCore::ISettingsManager> settings;
    // Null until start() is called. Being the last member, it is also the first to be destroyed
    // should TearDown() not have reset it.
    std::unique_ptr<ZefCore::UserInfoManager> manager;
};

// --- Batching -------------------------------------------------------------------------------------

TEST_F(UserInfoBatchTest, OneRunSendsEveryQueuedIdInAscendingRequestsOfFifty) {
    start();
    Ids ids = range(1, 120);
    // The fixed seed makes the shuffle repeatable. Mixed input shows that the ascending order on
    // the wire comes from the queue and not from the caller.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    // Two calls with 60 ids each land in one run. Sent separately they would give requests of 50,
    // 10, 50 and 10 instead of the full ones expected below.
    manager->sendUpdateUserBasicInfoListRequest(Ids(ids.begin(), ids.begin() + 60));
    manager->sendUpdateUserBasicInfoListRequest(Ids(ids.begin() + 60, ids.end()));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The steps add up to 1500 + 499 = 1999 ms, then 2 more for 2001. Ids 121 and 7 join at 1500
    // ms; if they restarted the delay, the run would not be due before 3500 ms and the wait for
    // three packets would fail.
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Queued meanwhile: rides along, and does not postpone the run.
    manager->sendUpdateUserBasicInfoListRequest({121, 7});
    ASSERT_TRUE(ZefTest::drainLogicThread());
    clock.advance(std::chrono::milliseconds(499));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBasicInfoListGet).size(), 0u);
    clock.advance(std::chrono::milliseconds(2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserBasicInfoListGet, 3));
    const auto packets = peer.packetsOf(Cmd::kUserBasicInfoListGet);
    // 7 was queued twice but counts once, so there are 121 distinct ids: 50 + 50 + 21.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(basicIds(packets[0]), range(1, 50));
    EXPECT_EQ(basicIds(packets[1]), range(51, 100));
    EXPECT_EQ(basicIds(packets[2]), range(101, 121));

    // The queue is empty: the next run sends nothing new for them, since all are in flight.
    manager->sendUpdateUserBasicInfoListRequest({5, 130});
    // 5 was sent in the first packet and has had no answer, so it is left out; 130 is new and
    // makes the fourth packet.
    runBatches(Cmd::kUserBasicInfoListGet, 4);
    EXPECT_EQ(basicIds(peer.packetsOf(Cmd::kUserBasicInfoListGet)[3]), (Ids{130}));
    manager->sendUpdateUserBasicInfoListRequest({5, 130});
    // Now 130 is in flight as well and the run has nothing to send. No packet can be waited for,
    // so the total is checked to be still 4.
    runBatches();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBasicInfoListGet).size(), 4u);
}

TEST_F(UserInfoBatchTest, EachKindFillsItsEntriesByItsOwnRule) {
    saveUser(1, 7, true, 5);  // complete, with a Zef part
    saveUser(2, 3, false);    // complete, no Zef part
    saveBuddy(3);             // known only as a buddy: incomplete
    start();
    const Ids asked{1, 2, 3, 4};  // 4 is unknown
    manager->sendUpdateUserBasicInfoListRequest(asked);
    manager->sendUpdateUserZefInfoListRequest(asked);
    manager->sendUpdateUserFullInfoListRequest(asked);
    manager->sendUpdateUserKezInfoListRequest(asked);
    // Each kind is waited for by its own command, so the test does not depend on the order in
    // which the four kinds leave.
    runBatches(Cmd::kUserKezInfoListGet, 1);
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserBasicInfoListGet, 1));
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserZefInfoListGet, 1));
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserFullInfoListGet, 1));

    const auto basic = parsed<ZefData::UserBasicInfoListGetRequest>(peer.packetsOf(Cmd::kUserBasicInfoListGet)[0]);
    ASSERT_EQ(basic.basic_infos_size(), 4);
    // Users 1 and 2 are sent with their stored versions 7 and 3. User 3, known only as a buddy,
    // and the unknown user 4 are sent with 0.
    const uint32_t basicVersions[] = {7, 3, 0, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(basic.basic_infos(i).uid(), asked[static_cast<size_t>(i)]);
        // The version field must be present even when it is 0, not left out as a default.
        EXPECT_TRUE(basic.basic_infos(i).has_info_version());
        EXPECT_EQ(basic.basic_infos(i).info_version(), basicVersions[i]) << i;
    }
    const auto zef = parsed<ZefData::UserZefInfoListGetRequest>(peer.packetsOf(Cmd::kUserZefInfoListGet)[0]);
    ASSERT_EQ(zef.zef_infos_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(zef.zef_infos(i).has_info_version());
        // Only user 1 has a Zef part, at version 5. User 2 has complete basic information, but
        // that does not count here, so it goes out with 0.
        EXPECT_EQ(zef.zef_infos(i).info_version(), i == 0 ? 5u : 0u) << i;
    }
    const auto full = parsed<ZefData::UserFullInfoListGetRequest>(peer.packetsOf(Cmd::kUserFullInfoListGet)[0]);
    EXPECT_EQ(Ids(full.uids().begin(), full.uids().end()), asked);
    const auto kez = parsed<ZefData::UserKezInfoListGetRequest>(peer.packetsOf(Cmd::kUserKezInfoListGet)[0]);
    EXPECT_EQ(Ids(kez.uids().begin(), kez.uids().end()), asked);

    // Again, nothing answered yet: basic and full are in flight; the Zef part of 1 was asked
    // for once; Kez asks again.
    manager->sendUpdateUserBasicInfoListRequest(asked);
    manager->sendUpdateUserZefInfoListRequest(asked);
    manager->sendUpdateUserFullInfoListRequest(asked);
    manager->sendUpdateUserKezInfoListRequest(asked);
    runBatches(Cmd::kUserKezInfoListGet, 2);
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserZefInfoListGet, 2));
    const auto zef2 = parsed<ZefData::UserZefInfoListGetRequest>(peer.packetsOf(Cmd::kUserZefInfoListGet)[1]);
    // User 1 has dropped out, because its Zef part was already asked for; 2, 3 and 4 have none and
    // are asked for again. The first entry is therefore 2.
    ASSERT_EQ(zef2.zef_infos_size(), 3);
    EXPECT_EQ(zef2.zef_infos(0).uid(), 2u);
    EXPECT_EQ(peer.packetsOf(Cmd::kUserBasicInfoListGet).size(), 1u);
    EXPECT_EQ(peer.packetsOf(Cmd::kUserFullInfoListGet).size(), 1u);
}

TEST_F(UserInfoBatchTest, CacheOperationsQueueTheRightKinds) {
    saveUser(1, 1, true);
    saveUser(2, 1, true);
    saveUser(3, 1, false);
    start();
    boost::shared_ptr<Data::UserInfo> out;
    // An unknown user gives false and is queued for basic information. That is the 300 in the
    // request checked below.
    EXPECT_FALSE(manager->getUserInfoWithRefresh(300, out));
    EXPECT_TRUE(manager->getUserInfoWithRefresh(3, out));  // complete: not asked for
    // Queues the Zef part of the buddies 1 and 2; user 3 is cached but is no buddy and must not
    // turn up in the request.
    manager->updateAllBuddyZefInfo();
    std::vector<boost::shared_ptr<Data::UserKezInfo>> kez;
    EXPECT_FALSE(manager->getBuddyKezInfoList(kez));  // no buddy has one: both are asked for
    runBatches(Cmd::kUserKezInfoListGet, 1);
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserBasicInfoListGet, 1));
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserZefInfoListGet, 1));
    EXPECT_EQ(basicIds(peer.packetsOf(Cmd::kUserBasicInfoListGet)[0]), (Ids{300}));
    const auto zef = parsed<ZefData::UserZefInfoListGetRequest>(peer.packetsOf(Cmd::kUserZefInfoListGet)[0]);
    ASSERT_EQ(zef.zef_infos_size(), 2);
    // Compared as a set, since this test is about which ids are queued and not about their order.
    std::set<uint64_t> zefIds{zef.zef_infos(0).uid(), zef.zef_infos(1).uid()};
    EXPECT_EQ(zefIds, (std::set<uint64_t>{1, 2}));

    // Kez records known: asked again only once 7017 lies in the past.
    Data::UserKezInfo record;
    record.uid = 1;
    record.valid = true;
    // Only buddy 1 gets a record. One record is enough for getBuddyKezInfoList() to return true
    // below, although buddy 2 still has none.
    ASSERT_TRUE(db().saveUserKezInfo(record));
    start();
    // The due time lies about 100 s ahead of the wall clock, so the list is returned without a new
    // request and the packet count stays at 1.
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyKezDueTime, 1'000'100));
    EXPECT_TRUE(manager->getBuddyKezInfoList(kez));
    runBatches();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserKezInfoListGet).size(), 1u);
    // One second before the base time, so the records are due and the next call queues a request.
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyKezDueTime, 999'999));
    EXPECT_TRUE(manager->getBuddyKezInfoList(kez));
    runBatches(Cmd::kUserKezInfoListGet, 2);
    const auto kezRequest = parsed<ZefData::UserKezInfoListGetRequest>(peer.packetsOf(Cmd::kUserKezInfoListGet)[1]);
    // When the records are due, the request covers both buddies, the one with a record and the one
    // without.
    EXPECT_EQ(Ids(kezRequest.uids().begin(), kezRequest.uids().end()), (Ids{1, 2}));
}

// The buddies' Kez records are due again once the stored due time has passed, or at once when
// it lies further ahead than one cool-down: the clock was set back since it was written.
TEST_F(UserInfoBatchTest, KezRecordsAreDueAgainAfterTheClockWasSetBack) {
    saveUser(1, 1, true);
    Data::UserKezInfo record;
    record.uid = 1;
    record.valid = true;
    ASSERT_TRUE(db().saveUserKezInfo(record));
    start();
    // Written by a reply at 1'000'000 with a cool-down of 600 s.
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyKezDueTime, 1'000'600));
    struct Case {
        const char* name;
        int64_t now;
        bool asked;
    };
    // With a cool-down of 600 s and a due time of 1'000'600: at 1'000'100 it is 500 s ahead, which
    // is within one cool-down, so nothing is asked. At 913'600 it is 87'000 s ahead, more than a
    // cool-down can explain, so it is asked. At 1'000'700 it passed 100 s ago.
    const Case cases[] = {
        {"within the cool-down", 1'000'100, false},
        {"the clock set back a day", 1'000'000 - 86'400, true},
        {"past the due time", 1'000'700, true},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setWallSeconds(c.now);
        // Keeps the cool-down at 600 s as seen from each case's own time, so that the cases differ
        // only in how far ahead the stored due time lies.
        myInfos[0]->nextChangeTime = c.now + 600;
        std::vector<boost::shared_ptr<Data::UserKezInfo>> kez;
        EXPECT_TRUE(manager->getBuddyKezInfoList(kez));
        if (c.asked) ++sent;
        // `sent` is the running total across the cases. Where nothing should go out, command 0
        // skips the wait and the count below must be unchanged.
        runBatches(c.asked ? Cmd::kUserKezInfoListGet : 0, sent);
        EXPECT_EQ(peer.packetsOf(Cmd::kUserKezInfoListGet).size(), sent);
    }
}

TEST_F(UserInfoBatchTest, TheQueueOfAKindIsBounded) {
    start();
    // One id more than the queue of a kind holds: 50'000 are kept and one is dropped.
    manager->sendUpdateUserKezInfoListRequest(range(1, 50001));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("user_info_queue_full|cmd=337, dropped=1"), 1u);
    // Ids already queued are no overflow.
    manager->sendUpdateUserKezInfoListRequest(range(1, 10));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("user_info_queue_full"), 1u);
    // 50'000 ids in requests of 50 make 1000 packets.
    runBatches(Cmd::kUserKezInfoListGet, 1000);
    const auto packets = peer.packetsOf(Cmd::kUserKezInfoListGet);
    ASSERT_EQ(packets.size(), 1000u);
    // The last entry of the last request is 50000, so the id that was dropped is the newest,
    // 50001, and none of those already queued.
    EXPECT_EQ(parsed<ZefData::UserKezInfoListGetRequest>(packets.back()).uids(49), 50000u);
}

// --- Replies --------------------------------------------------------------------------------------

TEST_F(UserInfoBatchTest, RepliesOfOtherSendersOrUnknownRequestsChangeNothing) {
    start();
    ZefData::UserBasicInfoListGetReply basicReply;
    ZefData::UserBasicInfo* basic = basicReply.add_basic_infos();
    basic->set_uid(77);
    basic->set_user_name("intruder");
    // The peer would answer with a record for user 77 whoever asks. Whether it is applied depends
    // on the request the reply belongs to.
    peer.replyTo(Cmd::kUserBasicInfoListGet, LoopbackPeer::replyWith(basicReply));
    ZefData::UserZefInfoListGetReply zefReply;
    zefReply.add_zef_infos()->set_uid(77);
    peer.replyTo(Cmd::kUserZefInfoListGet, LoopbackPeer::replyWith(zefReply));
    ZefData::UserFullInfoListGetReply fullReply;
    *fullReply.add_full_infos()->mutable_basic_info() = *basic;
    peer.replyTo(Cmd::kUserFullInfoListGet, LoopbackPeer::replyWith(fullReply));

    ZefData::UserBasicInfoListGetRequest basicRequest;
    basicRequest.add_basic_infos()->set_uid(77);
    ZefData::UserZefInfoListGetRequest zefRequest;
    zefRequest.add_zef_infos()->set_uid(77);
    ZefData::UserFullInfoListGetRequest fullRequest;
    fullRequest.add_uids(77);
    // None of these three contexts is the one the manager uses for that command, so it takes the
    // replies for another sender's and ignores them without a log line.
    sendOwn(Cmd::kUserBasicInfoListGet, basicRequest, 1);
    sendOwn(Cmd::kUserZefInfoListGet, zefRequest, 0);
    sendOwn(Cmd::kUserFullInfoListGet, fullRequest, 5);
    waitHandled("onUserBasicInfoListGetReply", 1);
    waitHandled("onUserZefInfoListGetReply", 1);
    waitHandled("onUserFullInfoListGetReply", 1);
    EXPECT_EQ(log.count("user_info_reply_unknown"), 0u);  // other contexts: silent
    boost::shared_ptr<Data::UserInfo> out;
    // The lookup also queues 77, as it is unknown. The clock is not moved in this test, so that
    // batch does not run and the manager still has no request of its own when the next reply
    // arrives.
    EXPECT_FALSE(manager->getUserInfoWithRefresh(77, out));

    // With the kind's context but for a request this manager never sent.
    sendOwn(Cmd::kUserBasicInfoListGet, basicRequest, 0);
    waitHandled("onUserBasicInfoListGetReply", 2);
    // Here the context matches but no request is recorded, so the reply is logged as unknown and
    // dropped. The user stays uncached and no signal is sent.
    EXPECT_EQ(log.count("user_info_reply_unknown|cmd=289"), 1u);
    EXPECT_FALSE(manager->hasUserInfo(77));
    EXPECT_EQ(recorder.count("UserBasicInfoListUpdated"), 0u);
}

TEST_F(UserInfoBatchTest, BasicReplyMergesStoresAndGivesUnlistedIdsStatusZero) {
    saveUser(5, 1, true);
    saveUser(6, 1, true);
    start();
    // Gives both users a status different from what the reply will set, so that each change can be
    // seen: 5 goes from 0x1201 to 0x1101, 6 goes from 0x1201 to 0.
    ZefData::UserStatusNotifyRequest push;
    for (uint64_t uid : {5, 6}) {
        auto* status = push.add_statuses();
        status->set_uid(uid);
        status->set_online_status(0x1201);
    }
    ASSERT_TRUE(peer.push(Cmd::kUserStatusNotify, push));
    ASSERT_TRUE(waitForLog(log, "usr_app_status_list_updated|size=2"));
    ASSERT_TRUE(ZefTest::drainLogicThread());

    peer.replyTo(Cmd::kUserBasicInfoListGet, [](const LoopbackPeer::Packet&) {
        ZefData::UserBasicInfoListGetReply reply;
        for (uint64_t uid : {5, 6}) {
            auto* basic = reply.add_basic_infos();
            basic->set_uid(uid);
            basic->set_user_name("fresh" + std::to_string(uid));
            basic->set_info_version(9);
        }
        // Status for user 5 only. User 6 is in the reply but has no status entry, which is read as
        // status 0 and not as unchanged.
        auto* status = reply.add_statuses();
        status->set_uid(5);
        status->set_online_status(0x1101);
        return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
    });
    manager->sendUpdateUserBasicInfoListRequest({5, 6});
    runBatches(Cmd::kUserBasicInfoListGet, 1);
    waitHandled("onUserBasicInfoListGetReply", 1);

    // Starts at a value that is not expected, so an output left untouched would be noticed.
    unsigned status = 1;
    EXPECT_TRUE(manager->getUserStatus(5, status));
    EXPECT_EQ(status, 0x1101u);
    EXPECT_TRUE(manager->getUserStatus(6, status));
    // The lookup still succeeds for 6: the status is known and is 0.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(log.count("user_online|"), 0u);  // a reply never pops up
    EXPECT_EQ(log.count("usr_status_list_updated|size=2"), 1u);
    // One signal for the whole reply, carrying both ids, and not one signal per user.
    const auto calls = recorder.calls<NamedSignals::UserBasicInfoListUpdated::Sig>("UserBasicInfoListUpdated");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<0>(calls[0]), (Ids{5, 6}));
    std::string name;
    EXPECT_TRUE(manager->getDisplayName(6, name));
    EXPECT_EQ(name, "fresh6");
    // Stored, and no longer in flight.
    start();
    // The new manager has read its cache from the database, where the name was user6 before.
    // Seeing fresh6 shows that the reply was written there.
    EXPECT_TRUE(manager->getDisplayName(6, name));
    EXPECT_EQ(name, "fresh6");
}

// Every request the manager records ends once, whatever becomes of it: afterwards its record is
// released (ids no longer in flight, Zef marks cleared, the recommend request no longer
// outstanding) and the next call asks again; only a good Zef reply keeps its record from being
// asked for again (it was refreshed).
TEST_F(UserInfoBatchTest, EveryRecordedRequestEndsOnceWhateverBecomesOfIt) {
    using namespace ZefTest;
    using Row = RequestOutcomeRow;
    const auto& rows = kRequestOutcomes;
    // Users with a Zef part at version 4, one per row.
    for (uint64_t uid = 1; uid <= std::size(rows); ++uid) saveUser(uid, 1, true, 4);
    // 60 s, half of the 120 s by which each ask for recommended buddies moves the wall clock, so
    // the list has expired at each call.
    ASSERT_TRUE(host.config()->setUInt64(Config::Ids::kBuddyRecommendRefreshPeriod, 60));
    ASSERT_TRUE(recorder.record<NamedSignals::MyBuddyRecommendListUpdated::Sig>("MyBuddyRecommendListUpdated"));
    start();
    // The same 30 s by which the clock is moved below to let an unanswered request time out.
    network()->setRequestTimeout(std::chrono::seconds(30));

    // What differs between the kinds of request, so that one loop can run each kind through each
    // row of outcomes. `id` is the row's number from 1; each kind turns it into a uid of its own.
    struct Kind {
        const char* name;
        unsigned command;
        std::function<void(uint64_t)> ask;                   // one call of the manager's
        std::function<std::string(uint64_t)> reply;          // a good reply's body
        std::function<bool()> answered;                      // the good reply was handled
        // Beginning of the line logged on failure. The result code of the row is appended to wait
        // for one certain failure, and the bare beginning is used to count them whatever the code.
        const char* errorLine;
        std::function<bool(const LoopbackPeer::Packet&, uint64_t)> asks;  // the request asks for that id
        bool askedAgainAfterReply;
    };
    // Gives no ids for a command it does not know, so a comparison with an expected id then fails
    // instead of passing by accident.
    auto ids = [](const LoopbackPeer::Packet& packet, unsigned command) {
        Ids out;
        if (command == Cmd::kUserBasicInfoListGet) out = basicIds(packet);
        if (command == Cmd::kUserZefInfoListGet) {
            const auto request = parsed<ZefData::UserZefInfoListGetRequest>(packet);
            for (const auto& e : request.zef_infos()) out.push_back(e.uid());
        }
        if (command == Cmd::kUserFullInfoListGet) {
            const auto request = parsed<ZefData::UserFullInfoListGetRequest>(packet);
            out.assign(request.uids().begin(), request.uids().end());
        }
        return out;
    };
    const Kind kinds[] = {
        {"basic", Cmd::kUserBasicInfoListGet,
         [&](uint64_t id) {
             // The offsets 100 here and 200 for full information keep the uids of the kinds apart,
             // as long as the table has no more than 100 rows.
             manager->sendUpdateUserBasicInfoListRequest({100 + id});
             runBatches();
         },
         [](uint64_t id) {
             ZefData::UserBasicInfoListGetReply reply;
             reply.add_basic_infos()->set_uid(100 + id);
             return reply.SerializeAsString();
         },
         [&] { return log.contains("usr_status_list_updated|size=1"); }, "on_usr_basic_info_list_get_rep|err=",
         [&](const LoopbackPeer::Packet& p, uint64_t id) { return ids(p, Cmd::kUserBasicInfoListGet) == Ids{100 + id}; },
         true},
        {"Zef", Cmd::kUserZefInfoListGet,
         [&](uint64_t id) {
             // Uses the saved users directly, because their Zef part at version 4 is what makes
             // the difference: after the reply with version 5 it counts as refreshed and is not
             // asked for again.
             manager->sendUpdateUserZefInfoListRequest({id});
             runBatches();
         },
         [](uint64_t id) {
             ZefData::UserZefInfoListGetReply reply;
             ZefData::UserZefInfo* info = reply.add_zef_infos();
             info->set_uid(id);
             info->set_info_version(5);
             return reply.SerializeAsString();
         },
         [&] { return log.contains("user_zef_info_list_updated|size=1"); }, "on_zef_info_list_get_rep|err=",
         [&](const LoopbackPeer::Packet& p, uint64_t id) { return ids(p, Cmd::kUserZefInfoListGet) == Ids{id}; },
         false},
        {"full", Cmd::kUserFullInfoListGet,
         [&](uint64_t id) {
             manager->sendUpdateUserFullInfoListRequest({200 + id});
             runBatches();
         },
         [](uint64_t id) {
             ZefData::UserFullInfoListGetReply reply;
             reply.add_full_infos()->mutable_basic_info()->set_uid(200 + id);
             return reply.SerializeAsString();
         },
         [&] { return log.contains("usr_full_info_list_updated|size=1"); }, "on_usr_full_info_get_rep|err=",
         [&](const LoopbackPeer::Packet& p, uint64_t id) { return ids(p, Cmd::kUserFullInfoListGet) == Ids{200 + id}; },
         true},
        {"recommended buddies", Cmd::kUserBuddyRecommendListGet,
         [&](uint64_t) {
             // Expired by now: every call may ask, but only one request at a time.
             clock.setWallSeconds(Clock::wallSeconds() + 120);
             // No runBatches() is needed for this kind: the call sends its request without going
             // through the batch queue.
             uint64_t stamp = 0;
             std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>> out;
             manager->getBuddyRecommendList(stamp, out);
         },
         [](uint64_t) { return ZefData::UserBuddyRecommendListGetReply().SerializeAsString(); },
         [&] { return recorder.count("MyBuddyRecommendListUpdated") > 0; }, "on_usr_bud_recom_list_get_rep|err=",
         [](const LoopbackPeer::Packet&, uint64_t) { return true; }, true},
    };

    for (const Kind& kind : kinds) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kind.name) + ": " + row.name);
            // The row's position in the table plus one, matching the users saved above. Each row
            // has its own uid, so a record left by one row cannot hide a fault in the next.
            const uint64_t id = static_cast<uint64_t>(&row - rows) + 1;
            // Lines and signals of earlier rows would otherwise satisfy the waits and spoil the
            // count of error lines.
            log.clear();
            recorder.clear();
            peer.clearScript();
            LoopbackPeer::Reply answer;
            switch (row.outcome) {
                case kReply: answer.body = kind.reply(id); break;
                case kError: answer.err = row.result; break;
                // The literal is split because a hex escape takes as many hex digits as follow:
                // unsplit, the a and b would become part of the escape. The explicit length is
                // that of the four bytes.
                case kUnparsable: answer.body = std::string("\x0a\x05" "ab", 4); break;
                // The connection is cut before the call, so the request fails at once and no
                // packet reaches the peer. That is why this row skips the wait for one below.
                case kRefused: network()->disconnect(); break;
                // The peer gets the request and then drops the connection instead of answering, so
                // here a packet does arrive.
                case kLost: peer.disconnectOn(kind.command); break;
                case kTimeOut: break;
            }
            // For the other outcomes no reply is scripted, so the request stays open until the
            // connection or the clock ends it.
            if (row.outcome == kReply || row.outcome == kError || row.outcome == kUnparsable) {
                peer.replyTo(kind.command, answer);
            }
            // The peer keeps the packets of earlier rows, so the wait is for one more than it has
            // now.
            const size_t before = peer.packetsOf(kind.command).size();
            kind.ask(id);
            if (row.outcome != kRefused) {
                ASSERT_TRUE(peer.waitForCommand(kind.command, before + 1));
            }
            if (row.outcome == kTimeOut) clock.advance(std::chrono::seconds(30));
            if (row.outcome == kReply) {
                ASSERT_TRUE(ZefTest::eventually(kind.answered));
            } else {
                ASSERT_TRUE(waitForLog(log, kind.errorLine + std::to_string(row.result)));
            }
            ASSERT_TRUE(ZefTest::drainLogicThread());
            // Counted without the code, so a second ending with a different result would show up
            // too. A good reply must leave no error line.
            EXPECT_EQ(log.count(kind.errorLine), row.outcome == kReply ? 0u : 1u);

            // The next call asks again.
            if (!network()->isConnected()) {
                ASSERT_TRUE(network()->connect());
                ASSERT_TRUE(waitConnected());
            }
            peer.clearScript();
            const size_t sent = peer.packetsOf(kind.command).size();
            kind.ask(id);
            if (row.outcome == kReply && !kind.askedAgainAfterReply) {
                // A marker behind it: once that arrived, nothing of this kind went out.
                manager->sendUpdateUserKezInfoListRequest({999});
                // kind.ask() has already moved the clock past its own batch run. Once the Kez
                // request sent after it has arrived, a Zef packet from that run would have been
                // counted.
                runBatches(Cmd::kUserKezInfoListGet, peer.packetsOf(Cmd::kUserKezInfoListGet).size() + 1);
                EXPECT_EQ(peer.packetsOf(kind.command).size(), sent);
                continue;
            }
            // This fails by time-out if the first request is still recorded, because an id in
            // flight is not sent again. The script is empty, so the new request stays open too;
            // for recommended buddies that would keep the next row's call from sending.
            ASSERT_TRUE(peer.waitForCommand(kind.command, sent + 1));
            EXPECT_TRUE(kind.asks(peer.packetsOf(kind.command).back(), id));
            // Let that one end too (a time-out) before the next row.
            clock.advance(std::chrono::seconds(30));
            ASSERT_TRUE(waitForLog(log, kind.errorLine + std::to_string(Net::kResultTimedOut)));
            ASSERT_TRUE(ZefTest::drainLogicThread());
        }
    }
}

// A Kez reply is good whenever it comes: nothing waits for it, so it needs no record (one that
// came after its request timed out used to be dropped).
TEST_F(UserInfoBatchTest, AKezReplyIsAppliedWithoutARecord) {
    saveUser(7, 1, true);
    start();
    // The load announces as well, so the wait further down is for one more than this count.
    const size_t loaded = recorder.count("BuddyKezInfoListUpdated");  // the load's own
    ZefData::UserKezInfoListGetReply reply;
    ZefData::UserKezInfo* kez = reply.add_kez_infos();
    kez->set_uid(7);
    // 25 points is the lowest number that gives level 2, the value expected in value3 below.
    kez->set_points(25);
    peer.replyTo(Cmd::kUserKezInfoListGet, LoopbackPeer::replyWith(reply));
    ZefData::UserKezInfoListGetRequest request;
    request.add_uids(7);
    // Sent through the network manager directly, so the UserInfoManager has recorded nothing for
    // it. The basic reply in the same position is dropped as unknown; this one must be applied.
    sendOwn(Cmd::kUserKezInfoListGet, request, 0);
    ASSERT_TRUE(recorder.waitFor("BuddyKezInfoListUpdated", loaded + 1));
    boost::shared_ptr<Data::UserKezInfo> out;
    ASSERT_TRUE(manager->getUserKezInfo(7, out));
    EXPECT_EQ(out->value3, 2u);
}

// A reply that leaves an asked id out ends the request for it too: asked again later, it goes
// out again instead of waiting for the whole session.
TEST_F(UserInfoBatchTest, FullReplyEndsTheRequestOfEveryIdItWasAskedFor) {
    start();
    // Answers for 8 alone however many ids are asked for, which leaves 9 without a record both
    // times.
    peer.replyTo(Cmd::kUserFullInfoListGet, [](const LoopbackPeer::Packet&) {
        ZefData::UserFullInfoListGetReply reply;
        auto* full = reply.add_full_infos();
        full->mutable_basic_info()->set_uid(8);
        full->mutable_basic_info()->set_user_name("eight");
        full->set_profile_number(3);
        return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
    });
    manager->sendUpdateUserFullInfoListRequest({8, 9});
    runBatches(Cmd::kUserFullInfoListGet, 1);
    waitHandled("onUserFullInfoListGetReply", 1);
    EXPECT_EQ(log.count("usr_full_info_list_updated|size=1"), 1u);
    EXPECT_TRUE(manager->hasUserInfo(8));
    // Both must go out again: 8 because its request was answered, 9 because the reply ended its
    // request although it was not in it. An id still in flight would be missing from this packet.
    manager->sendUpdateUserFullInfoListRequest({8, 9});
    runBatches(Cmd::kUserFullInfoListGet, 2);
    const auto again = parsed<ZefData::UserFullInfoListGetRequest>(peer.packetsOf(Cmd::kUserFullInfoListGet)[1]);
    EXPECT_EQ(Ids(again.uids().begin(), again.uids().end()), (Ids{8, 9}));
}

TEST_F(UserInfoBatchTest, KezLevelsFollowFromThePointsAndTheDueTimeIsStored) {
    // The pairs fit a level L that starts at 5 * ((L + 1)^2 - 4) points: 25 for level 2, 60 for 3
    // and 105 for 4, so 24 is still 1 and 100 is still 3. The largest uint32_t gives 29307 and
    // would expose an overflow on the way.
    const uint32_t points[] = {0, 24, 25, 60, 100, 105, 4294967295u};
    const uint32_t levels[] = {1, 1, 2, 3, 3, 4, 29307};
    for (uint64_t uid = 1; uid <= 7; ++uid) saveUser(uid, 1, true);
    start();
    myInfos[0]->nextChangeTime = 1'234'567;
    peer.replyTo(Cmd::kUserKezInfoListGet, [&](const LoopbackPeer::Packet& request) {
        const auto asked = parsed<ZefData::UserKezInfoListGetRequest>(request);
        ZefData::UserKezInfoListGetReply reply;
        // The script stays in place for the later request for user 8, where the limit of 7 ends
        // the loop at once and the reply is empty. points[i] fits uid i + 1 because the ids arrive
        // in ascending order from 1.
        for (int i = 0; i < asked.uids_size() && asked.uids(i) <= 7; ++i) {
            auto* kez = reply.add_kez_infos();
            kez->set_uid(asked.uids(i));
            kez->set_points(points[i]);
            // A wrong level on purpose: the stored level has to come from the points, not from
            // this field.
            kez->set_level(999);
        }
        return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
    });
    manager->sendUpdateUserKezInfoListRequest(range(1, 7));
    runBatches(Cmd::kUserKezInfoListGet, 1);
    waitHandled("onUserKezInfoListGetReply", 1);
    for (uint64_t uid = 1; uid <= 7; ++uid) {
        boost::shared_ptr<Data::UserKezInfo> kez;
        ASSERT_TRUE(manager->getUserKezInfo(uid, kez)) << uid;
        EXPECT_EQ(kez->value2, points[uid - 1]);
        EXPECT_EQ(kez->value3, levels[uid - 1]) << "points " << points[uid - 1];
    }
    // The due time written to the configuration is the next change time that the own-info fake
    // gives when the reply is handled.
    uint64_t due = 0;
    EXPECT_TRUE(host.config()->getUInt64(Config::Ids::kBuddyKezDueTime, due));
    EXPECT_EQ(due, 1'234'567u);
    EXPECT_EQ(recorder.count("BuddyKezInfoListUpdated"), 2u);  // the load, the reply

    // An empty reply still announces and stores.
    myInfos[0]->nextChangeTime = 2'000'000;
    // User 8 has no record in the reply. The due time must move on all the same, since otherwise
    // the records would stay due and be asked for at each call.
    manager->sendUpdateUserKezInfoListRequest({8});
    runBatches(Cmd::kUserKezInfoListGet, 2);
    waitHandled("onUserKezInfoListGetReply", 2);
    EXPECT_TRUE(host.config()->getUInt64(Config::Ids::kBuddyKezDueTime, due));
    EXPECT_EQ(due, 2'000'000u);
    EXPECT_EQ(recorder.count("BuddyKezInfoListUpdated"), 3u);
}

// --- Buddy list synchronisation -------------------------------------------------------------------


// --- Malformed records ----------------------------------------------------------------------------

TEST_F(UserInfoBatchTest, MalformedRecordsChangeNothingAndAnnounceNoSuccess) {
    saveUser(1, 1, true, 1);
    saveUser(2, 1, true);
    start();
    // What the cache and the database say about the users the cases name.
    auto state = [&] {
        // Puts all that is compared into one string, so a single comparison before and after a
        // case covers names, buddy flags, statuses, Kez records and stored buddies. A user without
        // a name shows as a dash.
        std::string out;
        for (uint64_t uid : {0, 1, 2, 3, 7, 9}) {
            std::string name = "-";
            unsigned status = 0;
            manager->getDisplayName(uid, name);
            manager->getUserStatus(uid, status);
            out += std::to_string(uid) + ":" + name + "/" + std::to_string(manager->isBuddy(uid)) + "/" +
                   std::to_string(status) + "/" + std::to_string(manager->hasUserKezInfo(uid)) + " ";
        }
        for (uint64_t uid : storedBuddies()) out += "b" + std::to_string(uid) + " ";
        return out;
    };
    auto full = [](uint64_t uid, const std::string& name) {
        ZefData::UserFullInfo info;
        info.mutable_basic_info()->set_uid(uid);
        info.mutable_basic_info()->set_user_name(name);
        return info;
    };
    // Calls the handler directly on the test's thread with a push it could have received, so these
    // cases need neither the peer nor a connection.
    auto infoPush = [&](const std::vector<ZefData::UserFullInfo>& records) {
        auto push = boost::make_shared<ZefData::UserInfoNotifyRequest>();
        for (const auto& record : records) *push->add_full_infos() = record;
        manager->onUserInfoNotifyRequest(Cmd::kUserInfoNotify, 0, 0, push);
    };
    // With {2, 0} to remove, 2 is a real buddy and would go if taken alone. The whole push has to
    // be refused because of the 0, so 2 stays.
    auto buddyPush = [&](const Ids& added, const Ids& removed) {
        auto push = boost::make_shared<ZefData::BuddyNotifyRequest>();
        for (uint64_t uid : added) push->add_added_buddies()->set_uid(uid);
        for (uint64_t uid : removed) push->add_removed_uids(uid);
        manager->onBuddyNotifyRequest(Cmd::kBuddyNotify, 0, 0, push);
    };
    // The basic part belongs to user 1 and the Zef part to user 2. Applied as it stands, it would
    // store one user's signature under another.
    ZefData::UserFullInfo mixed = full(1, "one");
    mixed.mutable_zef_info()->set_uid(2);
    mixed.mutable_zef_info()->set_signature("not one's");
    // Batch replies go through the peer, so that they answer a request of the manager's.
    auto basicReply = [&](const Ids& asked, const Ids& answered) {
        // `answered` is captured by value, because the peer runs this script later, when the
        // helper may have returned.
        peer.replyTo(Cmd::kUserBasicInfoListGet, [answered](const LoopbackPeer::Packet&) {
            ZefData::UserBasicInfoListGetReply reply;
            for (uint64_t uid : answered) {
                reply.add_basic_infos()->set_uid(uid);
                reply.mutable_basic_infos(reply.basic_infos_size() - 1)->set_user_name("fresh");
            }
            return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
        });
        const size_t before = peer.packetsOf(Cmd::kUserBasicInfoListGet).size();
        manager->sendUpdateUserBasicInfoListRequest(asked);
        runBatches(Cmd::kUserBasicInfoListGet, before + 1);
        // Waits for the refusal itself: the packet reaching the peer does not mean that the answer
        // has been handled yet.
        ASSERT_TRUE(waitForLog(log, "record_refused|cmd=289"));
    };
    auto kezReply = [&](const Ids& asked, const Ids& answered) {
        peer.replyTo(Cmd::kUserKezInfoListGet, [answered](const LoopbackPeer::Packet&) {
            ZefData::UserKezInfoListGetReply reply;
            for (uint64_t uid : answered) reply.add_kez_infos()->set_uid(uid);
            return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
        });
        const size_t before = peer.packetsOf(Cmd::kUserKezInfoListGet).size();
        manager->sendUpdateUserKezInfoListRequest(asked);
        runBatches(Cmd::kUserKezInfoListGet, before + 1);
        ASSERT_TRUE(waitForLog(log, "record_refused|cmd=337"));
    };
    struct Case {
        const char* name;
        std::function<void()> deliver;
    };
    const Case cases[] = {
        {"information push with uid 0", [&] { infoPush({full(0, "nobody")}); }},
        {"information push naming a user twice", [&] { infoPush({full(3, "a"), full(3, "b")}); }},
        {"information push with an oversized name", [&] { infoPush({full(1, std::string(2000, 'n'))}); }},
        {"information push mixing two users", [&] { infoPush({mixed}); }},
        {"buddy push adding a user twice", [&] { buddyPush({7, 7}, {}); }},
        {"buddy push removing uid 0", [&] { buddyPush({}, {2, 0}); }},
        {"status push naming a user twice",
         [&] {
             auto push = boost::make_shared<ZefData::UserStatusNotifyRequest>();
             // Both values are acceptable alone. The fault is that user 1 appears twice, which
             // would make the result depend on the order.
             for (unsigned status : {0x1101u, 0x1201u}) {
                 auto* entry = push->add_statuses();
                 entry->set_uid(1);
                 entry->set_online_status(status);
             }
             manager->onUserStatusNotifyRequest(Cmd::kUserStatusNotify, 0, 0, push);
         }},
        {"buddy id list with uid 0",
         [&] {
             auto reply = boost::make_shared<ZefData::BuddyUidListGetReply>();
             // User 1 is a valid entry and buddy 2 is missing from the list. If the list were
             // taken without the 0, buddy 2 would be removed as no longer listed.
             reply->add_uids(0);
             reply->add_uids(1);
             manager->onBuddyUidListGetReply(Cmd::kBuddyUidListGet, 0, 0, 0, reply,
                                             boost::make_shared<ZefData::EmptyPacket>());
         }},
        {"buddy information list with a repeated buddy",
         [&] {
             auto reply = boost::make_shared<ZefData::BuddyInfoListGetReply>();
             // User 3 is no buddy before this case, so taking even the first of the two entries
             // would show in the state.
             reply->add_buddies()->set_uid(3);
             reply->add_buddies()->set_uid(3);
             manager->onBuddyInfoListGetReply(Cmd::kBuddyInfoListGet, 0, 0, 0, reply,
                                              boost::make_shared<ZefData::BuddyInfoListGetRequest>());
         }},
        {"query reply naming a user twice",
         [&] {
             auto reply = boost::make_shared<ZefData::UserInfoQueryReply>();
             *reply->add_full_infos() = full(3, "a");
             *reply->add_full_infos() = full(3, "b");
             manager->onUserInfoQueryReply(Cmd::kUserInfoQuery, 0, 0, 0, reply,
                                           boost::make_shared<ZefData::UserInfoQueryRequest>());
         }},
        {"basic reply with a user not asked for", [&] { basicReply({1}, {1, 9}); }},
        {"Kez reply with a user not asked for", [&] { kezReply({1}, {2}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets the work of the case before finish, so that it is not counted as a change made by
        // this one.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        const std::string before = state();
        // A new recorder for each case, filled after the load, so its sequence holds just what
        // this case announces.
        ZefTest::SignalRecorder signals;
        ASSERT_TRUE(signals.record<NamedSignals::UserFullInfoListUpdated::Sig>("UserFullInfoListUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::UserBasicInfoListUpdated::Sig>("UserBasicInfoListUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::BuddyAdded::Sig>("BuddyAdded"));
        ASSERT_TRUE(signals.record<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted"));
        ASSERT_TRUE(signals.record<NamedSignals::BuddyListUpdated::Sig>("BuddyListUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::BuddyKezInfoListUpdated::Sig>("BuddyKezInfoListUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::UserStatusesUpdated::Sig>("UserStatusesUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::UserAppStatusesUpdated::Sig>("UserAppStatusesUpdated"));
        ASSERT_TRUE(signals.record<NamedSignals::UserInfoQueryReply::Sig>("UserInfoQueryReply"));
        log.clear();

        c.deliver();
        ASSERT_TRUE(ZefTest::drainLogicThread());

        EXPECT_EQ(state(), before);
        // One refusal per delivery: the message is turned down as a whole, not entry by entry.
        EXPECT_EQ(log.count("record_refused|cmd="), 1u);
        // True for names that begin with "query". A query has someone waiting for its result, so
        // this case alone must send a signal.
        if (std::string(c.name).rfind("query", 0) == 0) {
            // The asker hears that its query failed.
            ASSERT_EQ(signals.sequence(), std::vector<std::string>{"UserInfoQueryReply"});
            const auto calls = signals.calls<NamedSignals::UserInfoQueryReply::Sig>("UserInfoQueryReply");
            EXPECT_EQ(std::get<0>(calls[0]), Net::kResultRecordRefused);
            // No user record comes with the failure, though the refused reply contained two.
            EXPECT_FALSE(std::get<1>(calls[0]));
        } else {
            EXPECT_TRUE(signals.sequence().empty());
        }
    }
    // The refused basic reply ended its request: the user is asked for again.
    const size_t basics = peer.packetsOf(Cmd::kUserBasicInfoListGet).size();
    peer.clearScript();
    // User 1 was asked for in the refused basic reply. Were it still in flight, no packet would go
    // out and the wait would time out.
    manager->sendUpdateUserBasicInfoListRequest({1});
    runBatches(Cmd::kUserBasicInfoListGet, basics + 1);
    EXPECT_EQ(basicIds(peer.packetsOf(Cmd::kUserBasicInfoListGet).back()), (Ids{1}));
}

// Plays the server's side of the two buddy list replies. Each helper scripts the answer, sends the
// request and returns once the manager has handled it, so a test can check the result on the next
// line.
class BuddyListTest : public UserInfoBatchTest {
protected:
    // A nonzero err sends the reply as a failure while still giving it a version and ids, which
    // shows that neither is used. The request goes out through the network manager, and the
    // handler takes the reply all the same.
    void replyUidList(uint32_t version, const Ids& ids, unsigned err = 0) {
        ZefData::BuddyUidListGetReply reply;
        reply.set_uid_list_version(version);
        for (uint64_t id : ids) reply.add_uids(id);
        peer.replyTo(Cmd::kBuddyUidListGet, LoopbackPeer::replyWith(reply, err));
        ASSERT_TRUE(network()->sendEmptyRequest(Cmd::kBuddyUidListGet, Net::StatusCallback(), 0));
        waitHandled("onBuddyUidListGetReply", ++uidReplies_);
    }
    void replyInfoList(const ZefData::BuddyInfoListGetReply& reply) {
        peer.replyTo(Cmd::kBuddyInfoListGet, LoopbackPeer::replyWith(reply));
        manager->sendBuddyInfoListGetRequest();
        waitHandled("onBuddyInfoListGetReply", ++infoReplies_);
    }
    // Reads the record that the version control fake holds. The uid list raises firstCounter; the
    // buddy information list raises secondCounter and thirdCounter. A missing record is a failure,
    // not a zero.
    Data::ListVersionInfo counters() {
        Data::ListVersionInfo record;
        EXPECT_TRUE(versionFakes[0]->hasRecord(1, 0, &record));
        return record;
    }

private:
    // Running totals for waitHandled(), which counts handler lines since the log was last cleared.
    // A test of this class that clears the log would have to reset them too.
    size_t uidReplies_ = 0;
    size_t infoReplies_ = 0;
};

TEST_F(BuddyListTest, BuddiesTheServerNoLongerListsAreRemovedEverywhere) {
    for (uint64_t uid : {1, 2, 3}) saveUser(uid, 1, true);
    // A stored buddy with uid 0 is passed over by the comparison: it is not in the server's list
    // either, yet it is neither reported nor deleted.
    saveBuddy(0);
    start();
    saveBuddy(9);  // stored after the load: not cached
    bool stillBuddy = true;
    auto& signals = *SingletonT<Framework::SignalManager2>::getInstance();
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> connections;
    connections.add(signals.connect<NamedSignals::BuddyDeleted::Sig>(
        "BuddyDeleted", [&](unsigned, uint64_t uid) { stillBuddy = stillBuddy && manager->isBuddy(uid); },
        "Test::deleted"));

    // Stored are 0, 1, 2, 3 and 9, and the server lists 2, 3 and 4. Missing from its list are 1
    // and 9, so these two are reported; 4 is new and has to come with the buddy information list.
    replyUidList(6, {2, 3, 4});
    EXPECT_FALSE(stillBuddy);
    EXPECT_FALSE(manager->isBuddy(1));
    EXPECT_TRUE(manager->hasUserInfo(1));  // stays cached as a plain user
    EXPECT_TRUE(manager->isBuddy(2));
    EXPECT_FALSE(manager->isBuddy(4));  // not added by this reply
    EXPECT_EQ(log.count("bud_deleted|uid=1"), 1u);
    EXPECT_EQ(log.count("bud_deleted|uid=9"), 1u);
    EXPECT_EQ(log.count("bud_deleted|uid=0"), 0u);
    const auto deleted = recorder.calls<NamedSignals::BuddyDeleted::Sig>("BuddyDeleted");
    ASSERT_EQ(deleted.size(), 2u);
    // The signals come in ascending order of uid, each with a first argument of 0.
    EXPECT_EQ(deleted[0], std::make_tuple(0u, uint64_t{1}));
    EXPECT_EQ(deleted[1], std::make_tuple(0u, uint64_t{9}));
    // 9 was not cached: reported, not deleted.
    EXPECT_EQ(storedBuddies(), (std::set<uint64_t>{0, 2, 3, 9}));
    EXPECT_EQ(counters().firstCounter, 6u);
    // Loads again from the database, so the next two checks show that the removal of 1 was stored
    // and that 2 was kept.
    start();
    EXPECT_FALSE(manager->isBuddy(1));
    EXPECT_TRUE(manager->isBuddy(2));
    connections.release();
}

TEST_F(BuddyListTest, CountersOnlyGoUpAndNeedAStoredList) {
    saveUser(1, 1, true);
    start();
    replyUidList(9, {1});
    EXPECT_EQ(counters().firstCounter, 9u);
    // 7 is lower than 9 and the 0 below is lower still, so neither may pull the counter back.
    replyUidList(7, {1});
    EXPECT_EQ(counters().firstCounter, 9u);
    replyUidList(0, {1});
    EXPECT_EQ(counters().firstCounter, 9u);
    // The version is higher and the list is empty, but the reply failed. Taken at face value it
    // would raise the counter to 12 and remove buddy 1.
    replyUidList(12, {}, 3);
    EXPECT_EQ(log.count("on_bud_uid_list_rep|err=3"), 1u);
    EXPECT_EQ(counters().firstCounter, 9u);
    EXPECT_TRUE(manager->isBuddy(1));

    // The stored list cannot be read: nothing removed, nothing raised.
    std::string error;
    ASSERT_TRUE(ZefTest::execRawSql(dbPath(), "DROP TABLE buddies", &error)) << error;
    // Without the table the stored buddies cannot be compared with the server's list. Raising the
    // counter to 20 would mark the list as up to date although it was not applied, so it must stay
    // at 9.
    replyUidList(20, {});
    EXPECT_TRUE(manager->isBuddy(1));
    EXPECT_EQ(counters().firstCounter, 9u);
    EXPECT_EQ(recorder.count("BuddyDeleted"), 0u);
}

TEST_F(BuddyListTest, BuddyInfoListMergesAnnouncesAndAsksForZefParts) {
    start();
    const size_t loaded = recorder.count("BuddyListUpdated");
    ZefData::BuddyInfoListGetReply empty;
    // The two versions go to secondCounter and thirdCounter even when the reply has no buddies,
    // and firstCounter, which belongs to the uid list, stays at 0.
    empty.set_buddy_info_version1(4);
    empty.set_buddy_info_version2(5);
    replyInfoList(empty);
    EXPECT_EQ(recorder.count("BuddyListUpdated"), loaded + 1);
    Data::ListVersionInfo record = counters();
    EXPECT_EQ(record.firstCounter, 0u);
    EXPECT_EQ(record.secondCounter, 4u);
    EXPECT_EQ(record.thirdCounter, 5u);
    runBatches();  // a Zef run that sends nothing
    EXPECT_EQ(peer.packetsOf(Cmd::kUserZefInfoListGet).size(), 0u);

    ZefData::BuddyInfoListGetReply reply;
    reply.set_buddy_info_version1(3);  // lower: stays 4
    reply.set_buddy_info_version2(8);
    auto* buddy = reply.add_buddies();
    buddy->set_uid(11);
    // Both names are sent so that the test can tell which one wins: the display name below is this
    // one and not the user name "eleven".
    buddy->set_field3("Elf");
    auto* basic = reply.add_basic_infos();
    basic->set_uid(11);
    basic->set_user_name("eleven");
    auto* status = reply.add_statuses();
    status->set_uid(11);
    // Carried in the same reply, so the new buddy counts as online without a separate status push.
    status->set_online_status(0x1101);
    replyInfoList(reply);
    EXPECT_TRUE(manager->isBuddy(11));
    EXPECT_TRUE(manager->isOnline(11));
    std::string name;
    EXPECT_TRUE(manager->getDisplayName(11, name));
    EXPECT_EQ(name, "Elf");
    EXPECT_EQ(storedBuddies(), (std::set<uint64_t>{11}));
    record = counters();
    // The counters move independently: 3 does not lower the second from 4, while 8 raises the
    // third from 5.
    EXPECT_EQ(record.secondCounter, 4u);
    EXPECT_EQ(record.thirdCounter, 8u);
    // The test queues nothing itself. Handling the reply has put the new buddy into the Zef queue,
    // and the next run sends it.
    runBatches(Cmd::kUserZefInfoListGet, 1);
    const auto zef = parsed<ZefData::UserZefInfoListGetRequest>(peer.packetsOf(Cmd::kUserZefInfoListGet)[0]);
    ASSERT_EQ(zef.zef_infos_size(), 1);
    EXPECT_EQ(zef.zef_infos(0).uid(), 11u);
}

TEST_F(BuddyListTest, QueryReplyAnswersWithTheFirstRecordOrNothing) {
    start();
    ZefData::UserInfoQueryRequest request;
    request.set_query_type(1);
    request.set_query("bob");
    LoopbackPeer::Reply failed;
    failed.err = 7;
    peer.replyTo(Cmd::kUserInfoQuery, failed);
    // Sent past the manager, which still handles the reply: a query needs no recorded request.
    sendOwn(Cmd::kUserInfoQuery, request, 0);
    waitHandled("onUserInfoQueryReply", 1);
    EXPECT_EQ(log.count("on_user_info_query_rep|err=7"), 1u);
    EXPECT_EQ(log.count("query_user_info|data=bob"), 1u);
    auto calls = recorder.calls<NamedSignals::UserInfoQueryReply::Sig>("UserInfoQueryReply");
    ASSERT_EQ(calls.size(), 1u);
    // The first argument is the result code of the request, the second the user found. A failed
    // query passes the code 7 on and has no user.
    EXPECT_EQ(std::get<0>(calls[0]), 7u);
    EXPECT_FALSE(std::get<1>(calls[0]));

    ZefData::UserInfoQueryReply reply;
    for (uint64_t uid : {21, 22}) {
        auto* full = reply.add_full_infos();
        full->mutable_basic_info()->set_uid(uid);
        full->mutable_basic_info()->set_user_name("bob" + std::to_string(uid));
    }
    peer.replyTo(Cmd::kUserInfoQuery, LoopbackPeer::replyWith(reply));
    sendOwn(Cmd::kUserInfoQuery, request, 0);
    waitHandled("onUserInfoQueryReply", 2);
    // The recorder still holds the call for the failed query, so the successful one is at index 1.
    calls = recorder.calls<NamedSignals::UserInfoQueryReply::Sig>("UserInfoQueryReply");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::get<0>(calls[1]), 0u);
    ASSERT_TRUE(std::get<1>(calls[1]));
    // Two users matched and the signal carries the first, 21. The second is not lost: 22 is in the
    // cache after the reply.
    EXPECT_EQ(std::get<1>(calls[1])->uid, 21u);
    EXPECT_TRUE(manager->hasUserInfo(22));
}

}  // namespace
