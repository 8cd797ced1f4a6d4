/*
 * Checks how a synced request pushed by the peer is handed to the registered nodes: once each, by
 * handler address, with the embedded reply header and both bodies. Nodes attach through the shared
 * router manager when constructed and detach when destroyed, so most tests just create them and
 * push. A watcher added behind the manager's push handler tells when the nodes have been called.
 * Work that a node moves to the logic thread needs a further wait or a drain. Other tests cover
 * removal during a walk, from another thread and from inside a handler, and what is logged when a
 * manager is absent.
 */
#include "runtime/router/RequestSyncRouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

namespace {

using RouterTest::Recorder;
using ZefCore::SyncHandler;
using ZefCore::SyncHandlerPtr;
using ZefData::Cmd::kRequestSync;
using ZefData::Cmd::kTagAdd;
using namespace std::chrono_literals;

// Holds copies of the bytes, so the tests can look at them after the call has returned.
struct SyncCall {
    ZefData::ClientPacketHeader header;
    std::string reply, request;
};

// A node that records every call.
class RecordingNode final : public ZefCore::ZefSyncRequestNodeBase<RecordingNode> {
public:
    // Attaching makes the node reachable from the network thread at once. The body runs after the
    // members are constructed, so calls is ready by then.
    RecordingNode() { attachSyncRequestNode(); }
    // Detaching has to happen in the destructor body, while calls still exists. It returns only
    // when a walk on another thread has ended, so no call can reach a destroyed recorder.
    ~RecordingNode() { detachSyncRequestNode(); }

    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override {
        calls.add(SyncCall{header, std::string(reply, replyLength), std::string(request, requestLength)});
    }

    Recorder<SyncCall> calls;
};

// The typed handler's arguments, flattened. onLogicThread is noted during the call, because it
// cannot be found out afterwards.
struct TypedCall {
    unsigned command, result, serverTime;
    unsigned long long context;
    uint64_t tagId;
    std::string name;
    bool onLogicThread;
};

// A node as the tag manager writes one: it takes the synced tag additions and hands them to the
// typed handler of its own replies, which moves to the logic thread.
class TagSyncNode final : public ZefCore::ZefSyncRequestNodeBase<TagSyncNode> {
public:
    TagSyncNode() { attachSyncRequestNode(); }
    ~TagSyncNode() {
        // First no new synced request can come in, then the calls already queued for the logic
        // thread are cancelled. The other way round, a request arriving in between could queue a
        // call to a node that is being destroyed.
        detachSyncRequestNode();
        callbacks_.cancelAll();
    }

    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override {
        switch (header.cmd()) {
            case kTagAdd:
                // Turns the raw header and bodies into the same typed call that a reply to the
                // node's own request would get, so one handler serves both.
                Net::dispatchSyncedReply<ZefData::Cmd::kTagAdd>(
                    this, &TagSyncNode::onTagAddReply, header, reply, replyLength, request, requestLength);
                break;
            default:
                break;
        }
    }

    void onTagAddReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                       boost::shared_ptr<ZefData::TagAddReply> reply, boost::shared_ptr<ZefData::TagAddRequest> request) {
        // On another thread this queues the same method with the same arguments and returns true,
        // so the first run ends here. The second run, on the logic thread, gets false and goes on
        // to record. The shared pointers keep both messages alive in between.
        if (Framework::moveToLogicThread(callbacks_, this, &TagSyncNode::onTagAddReply, command, result, serverTime,
                                         context, reply, request)) {
            return;
        }
        typed.add(TypedCall{command, result, serverTime, context, reply->tag_id(), request->name(),
                            ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)});
    }

    Recorder<TypedCall> typed;

private:
    // Tracks the calls queued for the logic thread, so that the destructor can cancel them.
    Framework::CallbackHolder callbacks_;
};

ZefData::ClientPacketHeader header(uint64_t id, unsigned cmd, unsigned err = 0, unsigned serverTime = 0) {
    ZefData::ClientPacketHeader h;
    h.set_id(id);
    h.set_cmd(cmd);
    h.set_err(err);
    h.set_server_time(serverTime);
    return h;
}

