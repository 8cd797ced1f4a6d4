/*
 * Checks which requests a discussion manager sends, what each one carries and what remains
 * recorded once it has ended. The synchronisation tests talk to a loopback peer over a real
 * connection and keep their data in the host's database. The operation tests replace the network
 * manager with a fake that records what is sent, so refusals show up as an empty list. In both,
 * work runs on the logic thread, so the tests wait for a packet or log line, or drain that thread,
 * before they read the manager's state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Manager/account/IVersionControlManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/database/DatabaseManager.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "tests/Manager/social/DiscussionTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TestHost.h"
#include "tests/support/RequestOutcomes.h"

namespace {

using ZefTest::discussion;
using ZefTest::onLogicThread;
using Ids = std::vector<uint64_t>;
using Uids = std::set<uint64_t>;
namespace Cmd = ZefData::Cmd;

// The user's own uid: the fake info manager reports it, and ownership checks compare a
// discussion's owner with it.
constexpr uint64_t kMe = 1000;

// --- The synchronisation, over the loopback peer, with the database -----------------------------

class DiscussionSyncTest : public ::testing::Test {
protected:
    // The listener is added before connect(), so the change to connected cannot slip by unseen.
    // Both ends are then waited for, because a test counts packets at the peer right after its
    // first request.
    void SetUp() override {
        routerHandle_ = ZefTest::registerFake<ZefTest::NetworkRouterManagerFake>(journal_);
        versionHandle_ = ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal_, "", &versions_);
        versionHolder_ = getVersionControlManager();
        auto network = host_.host().networkManager();
        // Shared with the callback by value, because the listener stays registered until TearDown
        // and may be called again, after a reconnect for example, when this function has long
        // returned.
        auto connected = std::make_shared<ZefTest::Event>();
        listener_ = boost::make_shared<Net::ConnectionStatusListener>(
            [connected](int, Net::ConnectionStatus status, Net::ConnectionType) {
                if (status == Net::kConnected) connected->set();
            });
        network->addConnectionStatusListener(listener_);
        network->setServerAddresses({peer_.address()});
        ASSERT_TRUE(network->connect());
        // The Alt route takes requests only on a standing connection.
        ASSERT_TRUE(connected->wait());
        ASSERT_TRUE(peer_.waitForConnections(1));  // the peer has taken it too
    }
    void TearDown() override { host_.host().networkManager()->removeConnectionStatusListener(listener_); }
    // Returns the discussion ids of an information request in the order they were sent. A body
    // that does not parse fails the test but does not stop it.
    static Ids idsOf(const ZefTest::LoopbackPeer::Packet& packet) {
        ZefData::DiscussionInfoGetRequest request;
        EXPECT_TRUE(request.ParseFromString(packet.body));
        return Ids(request.discussion_ids().begin(), request.discussion_ids().end());
    }

    // Declared first, so the named signals exist before the host is built and are destroyed after
    // it; members go in reverse order of declaration.
    NamedSignalHolder signals_ = createNamedSignals();
    ZefTest::TestHost host_;
    ZefTest::LoopbackPeer peer_;
    Net::ConnectionStatusListenerPtr listener_;
    ZefTest::Journal journal_;
    // Filled through the pointer given to registerFake. The tests reach the fake by at(0) to plant
    // and check list versions, and versionHolder_ keeps it alive meanwhile.
    std::vector<ZefTest::VersionControlManagerFake*> versions_;
    std::shared_ptr<void> routerHandle_, versionHandle_;
    std::shared_ptr<ZefCore::IVersionControlManager> versionHolder_;
};

// None of the 120 ids is cached, so each has to be asked for: two full batches of 50 and a last
// one of 20.
TEST_F(DiscussionSyncTest, UnknownIdsGoOutInBatchesOfFifty) {
    ZefTest::TestableDiscussionManager manager;
    std::unordered_map<uint64_t, uint32_t> map;
    for (uint64_t id = 1; id <= 120; ++id) map[id] = 1;
    ZefTest::LogCapture log;
    // onLogicThread returns after the lambda has run, so capturing locals by reference is fine and
    // their results can be read on the next line.
    onLogicThread([&] {
        manager.queueDiscussionUidListGetRequest(5);
        manager.syncDiscussionIdList(map);
    });
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionInfoGet, 3));
    auto packets = peer_.packetsOf(Cmd::kDiscussionInfoGet);
    ASSERT_EQ(packets.size(), 3u);
    Ids all;
    std::vector<size_t> sizes;
    for (const auto& packet : packets) {
        Ids ids = idsOf(packet);
        sizes.push_back(ids.size());
        all.insert(all.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
    // The ids come from an unordered map, so which batch holds which id is not fixed. Sorting puts
    // equal ids side by side, and unique() then returns the end only if no id was sent twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), 120u);
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_TRUE(log.contains("send_discussion_info_req|num=3"));
    // The requests have been sent but not answered, and the list counts as synchronised only when
    // the information requests have ended.
    EXPECT_FALSE(manager.isDiscussionListSynced());
    // An information request went out: the member-list request stays queued.
    EXPECT_TRUE(manager.pending().empty());
    EXPECT_TRUE(peer_.packetsOf(Cmd::kDiscussionUidListGet).empty());
}

// The server's list names discussion 1 alone, at the version already cached. No information is
// needed, so the queued member-list request can go out at once, and cached discussions absent from
// the list are treated as left.
TEST_F(DiscussionSyncTest, UpToDateListSendsQueuedMemberRequestsAndMarksMissingOnesLeft) {
    auto db = host_.host().databaseManager();
    for (const auto& info : {discussion(1, 1, "a", 10, 5, {1, 2}), discussion(2, 1, "b", 10, 5, {1, 3}),
                             discussion(3, 1, "old", 10, 5, {}, true)}) {
        ASSERT_TRUE(db->saveDiscussionInfo(info));
        // Members are stored apart from the record, so saving the record alone would load a
        // discussion without them.
        for (uint64_t uid : info.members) ASSERT_TRUE(db->addDiscussionMember(uid, info.id));
    }
    // A kind 3 list version for discussion 2. Leaving the discussion has to erase it, which
    // hasRecord(3, 2) checks further down.
    versions_.at(0)->plantRecord(Data::ListVersionInfo(2, 3, 4, 0, 0));
    ZefTest::TestableDiscussionManager manager;
    onLogicThread([&] { manager.initFromDatabase(); });

    ZefTest::SignalRecorder recorder;
    recorder.record<void(unsigned int, uint64_t, bool)>("DiscussionLeft");
    ZefTest::LogCapture log;
    // 1 is known at the same version, 2 is missing (left), 3 stays deleted without a signal. A
    // discussion queued twice is asked for once.
    onLogicThread([&] {
        manager.queueDiscussionUidListGetRequest(1);
        manager.queueDiscussionUidListGetRequest(1);
        manager.syncDiscussionIdList({{1, 5}});
    });
    // An open member-list request does not hold this back: the list is synchronised although
    // discussion 1 is still pending.
    EXPECT_TRUE(manager.isDiscussionListSynced());
    EXPECT_EQ(manager.pending(), (Uids{1}));
    EXPECT_FALSE(manager.isOnePersonDiscussion(1));
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionUidListGet, 1));
    EXPECT_EQ(peer_.packetsOf(Cmd::kDiscussionInfoGet).size(), 0u);
    EXPECT_EQ(log.count("update_discussion|id=1"), 1u);
    EXPECT_TRUE(log.contains("leave_discussion|id=2"));

    auto left = recorder.calls<void(unsigned int, uint64_t, bool)>("DiscussionLeft");
    ASSERT_EQ(left.size(), 1u);
    // Discussion 3 is absent from the server's list as well, but it was deleted before, so 2 is
    // the one announced.
    EXPECT_EQ(left[0], std::make_tuple(0u, uint64_t(2), true));
    EXPECT_TRUE(manager.isDiscussionDeleted(2));
    EXPECT_FALSE(versions_.at(0)->hasRecord(3, 2));
    std::vector<Data::DiscussionInfo> rows;
    db->getDiscussionList(rows);
    // Leaving keeps the row and marks it deleted: 2 joins 3 in that state, while 1 stays live. The
    // members of 2 are removed from the database, as checked next.
    for (const auto& row : rows) EXPECT_EQ(row.deleted, row.id != 1) << row.id;
    Uids members;
    db->getDiscussionMembers(2, members);
    EXPECT_TRUE(members.empty());

    // The queue was emptied: the next synchronisation sends nothing more.
    onLogicThread([&] { manager.syncDiscussionIdList({{1, 5}}); });
    // Version 6 is newer than the cached 5, so this one does send an information request. That
    // gives the test something to wait for before it counts the member-list requests, which must
    // still be one.
    onLogicThread([&] { manager.syncDiscussionIdList({{1, 6}}); });
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionInfoGet, 1));
    EXPECT_EQ(peer_.packetsOf(Cmd::kDiscussionUidListGet).size(), 1u);
    EXPECT_EQ(idsOf(peer_.packetsOf(Cmd::kDiscussionInfoGet)[0]), (Ids{1}));
}

// Every request the manager records ends once, whatever becomes of it: after each outcome of an
// information request the list counts as synchronised and the next synchronisation asks again;
// after each outcome of a member-list request its discussion is no longer pending and the next
// login asks again.
TEST_F(DiscussionSyncTest, EveryRecordedRequestEndsOnceWhateverBecomesOfIt) {
    // Lets the timeout row pass its 30 seconds with advance() instead of a real wait.
    Clock::TestClock clock;
    auto network = host_.host().networkManager();
    network->setRequestTimeout(std::chrono::seconds(30));
    using namespace ZefTest;
    using Row = RequestOutcomeRow;
    // Kept as a reference to the array, because the loop below gets a row's index by subtracting
    // the array's start from the row's address.
    const auto& rows = kRequestOutcomes;
    ZefTest::TestableDiscussionManager manager;
    constexpr uint64_t kSolo = 50;  // cached, with one member
    onLogicThread([&] { manager.create(discussion(kSolo, kMe, "solo", 10, 1, {kMe})); });
    ZefTest::LogCapture log;

    // What differs between the two kinds of request, so that one loop can take both through the
    // same outcomes. ask() starts a synchronisation that sends exactly one request of its kind.
    struct Kind {
        const char* name;
        unsigned command;
        std::function<void(uint64_t, uint32_t)> ask;  // (row's id, its version)
        std::function<std::string(uint64_t)> reply;
        std::function<std::string(uint64_t)> endedLine;  // written once the request ended
        std::function<void(uint64_t)> released;           // checks the record is gone
    };
    // The information entry lists kSolo at its cached version next to the id it asks for. Without
    // it, kSolo would be taken as left and the member-list entry would have no live discussion to
    // work with.
    const Kind kinds[] = {
        {"information", Cmd::kDiscussionInfoGet,
         [&](uint64_t id, uint32_t version) { onLogicThread([&] { manager.syncDiscussionIdList({{kSolo, 1}, {id, version}}); }); },
         [](uint64_t id) {
             ZefData::DiscussionInfoGetReply reply;
             ZefData::DiscussionInfo* info = reply.add_infos();
             info->set_discussion_id(id);
             // Version 1 is what gets cached, so the second ask, with version 2, is newer and has
             // to be sent again.
             info->set_info_version(1);
             return reply.SerializeAsString();
         },
         [](uint64_t) { return std::string("on_discussion_get_info_rep|num=0"); },
         [&](uint64_t) { EXPECT_TRUE(manager.isDiscussionListSynced()); }},
        {"member list", Cmd::kDiscussionUidListGet,
         [&](uint64_t, uint32_t) {
             onLogicThread([&] {
                 // Queued before the synchronisation, which is what sends it. The list holds kSolo
                 // at version 1 and nothing unknown, so no information request goes first and
                 // holds the member list back.
                 manager.queueDiscussionUidListGetRequest(kSolo);
                 manager.syncDiscussionIdList({{kSolo, 1}});
             });
         },
         [](uint64_t) {
             ZefData::DiscussionUidListGetReply reply;
             reply.set_member_list_version(3);
             reply.add_uids(kMe);
             return reply.SerializeAsString();
         },
         [](uint64_t) { return "on_discussion_uid_list_rep|id=" + std::to_string(kSolo); },
         [&](uint64_t) {
             EXPECT_TRUE(manager.pending().empty());
             // The reply names the one member already cached, so the discussion must have a single
             // member after a reply and after a failure alike.
             EXPECT_TRUE(manager.isOnePersonDiscussion(kSolo));
         }},
    };
    for (const Kind& kind : kinds) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kind.name) + ": " + row.name);
            // A separate id for each row: the first gets 100, the third 102. An id cached by an
            // earlier reply would otherwise be known already, and its row would send nothing.
            const uint64_t id = 100 + static_cast<uint64_t>(&row - rows);
            // The line waited for below has the same text in the rows of a kind, so one left from
            // the row before would end the wait too early.
            log.clear();
            peer_.clearScript();
            ZefTest::LoopbackPeer::Reply answer;
            if (row.outcome == kReply) answer.body = kind.reply(id);
            if (row.outcome == kError) answer.err = 5;
            // The literal is split because 'a' and 'b' are hex digits and would be read as part of
            // the \x05 escape. The length of 4 counts two escaped bytes and two letters.
            if (row.outcome == kUnparsable) answer.body = std::string("\x0a\x05" "ab", 4);
            // The other outcomes get no reply script: a timed-out request has to stay unanswered,
            // and a lost or refused one never gets that far.
            if (row.outcome == kReply || row.outcome == kError || row.outcome == kUnparsable) {
                peer_.replyTo(kind.command, answer);
            }
            if (row.outcome == kLost) peer_.disconnectOn(kind.command);
            // Disconnected before asking, so the manager's request is refused at once and no
            // packet reaches the peer; the wait for a packet is skipped for this row.
            if (row.outcome == kRefused) network->disconnect();
            // Packets add up over the rows, so the test waits for one more than there were and not
            // for a fixed number.
            const size_t before = peer_.packetsOf(kind.command).size();
            kind.ask(id, 1);
            if (row.outcome != kRefused) {
                ASSERT_TRUE(peer_.waitForCommand(kind.command, before + 1));
            }
            // Advanced by the full request timeout, and not until the peer has the packet, so that
            // it is a sent request that runs out of time.
            if (row.outcome == kTimeOut) clock.advance(std::chrono::seconds(30));
            ASSERT_TRUE(ZefTest::eventually([&] { return log.contains(kind.endedLine(id)); }));
            // The line may be written before the rest of its task has run. Draining lets the logic
            // thread finish before released() reads the records.
            ASSERT_TRUE(ZefTest::drainLogicThread());
            kind.released(id);

            // The next synchronisation asks again (a newer version, where the reply cached it).
            if (!network->isConnected()) {
                ASSERT_TRUE(network->connect());
                // The lost and refused rows end without a connection. connect() starting well does
                // not mean the connection stands, so its state is polled.
                ASSERT_TRUE(ZefTest::eventually([&] { return network->isConnected(); }));
            }
            peer_.clearScript();
            ZefTest::LoopbackPeer::Reply refusal;
            // The second request is answered with an error so that it ends within this row. Left
            // open, it could end during a later row and write the line that row waits for.
            refusal.err = 5;
            peer_.replyTo(kind.command, refusal);
            const size_t sent = peer_.packetsOf(kind.command).size();
            log.clear();
            // After a good reply the id is cached at version 1 and version 2 makes it outdated;
            // after the other outcomes it is still unknown. Either way it must be asked for.
            kind.ask(id, 2);
            ASSERT_TRUE(peer_.waitForCommand(kind.command, sent + 1));
            if (kind.command == Cmd::kDiscussionInfoGet) {
                // Just the new id is asked for, although kSolo was in the same list. The
                // member-list kind is left out because idsOf() parses information requests.
                EXPECT_EQ(idsOf(peer_.packetsOf(kind.command).back()), (Ids{id}));
            }
            ASSERT_TRUE(ZefTest::eventually([&] { return log.contains(kind.endedLine(id)); }));
            ASSERT_TRUE(ZefTest::drainLogicThread());
        }
    }
}

// Member-list requests waiting for a record that never comes do not pile up: one per
// discussion, and none left once the synchronisation that queued them has ended.
TEST_F(DiscussionSyncTest, QueuedMemberListsEndWithTheirSynchronisation) {
    ZefTest::TestableDiscussionManager manager;
    // Atomic because the peer's reply callback reads it while the test thread sets it.
    std::atomic<bool> known{false};
    peer_.replyTo(Cmd::kDiscussionInfoGet, [&](const ZefTest::LoopbackPeer::Packet& packet) {
        ZefData::DiscussionInfoGetReply reply;
        for (uint64_t id : idsOf(packet)) {
            // Until the flag is set the reply leaves 77 out. The request still ends, but without
            // the record its member list is waiting for.
            if (id == 77 && !known) continue;
            ZefData::DiscussionInfo* info = reply.add_infos();
            info->set_discussion_id(id);
            info->set_info_version(1);
        }
        return std::vector<ZefTest::LoopbackPeer::Reply>{ZefTest::LoopbackPeer::replyWith(reply)};
    });
    ZefTest::LogCapture log;
    // Three rounds, because a queue that was not emptied would show as a growing count or as more
    // than one dropped line.
    for (int login = 1; login <= 3; ++login) {
        SCOPED_TRACE(login);
        log.clear();
        onLogicThread([&] {
            manager.queueDiscussionUidListGetRequest(77);
            manager.queueDiscussionUidListGetRequest(77);
            // Checked inside the same task, before the synchronisation starts: the second call for
            // 77 has added nothing.
            EXPECT_EQ(manager.queuedUidListRequests(), 1u);
            manager.syncDiscussionIdList({{77, 1}});
        });
        ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("on_discussion_get_info_rep|num=0"); }));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(manager.queuedUidListRequests(), 0u);
        EXPECT_EQ(log.count("uid_list_dropped|id=77"), 1u);
    }
    // Once its record comes, its member list is asked for once.
    known = true;
    log.clear();
    onLogicThread([&] {
        manager.queueDiscussionUidListGetRequest(77);
        manager.syncDiscussionIdList({{77, 1}});
    });
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionUidListGet, 1));
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("on_discussion_get_info_rep|num=0"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The count covers the whole test, so it also shows that the three rounds before sent no
    // member-list request.
    EXPECT_EQ(peer_.packetsOf(Cmd::kDiscussionUidListGet).size(), 1u);
    EXPECT_EQ(manager.queuedUidListRequests(), 0u);
}

// Two synchronisations of the same list must get different generations, and the second must send
// its own request for 7 although the first has asked for it already.
TEST_F(DiscussionSyncTest, EachSynchronisationSendsItsOwnGenerationAsContext) {
    ZefTest::TestableDiscussionManager manager;
    onLogicThread([&] { manager.syncDiscussionIdList({{7, 1}}); });
    const uint64_t first = manager.currentSyncGeneration();
    onLogicThread([&] { manager.syncDiscussionIdList({{7, 1}}); });
    EXPECT_NE(manager.currentSyncGeneration(), first);
    ASSERT_TRUE(peer_.waitForCommand(Cmd::kDiscussionInfoGet, 2));
}

// --- The user's operations, against the recording network manager ------------------------------

class DiscussionOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No host of its own: the pool may have been stopped by an earlier test's host.
        ASSERT_TRUE(ZefTaskManager::TaskPool::getInstance()->reopen());
        handles_.push_back(ZefTest::registerFake<ZefTest::NetworkRouterManagerFake>(journal_));
        handles_.push_back(ZefTest::registerFake<ZefTest::ZefNetworkManagerFake>(journal_, "", &networks_));
        handles_.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal_, "", &myInfos_));
        myInfoHolder_ = getMyInfoManager();
        // The manager looks at this uid when an operation runs, so a test can set it to 0 later to
        // play a user whose id is not known.
        myInfos_.at(0)->myUid = kMe;
        manager_ = std::make_unique<ZefTest::TestableDiscussionManager>();
        // 1: mine, 3 members, limit 5; 2: someone else's; 3: mine but deleted; 4: limit 0.
        auto mine = discussion(1, kMe, "mine", 5, 1, {kMe, 2, 3});
        // Bits 1 and 2 are set and bit 0 is clear, so a change of bit 0 that loses the others is
        // visible.
        mine.flags = 0x6;
        manager_->plant(mine);
        // The user is a member here but not the owner, which separates what a member may do from
        // what needs ownership.
        manager_->plant(discussion(2, 77, "theirs", 10, 1, {kMe, 77}));
        manager_->plant(discussion(3, kMe, "gone", 10, 1, {}, true));
        manager_->plant(discussion(4, kMe, "closed", 0, 1, {kMe, 2}));
    }
    void TearDown() override { manager_.reset(); }

    // Calls `operation` off the logic thread and returns what was sent once it has run.
    std::vector<ZefTest::ZefNetworkManagerFake::Sent> run(const std::function<void()>& operation) {
        // The fake keeps everything sent during the test. Remembering the count lets the result
        // hold just what this operation added, so an empty result means it was refused.
        const size_t before = networks_.at(0)->sent().size();
        std::thread caller(operation);
        // Joined before draining: whatever the operation posted to the logic thread is then queued
        // ahead of the drain, and has run when the drain returns.
        caller.join();
        EXPECT_TRUE(ZefTest::drainLogicThread());
        auto sent = networks_.at(0)->sent();
        return std::vector<ZefTest::ZefNetworkManagerFake::Sent>(sent.begin() + before, sent.end());
    }

    // Its own host: the logic thread of a host another fixture stopped takes no tasks.
    ZefTest::TestHost host_;
    ZefTest::Journal journal_;
    std::vector<std::shared_ptr<void>> handles_;
    std::vector<ZefTest::ZefNetworkManagerFake*> networks_;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfoHolder_;
    std::unique_ptr<ZefTest::TestableDiscussionManager> manager_;
};

TEST_F(DiscussionOperationsTest, CreateSendsTwoTo199MembersWithTheTagAsContext) {
    struct Case {
        std::string name;
        size_t members;
        bool sent;
    };
    // Both edges of the range from either side: 1 and 2 members, 199 and 200. The first case has a
    // valid count, so its empty name alone must cause the refusal.
    const Case cases[] = {{"", 5, false}, {"x", 1, false}, {"x", 2, true}, {"x", 199, true}, {"x", 200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name '" << c.name << "' members " << c.members);
        std::vector<uint64_t> members;
        for (size_t i = 0; i < c.members; ++i) members.push_back(5000 + i);
        ZefTest::LogCapture log;
        auto sent = run([&] { manager_->createDiscussion(c.name, members, 0xFEDCBA98u); });
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            // Too many members is the one refusal here that logs this line; an empty name and a
            // lone member are refused without it.
            EXPECT_EQ(log.contains("create_failed|size=200"), c.members == 200);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, Cmd::kDiscussionCreate);
        EXPECT_TRUE(sent[0].alt);
        // The tag has its top bit set. It must widen to 64 bits as an unsigned value; sign
        // extension would give 0xFFFFFFFFFEDCBA98.
        EXPECT_EQ(sent[0].context, 0xFEDCBA98ull);
        ZefData::DiscussionCreateRequest request;
        ASSERT_TRUE(request.ParseFromString(sent[0].body));
        EXPECT_EQ(request.name(), "x");
        EXPECT_EQ(std::vector<uint64_t>(request.uids().begin(), request.uids().end()), members);
    }
}

// The limit applies to the union of present members and invited uids, not to the sum of the two
// counts. Discussion 1 has 3 members and a limit of 5, so inviting two new ones just fits.
TEST_F(DiscussionOperationsTest, InviteStaysWithinTheMemberLimit) {
    struct Case {
        uint64_t id;
        std::vector<uint64_t> uids;
        bool sent;
        std::string line;
    };
    const Case cases[] = {
        {1, {10, 11}, true, ""},                                   // union 5 of limit 5
        {1, {10, 11, 12}, false, "member_limit_exceeded|size=6"},  // union 6
        {1, {2, 10, 11}, true, ""},                                // one is a member already: union 5
        {4, {2}, false, "member_limit_exceeded|size=2"},           // limit 0 refuses everything
        {1, {}, false, ""},
        {3, {10}, false, ""},  // deleted
        {9, {10}, false, ""},  // not cached
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "discussion " << c.id << " uids " << c.uids.size());
        ZefTest::LogCapture log;
        auto sent = run([&] { manager_->inviteMembersToDiscussion(c.id, c.uids); });
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line));
        }
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, Cmd::kDiscussionInvite);
        EXPECT_TRUE(sent[0].alt);
        ZefData::DiscussionInviteRequest request;
        ASSERT_TRUE(request.ParseFromString(sent[0].body));
        EXPECT_EQ(request.discussion_id(), c.id);
        // The uids go out as given, including one who is a member already; the union serves for
        // the limit check alone.
        EXPECT_EQ(std::vector<uint64_t>(request.uids().begin(), request.uids().end()), c.uids);
    }
}

// A discussion that is not owned and one that is deleted share a refusal line, while one that is
// not cached has its own.
TEST_F(DiscussionOperationsTest, KickOnlyByTheOwnerOnTheMainRoute) {
    ZefTest::LogCapture log;
    EXPECT_TRUE(run([&] { manager_->kickMembersFromDiscussion(2, {77}); }).empty());
    EXPECT_TRUE(log.contains("kick_failed_not_owner_or_deleleted|id=2"));
    EXPECT_TRUE(run([&] { manager_->kickMemberFromDiscussion(3, 2); }).empty());
    EXPECT_TRUE(log.contains("kick_failed_not_owner_or_deleleted|id=3"));
    EXPECT_TRUE(run([&] { manager_->kickMemberFromDiscussion(9, 2); }).empty());
    EXPECT_TRUE(log.contains("kick_failed_no_discussion|id=9"));

    // An empty list is not refused: the request still goes out for a live discussion the user
    // owns.
    auto sent = run([&] { manager_->kickMembersFromDiscussion(1, {}); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, Cmd::kDiscussionKick);
    // Unlike the create, invite, modify and leave requests checked in these tests, a kick does not
    // take the Alt route.
    EXPECT_FALSE(sent[0].alt);
    sent = run([&] { manager_->kickMemberFromDiscussion(1, 3); });
    ASSERT_EQ(sent.size(), 1u);
    ZefData::DiscussionKickRequest request;
    ASSERT_TRUE(request.ParseFromString(sent[0].body));
    EXPECT_EQ(request.discussion_id(), 1u);
    // Must stop the test on failure, since uids(0) on an empty list would be out of range.
    ASSERT_EQ(request.uids_size(), 1);
    EXPECT_EQ(request.uids(0), 3u);

    // Without my uid: the check line, then the refusal.
    myInfos_.at(0)->myUid = 0;
    log.clear();
    EXPECT_TRUE(run([&] { manager_->kickMemberFromDiscussion(1, 3); }).empty());
    EXPECT_TRUE(log.contains("Failed to get my id"));
    EXPECT_TRUE(log.contains("kick_failed_not_owner_or_deleleted|id=1"));
}

TEST_F(DiscussionOperationsTest, ModifyRequestsCarryOnlyTheirField) {
    // Permanent: only bit 0 changes; the other bits are carried.
    auto sent = run([&] { manager_->setDiscussionAsPermament(1, true); });
    ASSERT_EQ(sent.size(), 1u);
    ZefData::DiscussionInfoModifyRequest request;
    ASSERT_TRUE(request.ParseFromString(sent[0].body));
    EXPECT_EQ(sent[0].command, Cmd::kDiscussionInfoModify);
    EXPECT_TRUE(sent[0].alt);
    EXPECT_EQ(request.info().discussion_id(), 1u);
    // The cached 0x6 with bit 0 added gives 0x7. Name and owner stay unset, so the request does
    // not touch them.
    EXPECT_EQ(request.info().flags(), 0x7u);
    EXPECT_FALSE(request.info().has_name());
    EXPECT_FALSE(request.info().has_owner_uid());
    // Sending the request leaves the cached flags at 0x6, so the changed record is planted by
    // hand. Clearing bit 0 of 0x6 would give 0x6 again and prove nothing.
    manager_->plant([] {
        auto info = discussion(1, kMe, "mine", 5, 1, {kMe, 2, 3});
        info.flags = 0x7;
        return info;
    }());
    sent = run([&] { manager_->setDiscussionAsPermament(1, false); });
    ASSERT_EQ(sent.size(), 1u);
    // Parsing clears the message first, so reusing it cannot leave a field of the previous request
    // behind and spoil the has_ checks.
    ASSERT_TRUE(request.ParseFromString(sent[0].body));
    EXPECT_EQ(request.info().flags(), 0x6u);

    sent = run([&] { manager_->modifyDiscussionName(2, "renamed"); });  // any member may rename
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(request.ParseFromString(sent[0].body));
    EXPECT_EQ(request.info().name(), "renamed");
    EXPECT_FALSE(request.info().has_flags());

    sent = run([&] { manager_->transferDiscussionOwner(1, 2); });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(request.ParseFromString(sent[0].body));
    EXPECT_EQ(request.info().owner_uid(), 2u);
    EXPECT_FALSE(request.info().has_name());

    sent = run([&] { manager_->leaveDiscussion(2); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, Cmd::kDiscussionLeave);
    EXPECT_TRUE(sent[0].alt);
}

TEST_F(DiscussionOperationsTest, RefusedOperationsSendNothing) {
    // Each entry breaks one condition, and run() must return nothing for it.
    const std::function<void()> refused[] = {
        [&] { manager_->setDiscussionAsPermament(2, true); },  // not the owner
        [&] { manager_->setDiscussionAsPermament(3, true); },  // deleted
        [&] { manager_->transferDiscussionOwner(2, 5); },      // not the owner
        [&] { manager_->transferDiscussionOwner(3, 5); },      // deleted
        [&] { manager_->transferDiscussionOwner(9, 5); },      // not cached
        [&] { manager_->modifyDiscussionName(3, "x"); },       // deleted
        [&] { manager_->modifyDiscussionName(1, ""); },        // empty name
        [&] { manager_->leaveDiscussion(3); },                 // deleted
        [&] { manager_->leaveDiscussion(9); },                 // not cached
    };
    int index = 0;
    for (const auto& operation : refused) {
        SCOPED_TRACE(index++);
        EXPECT_TRUE(run(operation).empty());
    }
    // Discussion 1 is live and owned by the user, so an unknown uid is the sole reason for these
    // two refusals. Each logs the line once, hence the count of 2.
    myInfos_.at(0)->myUid = 0;
    ZefTest::LogCapture log;
    EXPECT_TRUE(run([&] { manager_->setDiscussionAsPermament(1, true); }).empty());
    EXPECT_TRUE(run([&] { manager_->transferDiscussionOwner(1, 2); }).empty());
    EXPECT_EQ(log.count("Failed to get my id"), 2u);
}

}  // namespace
