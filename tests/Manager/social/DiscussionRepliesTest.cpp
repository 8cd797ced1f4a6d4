/*
 * Checks how the discussion manager turns server replies and pushes into cached records, database
 * rows, recorded list versions, signals and follow-up requests. Messages reach it either by a
 * direct call of its handler or over a loopback peer, which also carries requests relayed from the
 * user's other clients. Handlers finish their work on the logic thread, so a test drains that
 * thread before it looks at results. Most tests store rows first, let the manager load them,
 * deliver a message and then compare cache and database, which must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/database/DatabaseManager.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/load/Registration.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/router/NetworkRouterManager.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "tests/Manager/social/DiscussionTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::discussion;
using ZefTest::onLogicThread;
using Ids = std::vector<uint64_t>;
using Uids = std::set<uint64_t>;
using InfoPtr = boost::shared_ptr<Data::DiscussionInfo>;
namespace Cmd = ZefData::Cmd;

// The user's own uid, as the fake of the own-information manager reports it. Setting that fake to
// 0 later stands for an own uid that is not known.
constexpr uint64_t kMe = 1000;

using ListSig = void(std::vector<uint64_t>);
using MembersSig = void(uint64_t, std::vector<uint64_t>);
using CreatedSig = void(unsigned int, InfoPtr, unsigned int);
using LeftSig = void(unsigned int, uint64_t, bool);
using UpdatedSig = void(unsigned int, InfoPtr);
using OneSig = void(uint64_t);

// Builds a record as the server sends it. Owner and member limit match the rows the tests store,
// so a test varies just id, version and name. It carries no members: those come from the request
// or from a member list.
ZefData::DiscussionInfo message(uint64_t id, uint32_t version, const std::string& name = "room") {
    ZefData::DiscussionInfo info;
    info.set_discussion_id(id);
    info.set_name(name);
    info.set_owner_uid(kMe);
    info.set_member_limit(50);
    info.set_info_version(version);
    return info;
}

// A host connected to the loopback peer; the other managers are the kit's fakes, the router
// manager is the real one.
class DiscussionRepliesTest : public ::testing::Test {
protected:
    // The manager under test is made last, when the fakes are registered, the connection stands
    // and the recorder listens.
    void SetUp() override {
        handles_.push_back(ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal_, "", &versions_));
        handles_.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal_, "", &myInfos_));
        handles_.push_back(ZefTest::registerFake<ZefTest::UserInfoManagerFake>(journal_));
        handles_.push_back(ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
            Keys::kNetworkRouterManager));
        // Asking for each manager makes the fake, and the holders keep it alive. The raw pointers
        // in versions_ and myInfos_ are usable only from here on and only while the holders last.
        versionHolder_ = getVersionControlManager();
        myInfoHolder_ = getMyInfoManager();
        userInfoHolder_ = getUserInfoManager();
        myInfos_.at(0)->myUid = kMe;

        auto network = host_.host().networkManager();
        // Shared with the listener by value, because the listener stays registered after this
        // method has returned and may be called again.
        auto connected = std::make_shared<ZefTest::Event>();
        listener_ = boost::make_shared<Net::ConnectionStatusListener>(
            [connected](int, Net::ConnectionStatus status, Net::ConnectionType) {
                if (status == Net::kConnected) connected->set();
            });
        network->addConnectionStatusListener(listener_);
        network->setServerAddresses({peer_.address()});
        ASSERT_TRUE(network->connect());
        ASSERT_TRUE(connected->wait());
        ASSERT_TRUE(peer_.waitForConnections(1));  // the peer has taken it too

        // The name and the signature must both fit the signal. Tests compare the whole recorded
        // sequence, so a signal added here can change what they must expect.
        recorder_.record<ListSig>("DiscussionListUpdated");
        recorder_.record<ListSig>("InvalidDiscussionListDeleted");
        recorder_.record<MembersSig>("MembersAddedToDiscussion");
        recorder_.record<MembersSig>("MembersRemovedFromDiscussion");
        recorder_.record<CreatedSig>("DiscussionCreated");
        recorder_.record<LeftSig>("DiscussionLeft");
        recorder_.record<UpdatedSig>("DiscussionInfoUpdated");
        recorder_.record<OneSig>("OnePersonDiscussionGot");
        manager_ = std::make_unique<ZefTest::TestableDiscussionManager>();
    }
    // The manager goes while the host, the fakes and the connection it works with still exist. The
    // listener was added to the network manager by hand and is taken off by hand.
    void TearDown() override {
        manager_.reset();
        host_.host().networkManager()->removeConnectionStatusListener(listener_);
    }

    std::shared_ptr<Database::DatabaseManager> db() { return host_.host().databaseManager(); }
    // Writes the row and its members straight to the database. The manager knows nothing of them
    // until load() runs.
    void store(const Data::DiscussionInfo& info) {
        ASSERT_TRUE(db()->saveDiscussionInfo(info));
        for (uint64_t uid : info.members) ASSERT_TRUE(db()->addDiscussionMember(uid, info.id));
    }
    // Reading the rows also emits DiscussionListUpdated, so tests that compare signal sequences
    // clear the recorder afterwards or expect that entry.
    void load() { onLogicThread([&] { manager_->initFromDatabase(); }); }
    // Members according to the database; members() below asks the manager's cache. Comparing both
    // shows whether a change reached the two places.
    Uids storedMembers(uint64_t id) {
        Uids members;
        db()->getDiscussionMembers(id, members);
        return members;
    }
    // A missing row fails the test by itself, so an expectation of false cannot pass unnoticed for
    // a discussion that has no row.
    bool storedDeleted(uint64_t id) {
        std::vector<Data::DiscussionInfo> all;
        db()->getDiscussionList(all);
        for (const auto& info : all)
            if (info.id == id) return info.deleted;
        ADD_FAILURE() << "no row for " << id;
        return false;
    }
    Uids members(uint64_t id) {
        Uids out;
        manager_->getDiscussionMembers(id, out);
        return out;
    }
    // Picks the requests for users' basic information out of the fakes' shared journal, in order.
    // Each entry spells out its uids, so the result also shows for whom the manager asked.
    std::vector<std::string> basicInfoRequests() {
        std::vector<std::string> out;
        for (const std::string& entry : journal_.entries())
            if (entry.find("sendUpdateUserBasicInfoListRequest") != std::string::npos) out.push_back(entry);
        return out;
    }
    // Waits until the handlers posted so far have run.
    static void settle() { ASSERT_TRUE(ZefTest::drainLogicThread()); }

    // Calls the handler directly with a reply and a request that fits it. The context carries the
    // sync generation, by which the manager tells replies to the current sync from late ones.
    void infoReply(unsigned result, const std::vector<ZefData::DiscussionInfo>& infos, const Ids& invalid,
                   unsigned long long context) {
        auto reply = boost::make_shared<ZefData::DiscussionInfoGetReply>();
        auto request = boost::make_shared<ZefData::DiscussionInfoGetRequest>();
        for (const auto& info : infos) {
            *reply->add_infos() = info;
            request->add_discussion_ids(info.discussion_id());
        }
        // Invalid ids go into the request as well, since a reply that names an id not asked for is
        // refused as a whole.
        for (uint64_t id : invalid) {
            reply->add_invalid_discussion_ids(id);
            request->add_discussion_ids(id);
        }
        manager_->onDiscussionInfoGetReply(Cmd::kDiscussionInfoGet, result, 0, context, reply, request);
        settle();
    }
    // The discussion id travels only in the request; the reply has just the version and the uids,
    // so the handler must take the id from there.
    void uidListReply(unsigned result, uint64_t id, uint32_t version, const Ids& uids) {
        auto reply = boost::make_shared<ZefData::DiscussionUidListGetReply>();
        reply->set_member_list_version(version);
        for (uint64_t uid : uids) reply->add_uids(uid);
        auto request = boost::make_shared<ZefData::DiscussionUidListGetRequest>();
        request->set_discussion_id(id);
        manager_->onDiscussionUidListGetReply(Cmd::kDiscussionUidListGet, result, 0, 0, reply, request);
        settle();
    }
    // Maps each id to the version of its information on the server. The queued ids are added
    // within the same task, ahead of the sync, so no reply can be handled in between.
    void sync(const std::unordered_map<uint64_t, uint32_t>& map, const Ids& queued = {}) {
        onLogicThread([&] {
            for (uint64_t id : queued) manager_->queueDiscussionUidListGetRequest(id);
            manager_->syncDiscussionIdList(map);
        });
    }
    // The value 0xFFFFFFFF stands for no recorded version, which keeps it apart from a recorded
    // version of 0.
    uint32_t memberListVersion(uint64_t id) {
        Data::ListVersionInfo info;
        return versions_.at(0)->hasRecord(3, id, &info) ? info.firstCounter : 0xFFFFFFFFu;
    }

    // Members are destroyed in reverse order, so the manager declared last would go first even
    // without TearDown, and the host outlives the peer, the fakes and the recorder.
    NamedSignalHolder signals_ = createNamedSignals();
    ZefTest::TestHost host_;
    ZefTest::LoopbackPeer peer_;
    Net::ConnectionStatusListenerPtr listener_;
    ZefTest::Journal journal_;
    std::vector<std::shared_ptr<void>> handles_;
    std::vector<ZefTest::VersionControlManagerFake*> versions_;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos_;
    std::shared_ptr<ZefCore::IVersionControlManager> versionHolder_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfoHolder_;
    std::shared_ptr<ZefCore::IUserInfoManager> userInfoHolder_;
    ZefTest::SignalRecorder recorder_;
    std::unique_ptr<ZefTest::TestableDiscussionManager> manager_;
};

// --- 369 --------------------------------------------------------------------------------------

TEST_F(DiscussionRepliesTest, InfoReplyAppliesRecordsAndTidiesInvalidIds) {
    store(discussion(1, kMe, "same", 50, 4, {kMe, 2}));
    store(discussion(2, kMe, "invalid", 50, 1, {kMe, 3}));
    load();
    // Discussion 1 is announced with version 5 while version 4 is cached, and 3 and 4 are unknown.
    // Discussion 2 is cached but not listed.
    sync({{1, 5}, {3, 1}, {4, 1}});
    // Passed back as the context so that the reply counts towards this sync.
    const uint64_t generation = manager_->currentSyncGeneration();
    ZefTest::LogCapture log;
    // 1 at the cached version (still listed), 3 and 4 new; 2 (cached) and 9 invalid.
    infoReply(0, {message(1, 4, "changed"), message(3, 1), message(4, 1)}, {2, 9}, generation);

    auto lists = recorder_.calls<ListSig>("DiscussionListUpdated");
    ASSERT_EQ(lists.size(), 2u);  // the load's, then the reply's
    // Only discussions described by a record appear here, 1 among them although its record changed
    // nothing.
    EXPECT_EQ(std::get<0>(lists[1]), (Ids{1, 3, 4}));
    auto invalid = recorder_.calls<ListSig>("InvalidDiscussionListDeleted");
    ASSERT_EQ(invalid.size(), 1u);
    // Both invalid ids are announced, also 9, which was never cached.
    EXPECT_EQ(std::get<0>(invalid[0]), (Ids{2, 9}));
    EXPECT_TRUE(log.contains("tidy_list|size=2"));
    EXPECT_FALSE(manager_->hasDiscussion(2));
    EXPECT_TRUE(storedMembers(2).empty());
    std::string name;
    // The reply says "changed", but its version 4 is not newer than the cached 4, so the cached
    // name stays.
    ASSERT_TRUE(manager_->getDiscussionName(1, name));
    EXPECT_EQ(name, "same");
    EXPECT_TRUE(manager_->hasDiscussion(3));
    EXPECT_EQ(memberListVersion(3), 0u);  // made by the create helper
    // Three ids fit into one request, so this single reply ends the sync.
    EXPECT_TRUE(manager_->isDiscussionListSynced());
}

// A failed reply still counts as an answer, or the sync would wait for ever. Replies are counted
// per generation, so those to an earlier sync cannot end a later one.
TEST_F(DiscussionRepliesTest, FailedInfoReplyOnlyCountsAndOverlappingSyncsEndOnce) {
    sync({{1, 1}}, {1});
    const uint64_t first = manager_->currentSyncGeneration();
    infoReply(5, {}, {}, first);
    EXPECT_TRUE(manager_->isDiscussionListSynced());
    EXPECT_FALSE(manager_->hasDiscussion(1));
    EXPECT_TRUE(peer_.packetsOf(Cmd::kDiscussionUidListGet).empty());  // the queue stays

    // Two syncs of two requests each; replies to the first one arrive late.
    std::unordered_map<uint64_t, uint32_t> map;
    // Requests hold up to 50 ids, so these 60 make two: one of 50 and one of 10.
    for (uint64_t id = 100; id < 160; ++id) map[id] = 1;
    sync(map);
    const uint64_t older = manager_->currentSyncGeneration();
    sync(map);
    const uint64_t current = manager_->currentSyncGeneration();
    ASSERT_NE(older, current);
    // Two late replies would be enough to end the current sync if they were counted for it.
    infoReply(0, {}, {}, older);
    infoReply(0, {}, {}, older);
    EXPECT_FALSE(manager_->isDiscussionListSynced());
    // First of the two replies that the current sync waits for; only the second one ends it.
    infoReply(0, {}, {}, current);
    EXPECT_FALSE(manager_->isDiscussionListSynced());
    infoReply(0, {}, {}, current);
    EXPECT_TRUE(manager_->isDiscussionListSynced());
}

// Member list requests are sent for discussions whose information has arrived. Those of a batch
// still unanswered must stay queued instead of being lost when an earlier batch is handled.
TEST_F(DiscussionRepliesTest, MemberListsOfEveryBatchSurviveAnEarlyFirstReply) {
    std::unordered_map<uint64_t, uint32_t> map;
    Ids all;
    for (uint64_t id = 1; id <= 120; ++id) {
        map[id] = 1;
        all.push_back(id);
    }
    // All 120 ids are queued for their member lists before the sync asks for their information in
    // three requests of 50, 50 and 20.
    sync(map, all);
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionInfoGet, 3));
    // The map has no fixed order, so which ids share a request is read from the packets that the
    // peer received.
    std::vector<Ids> batches;
    for (const auto& packet : peer_.packetsOf(Cmd::kDiscussionInfoGet)) {
        ZefData::DiscussionInfoGetRequest request;
        ASSERT_TRUE(request.ParseFromString(packet.body));
        batches.emplace_back(request.discussion_ids().begin(), request.discussion_ids().end());
    }
    ASSERT_EQ(batches.size(), 3u);
    const uint64_t generation = manager_->currentSyncGeneration();
    auto answerInfo = [&](const Ids& ids) {
        std::vector<ZefData::DiscussionInfo> infos;
        for (uint64_t id : ids) infos.push_back(message(id, 1));
        infoReply(0, infos, {}, generation);
    };
    // Answers the member list requests not yet answered, after checking how many the peer has
    // received since the start.
    auto answerMembers = [&](size_t expectedSoFar) {
        ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionUidListGet, expectedSoFar));
        auto packets = peer_.packetsOf(Cmd::kDiscussionUidListGet);
        // The wait above is met once enough requests are there; this catches one too many, such as
        // an id asked for twice.
        ASSERT_EQ(packets.size(), expectedSoFar);
        for (const auto& packet : packets) {
            ZefData::DiscussionUidListGetRequest request;
            ASSERT_TRUE(request.ParseFromString(packet.body));
            // The peer returns the packets of earlier rounds too. In the second round it lists
            // 120, of which 100 are no longer pending.
            if (!manager_->pending().count(request.discussion_id())) continue;  // answered before
            // Every discussion gets a member of its own, for example 5007 for discussion 7, so
            // lists that got mixed up would show.
            uidListReply(0, request.discussion_id(), 2, {kMe, 5000 + request.discussion_id()});
        }
    };
    // Two batches are answered before any member list, and 100 requests are expected at that
    // point. The 20 of the last batch follow only after its information.
    answerInfo(batches[0]);
    answerInfo(batches[1]);
    answerMembers(100);
    answerInfo(batches[2]);
    answerMembers(120);
    EXPECT_TRUE(manager_->isDiscussionListSynced());
    for (uint64_t id = 1; id <= 120; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(members(id), (Uids{kMe, 5000 + id}));
        EXPECT_EQ(storedMembers(id), (Uids{kMe, 5000 + id}));
        EXPECT_EQ(memberListVersion(id), 2u);
    }
    EXPECT_TRUE(manager_->pending().empty());
}

// --- 371 --------------------------------------------------------------------------------------

TEST_F(DiscussionRepliesTest, MemberListReplies) {
    // The rows cover the three starting points: an ordinary discussion, one that will shrink to
    // the user alone, and one marked deleted.
    store(discussion(1, kMe, "a", 50, 1, {kMe, 2}));
    store(discussion(2, kMe, "b", 50, 1, {kMe, 2, 3}));
    store(discussion(3, kMe, "gone", 50, 1, {}, true));
    load();
    ZefTest::LogCapture log;

    // Self omitted: self kept, the others applied, no version recorded.
    uidListReply(0, 1, 7, {2, 4});
    // The list was {2, 4}: 2 was there before, 4 is new, and the user stays although the list
    // leaves the user out.
    EXPECT_EQ(members(1), (Uids{kMe, 2, 4}));
    EXPECT_TRUE(log.contains("myself_not_in_dissucion|id=1"));
    EXPECT_EQ(memberListVersion(1), 0xFFFFFFFFu);
    // Basic information is asked for 4 alone, as 2 was a member already.
    EXPECT_EQ(basicInfoRequests(), (std::vector<std::string>{"UserInfo.sendUpdateUserBasicInfoListRequest(4)"}));

    // Not cached: no change, no signal, but the version is recorded.
    const size_t signalsBefore = recorder_.sequence().size();
    uidListReply(0, 8, 3, {kMe, 2});
    EXPECT_FALSE(manager_->hasDiscussion(8));
    EXPECT_EQ(memberListVersion(8), 3u);
    EXPECT_EQ(recorder_.sequence().size(), signalsBefore);

    // A deleted record is revived and saved first.
    uidListReply(0, 3, 4, {kMe, 6, 7});
    EXPECT_FALSE(manager_->isDiscussionDeleted(3));
    EXPECT_FALSE(storedDeleted(3));
    EXPECT_EQ(storedMembers(3), (Uids{kMe, 6, 7}));
    EXPECT_EQ(memberListVersion(3), 4u);

    // One member left: removed first, then the one-person signal.
    recorder_.clear();
    // From {1000, 2, 3} to {1000}: 2 and 3 are the difference that the first signal reports.
    uidListReply(0, 2, 9, {kMe});
    EXPECT_EQ(recorder_.sequence(),
              (std::vector<std::string>{"MembersRemovedFromDiscussion", "OnePersonDiscussionGot"}));
    auto removed = recorder_.calls<MembersSig>("MembersRemovedFromDiscussion");
    EXPECT_EQ(std::get<1>(removed[0]), (Ids{2, 3}));
    EXPECT_EQ(storedMembers(2), (Uids{kMe}));
    EXPECT_TRUE(manager_->isOnePersonDiscussion(2));

    // Unknown own uid: nothing changes, nothing is recorded, the id is no longer pending.
    myInfos_.at(0)->myUid = 0;
    recorder_.clear();
    uidListReply(0, 1, 11, {kMe, 2, 99});
    // Still the members from the first step. The list {1000, 2, 99} would have removed 4 and added
    // 99 had it been applied.
    EXPECT_EQ(members(1), (Uids{kMe, 2, 4}));
    EXPECT_EQ(memberListVersion(1), 0xFFFFFFFFu);
    EXPECT_TRUE(recorder_.sequence().empty());
    EXPECT_TRUE(log.contains("Failed to get my id"));
}

// A member list asked for before the user left (here or on another client) answers after the
// leave: without the user it keeps the discussion left; naming the user again revives it.
TEST_F(DiscussionRepliesTest, AMemberListForADiscussionJustLeftKeepsItLeft) {
    store(discussion(1, kMe, "a", 50, 1, {kMe, 2}));
    load();
    // The leave arrives as one made on another client: a sync message that wraps the original
    // request, with the command in both headers.
    ZefData::DiscussionLeaveRequest leave;
    leave.set_discussion_id(1);
    ZefData::RequestSyncRequest sync;
    sync.mutable_request_header()->set_cmd(Cmd::kDiscussionLeave);
    sync.set_request_body(leave.SerializeAsString());
    sync.mutable_reply_header()->set_cmd(Cmd::kDiscussionLeave);
    ASSERT_TRUE(peer_.push(Cmd::kRequestSync, sync));
    // The signal shows that the push was handled, and the drain lets the tasks still waiting
    // finish before the state is checked.
    ASSERT_TRUE(recorder_.waitFor("DiscussionLeft", 1));
    settle();
    ASSERT_TRUE(manager_->isDiscussionDeleted(1));
    // Drops the signals of the load and the leave, so the empty sequence expected below speaks for
    // the member list alone.
    recorder_.clear();

    uidListReply(0, 1, 8, {2, 3});
    EXPECT_TRUE(manager_->isDiscussionDeleted(1));
    EXPECT_TRUE(storedDeleted(1));
    EXPECT_TRUE(members(1).empty());
    EXPECT_TRUE(storedMembers(1).empty());
    EXPECT_EQ(memberListVersion(1), 0xFFFFFFFFu) << "a later login information asks again";
    EXPECT_TRUE(recorder_.sequence().empty());

    // The same kind of reply, now naming the user, is proof of membership: the mark goes and its
    // version is recorded.
    uidListReply(0, 1, 9, {kMe, 2, 3});
    EXPECT_FALSE(manager_->isDiscussionDeleted(1));
    EXPECT_EQ(storedMembers(1), (Uids{kMe, 2, 3}));
    EXPECT_EQ(memberListVersion(1), 9u);
}

// --- 368, 370, 372, 373, 374 ------------------------------------------------------------------

TEST_F(DiscussionRepliesTest, CreateReplyOwnAndRelayed) {
    auto request = boost::make_shared<ZefData::DiscussionCreateRequest>();
    request->set_name("new room");
    // Only the invited users are named. The record in the reply has no members, so the expected
    // set is the user's own uid plus 5 and 6.
    request->add_uids(5);
    request->add_uids(6);
    auto reply = boost::make_shared<ZefData::DiscussionCreateReply>();
    *reply->mutable_info() = message(40, 1);
    // The context needs 33 bits, which shows what becomes of the part that does not fit into the
    // signal's 32-bit tag.
    manager_->onDiscussionCreateReply(Cmd::kDiscussionCreate, 0, 0, 0x1FFFFFFFFull, reply, request);
    settle();
    auto created = recorder_.calls<CreatedSig>("DiscussionCreated");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(std::get<0>(created[0]), 0u);
    ASSERT_TRUE(std::get<1>(created[0]));
    EXPECT_EQ(std::get<1>(created[0])->members, (Uids{kMe, 5, 6}));
    EXPECT_EQ(std::get<2>(created[0]), 0xFFFFFFFFu);  // the low 32 bits of the context
    EXPECT_EQ(storedMembers(40), (Uids{kMe, 5, 6}));

    // Failed: the code, no record, the tag.
    manager_->onDiscussionCreateReply(Cmd::kDiscussionCreate, 7, 0, 42, reply, request);
    // The same reply object with its record is passed again; result 7 alone must keep the record
    // from being used.
    settle();
    created = recorder_.calls<CreatedSig>("DiscussionCreated");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(std::get<0>(created[1]), 7u);
    EXPECT_FALSE(std::get<1>(created[1]));
    EXPECT_EQ(std::get<2>(created[1]), 42u);

    // Relayed through push 496: tag 0.
    *reply->mutable_info() = message(41, 1);
    ZefData::RequestSyncRequest sync;
    sync.mutable_request_header()->set_cmd(Cmd::kDiscussionCreate);
    // Here the handler gets request and reply as serialized bodies. The invited uids are in the
    // request, so both bodies are sent.
    sync.set_request_body(request->SerializeAsString());
    sync.mutable_reply_header()->set_cmd(Cmd::kDiscussionCreate);
    sync.set_reply_body(reply->SerializeAsString());
    ASSERT_TRUE(peer_.push(Cmd::kRequestSync, sync));
    ASSERT_TRUE(recorder_.waitFor("DiscussionCreated", 3));
    created = recorder_.calls<CreatedSig>("DiscussionCreated");
    EXPECT_EQ(std::get<2>(created[2]), 0u);
    EXPECT_TRUE(manager_->hasDiscussion(41));
}

// A create reply for a discussion held already changes it like any record: the newer record
// wins, the members are united, and the store holds what the cache holds.
TEST_F(DiscussionRepliesTest, CreateReplyForAHeldDiscussionKeepsCacheAndStoreOne) {
    struct Case {
        uint32_t version;
        std::string expectedName;
    };
    // Version 2 is held, so the rows try an older, an equal and a newer record. Only 3 may bring
    // the name "newer".
    const Case cases[] = {{1, "held"}, {2, "held"}, {3, "newer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The manager goes before the row is replaced and is made anew afterwards, so each round
        // starts from the cache it loads and not from the last result.
        manager_.reset();
        db()->deleteInvalidDiscussion(7);
        store(discussion(7, kMe, "held", 50, 2, {kMe, 2}));
        manager_ = std::make_unique<ZefTest::TestableDiscussionManager>();
        load();
        auto request = boost::make_shared<ZefData::DiscussionCreateRequest>();
        // Uid 3 is new to the held {1000, 2}. It is added in all three rounds, also when the
        // record itself is too old to apply.
        request->add_uids(3);
        auto reply = boost::make_shared<ZefData::DiscussionCreateReply>();
        *reply->mutable_info() = message(7, c.version, "newer");
        manager_->onDiscussionCreateReply(Cmd::kDiscussionCreate, 0, 0, 0, reply, request);
        settle();
        boost::shared_ptr<Data::DiscussionInfo> held;
        ASSERT_TRUE(manager_->getDiscussionInfo(7, held));
        EXPECT_EQ(held->name, c.expectedName);
        EXPECT_EQ(members(7), (Uids{kMe, 2, 3}));
        std::vector<Data::DiscussionInfo> stored;
        db()->getDiscussionList(stored);
        // One row means that the held discussion was changed in place and not stored a second
        // time.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].name, c.expectedName);
        EXPECT_EQ(storedMembers(7), (Uids{kMe, 2, 3}));
    }
}

// Walks one discussion through invite, kick, rename and leave. Each step builds on the state left
// by the step before, so the order of the blocks matters.
TEST_F(DiscussionRepliesTest, RepliesToOwnRequestsOverThePeerAndRelayed) {
    store(discussion(1, kMe, "a", 50, 1, {kMe, 2, 3}));
    load();
    recorder_.clear();
    auto empty = ZefTest::LoopbackPeer::replyWith(ZefData::EmptyPacket());

    // Invite, own reply over the peer: saved, then members added (all invited uids signalled).
    peer_.replyTo(Cmd::kDiscussionInvite, empty);
    // Uid 3 is a member already and 4 is not. Both are signalled, while the stored set just gains
    // 4.
    manager_->inviteMembersToDiscussion(1, {3, 4});
    ASSERT_TRUE(recorder_.waitFor("MembersAddedToDiscussion", 1));
    settle();
    EXPECT_EQ(recorder_.sequence(),
              (std::vector<std::string>{"DiscussionInfoUpdated", "MembersAddedToDiscussion"}));
    EXPECT_EQ(std::get<1>(recorder_.calls<MembersSig>("MembersAddedToDiscussion")[0]), (Ids{3, 4}));
    EXPECT_EQ(storedMembers(1), (Uids{kMe, 2, 3, 4}));

    // Kick, own reply: a non-member is signalled but changes nothing in the database.
    recorder_.clear();
    // The peer's answer is set before the request goes out, so the reply is ready when the request
    // arrives.
    peer_.replyTo(Cmd::kDiscussionKick, empty);
    manager_->kickMembersFromDiscussion(1, {4, 77});
    ASSERT_TRUE(recorder_.waitFor("MembersRemovedFromDiscussion", 1));
    EXPECT_EQ(std::get<1>(recorder_.calls<MembersSig>("MembersRemovedFromDiscussion")[0]), (Ids{4, 77}));
    EXPECT_EQ(storedMembers(1), (Uids{kMe, 2, 3}));

    // Rename, relayed: applied when newer.
    recorder_.clear();
    ZefData::DiscussionInfoModifyRequest modify;
    modify.mutable_info()->set_discussion_id(1);
    modify.mutable_info()->set_name("renamed");
    ZefData::DiscussionInfoModifyReply modified;
    *modified.mutable_info() = message(1, 2, "renamed");
    ZefData::RequestSyncRequest sync;
    sync.mutable_request_header()->set_cmd(Cmd::kDiscussionInfoModify);
    sync.set_request_body(modify.SerializeAsString());
    sync.mutable_reply_header()->set_cmd(Cmd::kDiscussionInfoModify);
    sync.set_reply_body(modified.SerializeAsString());
    ASSERT_TRUE(peer_.push(Cmd::kRequestSync, sync));
    ASSERT_TRUE(recorder_.waitFor("DiscussionInfoUpdated", 1));
    auto updated = recorder_.calls<UpdatedSig>("DiscussionInfoUpdated");
    ASSERT_TRUE(std::get<1>(updated[0]));
    EXPECT_EQ(std::get<1>(updated[0])->name, "renamed");

    // Leave: a failure keeps the discussion; a success marks it deleted.
    recorder_.clear();
    // The peer now answers with result 9, which the signal must hand on unchanged.
    peer_.replyTo(Cmd::kDiscussionLeave, ZefTest::LoopbackPeer::replyWith(ZefData::EmptyPacket(), 9));
    manager_->leaveDiscussion(1);
    ASSERT_TRUE(recorder_.waitFor("DiscussionLeft", 1));
    EXPECT_EQ(recorder_.calls<LeftSig>("DiscussionLeft")[0], std::make_tuple(9u, uint64_t(1), false));
    EXPECT_FALSE(manager_->isDiscussionDeleted(1));
    ZefData::DiscussionLeaveRequest leave;
    leave.set_discussion_id(1);
    // The sync message still holds the rename, so every header and body is set again. The reply
    // body is emptied, as otherwise the rename's record would travel with the leave.
    sync.mutable_request_header()->set_cmd(Cmd::kDiscussionLeave);
    sync.set_request_body(leave.SerializeAsString());
    sync.mutable_reply_header()->set_cmd(Cmd::kDiscussionLeave);
    sync.set_reply_body(std::string());
    ASSERT_TRUE(peer_.push(Cmd::kRequestSync, sync));
    // The failed leave is still in the recorder, hence the count of 2 here and index 1 below.
    ASSERT_TRUE(recorder_.waitFor("DiscussionLeft", 2));
    EXPECT_EQ(recorder_.calls<LeftSig>("DiscussionLeft")[1], std::make_tuple(0u, uint64_t(1), false));
    EXPECT_TRUE(manager_->isDiscussionDeleted(1));
    EXPECT_TRUE(storedDeleted(1));
}

// --- 375 --------------------------------------------------------------------------------------

TEST_F(DiscussionRepliesTest, ChangePushScenarios) {
    // One push and all it should leave behind. The signals are the complete sequence in order, and
    // the last of them is also what the loop waits for.
    struct Case {
        const char* name;
        std::function<void(ZefData::DiscussionInfoNotifyRequest&)> build;
        std::vector<std::string> signals;
        Uids membersAfter;  // in cache and database
        // Must be true also where the push leaves no cached record, because the check at the end
        // of the loop relies on it.
        bool deletedAfter;
        std::vector<std::string> basicInfo;
    };
    const Case cases[] = {
        {"left, uncached",
         [](auto& p) {
             // Nothing is cached for 9, yet the leave is still announced.
             p.set_discussion_id(9);
             p.set_left(true);
         },
         {"DiscussionLeft"}, {}, true, {}},
        {"me removed with others, others joined",
         [](auto& p) {
             // The user is among the removed, which outweighs the rest of the push: 8 is not
             // added, no signal reports 2, and no basic information is asked for.
             p.set_discussion_id(1);
             p.add_removed_uids(2);
             p.add_removed_uids(kMe);
             p.add_added_uids(8);
         },
         {"DiscussionLeft"}, {}, true, {}},
        {"two joined",
         [](auto& p) {
             p.set_discussion_id(1);
             p.add_added_uids(5);
             p.add_added_uids(6);
             // The one case with a member list version, which must then be recorded for the
             // discussion.
             p.set_member_list_version(4);
         },
         {"MembersAddedToDiscussion"}, {kMe, 2, 5, 6}, false, {"UserInfo.sendUpdateUserBasicInfoListRequest(5,6)"}},
        {"same version info",
         [](auto& p) {
             // Version 3 is held already, so the record is not applied. The signal still comes,
             // but without a record.
             p.set_discussion_id(1);
             *p.mutable_info() = message(1, 3);
         },
         {"DiscussionInfoUpdated"}, {kMe, 2}, false, {}},
        {"revived with me joining",
         [](auto& p) {
             // Discussion 3 is held as deleted with the same version 3. The user joining revives
             // it all the same, with a created signal ahead of the one for the members.
             p.set_discussion_id(3);
             *p.mutable_info() = message(3, 3);
             p.add_added_uids(kMe);
         },
         {"DiscussionCreated", "MembersAddedToDiscussion"}, {kMe}, false,
         {"UserInfo.sendUpdateUserBasicInfoListRequest(1000)"}},
        {"uncached, me and one other",
         [](auto& p) {
             // For an unknown discussion the members are part of the created record, so no
             // separate signal reports them. Basic information is asked for 7 and not for the
             // user.
             p.set_discussion_id(50);
             *p.mutable_info() = message(50, 1);
             p.add_added_uids(kMe);
             p.add_added_uids(7);
         },
         {"DiscussionCreated"}, {kMe, 7}, false, {"UserInfo.sendUpdateUserBasicInfoListRequest(7)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        // Each case starts from the same cache: 1 (me, 2; version 3) and 3 (deleted).
        for (const auto& info : {discussion(1, kMe, "a", 50, 3, {kMe, 2}), discussion(3, kMe, "b", 50, 3, {}, true)}) {
            store(info);
        }
        manager_ = std::make_unique<ZefTest::TestableDiscussionManager>();
        load();
        // Requests noted while loading or in the case before must not mix with those this push
        // causes.
        journal_.clear();
        // A recorder of its own per case begins empty after the load. It does not listen for
        // DiscussionListUpdated, so the load's signal plays no part.
        ZefTest::SignalRecorder recorder;
        recorder.record<LeftSig>("DiscussionLeft");
        recorder.record<CreatedSig>("DiscussionCreated");
        recorder.record<UpdatedSig>("DiscussionInfoUpdated");
        recorder.record<MembersSig>("MembersAddedToDiscussion");
        recorder.record<MembersSig>("MembersRemovedFromDiscussion");

        ZefData::DiscussionInfoNotifyRequest push;
        c.build(push);
        ASSERT_TRUE(peer_.push(Cmd::kDiscussionInfoNotify, push));
        // Waiting for the last expected signal alone would miss a surplus one behind it; the drain
        // gives that one time to be recorded.
        ASSERT_TRUE(recorder.waitFor(c.signals.back(), 1));
        settle();
        EXPECT_EQ(recorder.sequence(), c.signals);
        EXPECT_EQ(basicInfoRequests(), c.basicInfo);
        const uint64_t id = push.discussion_id();
        // For a discussion the manager does not hold there is no state to compare, so the case
        // merely has to say that it counts as gone.
        if (manager_->hasDiscussion(id)) {
            EXPECT_EQ(members(id), c.membersAfter);
            EXPECT_EQ(storedMembers(id), c.membersAfter);
            EXPECT_EQ(manager_->isDiscussionDeleted(id), c.deletedAfter);
            EXPECT_EQ(storedDeleted(id), c.deletedAfter);
        } else {
            EXPECT_TRUE(c.deletedAfter);
        }
        if (push.has_member_list_version()) {
            EXPECT_EQ(memberListVersion(id), push.member_list_version());
        }
        if (std::string(c.name) == "same version info") {
            EXPECT_FALSE(std::get<1>(recorder.calls<UpdatedSig>("DiscussionInfoUpdated")[0]));
        }
        // Clear the rows for the next case.
        db()->deleteInvalidDiscussion(1);
        db()->deleteInvalidDiscussion(3);
        db()->deleteInvalidDiscussion(50);
    }
}

// Four pushes that must leave cache and signals as they were: three are refused for their record,
// the fourth is sound but cannot be judged without the user's own uid.
TEST_F(DiscussionRepliesTest, PushesThatCannotBeJudgedChangeNothing) {
    store(discussion(1, kMe, "a", 50, 3, {kMe, 2}));
    load();
    ZefTest::LogCapture log;
    auto deliver = [&](const ZefData::DiscussionInfoNotifyRequest& push) {
        manager_->onDiscussionInfoNotifyRequest(Cmd::kDiscussionInfoNotify, 0, 0,
                                                boost::make_shared<ZefData::DiscussionInfoNotifyRequest>(push));
        settle();
    };
    // Discussion 60 is not cached and the push brings no record, so there is nothing to create it
    // from.
    ZefData::DiscussionInfoNotifyRequest noInfo;
    noInfo.set_discussion_id(60);
    noInfo.add_added_uids(kMe);
    deliver(noInfo);
    // The next two start from the same push and add a record whose id, 0 or 61, does not match the
    // 60 that the push names.
    ZefData::DiscussionInfoNotifyRequest zeroId = noInfo;
    *zeroId.mutable_info() = message(0, 1);
    deliver(zeroId);
    ZefData::DiscussionInfoNotifyRequest otherId = noInfo;
    *otherId.mutable_info() = message(61, 1);
    deliver(otherId);
    // From here on the manager cannot tell whether the user is among the removed, so even a push
    // for a cached discussion is dropped.
    myInfos_.at(0)->myUid = 0;
    ZefData::DiscussionInfoNotifyRequest cached;
    cached.set_discussion_id(1);
    cached.add_removed_uids(2);
    deliver(cached);

    std::vector<boost::shared_ptr<Data::DiscussionInfo>> all;
    manager_->getAllDiscussionList(all);
    // Discussion 1 alone is left: neither 60 nor 61 nor 0 was created.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(members(1), (Uids{kMe, 2}));
    EXPECT_EQ(recorder_.sequence(), (std::vector<std::string>{"DiscussionListUpdated"}));  // the load's
    // Three, not four: the last push is dropped for the unknown uid and logs that instead of a
    // refusal.
    EXPECT_EQ(log.count("record_refused|cmd=375"), 3u);
    EXPECT_TRUE(log.contains("Failed to get my id"));
}

// --- Records that name the wrong discussion or none -------------------------------------------

TEST_F(DiscussionRepliesTest, MalformedRecordsChangeNothingAndAnnounceNoSuccess) {
    using Push = ZefData::DiscussionInfoNotifyRequest;
    // These helpers only hand a message to its handler; the loop drains the logic thread after
    // each case. They report success as the result, so a refusal can come only from the contents.
    auto push = [&](const std::function<void(Push&)>& build) {
        auto message = boost::make_shared<Push>();
        build(*message);
        manager_->onDiscussionInfoNotifyRequest(Cmd::kDiscussionInfoNotify, 0, 0, message);
    };
    auto create = [&](const std::function<void(ZefData::DiscussionCreateReply&)>& build) {
        auto request = boost::make_shared<ZefData::DiscussionCreateRequest>();
        request->set_name("new room");
        request->add_uids(7);
        request->add_uids(8);
        auto reply = boost::make_shared<ZefData::DiscussionCreateReply>();
        build(*reply);
        // The context 77 must come back as the tag of the failure signal.
        manager_->onDiscussionCreateReply(Cmd::kDiscussionCreate, 0, 0, 77, reply, request);
    };
    // Takes the id asked for apart from the record, so a case can let the two differ.
    auto modify = [&](uint64_t asked, const ZefData::DiscussionInfo& info) {
        auto request = boost::make_shared<ZefData::DiscussionInfoModifyRequest>();
        request->mutable_info()->set_discussion_id(asked);
        request->mutable_info()->set_name("renamed");
        auto reply = boost::make_shared<ZefData::DiscussionInfoModifyReply>();
        *reply->mutable_info() = info;
        manager_->onDiscussionInfoModifyReply(Cmd::kDiscussionInfoModify, 0, 0, 0, reply, request);
    };
    // Request and reply are filled separately here, so a reply can stray from what was asked. The
    // current generation is passed so that the reply does not count as a late one.
    auto infos = [&](const Ids& asked, const std::vector<ZefData::DiscussionInfo>& records, const Ids& invalid) {
        auto request = boost::make_shared<ZefData::DiscussionInfoGetRequest>();
        for (uint64_t id : asked) request->add_discussion_ids(id);
        auto reply = boost::make_shared<ZefData::DiscussionInfoGetReply>();
        for (const auto& record : records) *reply->add_infos() = record;
        for (uint64_t id : invalid) reply->add_invalid_discussion_ids(id);
        manager_->onDiscussionInfoGetReply(Cmd::kDiscussionInfoGet, 0, 0, manager_->currentSyncGeneration(), reply,
                                           request);
    };
    auto members = [&](uint64_t id, const Ids& uids) {
        auto request = boost::make_shared<ZefData::DiscussionUidListGetRequest>();
        request->set_discussion_id(id);
        auto reply = boost::make_shared<ZefData::DiscussionUidListGetReply>();
        // A version that must not be recorded: the loop checks that discussion 5 still has none.
        reply->set_member_list_version(9);
        for (uint64_t uid : uids) reply->add_uids(uid);
        manager_->onDiscussionUidListGetReply(Cmd::kDiscussionUidListGet, 0, 0, 0, reply, request);
    };
    const std::string longName(2000, 'n');
    // What is wrong with the message, how it is delivered, and the signal, if one is due.
    struct Case {
        const char* name;
        std::function<void()> deliver;
        const char* failureSignal;  // the one signal allowed: a failure with no record
    };
    const Case cases[] = {
        {"push for 5 carrying 6's record",
         [&] {
             push([](Push& p) {
                 p.set_discussion_id(5);
                 *p.mutable_info() = message(6, 9, "hijacked");
             });
         },
         nullptr},
        {"push for 5 carrying a record without id",
         [&] { push([](Push& p) { p.set_discussion_id(5); *p.mutable_info() = message(0, 9); }); }, nullptr},
        {"push for id 0", [&] { push([](Push& p) { p.set_left(true); }); }, nullptr},
        {"push for an unknown discussion without record",
         [&] { push([](Push& p) { p.set_discussion_id(60); p.add_added_uids(kMe); }); }, nullptr},
        {"push with an oversized name",
         [&] { push([&](Push& p) { p.set_discussion_id(5); *p.mutable_info() = message(5, 9, longName); }); },
         nullptr},
        {"push with a repeated uid",
         [&] { push([](Push& p) { p.set_discussion_id(5); p.add_added_uids(7); p.add_added_uids(7); }); }, nullptr},
        {"push with uid 0", [&] { push([](Push& p) { p.set_discussion_id(5); p.add_removed_uids(0); }); }, nullptr},
        {"create reply without record", [&] { create([](ZefData::DiscussionCreateReply&) {}); }, "DiscussionCreated"},
        {"create reply with id 0",
         [&] { create([](ZefData::DiscussionCreateReply& r) { *r.mutable_info() = message(0, 1); }); },
         "DiscussionCreated"},
        {"modify reply for 5 carrying 6", [&] { modify(5, message(6, 9, "hijacked")); }, "DiscussionInfoUpdated"},
        {"information reply with an id not asked for", [&] { infos({5}, {message(5, 9), message(6, 9)}, {}); },
         nullptr},
        {"information reply with a repeated id", [&] { infos({5, 6}, {message(5, 9), message(5, 10)}, {}); }, nullptr},
        {"information reply describing and invalidating one id", [&] { infos({5, 6}, {message(5, 9)}, {5}); },
         nullptr},
        {"member list with uid 0", [&] { members(5, {kMe, 0}); }, nullptr},
        {"member list with a repeated uid", [&] { members(5, {kMe, 7, 7}); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        // Clears what the case before stored or could have created by mistake, down to a row with
        // id 0.
        for (uint64_t id : {5u, 6u, 40u, 60u, 0u}) db()->deleteInvalidDiscussion(id);
        // Both rows are at version 3, while the records aimed at them carry 9 or 10. An old
        // version can therefore not be the reason why nothing changes.
        store(discussion(5, kMe, "five", 50, 3, {kMe, 2}));
        store(discussion(6, kMe, "six", 50, 3, {kMe, 3}));
        manager_ = std::make_unique<ZefTest::TestableDiscussionManager>();
        load();
        // Taken after the load, so any later difference in the rows comes from the message.
        const std::vector<Data::DiscussionInfo> before = [&] {
            std::vector<Data::DiscussionInfo> all;
            db()->getDiscussionList(all);
            return all;
        }();
        ZefTest::SignalRecorder& recorder = recorder_;
        // Drops the load's signal; what follows is compared as a complete sequence.
        recorder.clear();
        journal_.clear();
        ZefTest::LogCapture log;

        c.deliver();
        settle();

        // Nothing stored: cache and database as before.
        std::vector<boost::shared_ptr<Data::DiscussionInfo>> cached;
        manager_->getAllDiscussionList(cached);
        // Two records: no case may add a discussion or drop one. Their names, versions and members
        // are then compared with the rows stored above.
        ASSERT_EQ(cached.size(), 2u);
        for (const auto& info : cached) {
            EXPECT_EQ(info->name, info->id == 5 ? "five" : "six");
            EXPECT_EQ(info->infoVersion, 3u);
            EXPECT_FALSE(info->deleted);
            EXPECT_EQ(info->members, info->id == 5 ? (Uids{kMe, 2}) : (Uids{kMe, 3}));
            EXPECT_EQ(storedMembers(info->id), info->members);
        }
        std::vector<Data::DiscussionInfo> after;
        db()->getDiscussionList(after);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].id, before[i].id);
            EXPECT_EQ(after[i].name, before[i].name);
            EXPECT_EQ(after[i].infoVersion, before[i].infoVersion);
        }
        EXPECT_EQ(memberListVersion(5), 0xFFFFFFFFu);  // none recorded
        EXPECT_TRUE(basicInfoRequests().empty());
        // No success announced; the one failure carries no record.
        if (c.failureSignal) {
            // Exactly one signal is allowed, so a success announced next to the failure would show
            // as well.
            EXPECT_EQ(recorder.sequence(), std::vector<std::string>{c.failureSignal});
            if (std::string(c.failureSignal) == "DiscussionCreated") {
                const auto created = recorder.calls<CreatedSig>("DiscussionCreated");
                // The server's result was 0, so this code is the manager's own verdict on the
                // record. The caller still gets an answer, with the tag but with no record.
                EXPECT_EQ(std::get<0>(created[0]), Net::kResultRecordRefused);
                EXPECT_FALSE(std::get<1>(created[0]));
                EXPECT_EQ(std::get<2>(created[0]), 77u);
            } else {
                const auto updated = recorder.calls<UpdatedSig>("DiscussionInfoUpdated");
                EXPECT_EQ(std::get<0>(updated[0]), Net::kResultRecordRefused);
                EXPECT_FALSE(std::get<1>(updated[0]));
            }
        } else {
            EXPECT_TRUE(recorder.sequence().empty());
        }
        // The prefix stops before the command number, so the count covers every command: one
        // refusal per message, not one for each bad field.
        EXPECT_EQ(log.count("record_refused|cmd="), 1u);
    }
}

}  // namespace