// Builds a push saying that a tag called "friends" was added and got id 9001. The inner messages
// travel as serialised bytes. Tests use packetId, which ends up as the id in the reply header, to
// tell one push from another.
ZefData::RequestSyncRequest tagAddSync(uint64_t packetId, unsigned err = 0, unsigned serverTime = 0) {
    ZefData::TagAddRequest request;
    request.set_name("friends");
    ZefData::TagAddReply reply;
    reply.set_tag_id(9001);
    ZefData::RequestSyncRequest sync;
    *sync.mutable_request_header() = header(123, 999);  // never read
    sync.set_request_body(request.SerializeAsString());
    *sync.mutable_reply_header() = header(packetId, kTagAdd, err, serverTime);
    sync.set_reply_body(reply.SerializeAsString());
    return sync;
}

// A raw handler that records its own identity.
SyncHandlerPtr identityHandler(Recorder<const SyncHandler*>& order) {
    // The handler is created empty so that its address is known before the function is stored. The
    // function keeps a plain pointer: a shared one would make the handler own itself and never be
    // freed.
    auto handler = boost::make_shared<SyncHandler>();
    const SyncHandler* self = handler.get();
    *handler = [&order, self](const ZefData::ClientPacketHeader&, const char*, unsigned, const char*, unsigned) {
        order.add(self);
    };
    return handler;
}

class RequestSyncRouterTest : public RouterTest::ConnectedHost {
protected:
    // A push handler added after the router manager's: the network manager calls push handlers
    // in the order they were added, so once this one has seen a push the nodes have had it.
    void watchPushes() {
        // Call this once a node or the manager exists. Added earlier, the watcher would run before
        // the manager's own handler, and pushesSeen would no longer prove that the nodes had been
        // called.
        watcher_ = boost::make_shared<Net::PushHandler>(
            [this](const ZefData::ClientPacketHeader& h, const char*, unsigned) { pushesSeen.add(h.cmd()); });
        network()->addPushHandler(watcher_);
    }
    void TearDown() override {
        // The watcher captures this, so it goes before the fixture's members do. Tests that did
        // not call watchPushes have none to remove.
        if (watcher_) network()->removePushHandler(watcher_);
        ConnectedHost::TearDown();
    }

    Recorder<unsigned> pushesSeen;

private:
    Net::PushHandlerPtr watcher_;
};

TEST_F(RequestSyncRouterTest, PushReachesEveryNodeOnceWithTheSyncedReplyAndRequest) {
    RecordingNode a, b, c;
    TagSyncNode tags;
    // The nodes above have already brought the manager into being, so the watcher lines up behind
    // it.
    watchPushes();
    ZefTest::LogCapture log;

    const ZefData::RequestSyncRequest sync = tagAddSync(77, 3, 5);
    ASSERT_TRUE(peer.push(kRequestSync, sync));
    // Enough for the recording nodes, which store the call directly on the delivering thread. The
    // tag node moves to the logic thread and is waited for separately below.
    ASSERT_TRUE(pushesSeen.waitFor(1));
    for (RecordingNode* node : {&a, &b, &c}) {
        ASSERT_EQ(node->calls.size(), 1u);
        const SyncCall call = node->calls.items()[0];
        // Serialised forms are compared, so every field of the header has to match, including
        // which ones are present.
        EXPECT_EQ(call.header.SerializeAsString(), sync.reply_header().SerializeAsString());
        EXPECT_EQ(call.reply, sync.reply_body());
        EXPECT_EQ(call.request, sync.request_body());
    }
    ASSERT_TRUE(tags.typed.waitFor(1));
    const TypedCall typed = tags.typed.items()[0];
    EXPECT_EQ(typed.command, kTagAdd);
    // The 3 and the 5 are the err and server_time given to tagAddSync, carried through the reply
    // header into the typed call. A synced reply answers no request of this node, and its context
    // comes out as 0.
    EXPECT_EQ(typed.result, 3u);
    EXPECT_EQ(typed.serverTime, 5u);
    EXPECT_EQ(typed.context, 0ULL);
    EXPECT_EQ(typed.tagId, 9001u);
    EXPECT_EQ(typed.name, "friends");
    EXPECT_TRUE(typed.onLogicThread);

    std::vector<ZefTest::LogCapture::Line> lines = log.lines();
    auto logged = std::find_if(lines.begin(), lines.end(), [](const ZefTest::LogCapture::Line& line) {
        // The id and command logged are those of the embedded reply header, not of the push: 306
        // is the tag addition.
        return line.message == "recv_c2s_rep_pkt|id=77, cmd=306";
    });
    ASSERT_NE(logged, lines.end());
    EXPECT_EQ(logged->level, 0);
    EXPECT_EQ(logged->tag, "ZefC2STunnel");
    EXPECT_EQ(log.count("recv_c2s_rep_pkt"), 1u);

    // A synced request of a command no node knows still reaches every node, once; the tag
    // node leaves it alone.
    ZefData::RequestSyncRequest other = sync;
    // Only the command changes. The bodies are still those of a tag addition, so a node that
    // ignored the command would record a second typed call.
    other.mutable_reply_header()->set_cmd(ZefData::Cmd::kTagRename);
    ASSERT_TRUE(peer.push(kRequestSync, other));
    ASSERT_TRUE(pushesSeen.waitFor(2));
    for (RecordingNode* node : {&a, &b, &c}) {
        ASSERT_EQ(node->calls.size(), 2u);
        EXPECT_EQ(node->calls.items()[1].header.cmd(), ZefData::Cmd::kTagRename);
    }
    // A typed call queued by mistake would have run by the end of the drain, which makes the
    // unchanged count of 1 meaningful.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(tags.typed.size(), 1u);
}

