/*
 * Runs the relay router against a loopback peer over a real connection, checking what it sends,
 * what it passes on and what it logs. Outgoing calls are read back from the packets the peer
 * received, while incoming ones are pushed by the peer and observed through the network manager's
 * relay data handler. Status callbacks and handlers run on other threads, so results go through
 * Recorder objects that the tests wait on. Handlers that capture a test's locals by reference are
 * taken off the network manager before those locals go away.
 */
#include "runtime/router/C2CMessageRouter.h"

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "runtime/ObjectGetters.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"

namespace {

using RouterTest::Recorder;
using ZefCore::C2CMessageRouter;
using ZefData::Cmd::kC2cRelayNotify;
using ZefData::Cmd::kC2cRelaySend;
using namespace std::chrono_literals;

// What a test checks of one status callback. The callback's second argument is left out.
struct StatusCall {
    unsigned command;
    Net::RequestStatus status;
    unsigned long long context;
};

// The callback holds the recorder: it may run on the network thread after the test's wait.
Net::StatusCallback recordStatus(const std::shared_ptr<Recorder<StatusCall>>& calls) {
    return [calls](unsigned command, unsigned, Net::RequestStatus status, unsigned long long context) {
        calls->add(StatusCall{command, status, context});
    };
}

// A parse failure is reported without ending the test, so the caller goes on with whatever fields
// were read.
ZefData::C2cRelaySendRequest relayBody(const ZefTest::LoopbackPeer::Packet& packet) {
    ZefData::C2cRelaySendRequest body;
    EXPECT_TRUE(body.ParseFromString(packet.body));
    return body;
}

using C2CMessageRouterTest = RouterTest::ConnectedHost;

// The cases share one router and one connection. They cover both send methods and the two ways to
// have no payload: a null pointer with a length of 5, and a valid pointer with length 0. In both
// the payload field must be absent, not present and empty.
TEST_F(C2CMessageRouterTest, RelayRequestCarriesTargetMarkersAndPayload) {
    C2CMessageRouter router;
    struct Case {
        const char* name;
        bool second;  // sendRelayData2
        unsigned long long target;
        const char* data;
        // The length is given explicitly because the binary case starts with a zero byte, where a
        // C string would end.
        unsigned length;
        bool hasPayload;
    } cases[] = {
        {"payload", false, 42, "ab", 2, true},
        {"payload on the other route", true, 43, "xyz", 3, true},
        {"null data", false, 7, nullptr, 5, false},
        {"length 0", true, 8, "ab", 0, false},
        {"binary payload", false, 9, "\0\x01\xff", 3, true},
    };
    // The peer's count of relay packets runs on across the cases, so the first case waits for 1
    // packet and the fifth for 5. That also makes the last packet in the list the one just sent.
    size_t sent = 0;
    for (const Case& c : cases) {
        const bool ok = c.second ? router.sendRelayData2(c.target, c.data, c.length, Net::StatusCallback(), 5)
                                 : router.sendRelayData(c.target, c.data, c.length, Net::StatusCallback(), 5);
        ASSERT_TRUE(ok) << c.name;
        ASSERT_TRUE(peer.waitForCommand(kC2cRelaySend, ++sent)) << c.name;
        const ZefTest::LoopbackPeer::Packet packet = peer.packetsOf(kC2cRelaySend).back();
        EXPECT_EQ(packet.header.cmd(), kC2cRelaySend) << c.name;
        const ZefData::C2cRelaySendRequest body = relayBody(packet);
        EXPECT_EQ(body.target(), c.target) << c.name;
        // The two markers are the same in every case, whatever the route or payload: 0 and then 1.
        ASSERT_EQ(body.field2_size(), 2) << c.name;
        EXPECT_EQ(body.field2(0), 0u) << c.name;
        EXPECT_EQ(body.field2(1), 1u) << c.name;
        EXPECT_EQ(body.has_payload(), c.hasPayload) << c.name;
        if (c.hasPayload) {
            // Built from pointer and length, so bytes after a zero are compared too.
            EXPECT_EQ(body.payload(), std::string(c.data, c.length)) << c.name;
        }
    }
}

// The Alt route is refused while the connection is still being made; the main route waits for
// it. Holding the network manager's thread keeps a fresh connection attempt from completing.
TEST_F(C2CMessageRouterTest, EachEntryPointTakesItsRoute) {
    C2CMessageRouter router;
    ZefTest::Event entered, release;
    auto blocker = boost::make_shared<Net::PushHandler>([&](const ZefData::ClientPacketHeader& header, const char*,
                                                            unsigned) {
        // Other pushes pass straight through; only the marker command 9999 holds the thread.
        if (header.cmd() != 9999) return;
        entered.set();
        release.wait();
    });
    network()->addPushHandler(blocker);
    ASSERT_TRUE(peer.push(9999, std::string()));
    // Until the handler has been entered the network thread is still free, and the new connection
    // could complete before the sends below.
    ASSERT_TRUE(entered.wait());
    network()->disconnect();
    ASSERT_TRUE(network()->connect());  // stays "connecting" while the thread is held

    auto altStatusHeld = std::make_shared<Recorder<StatusCall>>();
    auto mainStatusHeld = std::make_shared<Recorder<StatusCall>>();
    Recorder<StatusCall>& altStatus = *altStatusHeld;
    Recorder<StatusCall>& mainStatus = *mainStatusHeld;
    // sendRelayData takes the Alt route and is refused at once, yet its callback still gets a
    // status. sendRelayData2 takes the main route and is accepted for later delivery. The contexts
    // 11 and 12 tell the two apart.
    EXPECT_FALSE(router.sendRelayData(42, "alt", 3, recordStatus(altStatusHeld), 11));
    EXPECT_TRUE(router.sendRelayData2(42, "main", 4, recordStatus(mainStatusHeld), 12));
    release.set();

    // The wait comes after the release, since the status may need the thread that was being held.
    ASSERT_TRUE(altStatus.waitFor(1));
    EXPECT_EQ(altStatus.items()[0].command, kC2cRelaySend);
    EXPECT_EQ(altStatus.items()[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(altStatus.items()[0].context, 11ULL);

    ASSERT_TRUE(peer.waitForCommand(kC2cRelaySend, 1));
    const std::vector<ZefTest::LoopbackPeer::Packet> relayed = peer.packetsOf(kC2cRelaySend);
    ASSERT_EQ(relayed.size(), 1u);
    // The peer saw the main message on its second connection, so it waited for the reconnect and
    // did not slip out over the old one. The single packet also shows that the refused message was
    // not sent later.
    EXPECT_EQ(relayed[0].connection, 2);
    EXPECT_EQ(relayBody(relayed[0]).payload(), "main");
    // The handler refers to the two events on this stack frame, so it must be gone before the test
    // returns.
    network()->removePushHandler(blocker);
    EXPECT_EQ(mainStatus.size(), 0u);  // delivered: no status
}

TEST_F(C2CMessageRouterTest, FailedSendReportsToTheCallersCallbackWithItsContext) {
    network()->disconnect();
    C2CMessageRouter router;
    auto statusHeld = std::make_shared<Recorder<StatusCall>>();
    Recorder<StatusCall>& status = *statusHeld;
    // This context needs more than 32 bits, so cutting it down to an unsigned on the way to the
    // callback would show in the comparison below.
    EXPECT_FALSE(router.sendRelayData(42, "ab", 2, recordStatus(statusHeld), 0x1234567890ULL));
    EXPECT_FALSE(router.sendRelayData2(43, "cd", 2, recordStatus(statusHeld), 77));
    ASSERT_TRUE(status.waitFor(2));
    // One snapshot serves all the checks. The statuses are expected in the order of the two sends.
    const std::vector<StatusCall> calls = status.items();
    EXPECT_EQ(calls[0].command, kC2cRelaySend);
    EXPECT_EQ(calls[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(calls[0].context, 0x1234567890ULL);
    EXPECT_EQ(calls[1].command, kC2cRelaySend);
    EXPECT_EQ(calls[1].status, Net::kRequestNotDelivered);
    EXPECT_EQ(calls[1].context, 77ULL);
    // Without a callback a failed send is just false.
    EXPECT_FALSE(router.sendRelayData(42, "ab", 2, Net::StatusCallback(), 1));
}

TEST_F(C2CMessageRouterTest, RelayPushReachesOnRelayDataAndNothingElseDoes) {
    Recorder<std::string> relayed;
    network()->setRelayDataHandler([&](const char* data, unsigned length) { relayed.add(std::string(data, length)); });
    C2CMessageRouter router;

    ZefData::C2cRelaySendRequest withPayload;
    withPayload.set_target(5);
    // The explicit length keeps the zero byte and the "y" after it, which the handler must pass on
    // unchanged.
    withPayload.set_payload(std::string("x\0y", 3));
    ZefData::C2cRelaySendRequest withoutPayload;
    withoutPayload.set_target(5);
    // 0x1a announces field 3 as length-delimited and 0x05 promises five bytes, but only two
    // follow. The literal is split because a hex escape takes in every hex digit after it, and "a"
    // and "b" are hex digits.
    const std::string unparsable("\x1a\x05" "ab", 4);  // field 3 cut short

    ZefTest::LogCapture log;
    // Of the seven pushes three should come through: the one with a payload, then the one without
    // and the empty body, which both arrive as empty data. The first three have other commands,
    // and the cut-short body is dropped without a log line.
    ASSERT_TRUE(peer.push(kC2cRelaySend, withPayload));  // a request command, not the push
    ASSERT_TRUE(peer.push(ZefData::Cmd::kRequestSync, withPayload));
    ASSERT_TRUE(peer.push(ZefData::Cmd::kTagAdd, withPayload));
    ASSERT_TRUE(peer.push(kC2cRelayNotify, unparsable));
    ASSERT_TRUE(peer.push(kC2cRelayNotify, withPayload));
    ASSERT_TRUE(peer.push(kC2cRelayNotify, withoutPayload));
    ASSERT_TRUE(peer.push(kC2cRelayNotify, std::string()));

    // Pushes are delivered in order: once the last one is in, the others have been handled.
    ASSERT_TRUE(relayed.waitFor(3));
    // Gives a surplus delivery time to arrive, as there is no event to wait for when nothing
    // should happen.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(relayed.items(), (std::vector<std::string>{std::string("x\0y", 3), "", ""}));
    EXPECT_EQ(log.count("parse_pkt_failed"), 0u);
    // The installed handler refers to relayed, so it is replaced by an empty one before relayed is
    // destroyed.
    network()->setRelayDataHandler(Net::ZefNetworkManager::RelayDataHandler());
}

TEST_F(C2CMessageRouterTest, RelayReplyIsDroppedAndOnlyAnUnparsableOneIsLogged) {
    C2CMessageRouter router;
    ZefTest::LogCapture log;
    ZefData::C2cRelaySendReply reply;
    reply.add_field1(3);
    const std::string good = reply.SerializeAsString();
    // Field 1 is announced with five bytes and only two follow, so the reply cannot be parsed.
    const std::string bad("\x0a\x05" "ab", 4);
    struct Case {
        const char* name;
        unsigned command;
        std::string reply, request;
        // The number of log lines expected. One bad body is enough for a line, whether it is the
        // reply or the request. With another command both are bad and still nothing is logged, so
        // the command is checked before any parsing.
        size_t lines;
    } cases[] = {
        {"parses", kC2cRelaySend, good, std::string(), 0},
        {"reply does not parse", kC2cRelaySend, bad, std::string(), 1},
        {"request does not parse", kC2cRelaySend, good, std::string("\x1a\x09", 2), 1},
        {"other command", ZefData::Cmd::kTagAdd, bad, bad, 0},
    };
    for (const Case& c : cases) {
        log.clear();
        ZefData::ClientPacketHeader header;
        header.set_cmd(c.command);
        // Called directly, without the network, so that each mix of reply and request bytes can be
        // given exactly.
        router.onC2SReply(header, 3, c.reply.data(), static_cast<unsigned>(c.reply.size()), c.request.data(),
                          static_cast<unsigned>(c.request.size()));
        EXPECT_EQ(log.count("parse_pkt_failed|cmd="), c.lines) << c.name;
        if (c.lines) {
            EXPECT_TRUE(log.contains("parse_pkt_failed|cmd=497")) << c.name;
        }
    }

    // A real round trip: the reply and the request as sent both parse, and nothing else happens.
    // Reply handlers run in the order they were added, so once the later one has the reply the
    // router has had it.
    Recorder<unsigned> replies;
    auto after = boost::make_shared<Net::ReplyHandler>(
        [&](const ZefData::ClientPacketHeader& h, unsigned long long, const char*, unsigned, const char*, unsigned) {
            replies.add(h.cmd());
        });
    network()->addReplyHandler(after);
    peer.replyTo(kC2cRelaySend, ZefTest::LoopbackPeer::replyWith(reply));
    // The table above ended with its own log lines cleared per case; clearing once more leaves
    // only what the round trip writes.
    log.clear();
    auto statusHeld = std::make_shared<Recorder<StatusCall>>();
    Recorder<StatusCall>& status = *statusHeld;
    ASSERT_TRUE(router.sendRelayData(1, "a", 1, recordStatus(statusHeld), 2));
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.items()[0], kC2cRelaySend);
    // A delivered and answered send produces no status, just as on the main route above.
    EXPECT_EQ(status.size(), 0u);
    EXPECT_EQ(log.count("parse_pkt_failed"), 0u);
    // The handler captures replies by reference and must not outlive it.
    network()->removeReplyHandler(after);
}

// The router manager makes the relay router and hands it to the network manager for as long
// as it lives.
TEST_F(C2CMessageRouterTest, RouterManagerAttachesTheRelayRouterWhileItLives) {
    Recorder<std::string> relayed;
    network()->setRelayDataHandler([&](const char* data, unsigned length) { relayed.add(std::string(data, length)); });
    EXPECT_FALSE(network()->sendRelayData(42, "ab", false));  // no router yet

    std::shared_ptr<ZefCore::INetworkRouterManager> manager = getNetworkRouterManager();
    ASSERT_TRUE(manager);
    // Both values of the last argument are tried, since either send needs the attached router. The
    // peer must see two packets, in the order of the calls.
    ASSERT_TRUE(network()->sendRelayData(42, "ab", false));
    ASSERT_TRUE(network()->sendRelayData(43, "cd", true));
    ASSERT_TRUE(peer.waitForCommand(kC2cRelaySend, 2));
    const std::vector<ZefTest::LoopbackPeer::Packet> packets = peer.packetsOf(kC2cRelaySend);
    EXPECT_EQ(relayBody(packets[0]).target(), 42u);
    EXPECT_EQ(relayBody(packets[0]).payload(), "ab");
    EXPECT_EQ(relayBody(packets[1]).target(), 43u);

    ZefData::C2cRelaySendRequest push;
    push.set_payload("hello");
    ASSERT_TRUE(peer.push(kC2cRelayNotify, push));
    ASSERT_TRUE(relayed.waitFor(1));
    EXPECT_EQ(relayed.items()[0], "hello");

    // Started only now, so that the checks below see nothing but what the teardown and the later
    // send write.
    ZefTest::LogCapture log;
    // Drops the test's reference, and the manager goes with it. Its destructor has to detach the
    // same router that it attached; a mismatch would be logged.
    manager.reset();
    EXPECT_FALSE(network()->sendRelayData(42, "ab", false));
    EXPECT_TRUE(log.contains("relay_no_router"));
    EXPECT_FALSE(log.contains("clear_router_mismatch"));
    ASSERT_TRUE(peer.push(kC2cRelayNotify, push));
    // A push that is ignored leaves nothing to wait for, so the test allows it some time and then
    // checks that the count is still the 1 from before.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relayed.size(), 1u);
    network()->setRelayDataHandler(Net::ZefNetworkManager::RelayDataHandler());
}

}  // namespace
