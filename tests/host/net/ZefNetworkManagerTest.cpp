/*
 * Drives a real manager over loopback connections to a scripted peer, from framing and reply
 * matching to time-outs, sign-in and removal of handlers. The fixture registers a status listener,
 * connectToPeer() brings up the first connection, and a test then scripts the peer, sends, and
 * reads what the recorders collected. Delivery happens on another thread, so a recorder is waited
 * on before its items are read. Checks that something did not happen mostly follow a later event
 * which shows that delivery has gone past that point.
 */
#include "host/net/ZefNetworkManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/basekit/Clock.h"
#include "tests/host/net/NetTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TaskSync.h"

namespace {

using namespace NetTest;
using Net::ZefNetworkManager;
using ZefTest::LoopbackPeer;

// A message to carry as a request body; any protobuf-lite message will do.
boost::shared_ptr<ZefData::ClientPacketHeader> bodyMessage(uint32_t marker) {
    auto message = boost::make_shared<ZefData::ClientPacketHeader>();
    // Different markers give different bytes, so a test can tell by the body alone which request
    // came back.
    message->set_cmd(marker);
    message->set_err(marker + 1);
    return message;
}

// For conditions that no recorder can wait for, such as a log line. The condition is tested before
// the deadline, so one that already holds succeeds without sleeping.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NetworkManagerTest : public ::testing::Test {
protected:
    // The listener is in place before anything connects, so item 0 is the first status the manager
    // ever reports.
    void SetUp() override { net->addConnectionStatusListener(listener); }

    // Waits for both ends: the client's status and the peer's accept. A push made right afterwards
    // therefore has a connection to travel on. It reads item 0 and waits for one connection, so it
    // suits only the first connection of a test.
    void connectToPeer() {
        net->setServerAddresses({peer.address()});
        ASSERT_TRUE(net->connect());
        ASSERT_TRUE(statuses->waitFor(1));
        ASSERT_EQ(statuses->items()[0].status, Net::kConnected);
        ASSERT_TRUE(peer.waitForConnections(1));
    }

    ZefTest::LogCapture log;
    LoopbackPeer peer;
    // Must stay above the listener, whose initializer copies this pointer; members are initialized
    // in the order of declaration.
    RecorderPtr<StatusEvent> statuses = makeRecorder<StatusEvent>();
    Net::ConnectionStatusListenerPtr listener = recordStatuses(statuses);
    // Last, so that it goes first and nothing is delivered to what the test set up.
    std::unique_ptr<ZefNetworkManager> net = std::make_unique<ZefNetworkManager>();
};

TEST_F(NetworkManagerTest, RequestsReachThePeerFramedAsDesigned) {
    connectToPeer();
    auto message = bodyMessage(41);
    ASSERT_TRUE(net->sendRequest(306, message, Net::StatusCallback(), 9));
    ASSERT_TRUE(net->sendEmptyRequestAlt(272, Net::StatusCallback(), 0));
    ASSERT_TRUE(peer.waitForPackets(2));

    auto packets = peer.packets();
    const std::string& frame = packets[0].frame;
    ASSERT_GE(frame.size(), 8u);
    // A frame is a 4-byte length, a 4-byte header length, the header and the body. The first
    // length counts everything after itself: a 5-byte header with a 4-byte body gives 4 + 5 + 4 =
    // 13 in a frame of 17 bytes.
    const uint32_t length = be32At(frame, 0);
    const uint32_t headerLength = be32At(frame, 4);
    EXPECT_EQ(length, frame.size() - 4);
    // Keeps the parse and the substr below inside the frame.
    ASSERT_LE(headerLength, length - 4);
    ZefData::ClientPacketHeader header;
    ASSERT_TRUE(header.ParseFromArray(frame.data() + 8, static_cast<int>(headerLength)));
    EXPECT_EQ(header.cmd(), 306u);
    EXPECT_NE(header.id(), 0u);
    EXPECT_EQ(frame.substr(8 + headerLength), message->SerializeAsString());

    EXPECT_EQ(packets[1].header.cmd(), 272u);
    EXPECT_TRUE(packets[1].body.empty());
    // Ids grow across both routes, so the two routes do not number their packets separately.
    EXPECT_GT(packets[1].header.id(), packets[0].header.id());
}