TEST_F(RequestSyncRouterTest, PushWithoutReplyHeaderGivesEveryNodeAZeroHeader) {
    RecordingNode a, b;
    TagSyncNode tags;
    watchPushes();
    ZefTest::LogCapture log;

    ZefData::RequestSyncRequest sync = tagAddSync(77);
    // Only the request body is left for the nodes. They are called all the same, and the tag node
    // sees command 0, which falls to its default branch.
    sync.clear_reply_header();
    sync.clear_reply_body();
    ASSERT_TRUE(peer.push(kRequestSync, sync));
    ASSERT_TRUE(pushesSeen.waitFor(1));
    for (RecordingNode* node : {&a, &b}) {
        ASSERT_EQ(node->calls.size(), 1u);
        const SyncCall call = node->calls.items()[0];
        EXPECT_EQ(call.header.SerializeAsString(), std::string());  // every field absent, every number 0
        EXPECT_EQ(call.reply, std::string());
        EXPECT_EQ(call.request, sync.request_body());
    }
    EXPECT_TRUE(log.contains("recv_c2s_rep_pkt|id=0, cmd=0"));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(tags.typed.size(), 0u);
}

TEST_F(RequestSyncRouterTest, OnlyRequestSyncPushesThatParseReachTheNodes) {
    RecordingNode node;
    watchPushes();
    ZefTest::LogCapture log;
    // The two pushes with other commands carry id 1 and the valid one id 2, so the id alone shows
    // which push got through.
    const ZefData::RequestSyncRequest sync = tagAddSync(1);

    ASSERT_TRUE(peer.push(ZefData::Cmd::kC2cRelayNotify, sync));
    ASSERT_TRUE(peer.push(kTagAdd, sync));
    // 0x12 announces field 2 as length-delimited with five bytes, but only two follow.
    ASSERT_TRUE(peer.push(kRequestSync, std::string("\x12\x05" "ab", 4)));  // field 2 cut short
    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(2)));
    // The watcher is called for all four pushes, parsable or not, so after the fourth nothing is
    // outstanding.
    ASSERT_TRUE(pushesSeen.waitFor(4));
    ASSERT_EQ(node.calls.size(), 1u);
    EXPECT_EQ(node.calls.items()[0].header.id(), 2u);
    EXPECT_EQ(log.count("recv_c2s_rep_pkt"), 1u);
}

