// The user-information manager on a network manager connected to a loopback peer: replies,
// synced replies (push 496 through the router) and pushes reach the typed handlers once, on the
// logic thread; nothing reaches a destroyed manager; the buddy-list request carries the versions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/basekit/TaskPool.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/net/RequestResults.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/Manager/social/UserInfoTestSupport.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/TaskSync.h"

namespace {

namespace Cmd = ZefData::Cmd;
using UserInfoTest::waitForLog;
using ZefTest::LoopbackPeer;

// 0x0f splits into field number 0x0f >> 3 = 1 and wire type 0x0f & 7 = 7. Protobuf defines wire
// types 0 to 5 only, so parsing fails whichever message type is expected.
const std::string kUnparsable("\x0f", 1);  // field 1 with a wire type that does not exist

// Rebuilds the whole trace line of a typed reply handler, so one comparison checks routing and
// values together. With command 289 and i = 1 it gives
// "typed_rep|handler=onUserBasicInfoListGetReply, cmd=289, err=1, f6=101, ctx=1001".
std::string replyTrace(const char* handler, unsigned cmd, unsigned err, unsigned f6, unsigned long long ctx) {
    return "typed_rep|handler=" + std::string(handler) + ", cmd=" + std::to_string(cmd) + ", err=" +
           std::to_string(err) + ", f6=" + std::to_string(f6) + ", ctx=" + std::to_string(ctx);
}

// Tests build their manager first and call watch() afterwards. That order is what lets a packet
// counted by the recorders stand for one the manager has already been given.
class UserInfoDispatchTest : public RouterTest::ConnectedHost {
protected:
    // Runs before a test body builds its manager, so the blacklist signal already exists when the
    // tests emit it.
    void SetUp() override {
        ConnectedHost::SetUp();
        blacklisted = SingletonT<Framework::SignalManager2>::getInstance()->createSignal<void(uint64_t)>(
            NamedSignals::kBuddyBlacklisted);
    }
    // The watchers capture this and write into the recorders, so they are taken off the network
    // manager before the host behind network() is torn down. They stay null in tests that never
    // call watch().
    void TearDown() override {
        if (watcher_) network()->removeReplyHandler(watcher_);
        if (pushWatcher_) network()->removePushHandler(pushWatcher_);
        ConnectedHost::TearDown();
    }

    // Handlers added after the manager's: the network manager calls them in the order they were
    // added, so once these have seen a packet, the manager has had it.
    void watch() {
        // Only the command is recorded; the tests then wait on how many arrived. The pointer is
        // kept as a member because removal needs the same one.
        watcher_ = boost::make_shared<Net::ReplyHandler>(
            [this](const ZefData::ClientPacketHeader& h, unsigned long long, const char*, unsigned, const char*,
                   unsigned) { repliesSeen.add(h.cmd()); });
        network()->addReplyHandler(watcher_);
        pushWatcher_ = boost::make_shared<Net::PushHandler>(
            [this](const ZefData::ClientPacketHeader& h, const char*, unsigned) { pushesSeen.add(h.cmd()); });
        network()->addPushHandler(pushWatcher_);
    }

    // Sends an empty request of `command` that the peer answers with `body`.
    void exchange(unsigned command, unsigned err, unsigned f6, unsigned long long context,
                  const std::string& body = std::string()) {
        // f6 travels as the reply's server time, while the context never goes to the peer: it is
        // handed to sendEmptyRequest and has to come back with the reply.
        LoopbackPeer::Reply reply;
        reply.err = err;
        reply.body = body;
        reply.serverTime = f6;
        // The answer is set up before the request leaves, otherwise the peer could receive the
        // command before it knows what to reply.
        peer.replyTo(command, reply);
        // A failed ASSERT returns from this helper only; the calling test runs on and fails later
        // at its waits or counts.
        ASSERT_TRUE(network()->sendEmptyRequest(command, Net::StatusCallback(), context));
    }

    bool pushSynced(unsigned command, unsigned err, unsigned f6, const std::string& requestBody,
                    const std::string& replyBody) {
        // Packs a request and its reply into a single push. The command is written into both inner
        // headers, whereas err and f6 belong to the reply header alone. The result is returned so
        // that the test body itself can assert on it and stop.
        ZefData::RequestSyncRequest sync;
        sync.mutable_request_header()->set_cmd(command);
        sync.set_request_body(requestBody);
        sync.mutable_reply_header()->set_cmd(command);
        sync.mutable_reply_header()->set_err(err);
        sync.mutable_reply_header()->set_server_time(f6);
        sync.set_reply_body(replyBody);
        return peer.push(Cmd::kRequestSync, sync);
    }