TEST_F(NetworkManagerTest, AReplyReachesEveryReplyHandlerWithTheRequestSentAndItsContext) {
    auto first = makeRecorder<ReplyEvent>();
    auto second = makeRecorder<ReplyEvent>();
    auto h1 = recordReplies(first);
    auto h2 = recordReplies(second);
    net->addReplyHandler(h1);
    net->addReplyHandler(h2);
    auto pushes = makeRecorder<PushEvent>();
    auto p = recordPushes(pushes);
    net->addPushHandler(p);
    connectToPeer();

    LoopbackPeer::Reply reply;
    reply.err = 7;
    reply.body = "reply-bytes";
    reply.serverTime = 1234;
    peer.replyTo(306, reply);
    auto message = bodyMessage(5);
    // Wider than 32 bits, so a context cut short anywhere on its way would show.
    const unsigned long long context = 0xDEADBEEFCAFEull;
    ASSERT_TRUE(net->sendRequest(306, message, Net::StatusCallback(), context));

    ASSERT_TRUE(first->waitFor(1));
    ASSERT_TRUE(second->waitFor(1));
    ASSERT_TRUE(peer.waitForPackets(1));
    const uint64_t sentId = peer.packets()[0].header.id();
    for (const auto& recorder : {first, second}) {
        const ReplyEvent e = recorder->items()[0];
        EXPECT_EQ(e.header.cmd(), 306u);
        EXPECT_EQ(e.header.err(), 7u);
        EXPECT_EQ(e.header.server_time(), 1234u);
        // The peer echoes the id of the request, which is what ties the reply to it.
        EXPECT_EQ(e.header.id(), sentId);
        EXPECT_EQ(e.context, context);
        EXPECT_EQ(e.reply, "reply-bytes");
        // The handler gets back the serialized body alone, without frame lengths or packet header.
        EXPECT_EQ(e.request, message->SerializeAsString());
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    // A reply that found its request must not be delivered a second time as a push.
    EXPECT_EQ(pushes->size(), 0u);
}

TEST_F(NetworkManagerTest, RepliesAreMatchedToTheirRequestsById) {
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    connectToPeer();

    // The first request is answered last: only the packet id can pair them up.
    peer.replyTo(300, LoopbackPeer::Responder([](const LoopbackPeer::Packet& p) {
        LoopbackPeer::Reply r;
        r.body = "slow:" + p.body;
        // The delay turns the order round: 300 is sent first, but its reply arrives after the one
        // to 301.
        r.delay = 300ms;
        return std::vector<LoopbackPeer::Reply>{r};
    }));
    peer.replyTo(301, LoopbackPeer::Responder([](const LoopbackPeer::Packet& p) {
        LoopbackPeer::Reply r;
        r.body = "fast:" + p.body;
        return std::vector<LoopbackPeer::Reply>{r};
    }));
    auto slow = bodyMessage(1);
    auto fast = bodyMessage(2);
    ASSERT_TRUE(net->sendRequest(300, slow, Net::StatusCallback(), 1));
    ASSERT_TRUE(net->sendRequest(301, fast, Net::StatusCallback(), 2));

    ASSERT_TRUE(replies->waitFor(2));
    auto events = replies->items();
    // Pairing by order of sending would give this first reply context 1 and the slow request's
    // bytes.
    EXPECT_EQ(events[0].header.cmd(), 301u);
    EXPECT_EQ(events[0].context, 2u);
    EXPECT_EQ(events[0].request, fast->SerializeAsString());
    EXPECT_EQ(events[0].reply, "fast:" + fast->SerializeAsString());
    EXPECT_EQ(events[1].header.cmd(), 300u);
    EXPECT_EQ(events[1].context, 1u);
    EXPECT_EQ(events[1].request, slow->SerializeAsString());
}

TEST_F(NetworkManagerTest, APushReachesEveryPushHandlerAndAStrayReplyReachesNobody) {
    auto first = makeRecorder<PushEvent>();
    auto second = makeRecorder<PushEvent>();
    auto p1 = recordPushes(first);
    auto p2 = recordPushes(second);
    net->addPushHandler(p1);
    net->addPushHandler(p2);
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    connectToPeer();

    ASSERT_TRUE(peer.push(498, "relayed", 3, 77));
    // No request has been sent, so id 999 can match nothing. It must neither count as a push nor
    // reach the reply handler.
    ZefData::ClientPacketHeader stray;
    stray.set_id(999);
    stray.set_cmd(306);
    ASSERT_TRUE(peer.sendPacket(stray, "late"));
    // Sent after the stray packet on the same connection, so once this push has arrived the stray
    // has already been handled, and the empty reply recorder below means something.
    ASSERT_TRUE(peer.push(499, ""));

    ASSERT_TRUE(first->waitFor(2));
    ASSERT_TRUE(second->waitFor(2));
    for (const auto& recorder : {first, second}) {
        auto events = recorder->items();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].header.cmd(), 498u);
        EXPECT_EQ(events[0].header.err(), 3u);
        EXPECT_EQ(events[0].header.server_time(), 77u);
        EXPECT_EQ(events[0].body, "relayed");
        EXPECT_EQ(events[1].header.cmd(), 499u);
        EXPECT_TRUE(events[1].body.empty());
    }
    EXPECT_EQ(replies->size(), 0u);
    EXPECT_TRUE(log.contains("unmatched_reply|id=999,cmd=306"));
}