TEST_F(RequestSyncRouterTest, NodesAreCalledOnceEachInAscendingOrderOfTheirHandlers) {
    // No node exists in this test, so this reference is what keeps the manager, and the handlers
    // registered with it, alive.
    std::shared_ptr<ZefCore::INetworkRouterManager> manager = getNetworkRouterManager();
    ASSERT_TRUE(manager);
    watchPushes();
    ZefTest::LogCapture log;

    // No node yet: the line and nothing else.
    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(1)));
    ASSERT_TRUE(pushesSeen.waitFor(1));
    EXPECT_EQ(log.count("recv_c2s_rep_pkt|id=1, cmd=306"), 1u);

    Recorder<const SyncHandler*> order;
    std::vector<SyncHandlerPtr> handlers;
    for (int i = 0; i < 6; ++i) handlers.push_back(identityHandler(order));
    // Filled before handlers is reversed and then sorted by address, so it holds the order in
    // which each walk should go.
    std::vector<const SyncHandler*> expected;
    for (const SyncHandlerPtr& handler : handlers) expected.push_back(handler.get());
    std::sort(expected.begin(), expected.end());

    // Registered in an order that is not the address order, one of them twice, and an empty one.
    std::reverse(handlers.begin(), handlers.end());
    for (const SyncHandlerPtr& handler : handlers) manager->registerSyncRequestNode(handler);
    manager->registerSyncRequestNode(handlers[2]);
    manager->registerSyncRequestNode(SyncHandlerPtr());

    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(2)));
    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(3)));
    // Two walks over six handlers should give twelve entries. The handler registered twice appears
    // once per walk, and the empty one is not called.
    ASSERT_TRUE(pushesSeen.waitFor(3));
    std::vector<const SyncHandler*> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(order.items(), twice);

    // One unregistration removes the handler registered twice; unknown and empty ones change
    // nothing.
    manager->unregisterSyncRequestNode(handlers[2]);
    manager->unregisterSyncRequestNode(identityHandler(order));
    manager->unregisterSyncRequestNode(SyncHandlerPtr());
    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(4)));
    ASSERT_TRUE(pushesSeen.waitFor(4));
    std::vector<const SyncHandler*> third = order.items();
    // Cuts off the twelve entries of the first two walks. What remains is the third walk, with
    // five handlers now that handlers[2] is gone.
    third.erase(third.begin(), third.begin() + 12);
    expected.erase(std::find(expected.begin(), expected.end(), handlers[2].get()));
    EXPECT_EQ(third, expected);

    // The handlers write to order through a reference, so they are taken out before it is
    // destroyed. Removing handlers[2] again is harmless, as an unknown handler changes nothing.
    for (const SyncHandlerPtr& handler : handlers) manager->unregisterSyncRequestNode(handler);
}

// The first of two handlers (by address) and the second, so that a test knows which is called
// first.
std::pair<SyncHandlerPtr, SyncHandlerPtr> orderedPair(SyncHandlerPtr x, SyncHandlerPtr y) {
    // Only the local copies are swapped; the caller's pointers keep their values.
    if (y.get() < x.get()) std::swap(x, y);
    return {x, y};
}