    // Initialised when the fixture is constructed, hence before SetUp creates a signal.
    NamedSignalHolder signalHolder = createNamedSignals();
    std::shared_ptr<nsNamedSigslot::Signal<void(uint64_t)>> blacklisted;
    // The counts run from the start of the test and are not reset by log.clear(), so a later
    // waitFor has to include the packets of earlier phases.
    RouterTest::Recorder<unsigned> repliesSeen;
    RouterTest::Recorder<unsigned> pushesSeen;

private:
    Net::ReplyHandlerPtr watcher_;
    Net::PushHandlerPtr pushWatcher_;
};

TEST_F(UserInfoDispatchTest, EveryRepliedCommandReachesItsHandlerOnceWithItsValues) {
    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    // Declared after the trace and log objects and therefore destroyed before them, so lines
    // written during its destruction still find the capture in place.
    ZefCore::UserInfoManager manager;
    watch();
    const struct {
        unsigned command;
        const char* handler;
    } cases[] = {{Cmd::kUserBasicInfoListGet, "onUserBasicInfoListGetReply"},
                 {Cmd::kUserZefInfoListGet, "onUserZefInfoListGetReply"},
                 {Cmd::kUserFullInfoListGet, "onUserFullInfoListGetReply"},
                 {Cmd::kUserInfoQuery, "onUserInfoQueryReply"},
                 {Cmd::kBuddyUidListGet, "onBuddyUidListGetReply"},
                 {Cmd::kBuddyInfoListGet, "onBuddyInfoListGetReply"},
                 {Cmd::kBuddyRename, "onBuddyRenameReply"},
                 {Cmd::kBuddyDelete, "onBuddyDeleteReply"},
                 {Cmd::kUserKezInfoListGet, "onUserKezInfoListGetReply"},
                 {Cmd::kUserBuddyRecommendListGet, "onUserBuddyRecommendListGetReply"},
                 {Cmd::kRequestBuddyAdd, "onRequestBuddyAddReply"}};
    unsigned i = 0;
    for (const auto& c : cases) {
        // Counting from 1 keeps the three values non-zero and different from one another: the
        // third case carries err 3, f6 103 and context 1003, so a swapped or defaulted value shows
        // up in the trace.
        ++i;
        // The whole batch is sent before the first wait, so replies to different commands may be
        // under way together and must still find their own handler and context.
        exchange(c.command, i, 100 + i, 1000 + i);
    }
    i = 0;
    for (const auto& c : cases) {
        ++i;
        const std::string trace = replyTrace(c.handler, c.command, i, 100 + i, 1000 + i);
        EXPECT_TRUE(waitForLog(log, trace)) << trace;
    }
    // A second call of a handler could still be queued when the last expected line appears.
    // Draining the logic thread first makes the count below conclusive.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Eleven expected lines were found and eleven exist in total, so none was produced twice.
    EXPECT_EQ(log.count("typed_rep|"), std::size(cases));

    // A command the manager does not know reaches nothing; a reply that does not parse reaches
    // its handler as a failure, with its context.
    log.clear();
    exchange(Cmd::kTagAdd, 0, 0, 7);
    exchange(Cmd::kUserBasicInfoListGet, 0, 0, 8, kUnparsable);
    // 11 replies from the first phase plus these two make 13. Having seen them, the watcher proves
    // the manager was given both, so the missing line for kTagAdd is not just a late one.
    ASSERT_TRUE(repliesSeen.waitFor(std::size(cases) + 2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("typed_rep|"), 1u);
    // The peer sent err 0; the failed parse replaces it with kResultUnparsable while context 8 is
    // kept, so the caller's request can still be matched to its failure.
    EXPECT_TRUE(log.contains(replyTrace("onUserBasicInfoListGetReply", Cmd::kUserBasicInfoListGet,
                                        Net::kResultUnparsable, 0, 8)));
    // The first count ties the failure to command 289, and the second shows that no other command
    // logged one.
    EXPECT_EQ(log.count("parse_pkt_failed|cmd=289"), 1u);
    EXPECT_EQ(log.count("parse_pkt_failed"), 1u);
}

TEST_F(UserInfoDispatchTest, SyncedRenamesAndDeletesArriveWithContextZero) {
    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    ZefCore::UserInfoManager manager;
    watch();
    ZefData::BuddyRenameRequest rename;
    rename.set_uid(5);
    rename.set_name("Bo");
    ZefData::BuddyDeleteRequest remove;
    remove.set_uid(6);
    // The empty reply body does not stop delivery, and err 3 and f6 30 are taken from the inner
    // reply header. The trace expects context 0, as no request of this host lies behind the push.
    ASSERT_TRUE(pushSynced(Cmd::kBuddyRename, 3, 30, rename.SerializeAsString(), ""));
    ASSERT_TRUE(pushSynced(Cmd::kBuddyDelete, 0, 31, remove.SerializeAsString(), ""));
    // Not taken from the router: a command outside the synced table, and a body that does not parse.
    ASSERT_TRUE(pushSynced(Cmd::kUserBasicInfoListGet, 0, 0, "", ""));
    // Here the request body is the broken part, which is enough for the push to go no further.
    ASSERT_TRUE(pushSynced(Cmd::kBuddyDelete, 0, 32, kUnparsable, ""));
    EXPECT_TRUE(waitForLog(log, replyTrace("onBuddyRenameReply", Cmd::kBuddyRename, 3, 30, 0)));
    EXPECT_TRUE(waitForLog(log, replyTrace("onBuddyDeleteReply", Cmd::kBuddyDelete, 0, 31, 0)));
    // Two accepted and two refused pushes make four. Waiting for the refused ones as well gives
    // them the chance to produce a wrong line before the count.
    ASSERT_TRUE(pushesSeen.waitFor(4));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("typed_rep|"), 2u);
    // The broken synced body leaves no failure line, unlike the unparsable direct reply in the
    // test above.
    EXPECT_EQ(log.count("parse_pkt_failed"), 0u);
}

TEST_F(UserInfoDispatchTest, PushesReachTheirHandlersAndUnparsableOnesAreDroppedSilently) {
    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    ZefCore::UserInfoManager manager;
    watch();
    // The last two arguments are err and f6, which the trace must repeat. An empty body is a valid
    // protobuf message with no fields set, so it reaches the handler instead of failing to parse.
    ASSERT_TRUE(peer.push(Cmd::kUserStatusNotify, "", 1, 11));
    ASSERT_TRUE(peer.push(Cmd::kUserInfoNotify, "", 2, 12));
    ASSERT_TRUE(peer.push(Cmd::kBuddyNotify, "", 3, 13));
    ASSERT_TRUE(peer.push(Cmd::kUserStatusNotify, kUnparsable, 4, 14));
    // Parses as well as the others but has no handler in the manager, so it must leave no line.
    ASSERT_TRUE(peer.push(Cmd::kTagBuddyNotify, "", 5, 15));
    EXPECT_TRUE(waitForLog(log, "typed_push|handler=onUserStatusNotifyRequest, cmd=294, err=1, f6=11"));
    EXPECT_TRUE(waitForLog(log, "typed_push|handler=onUserInfoNotifyRequest, cmd=296, err=2, f6=12"));
    EXPECT_TRUE(waitForLog(log, "typed_push|handler=onBuddyNotifyRequest, cmd=326, err=3, f6=13"));
    ASSERT_TRUE(pushesSeen.waitFor(5));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Of five pushes, one is unparsable and one is unknown to the manager, which leaves three.
    EXPECT_EQ(log.count("typed_push|"), 3u);
    EXPECT_EQ(log.count("parse_pkt_failed"), 0u);
}

TEST_F(UserInfoDispatchTest, SignalsOfOtherModulesReachTheManagerWhileItLives) {
    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    {
        ZefCore::UserInfoManager manager;
        // Emitted without a wait beforehand, so the manager must be connected as soon as its
        // constructor returns. Two ids give count=2.
        emitNamedSignal<NamedSignals::GameAppLiteInfoGet>(std::vector<unsigned int>{7, 8});
        EXPECT_TRUE(waitForLog(log, "typed_signal|handler=onGameAppLiteInfoGet, count=2"));
    }
    // Drops the line logged while the manager lived, so that the final count covers only what
    // follows its destruction.
    log.clear();
    emitNamedSignal<void(uint64_t)>(NamedSignals::kBuddyBlacklisted, uint64_t{43});
    emitNamedSignal<NamedSignals::GameAppLiteInfoGet>(std::vector<unsigned int>{9});
    // An absence can only be checked after the logic thread has run whatever the emits may have
    // queued.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("typed_signal"), 0u);
}

TEST_F(UserInfoDispatchTest, NothingReachesADestroyedManagerNotEvenWorkQueuedBeforehand) {
    UserInfoTest::TraceLines trace;
    ZefTest::LogCapture log;
    // Held by pointer so that it can be destroyed at a chosen moment while the logic thread is
    // still blocked.
    auto manager = std::make_unique<ZefCore::UserInfoManager>();
    watch();
    {
        // Hold the logic thread so that the moves to it queue up, then destroy the manager.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        // Until the blocker has started, the logic thread could still run a task, and the packets
        // below might be handled before the manager is destroyed.
        ASSERT_TRUE(blocker.waitStarted());
        exchange(Cmd::kBuddyRename, 0, 0, 1);
        ASSERT_TRUE(peer.push(Cmd::kUserStatusNotify, ""));
        // These waits show that the network side has passed both packets to the manager.
        // Destroying it earlier would only test removed handlers, not work already queued.
        ASSERT_TRUE(repliesSeen.waitFor(1));
        ASSERT_TRUE(pushesSeen.waitFor(1));
        emitNamedSignal<void(uint64_t)>(NamedSignals::kBuddyBlacklisted, uint64_t{42});
        // Must come before release(): the other way round, the queued work could run against a
        // living manager and the test would prove nothing.
        manager.reset();
        blocker.release();
    }
    // And after destruction: a reply, a push and the signal.
    exchange(Cmd::kBuddyDelete, 0, 0, 2);
    ASSERT_TRUE(peer.push(Cmd::kBuddyNotify, ""));
    emitNamedSignal<void(uint64_t)>(NamedSignals::kBuddyBlacklisted, uint64_t{44});
    // One reply and one push came before the destruction, so a total of two means the later ones
    // have arrived too.
    ASSERT_TRUE(repliesSeen.waitFor(2));
    ASSERT_TRUE(pushesSeen.waitFor(2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The shared prefix covers typed_rep, typed_push and typed_signal lines at once.
    EXPECT_EQ(log.count("typed_"), 0u);
}

TEST_F(UserInfoDispatchTest, BuddyListRequestCarriesTheSecondAndThirdCounters) {
    ZefCore::UserInfoManager manager;
    // Waits for packet number index + 1 and renders its two versions. A field that was left out
    // reads "unset 0", so "0/0" is matched only when both were written explicitly.
    auto sentVersions = [this](size_t index) {
        EXPECT_TRUE(peer.waitForCommand(Cmd::kBuddyInfoListGet, index + 1));
        const std::vector<LoopbackPeer::Packet> packets = peer.packetsOf(Cmd::kBuddyInfoListGet);
        ZefData::BuddyInfoListGetRequest request;
        // The EXPECT above does not stop the lambda, so a missing packet has to be caught here
        // before it is indexed.
        if (packets.size() <= index || !request.ParseFromString(packets[index].body)) return std::string("none");
        return std::string(request.has_buddy_info_version1() ? "" : "unset ") +
               std::to_string(request.buddy_info_version1()) + "/" +
               (request.has_buddy_info_version2() ? "" : "unset ") + std::to_string(request.buddy_info_version2());
    };

    // No version control manager, then one without a record: both fields set to 0.
    manager.sendBuddyInfoListGetRequest();
    EXPECT_EQ(sentVersions(0), "0/0");
    ZefTest::Journal journal;
    std::vector<ZefTest::VersionControlManagerFake*> made;
    auto versionClass = ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal, "", &made);
    // Asking for the manager creates the registered fake, which registerFake then lists in made.
    auto versions = getVersionControlManager();
    ASSERT_EQ(made.size(), 1u);
    manager.sendBuddyInfoListGetRequest();
    EXPECT_EQ(sentVersions(1), "0/0");

    // The record has the counters 3, 4 and 9, of which the request carries the last two, hence
    // "4/9" below.
    made[0]->putListVersionInfo(Data::ListVersionInfo(0, 1, 3, 4, 9));
    // Differs from the first in its second argument, 3 instead of 1. Picking it by mistake would
    // send "6/7".
    made[0]->putListVersionInfo(Data::ListVersionInfo(0, 3, 5, 6, 7));  // another kind
    manager.sendBuddyInfoListGetRequest();
    EXPECT_EQ(sentVersions(2), "4/9");
    // The fake is created once and asked twice. The first of the three requests went out before it
    // was registered and so leaves no entry.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"new VersionControl", "VersionControl.getListVersionInfo(1,0)",
                                                            "VersionControl.getListVersionInfo(1,0)"}));
}

}  // namespace