TEST_F(NetworkManagerTest, ALostConnectionIsReportedAndFailsTheRequestsWaitingForReplies) {
    connectToPeer();
    auto failures = makeRecorder<RequestStatusEvent>();
    // The pause before the peer hangs up lets both requests go out first, so they fail while
    // waiting for replies and not while being sent.
    peer.disconnectOn(306, 100ms);
    ASSERT_TRUE(net->sendRequest(300, bodyMessage(1), recordRequestStatus(failures), 6));
    ASSERT_TRUE(net->sendRequestAlt(306, bodyMessage(2), recordRequestStatus(failures), 5));

    ASSERT_TRUE(statuses->waitFor(2));
    const StatusEvent lost = statuses->items()[1];
    EXPECT_EQ(lost.status, Net::kConnectionLost);
    // The request on the Alt route fails with the main connection too: a single loss is reported,
    // and it covers both.
    EXPECT_EQ(lost.type, Net::kMainConnection);
    EXPECT_NE(lost.thread, std::this_thread::get_id());

    ASSERT_TRUE(failures->waitFor(2));
    auto events = failures->items();
    // Failures come in the order of sending, 300 before 306, although it was 306 that made the
    // peer hang up.
    EXPECT_EQ(events[0].command, 300u);
    EXPECT_EQ(events[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(events[0].context, 6u);
    EXPECT_EQ(events[1].command, 306u);
    EXPECT_EQ(events[1].status, Net::kRequestNotDelivered);
    EXPECT_EQ(events[1].context, 5u);
    EXPECT_FALSE(net->isConnected());
}

TEST_F(NetworkManagerTest, ASendThatCannotGoOutFailsLaterOnTheIoThread) {
    struct Case {
        const char* name;
        bool alt;
        bool withBody;
        // Matters for the Alt route, which refuses while an attempt is still running; the main
        // route would accept the request and hold it.
        bool connecting;  // else never connected
    };
    const Case cases[] = {
        {"main route, no connection", false, true, false},
        {"main route without body, no connection", false, false, false},
        {"alt route, no connection", true, true, false},
        {"alt route while connecting", true, false, true},
    };
    SilentListener silent;
    // Long enough for the attempt to be still pending when the request is made, so the refusal
    // comes from the state of the connection and not from an expired attempt.
    net->setConnectTimeout(10s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connecting) {
            net->setServerAddresses({silent.address()});
            ASSERT_TRUE(net->connect());
        }
        auto failures = makeRecorder<RequestStatusEvent>();
        // Recorded on the thread that runs it: the calling thread would mean inside the send.
        Net::StatusCallback callback = recordRequestStatus(failures);
        bool sent;
        if (c.alt) {
            sent = c.withBody ? net->sendRequestAlt(272, bodyMessage(1), callback, 42)
                              : net->sendEmptyRequestAlt(272, callback, 42);
        } else {
            sent = c.withBody ? net->sendRequest(272, bodyMessage(1), callback, 42)
                              : net->sendEmptyRequest(272, callback, 42);
        }
        // A false result does not replace the callback: the caller gets both, and must not treat
        // the failure as two.
        EXPECT_FALSE(sent);
        ASSERT_TRUE(failures->waitFor(1));
        const RequestStatusEvent e = failures->items()[0];
        EXPECT_EQ(e.command, 272u);
        EXPECT_EQ(e.status, Net::kRequestNotDelivered);
        EXPECT_EQ(e.context, 42u);
        // A callback run inside the send would reach a caller that may still hold its own locks,
        // so it has to come from another thread.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        // Ends the pending attempt of the last case; where nothing was connected it has nothing to
        // end.
        net->disconnect();
    }
    EXPECT_EQ(peer.packetCount(), 0u);
}

TEST_F(NetworkManagerTest, TheMainRouteWaitsWhileConnectingAndGoesOutOnceConnected) {
    SilentListener silent;
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    auto answer = bodyMessage(77);
    // The peer answers with this message as the body and 3 as the error, the two values checked on
    // the reply below.
    peer.replyTo(256, LoopbackPeer::replyWith(*answer, 3));
    net->setConnectTimeout(300ms);
    // The first address never answers, so the request is sent well before any connection.
    net->setServerAddresses({silent.address(), peer.address()});
    ASSERT_TRUE(net->connect());
    // True means accepted, not sent: the request is held until an address answers.
    ASSERT_TRUE(net->sendRequest(256, bodyMessage(3), Net::StatusCallback(), 8));

    ASSERT_TRUE(replies->waitFor(1));
    EXPECT_EQ(replies->items()[0].context, 8u);
    EXPECT_EQ(replies->items()[0].header.err(), 3u);
    EXPECT_EQ(replies->items()[0].reply, answer->SerializeAsString());
    ASSERT_EQ(peer.packetsOf(256).size(), 1u);
    EXPECT_EQ(peer.packetsOf(256)[0].connection, 1);
    // Giving up on one address is only logged. Listeners hear of the outcome of the whole attempt,
    // here a single success.
    EXPECT_EQ(statusesOf(statuses->items()), std::vector<Net::ConnectionStatus>{Net::kConnected});
    EXPECT_TRUE(log.contains("connect_timeout|sv=" + silent.address()));
}

TEST_F(NetworkManagerTest, ConnectTriesTheAddressesInOrder) {
    // Opening a listener and closing it again yields an address with a well-formed port on which
    // nobody listens.
    auto closed = std::make_unique<LoopbackPeer>();
    const std::string closedAddress = closed->address();
    closed->stopListening();
    // One address of each kind: malformed, refusing, working, and one after the working one that
    // must never be tried.
    net->setServerAddresses({"no-port-here", closedAddress, peer.address(), "127.0.0.1:1"});
    ASSERT_TRUE(net->connect());
    ASSERT_TRUE(statuses->waitFor(1));
    EXPECT_EQ(statuses->items()[0].status, Net::kConnected);
    EXPECT_TRUE(log.contains("bad_server_address|sv=no-port-here"));
    EXPECT_TRUE(log.contains("connect_failed|sv=" + closedAddress));
    // The comma ends the port number. Without it the text would also match a port that merely
    // begins with 1, such as 12345, and the peer's own port may be one.
    EXPECT_FALSE(log.contains("connecting|sv=127.0.0.1:1,"));
    EXPECT_TRUE(net->isConnected());

    // Connecting again while connected changes nothing and reports nothing.
    peer.replyTo(300, LoopbackPeer::Reply{});
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    EXPECT_TRUE(net->connect());
    ASSERT_TRUE(net->sendEmptyRequest(300, Net::StatusCallback(), 0));
    // The round trip gives a second connection or an unwanted status time to show up before the
    // two counts are checked.
    ASSERT_TRUE(replies->waitFor(1));
    EXPECT_EQ(statuses->size(), 1u);
    EXPECT_EQ(peer.connectionsAccepted(), 1);
}

TEST_F(NetworkManagerTest, AnAttemptThatFindsNoServerFailsWithItsWaitingRequests) {
    SilentListener silent;
    auto closed = std::make_unique<LoopbackPeer>();
    const std::string closedAddress = closed->address();
    closed->stopListening();
    net->setConnectTimeout(200ms);
    // The two addresses fail in different ways: the first refuses, the second runs into the 200 ms
    // limit. Only after both does the attempt fail.
    net->setServerAddresses({closedAddress, silent.address()});
    auto failures = makeRecorder<RequestStatusEvent>();
    ASSERT_TRUE(net->connect());
    ASSERT_TRUE(net->sendRequest(256, bodyMessage(1), recordRequestStatus(failures), 4));

    ASSERT_TRUE(statuses->waitFor(1));
    // One status for the attempt, not one for each address.
    EXPECT_EQ(statuses->items()[0].status, Net::kConnectFailed);
    ASSERT_TRUE(failures->waitFor(1));
    EXPECT_EQ(failures->items()[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(failures->items()[0].context, 4u);
    EXPECT_TRUE(log.contains("connect_timeout|sv=" + silent.address()));

    // Without any address connect() refuses at once, and the failure still comes later.
    net->setServerAddresses({});
    EXPECT_FALSE(net->connect());
    ASSERT_TRUE(statuses->waitFor(2));
    EXPECT_EQ(statuses->items()[1].status, Net::kConnectFailed);
    // Refused at once by the return value, yet reported from another thread, so a listener is
    // never entered from inside connect().
    EXPECT_NE(statuses->items()[1].thread, std::this_thread::get_id());
}

TEST_F(NetworkManagerTest, DisconnectIsNotReportedButFailsWaitingRequestsAndAllowsANewConnection) {
    connectToPeer();
    auto failures = makeRecorder<RequestStatusEvent>();
    ASSERT_TRUE(net->sendRequest(300, bodyMessage(1), recordRequestStatus(failures), 11));
    // Makes sure that the request has reached the peer, so that the disconnect catches it waiting
    // for a reply.
    ASSERT_TRUE(peer.waitForCommand(300));
    net->disconnect();
    const uint32_t zeroKey[4] = {0, 0, 0, 0};
    net->setConnectionKey(zeroKey);
    EXPECT_FALSE(net->hasConnectionKey());
    ASSERT_TRUE(net->connect());

    ASSERT_TRUE(failures->waitFor(1));
    EXPECT_EQ(failures->items()[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(failures->items()[0].context, 11u);
    ASSERT_TRUE(statuses->waitFor(2));
    // Nothing stands between the two successes: a disconnect that the caller asked for is no news
    // to report, unlike a connection lost.
    EXPECT_EQ(statusesOf(statuses->items()),
              (std::vector<Net::ConnectionStatus>{Net::kConnected, Net::kConnected}));
    ASSERT_TRUE(peer.waitForConnections(2));
}

TEST_F(NetworkManagerTest, ATimedOutRequestReportsFourAndItsLateReplyIsDropped) {
    // Takes over the clock before the request is made, so that the request's deadline is counted
    // on it.
    Clock::TestClock clock;
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    net->setRequestTimeout(150ms);
    connectToPeer();
    ZefTest::Event release;
    // Holds the reply back until the test lets it go. Otherwise it could arrive before the clock
    // is moved, and there would be no time-out to observe.
    peer.replyTo(306, [&](const LoopbackPeer::Packet&) {
        release.wait();  // the reply is written once the request has timed out
        return std::vector<LoopbackPeer::Reply>{LoopbackPeer::Reply{}};
    });
    auto failures = makeRecorder<RequestStatusEvent>();
    ASSERT_TRUE(net->sendRequest(306, bodyMessage(1), recordRequestStatus(failures), 3));
    ASSERT_TRUE(peer.waitForCommand(306));

    // The time-out runs on the process clock: no real time makes it pass, an advance does, and
    // the request has failed by the time the advance returns.
    clock.advance(149ms);
    // One millisecond short of the 150 ms limit nothing may fail; the next advance reaches the
    // limit exactly.
    EXPECT_EQ(failures->size(), 0u);
    clock.advance(1ms);
    // No waiting here: the callback has to be finished when advance() returns.
    ASSERT_EQ(failures->size(), 1u);
    release.set();
    const RequestStatusEvent e = failures->items()[0];
    EXPECT_EQ(e.command, 306u);
    EXPECT_EQ(e.status, Net::kRequestTimedOut);
    EXPECT_EQ(e.context, 3u);
    EXPECT_TRUE(log.contains("request_timeout|cmd=306"));

    // The log line shows that the late reply did come in, so the empty reply recorder below is not
    // just a matter of timing.
    ASSERT_TRUE(waitUntil([&] { return log.contains("unmatched_reply"); }));
    EXPECT_EQ(replies->size(), 0u);
    EXPECT_EQ(failures->size(), 1u);
    // A time-out ends the request only; the connection stays up for others.
    EXPECT_TRUE(net->isConnected());
}

// Once a sign-in is required, a new connection carries the sign-in first: the rest of the main
// route waits for signedIn(), the Alt route is refused, and a lost connection fails what waits.
TEST_F(NetworkManagerTest, ANewConnectionCarriesTheSignInFirst) {
    auto replies = makeRecorder<ReplyEvent>();
    auto h = recordReplies(replies);
    net->addReplyHandler(h);
    // Called before connecting, so that the connection is already closed to ordinary requests when
    // it comes up.
    net->requireSignIn();
    peer.replyTo(256, LoopbackPeer::Reply{});
    peer.replyTo(306, LoopbackPeer::Reply{});
    connectToPeer();
    auto failures = makeRecorder<RequestStatusEvent>();

    // Accepted but held back, while the two Alt sends that follow are refused outright.
    ASSERT_TRUE(net->sendRequest(306, bodyMessage(1), recordRequestStatus(failures), 1));
    EXPECT_FALSE(net->sendRequestAlt(307, bodyMessage(2), recordRequestStatus(failures), 2));
    EXPECT_FALSE(net->sendRequestAltNoReply(308, bodyMessage(3)));
    // Before a sign-in was answered on this connection, signedIn() opens nothing.
    net->signedIn();
    // Waits until the early call has been handled, so that it cannot be taken for the valid one
    // made after the answer.
    ASSERT_TRUE(waitUntil([&] { return log.contains("signed_in_ignored"); }));
    ASSERT_TRUE(net->sendSignInRequest(256, bodyMessage(4), recordRequestStatus(failures), 3));
    ASSERT_TRUE(replies->waitFor(1));
    EXPECT_EQ(replies->items()[0].header.cmd(), 256u);
    ASSERT_TRUE(failures->waitFor(1));
    EXPECT_EQ(failures->items()[0].command, 307u);  // the refused Alt request
    EXPECT_EQ(failures->items()[0].status, Net::kRequestNotDelivered);
    std::vector<unsigned> seen;
    for (const auto& packet : peer.packets()) seen.push_back(packet.header.cmd());
    // Even with the sign-in answered, 306 is still waiting. An answer alone opens nothing; the
    // caller has to confirm it with signedIn().
    EXPECT_EQ(seen, (std::vector<unsigned>{256}));

    // signedIn() opens the connection before it returns (the caller announces the sign-in next,
    // and whoever hears it may send at once); what waited still goes first.
    net->signedIn();
    // Would be refused if signedIn() only scheduled the opening for later.
    ASSERT_TRUE(net->sendRequestAlt(307, bodyMessage(5), recordRequestStatus(failures), 5));
    ASSERT_TRUE(replies->waitFor(2));
    EXPECT_EQ(replies->items()[1].header.cmd(), 306u);
    ASSERT_TRUE(peer.waitForCommand(307));
    seen.clear();
    for (const auto& packet : peer.packets()) seen.push_back(packet.header.cmd());
    // 306 was queued before the opening and so goes ahead of 307, though 307 could be sent at
    // once.
    EXPECT_EQ(seen, (std::vector<unsigned>{256, 306, 307}));

    // The next connection starts over; what waits on it fails when it goes.
    peer.disconnect();
    ASSERT_TRUE(statuses->waitFor(2));
    // The peer has no reply scripted for 307, so it is still waiting when the connection goes. It
    // is the second failure, after the refused 307 from the start.
    ASSERT_TRUE(failures->waitFor(2));  // the unanswered 307
    ASSERT_TRUE(net->connect());
    ASSERT_TRUE(statuses->waitFor(3));
    // The new connection has had no sign-in, so this request is queued and not written.
    ASSERT_TRUE(net->sendRequest(306, bodyMessage(6), recordRequestStatus(failures), 6));
    ASSERT_TRUE(peer.waitForConnections(2));
    peer.disconnect();
    ASSERT_TRUE(failures->waitFor(3));
    // The third failure belongs to the queued request, which shows that it is neither dropped
    // silently nor kept for a later connection.
    EXPECT_EQ(failures->items()[2].context, 6u);
    EXPECT_EQ(failures->items()[2].status, Net::kRequestNotDelivered);
    // Only the first 306 ever reached the peer.
    EXPECT_EQ(peer.packetsOf(306).size(), 1u);
}

TEST_F(NetworkManagerTest, BrokenFramesDropTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logWords;
    };
    // The cap is 16777216 bytes, so the first case is one byte over. In the second, a length of 6
    // less the 4-byte header length leaves 2 bytes, too few for a header of 3. In the third, a
    // length of 3 cannot even hold the header length field.
    const Case cases[] = {
        {"length over the cap", be32(ZefNetworkManager::kMaxFrameBytes + 1), "frame_too_large|len=16777217"},
        {"header longer than the frame", be32(6) + be32(3) + "ab", "bad_frame|len=6,hlen=3"},
        {"length shorter than the header length field", be32(3) + "abc", "bad_frame|len=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round adds two statuses, connected and dropped, so this is 0, 2 and 4, and before /
        // 2 + 1 gives the 1st, 2nd and 3rd connection.
        const size_t before = statuses->size();
        net->setServerAddresses({peer.address()});
        ASSERT_TRUE(net->connect());
        ASSERT_TRUE(statuses->waitFor(before + 1));
        ASSERT_TRUE(peer.waitForConnections(static_cast<int>(before / 2 + 1)));
        auto failures = makeRecorder<RequestStatusEvent>();
        // Left unanswered, so that there is a waiting request for the drop to fail.
        ASSERT_TRUE(net->sendRequest(300, bodyMessage(1), recordRequestStatus(failures), 1));
        ASSERT_TRUE(peer.waitForPackets(before / 2 + 1));

        ASSERT_TRUE(peer.sendRaw(c.bytes));
        ASSERT_TRUE(statuses->waitFor(before + 2));
        // A status of its own: the manager ended the connection because of what it read, whereas
        // kConnectionLost is what the peer's hanging up gives.
        EXPECT_EQ(statuses->items()[before + 1].status, Net::kConnectionDropped);
        ASSERT_TRUE(failures->waitFor(1));
        EXPECT_EQ(failures->items()[0].status, Net::kRequestNotDelivered);
        EXPECT_TRUE(log.contains(c.logWords));
        // The socket must really be closed; telling the listeners is not enough.
        EXPECT_TRUE(peer.waitForNoOpenConnection());
    }
}

TEST_F(NetworkManagerTest, AFrameOfExactlyTheCapIsAccepted) {
    auto pushes = makeRecorder<PushEvent>();
    auto p = recordPushes(pushes);
    net->addPushHandler(p);
    connectToPeer();
    ZefData::ClientPacketHeader header;
    header.set_cmd(498);
    const size_t headerSize = header.SerializeAsString().size();
    // The cap applies to the value of the length field, which covers the header length, the header
    // and the body. The 4 bytes of that field itself come on top, hence the 4u in the check below.
    const std::string body(ZefNetworkManager::kMaxFrameBytes - 4 - headerSize, 'x');
    ASSERT_EQ(LoopbackPeer::encodeFrame(header, body).size(), 4u + ZefNetworkManager::kMaxFrameBytes);
    ASSERT_TRUE(peer.sendPacket(header, body));
    ASSERT_TRUE(pushes->waitFor(1, 20s));
    EXPECT_EQ(pushes->items()[0].body.size(), body.size());
    // Still the one success from connecting: the large frame did not cause a drop.
    EXPECT_EQ(statuses->size(), 1u);
}

TEST_F(NetworkManagerTest, OutgoingFramesOverTheCapAreNotSent) {
    connectToPeer();
    auto message = boost::make_shared<ZefData::ClientPacketHeader>();
    // An unknown field large enough to push the frame over the cap.
    std::string oversized;
    oversized.push_back(static_cast<char>((100 << 3) | 2));
    uint32_t size = ZefNetworkManager::kMaxFrameBytes;
    // Writes the size as a protobuf varint, lowest seven bits first, with the top bit set while
    // more bytes follow. 16777216 becomes 80 80 80 08.
    while (size >= 0x80) {
        oversized.push_back(static_cast<char>((size & 0x7f) | 0x80));
        size >>= 7;
    }
    oversized.push_back(static_cast<char>(size));
    // The payload alone is as large as the cap, so the packet header and the header length are
    // certain to push the frame over it.
    oversized.append(ZefNetworkManager::kMaxFrameBytes, 'y');
    ASSERT_TRUE(message->ParseFromString(oversized));
    auto failures = makeRecorder<RequestStatusEvent>();
    EXPECT_FALSE(net->sendRequest(300, message, recordRequestStatus(failures), 2));
    ASSERT_TRUE(failures->waitFor(1));
    EXPECT_EQ(failures->items()[0].status, Net::kRequestNotDelivered);
    EXPECT_TRUE(log.contains("frame_too_large|cmd=300"));
    // An oversized frame going out fails only its own request, while one coming in costs the
    // connection.
    EXPECT_TRUE(net->isConnected());
}

TEST_F(NetworkManagerTest, NoHandlerRunsAfterItsRemovalReturns) {
    connectToPeer();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    std::mutex m;
    std::condition_variable cv;
    bool longCallStarted = false;
    auto busy = boost::make_shared<Net::PushHandler>([&](const ZefData::ClientPacketHeader&, const char*, unsigned) {
        // Counts calls that begin after the removal has returned; the test expects none.
        if (removed.load()) ++callsAfterRemoval;
        inside = true;
        if (++calls == 5) {
            {
                // The flag changes under the mutex that the waiting thread uses, so the wake-up
                // cannot slip in between its check and its wait.
                std::lock_guard<std::mutex> lock(m);
                longCallStarted = true;
            }
            cv.notify_all();
            std::this_thread::sleep_for(100ms);  // the removal comes while this call runs
        } else {
            // Slows each call down so that many of the 200 pushes are still undelivered when the
            // handler is removed.
            std::this_thread::sleep_for(1ms);
        }
        inside = false;
    });
    auto all = makeRecorder<PushEvent>();
    auto counter = recordPushes(all);
    net->addPushHandler(busy);
    net->addPushHandler(counter);

    const int kPushes = 200;
    for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(peer.push(498, std::to_string(i)));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return longCallStarted; }));
    }
    // Called while the fifth call is in its long sleep, so the removal has to wait for a handler
    // running on another thread.
    net->removePushHandler(busy);
    EXPECT_FALSE(inside.load());  // the removal waited for the running call
    removed = true;

    // The counter stays registered and sees all 200 pushes. Once it has, none is left that could
    // still reach the removed handler, so the zero below is final.
    ASSERT_TRUE(all->waitFor(kPushes, 20s));
    EXPECT_EQ(callsAfterRemoval.load(), 0);
    // Shows that the removal came midway. Had the handler seen all the pushes, the test would have
    // proved nothing.
    EXPECT_LT(calls.load(), kPushes);
}

TEST_F(NetworkManagerTest, HandlersMayRemoveThemselvesAndOthersFromInside) {
    connectToPeer();
    Net::PushHandlerPtr self, other;
    std::atomic<int> selfCalls{0}, otherCalls{0};
    self = boost::make_shared<Net::PushHandler>([&](const ZefData::ClientPacketHeader&, const char*, unsigned) {
        ++selfCalls;
        // Here the removal is made by the running call itself, so it must not wait for that call
        // to end, or it would wait for ever.
        net->removePushHandler(self);
        net->removePushHandler(other);
    });
    other = boost::make_shared<Net::PushHandler>(
        [&](const ZefData::ClientPacketHeader&, const char*, unsigned) { ++otherCalls; });
    auto all = makeRecorder<PushEvent>();
    auto counter = recordPushes(all);
    // The order matters: self runs before other and removes it during the same push, so other must
    // be skipped although that delivery had already begun.
    net->addPushHandler(self);
    net->addPushHandler(other);
    net->addPushHandler(counter);

    Net::ConnectionStatusListenerPtr once;
    std::atomic<int> onceCalls{0};
    once = boost::make_shared<Net::ConnectionStatusListener>([&](int, Net::ConnectionStatus, Net::ConnectionType) {
        ++onceCalls;
        net->removeConnectionStatusListener(once);
    });
    // Added after the connection came up, so the loss below is the first status it hears, and the
    // reconnect would be the second.
    net->addConnectionStatusListener(once);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.push(498, "x"));
    ASSERT_TRUE(all->waitFor(3));
    EXPECT_EQ(selfCalls.load(), 1);
    // Zero, not one: a handler removed during a delivery gets no last call from it.
    EXPECT_EQ(otherCalls.load(), 0);

    peer.disconnect();
    ASSERT_TRUE(statuses->waitFor(2));
    net->setServerAddresses({peer.address()});
    ASSERT_TRUE(net->connect());
    ASSERT_TRUE(statuses->waitFor(3));
    // The status recorder has seen the reconnect by now, while the listener that removed itself
    // heard only the loss.
    EXPECT_EQ(onceCalls.load(), 1);
}