TEST_F(RequestSyncRouterTest, UnregisteringOnAnotherThreadReturnsOnlyAfterTheWalk) {
    ZefCore::RequestSyncRouter router;
    ZefTest::Event entered, release;
    std::atomic<int> secondCalls{0};
    SyncHandlerPtr first, second;
    // Both are made empty and sorted first, because what each should do depends on which is called
    // first.
    std::tie(first, second) = orderedPair(boost::make_shared<SyncHandler>(), boost::make_shared<SyncHandler>());
    // The first blocks the walk; the second only counts.
    *first = [&](const ZefData::ClientPacketHeader&, const char*, unsigned, const char*, unsigned) {
        entered.set();
        release.wait();
    };
    *second = [&](const ZefData::ClientPacketHeader&, const char*, unsigned, const char*, unsigned) { ++secondCalls; };
    // Uses a router of its own, without manager or network, so the walk runs on a thread that the
    // test controls.
    router.addNode(first);
    router.addNode(second);

    std::thread walker([&] { router.dispatch(boost::make_shared<ZefData::RequestSyncRequest>(tagAddSync(1))); });
    // From here on the walk is stuck inside the first handler, which is the state both removals
    // are meant to meet.
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> secondGone{false}, firstGone{false};
    std::thread removeSecond([&] {
        router.removeNode(second);
        secondGone = true;
    });
    std::thread removeFirst([&] {
        router.removeNode(first);  // the node being called right now
        firstGone = true;
    });
    // Long enough for both removals to have begun and, if they did not wait, to have returned. The
    // removal of the second must also be under way before the release, or the walk could still
    // reach that handler.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondGone);
    EXPECT_FALSE(firstGone);
    release.set();
    removeSecond.join();
    removeFirst.join();
    walker.join();
    EXPECT_TRUE(secondGone);
    EXPECT_TRUE(firstGone);
    // The walk looks at the registration again before each call, and does not just follow a list
    // made at its start.
    EXPECT_EQ(secondCalls, 0);  // unregistered before its turn came

    // With no walk under way an unregistration does not wait.
    router.addNode(second);
    router.removeNode(second);
    // Both handlers are gone by now, so this walk calls nothing and the counter stays at 0.
    router.dispatch(boost::make_shared<ZefData::RequestSyncRequest>(tagAddSync(2)));
    EXPECT_EQ(secondCalls, 0);
}

TEST_F(RequestSyncRouterTest, NodeMayUnregisterNodesFromInsideItsCall) {
    std::shared_ptr<ZefCore::INetworkRouterManager> manager = getNetworkRouterManager();
    ASSERT_TRUE(manager);
    watchPushes();
    Recorder<const SyncHandler*> order;
    SyncHandlerPtr first, second;
    std::tie(first, second) = orderedPair(identityHandler(order), identityHandler(order));
    SyncHandlerPtr late = identityHandler(order);
    // The first unregisters itself and the second, and registers another node.
    SyncHandler record = *first;
    *first = [&, record](const ZefData::ClientPacketHeader& h, const char* r, unsigned rl, const char* q, unsigned ql) {
        // Recording comes first, so the call is noted even if one of the unregistrations never
        // returns.
        record(h, r, rl, q, ql);
        // The walk is on this very thread, so waiting for its end here would never finish. The
        // test's own reference keeps the running function alive after the manager has let go of
        // it.
        manager->unregisterSyncRequestNode(first);
        manager->unregisterSyncRequestNode(second);
        manager->registerSyncRequestNode(late);
    };
    manager->registerSyncRequestNode(first);
    manager->registerSyncRequestNode(second);

    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(1)));
    ASSERT_TRUE(pushesSeen.waitFor(1));  // a deadlock in the unregistration fails here
    ASSERT_TRUE(peer.push(kRequestSync, tagAddSync(2)));
    ASSERT_TRUE(pushesSeen.waitFor(2));
    const std::vector<const SyncHandler*> calls = order.items();
    // Two or three calls are possible: depending on its address, late may already be reached in
    // the first walk. That is why the checks look at the first and last entries and at counts, and
    // not at the whole list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], first.get());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), first.get()), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), second.get()), 0);
    EXPECT_EQ(calls.back(), late.get());  // registered during the first walk, called in the second
    // The handler for late refers to order, which is destroyed before the manager reference
    // declared earlier.
    manager->unregisterSyncRequestNode(late);
}

TEST_F(RequestSyncRouterTest, DestructionWhilePushesArriveIsClean) {
    Recorder<std::string> relayed;
    network()->setRelayDataHandler([&](const char* data, unsigned length) { relayed.add(std::string(data, length)); });
    ZefData::C2cRelaySendRequest relayPush;
    relayPush.set_payload("p");
    const ZefData::RequestSyncRequest sync = tagAddSync(5);

    std::atomic<bool> stop{false};
    // Keeps synced requests, relay pushes and relay sends going while nodes and manager come and
    // go. The result of the send is ignored, since it fails whenever no router is attached.
    std::thread pusher([&] {
        while (!stop) {
            peer.push(kRequestSync, sync);
            peer.push(ZefData::Cmd::kC2cRelayNotify, relayPush);
            network()->sendRelayData(42, "x", false);
            std::this_thread::sleep_for(200us);
        }
    });
    size_t heard = 0;
    for (int round = 0; round < 20; ++round) {
        // The previous round released its last reference, so each round makes a new manager and
        // attaches it amid the traffic.
        std::shared_ptr<ZefCore::INetworkRouterManager> manager = getNetworkRouterManager();
        ASSERT_TRUE(manager);
        auto a = std::make_unique<RecordingNode>();
        auto tags = std::make_unique<TagSyncNode>();
        auto b = std::make_unique<RecordingNode>();
        // The result is ignored: a single round may hear nothing in 200 ms, and the test only asks
        // for some calls over all rounds.
        a->calls.waitFor(1, 200ms);
        // Shifts the teardown by 0 to 3 ms, so that it meets the stream of pushes at different
        // points.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        heard += a->calls.size();
        // Nodes go in varying order; the manager goes with the last reference.
        if (round % 2) {
            a.reset();
            manager.reset();
            tags.reset();
            b.reset();
        } else {
            manager.reset();
            b.reset();
            tags.reset();
            a.reset();
        }
    }
    // The pusher is stopped and joined before the checks and before its captured locals go away.
    stop = true;
    pusher.join();
    EXPECT_GT(heard, 0u);
    EXPECT_GT(relayed.size(), 0u);
    // Lets typed calls still queued on the logic thread finish before the test ends.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    network()->setRelayDataHandler(Net::ZefNetworkManager::RelayDataHandler());
}

// No host services at all: look-ups find nothing and load no module.
class WithoutHost : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so the destructor undoes both settings for the
    // tests that follow. The empty hook swallows the failed look-ups that these tests provoke.
    WithoutHost() {
        Framework::GetObjBase()->setModuleFolder(noModules.path());
        Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    }
    ~WithoutHost() override {
        Framework::GetObjBase()->setLoadFailureHook(nullptr);
        Framework::GetObjBase()->setModuleFolder("");
    }
    // As a member the folder exists before the constructor body names it, and it is removed only
    // after the destructor body has pointed the registry elsewhere.
    ZefTest::TempDir noModules;
};

TEST_F(WithoutHost, RouterManagerWithoutNetworkManagerLogsAtConstructionAndDestruction) {
    // The key stays registered only while this handle lives, so it is declared before the nodes
    // that look the manager up.
    std::shared_ptr<void> registration = RouterTest::registerNetworkRouterManager();
    ZefTest::LogCapture log;
    // Counts a line only when message, level and tag all match, so similar lines from other
    // sources do not disturb the totals.
    auto countLines = [&] {
        size_t n = 0;
        for (const ZefTest::LogCapture::Line& line : log.lines()) {
            if (line.message == "invalid_network_mgr" && line.level == 3 && line.tag == "NetworkRouterManager") ++n;
        }
        return n;
    };
    {
        RecordingNode node;  // makes the manager through the registry
        EXPECT_EQ(countLines(), 1u);
        RecordingNode another;
        EXPECT_EQ(countLines(), 1u);  // the same manager
    }
    // One line came from construction and one from destruction. The second node added none of its
    // own, and the manager went only when node, the last in the block to be destroyed, was gone.
    EXPECT_EQ(countLines(), 2u);  // the last node let it go
}

TEST_F(WithoutHost, NodeWithoutRouterManagerLogsAndStaysUnregistered) {
    ZefTest::LogCapture log;
    {
        // Construction succeeds without a manager, and the destructor at the end of the block has
        // to cope with never having been attached.
        RecordingNode node;
        EXPECT_TRUE(log.contains("Failed to get network router manager"));
    }
    // Read after the node is gone. The message must come under the verification tag, and it is
    // searched for as a part of the line because other text may surround it.
    std::vector<ZefTest::LogCapture::Line> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const ZefTest::LogCapture::Line& line) {
        return line.tag == "[VERIFY]" && line.message.find("Failed to get network router manager") != std::string::npos;
    }));
}

}  // namespace