TEST_F(NetworkManagerTest, AHandlerThatThrowsDoesNotStopDelivery) {
    connectToPeer();
    auto thrower = boost::make_shared<Net::PushHandler>(
        [](const ZefData::ClientPacketHeader&, const char*, unsigned) { throw std::runtime_error("boom"); });
    auto all = makeRecorder<PushEvent>();
    auto counter = recordPushes(all);
    // Registered ahead of the counter, so an exception that broke off the round would leave the
    // counter without the push.
    net->addPushHandler(thrower);
    net->addPushHandler(counter);
    ASSERT_TRUE(peer.push(498, "a"));
    ASSERT_TRUE(peer.push(498, "b"));
    ASSERT_TRUE(all->waitFor(2));
    // One line for each push: the handler stays registered after throwing and is called again.
    EXPECT_EQ(log.count("handler_threw|what=boom"), 2u);
}

TEST_F(NetworkManagerTest, TheManagerMayBeStoppedOrDestroyedFromItsOwnHandler) {
    connectToPeer();
    std::atomic<bool> done{false};
    auto stopper = boost::make_shared<Net::PushHandler>([&](const ZefData::ClientPacketHeader& h, const char*, unsigned) {
        // The command sent by the peer chooses the case: 1 stops the manager, 2 destroys it while
        // its own handler is still on the stack.
        if (h.cmd() == 1) net->stop();
        if (h.cmd() == 2) net.reset();
        // Runs after the manager may be gone, so it touches only the test's flag. The handler
        // itself stays alive through the test's own pointer.
        done = true;
    });
    net->addPushHandler(stopper);
    ASSERT_TRUE(peer.push(1, ""));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(peer.waitForNoOpenConnection());
    // After stop() the object still exists and refuses work, so the calls are valid and return
    // false.
    EXPECT_FALSE(net->connect());
    EXPECT_FALSE(net->sendEmptyRequest(300, Net::StatusCallback(), 0));

    // A fresh manager, destroyed by its own handler.
    net = std::make_unique<ZefNetworkManager>();
    net->addPushHandler(stopper);
    done = false;
    net->setServerAddresses({peer.address()});
    ASSERT_TRUE(net->connect());
    ASSERT_TRUE(peer.waitForConnections(2));
    // The accepted count also includes the first manager's connection, so this checks that exactly
    // one is open now, the one that the push has to use.
    ASSERT_TRUE(waitUntil([&] { return peer.openConnections() == 1; }));
    ASSERT_TRUE(peer.push(2, ""));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(peer.waitForNoOpenConnection());
    // One line for each manager. The first was stopped and later destroyed, and that must not log
    // the stop twice.
    ASSERT_TRUE(waitUntil([&] { return log.count("net_stopped") == 2; }));
    std::this_thread::sleep_for(50ms);  // the detached I/O thread finishes
}

}  // namespace
