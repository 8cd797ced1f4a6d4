/*
 * Runs real tunnels against a network manager and a loopback peer, and checks what becomes of a
 * request: a parsed reply, a failure code, or silence once its owner is gone. TagTunnel is the
 * owner used nearly throughout. Packets enter its dispatcher, the typed handler moves itself to
 * the logic thread, and the outcome is recorded under a mutex for the test thread to wait on. An
 * owner attaches to its bases on construction and must detach from them in its own destructor
 * before cancelling queued callbacks. Later tests cover timing, destruction, a forgotten detach
 * and a missing network service.
 */
#include "runtime/net/ZefTunnels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/basekit/Clock.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using ZefData::Cmd::kTagAdd;

// One handler call as the tests compare it. The messages are kept as bytes, so that a plain string
// comparison covers all their fields.
struct TypedCall {
    unsigned command = 0, result = 0, serverTime = 0;
    unsigned long long context = 0;
    std::string replyBytes, requestBytes;
    bool onLogicThread = false;
};

// A tunnel owner as the managers write one: a dispatcher on the network manager's thread and a
// typed handler that moves itself to the logic thread.
class TagTunnel : public Net::ZefC2STunnelBase<TagTunnel>,
                  public Net::ZefS2CTunnelBase<TagTunnel>,
                  public Net::ZefConnectionStatusListenerBase<TagTunnel> {
public:
    TagTunnel() {
        attachC2STunnel();
        attachS2CTunnel();
        attachConnectionStatusListener();
    }
    // Detaching comes first, so that no new packet can queue a callback; then cancelAll drops
    // those already on their way to the logic thread. The other way round, a packet arriving in
    // between could queue a call to an object that is about to vanish.
    ~TagTunnel() {
        detachConnectionStatusListener();
        detachS2CTunnel();
        detachC2STunnel();
        callbacks_.cancelAll();
    }

    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override {
        switch (header.cmd()) {
            case kTagAdd:
                Net::dispatchReply<ZefData::Cmd::kTagAdd>(
                    this, &TagTunnel::onTagAddReply, header, context, reply, replyLength, request, requestLength);
                break;
            default:
                break;
        }
    }

    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override {
        // The push side names the message class itself and not the command, and has no request to
        // parse.
        if (header.cmd() == kTagAdd) Net::dispatchPush<ZefData::TagAddReply>(this, &TagTunnel::onTagPush, header, body, length);
    }

    void onConnectionStatus(int, Net::ConnectionStatus status, Net::ConnectionType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(status);
        changed_.notify_all();
    }

    void onTagAddReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                       boost::shared_ptr<ZefData::TagAddReply> reply, boost::shared_ptr<ZefData::TagAddRequest> request) {
        // True means the call was passed on to the logic thread with the same arguments and will
        // come back through this method, so this pass must stop. On the logic thread it gives
        // false and the rest runs.
        if (Framework::moveToLogicThread(callbacks_, this, &TagTunnel::onTagAddReply, command, result, serverTime,
                                         context, reply, request)) {
            return;
        }
        Framework::assertOnLogicThread();
        if (onCall) onCall();
        // Both messages are used without a null check: a part that could not be parsed arrives as
        // an empty message.
        record(TypedCall{command, result, serverTime, context, reply->SerializeAsString(), request->SerializeAsString(),
                         ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)});
    }
    // Runs first in the typed handler, on the logic thread.
    std::function<void()> onCall;

    // Recorded on whatever thread the push arrives on, without a move to the logic thread, so the
    // thread flag is simply false. A push has no context and no request, hence 0 and an empty
    // string.
    void onTagPush(unsigned command, unsigned result, unsigned serverTime, boost::shared_ptr<ZefData::TagAddReply> push) {
        record(TypedCall{command, result, serverTime, 0, push->SerializeAsString(), std::string(), false});
    }

    // Returns a copy, so the caller can index it without holding the lock while more calls come
    // in.
    std::vector<TypedCall> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Waits for a total since construction, not for n further calls; callers add the count they
    // saw before. Gives up after 10 seconds.
    bool waitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }
    // Looks through the whole history, so a status reported before the wait began also counts. It
    // therefore cannot tell a second connection from the first; the test that reconnects asks
    // isConnected instead.
    bool waitForStatus(Net::ConnectionStatus status) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end();
        });
    }

private:
    void record(TypedCall call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    Framework::CallbackHolder callbacks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TypedCall> calls_;
    std::vector<Net::ConnectionStatus> statuses_;
};

ZefData::ClientPacketHeader header(unsigned cmd, unsigned err = 0, unsigned serverTime = 0) {
    ZefData::ClientPacketHeader h;
    h.set_cmd(cmd);
    h.set_err(err);
    h.set_server_time(serverTime);
    return h;
}

class TunnelTest : public ::testing::Test {
protected:
    std::shared_ptr<Net::ZefNetworkManager> network() { return host.host().networkManager(); }
    // Belongs to the fixture, so it outlives the tunnels, which are locals of the test bodies and
    // still need the network manager to detach.
    ZefTest::TestHost host;
};

TEST_F(TunnelTest, ReplyReachesTheTypedHandlerOnTheLogicThread) {
    ZefTest::LoopbackPeer peer;
    ZefData::TagAddReply reply;
    reply.set_tag_id(9001);
    ZefTest::LoopbackPeer::Reply scripted = ZefTest::LoopbackPeer::replyWith(reply, 0);
    scripted.serverTime = 1234;
    peer.replyTo(kTagAdd, scripted);

    // Attached before connecting, so that the listener is in place when the status changes to
    // connected.
    TagTunnel tunnel;
    network()->setServerAddresses({peer.address()});
    ASSERT_TRUE(network()->connect());
    ASSERT_TRUE(tunnel.waitForStatus(Net::kConnected));

    auto request = boost::make_shared<ZefData::TagAddRequest>();
    request->set_name("friends");
    // This form names no handler, so the reply comes in through onC2SReply and its switch. The
    // context 77 is expected back unchanged.
    ASSERT_TRUE(tunnel.sendRequest(kTagAdd, 77ULL, request, Net::StatusCallback()));
    ASSERT_TRUE(tunnel.waitForCalls(1));
    TypedCall call = tunnel.calls()[0];
    EXPECT_EQ(call.command, kTagAdd);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.serverTime, 1234u);
    EXPECT_EQ(call.context, 77ULL);
    EXPECT_EQ(call.replyBytes, reply.SerializeAsString());
    EXPECT_EQ(call.requestBytes, request->SerializeAsString());
    EXPECT_TRUE(call.onLogicThread);

    // A push of the same command goes to the push side only.
    ASSERT_TRUE(peer.push(kTagAdd, reply));
    ASSERT_TRUE(tunnel.waitForCalls(2));
    EXPECT_EQ(tunnel.calls()[1].replyBytes, reply.SerializeAsString());
    EXPECT_EQ(tunnel.calls().size(), 2u);

    peer.disconnect();
    EXPECT_TRUE(tunnel.waitForStatus(Net::kConnectionLost));
}

TEST_F(TunnelTest, DispatchParsesBothPartsOrFailsTheRequestWithOneLine) {
    TagTunnel tunnel;
    ZefTest::LogCapture log;
    const std::string goodReply = [] {
        ZefData::TagAddReply r;
        r.set_tag_id(5);
        return r.SerializeAsString();
    }();
    const std::string goodRequest = [] {
        ZefData::TagAddRequest r;
        r.set_name("x");
        return r.SerializeAsString();
    }();
    // The bytes are a tag for field 1, a length of 5, and then only 2 bytes of text. The literal
    // is split because "\x05ab" would be read as one hex escape.
    const std::string truncated = std::string("\x0a\x05" "ab", 4);  // a string field cut short

    // A part that does not parse still ends the request: the handler hears of it as a failure
    // (the server's code, or kResultUnparsable for a "success" it cannot read), with the parts
    // that did not parse handed over empty.
    struct Case {
        const char* name;
        unsigned command, err;
        std::string reply, request;
        // Handler calls this case adds. It is 0 for the command that the dispatcher's switch does
        // not know, which also logs nothing.
        size_t calls;
        unsigned result;
        std::string replyOut, requestOut;
        size_t parseLines;
    } cases[] = {
        {"unhandled command", 999, 0, truncated, truncated, 0, 0, "", "", 0},
        {"reply does not parse", kTagAdd, 0, truncated, goodRequest, 1, Net::kResultUnparsable, "", goodRequest, 1},
        {"refusal that does not parse", kTagAdd, 3, truncated, goodRequest, 1, 3, "", goodRequest, 1},
        {"request does not parse", kTagAdd, 0, goodReply, truncated, 1, Net::kResultUnparsable, goodReply, "", 1},
        {"both parse", kTagAdd, 3, goodReply, goodRequest, 1, 3, goodReply, goodRequest, 0},
        {"empty parts parse", kTagAdd, 0, "", "", 1, 0, "", "", 0},
    };
    for (const Case& c : cases) {
        log.clear();
        const size_t before = tunnel.calls().size();
        // The dispatcher is called directly, without a network, so that the test controls the
        // exact bytes of both parts.
        tunnel.onC2SReply(header(c.command, c.err, 42), 8, c.reply.data(), static_cast<unsigned>(c.reply.size()),
                          c.request.data(), static_cast<unsigned>(c.request.size()));
        // The handler has only been queued at this point. Draining lets it run, and gives a call
        // that should not happen the chance to show itself.
        ASSERT_TRUE(ZefTest::drainLogicThread()) << c.name;
        const std::vector<TypedCall> calls = tunnel.calls();
        ASSERT_EQ(calls.size(), before + c.calls) << c.name;
        EXPECT_EQ(log.count("parse_pkt_failed|cmd="), c.parseLines) << c.name;
        if (c.parseLines) {
            EXPECT_TRUE(log.contains("parse_pkt_failed|cmd=306")) << c.name;
        }
        // Needed before back(): the first case leaves the list empty.
        if (c.calls == 0) continue;
        EXPECT_EQ(calls.back().result, c.result) << c.name;
        EXPECT_EQ(calls.back().serverTime, 42u) << c.name;
        EXPECT_EQ(calls.back().context, 8ULL) << c.name;
        EXPECT_EQ(calls.back().replyBytes, c.replyOut) << c.name;
        EXPECT_EQ(calls.back().requestBytes, c.requestOut) << c.name;
    }

    // A push that does not parse is dropped without a line: nothing waits for it.
    log.clear();
    // No drain is needed for this check, since onTagPush records on the calling thread.
    const size_t before = tunnel.calls().size();
    tunnel.onS2CPush(header(kTagAdd), truncated.data(), static_cast<unsigned>(truncated.size()));
    EXPECT_EQ(tunnel.calls().size(), before);
    EXPECT_TRUE(log.lines().empty());
}

// Whatever becomes of a tracked request, its typed handler hears of it exactly once, on the
// logic thread: with the reply, or with a failure code, an empty reply and the request sent.
TEST_F(TunnelTest, ATrackedRequestEndsOnceInItsHandler) {
    // Time-outs follow this clock, so the test moves through 30 seconds without waiting for them.
    Clock::TestClock clock;
    ZefTest::LoopbackPeer peer;
    TagTunnel tunnel;
    network()->setRequestTimeout(std::chrono::seconds(30));
    network()->setServerAddresses({peer.address()});
    // Used again inside the loop, because some cases leave the connection down.
    auto connect = [&] {
        ASSERT_TRUE(network()->connect());
        ASSERT_TRUE(ZefTest::eventually([&] { return network()->isConnected(); }));
    };
    ZefData::TagAddReply answer;
    answer.set_tag_id(12);
    ZefTest::LoopbackPeer::Reply refusal;
    // An error code with an empty body: it parses, so the handler gets 7 and not
    // kResultUnparsable.
    refusal.err = 7;
    ZefTest::LoopbackPeer::Reply garbled;
    garbled.body = std::string("\x0a\x05" "ab", 4);

    struct Case {
        const char* name;
        std::function<void()> arrange;  // before the send
        std::function<void()> after;    // once the peer has the request
        bool sent;
        unsigned result;
        std::string reply;
    } cases[] = {
        {"reply", [&] { peer.replyTo(kTagAdd, ZefTest::LoopbackPeer::replyWith(answer)); }, nullptr, true, 0,
         answer.SerializeAsString()},
        {"error result", [&] { peer.replyTo(kTagAdd, refusal); }, nullptr, true, 7, ""},
        {"unparsable body", [&] { peer.replyTo(kTagAdd, garbled); }, nullptr, true, Net::kResultUnparsable, ""},
        {"time-out", [&] { peer.clearScript(); }, [&] { clock.advance(std::chrono::seconds(30)); }, true,
         Net::kResultTimedOut, ""},
        {"refused send", [&] { network()->disconnect(); }, nullptr, false, Net::kResultNotDelivered, ""},
        {"connection lost", [&] { peer.disconnectOn(kTagAdd); }, nullptr, true, Net::kResultNotDelivered, ""},
    };
    // A new value for each request, so a late second report of an earlier one would show up as the
    // wrong context.
    unsigned long long context = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearScript();
        // Has to come before arrange(), which for the refused send takes the connection down on
        // purpose.
        if (!network()->isConnected()) connect();
        c.arrange();
        auto request = boost::make_shared<ZefData::TagAddRequest>();
        request->set_name(std::string("tag ") + c.name);
        const size_t before = tunnel.calls().size();
        // The peer counts packets over the whole test, so the wait below is for one more than have
        // arrived so far.
        const size_t arrived = peer.packetsOf(kTagAdd).size();
        // Even when this returns false the handler is still called, so a caller must not also
        // treat the return value as the end of the request.
        EXPECT_EQ(tunnel.sendRequest<kTagAdd>(&TagTunnel::onTagAddReply, ++context, request), c.sent);
        if (c.sent) {
            ASSERT_TRUE(peer.waitForCommand(kTagAdd, arrived + 1));
        }
        // Runs only once the peer holds the request, so the time-out case moves the clock while
        // the request is waiting for its answer.
        if (c.after) c.after();
        ASSERT_TRUE(tunnel.waitForCalls(before + 1));
        const TypedCall call = tunnel.calls().back();
        EXPECT_EQ(call.command, kTagAdd);
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(call.context, context);
        EXPECT_EQ(call.replyBytes, c.reply);
        EXPECT_EQ(call.requestBytes, request->SerializeAsString());
        EXPECT_TRUE(call.onLogicThread);
    }
    // Nothing ends twice: more time and another lost connection bring no second call.
    clock.advance(std::chrono::seconds(60));
    peer.disconnect();
    ASSERT_TRUE(ZefTest::eventually([&] { return !network()->isConnected(); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // One call for each case in total, although the loop waited for at least one each time.
    EXPECT_EQ(tunnel.calls().size(), std::size(cases));
}

// A refused send is reported after the send has returned, never from inside it, so an owner may
// send while holding its own lock.
TEST_F(TunnelTest, ARefusedSendIsReportedLaterOnTheLogicThread) {
    // Nothing connects in this test, so the send is bound to be refused.
    TagTunnel tunnel;
    std::atomic<bool> sending{false};
    std::atomic<bool> reportedInside{false};
    // Set before the send, as the handler runs on another thread than the test's. It remembers
    // whether any report came while the send was still running.
    tunnel.onCall = [&] { reportedInside = reportedInside || sending.load(); };
    ZefTest::Event sent;
    Framework::CallbackHolder holder;
    Framework::runTrackedTask(
        holder, false, ZefTaskManager::TaskPool::getInstance(),
        [&] {
            // The flag spans exactly the send call, so a handler called from inside it would find
            // it raised.
            sending = true;
            EXPECT_FALSE(tunnel.sendRequest<kTagAdd>(&TagTunnel::onTagAddReply, 5ULL,
                                                     boost::make_shared<ZefData::TagAddRequest>()));
            sending = false;
            sent.set();
        },
        std::string());
    ASSERT_TRUE(sent.wait());
    ASSERT_TRUE(tunnel.waitForCalls(1));
    EXPECT_EQ(tunnel.calls()[0].result, Net::kResultNotDelivered);
    EXPECT_FALSE(reportedInside);
    // The task's lambda refers to locals of this test, so nothing of it may remain once they go.
    holder.cancelAll();
}

// A request still under way when its owner goes reaches nothing once it fails.
TEST_F(TunnelTest, NoOutcomeReachesAGoneOwner) {
    ZefTest::LoopbackPeer peer;
    network()->setServerAddresses({peer.address()});
    ASSERT_TRUE(network()->connect());
    ASSERT_TRUE(ZefTest::eventually([&] { return network()->isConnected(); }));
    // On the heap, so that it can be destroyed while its request is still open.
    auto tunnel = std::make_unique<TagTunnel>();
    ASSERT_TRUE(tunnel->sendRequest<kTagAdd>(&TagTunnel::onTagAddReply, 1ULL,
                                             boost::make_shared<ZefData::TagAddRequest>()));
    // Makes sure the request is really under way; a request not yet sent would not exercise the
    // case.
    ASSERT_TRUE(peer.waitForCommand(kTagAdd));
    tunnel.reset();
    // Capturing starts after the tunnel is gone, so the status line awaited below comes from
    // losing the connection and not from making it.
    ZefTest::LogCapture log;
    peer.disconnect();  // fails the request; ASan reports a call into the gone owner, if any
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("conn_status|"); }));
    // Anything queued for the logic thread gets its turn before the test ends, so a stray call
    // would surface here.
    EXPECT_TRUE(ZefTest::drainLogicThread());
}

TEST_F(TunnelTest, DetachedTunnelHearsNothingMore) {
    ZefTest::LoopbackPeer peer;
    ZefData::TagAddReply reply;
    peer.replyTo(kTagAdd, ZefTest::LoopbackPeer::replyWith(reply));
    network()->setServerAddresses({peer.address()});
    ASSERT_TRUE(network()->connect());

    auto tunnel = std::make_unique<TagTunnel>();
    ASSERT_TRUE(tunnel->waitForStatus(Net::kConnected));
    // Requests sent by another owner keep arriving while the tunnel goes.
    TagTunnel sender;
    std::atomic<bool> stop{false};
    // Replies go to every attached tunnel, whoever sent the request, so this steady traffic also
    // reaches the tunnel being destroyed.
    std::thread spammer([&] {
        while (!stop) {
            sender.sendRequest(kTagAdd, 1ULL, boost::make_shared<ZefData::TagAddRequest>(), Net::StatusCallback());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Waits until replies are seen to arrive, so that the destruction falls into live traffic.
    ASSERT_TRUE(tunnel->waitForCalls(1));
    tunnel.reset();  // ASan reports a call into the destroyed object, if any
    // At about one request per millisecond, this leaves time for dozens more replies after the
    // destruction.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    // Joined while sender and stop still exist, since the thread uses both by reference.
    spammer.join();
    EXPECT_TRUE(ZefTest::drainLogicThread());
}

// The order is checked: a derived class whose destructor forgets to detach a base is reported
// when that base's destructor finds itself still attached.
class ForgetfulTunnel : public Net::ZefC2STunnelBase<ForgetfulTunnel>,
                        public Net::ZefS2CTunnelBase<ForgetfulTunnel> {
public:
    ForgetfulTunnel() {
        attachC2STunnel();
        attachS2CTunnel();
    }
    ~ForgetfulTunnel() { detachC2STunnel(); }  // the push tunnel is forgotten
};

TEST_F(TunnelTest, ForgottenDetachIsReportedInCheckedBuilds) {
    if (!Framework::kChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    // In this style the child process starts the test afresh instead of carrying on from a fork,
    // which matters because the test host has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message must name the base that was left attached, the push tunnel, and not the one that
    // was detached.
    EXPECT_DEATH({ ForgetfulTunnel tunnel; }, "not_detached_by_owner Net::ZefS2CTunnelBase");
    // Detached in order, nothing is reported.
    { TagTunnel tunnel; }
}

// A plain test without the fixture: with no test host, and no module to load one from, there is no
// network manager to be found.
TEST(TunnelWithoutService, LogsAndRefusesToSend) {
    ZefTest::LogCapture log;
    ZefTest::TempDir noModules;
    Framework::GetObjBase()->setModuleFolder(noModules.path());
    Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    {
        // The tunnel lives in its own block, so that its destructor also runs without a service,
        // and before the lines are counted.
        TagTunnel tunnel;
        EXPECT_FALSE(tunnel.sendRequest(kTagAdd, 0ULL, boost::make_shared<ZefData::TagAddRequest>(),
                                        Net::StatusCallback()));
        EXPECT_FALSE(tunnel.sendEmptyRequestAlt(321, 0ULL, Net::StatusCallback()));
    }
    // The lines come from attaching the three bases; the two refused sends add none.
    EXPECT_EQ(log.count("Failed to get network manager"), 3u);  // one per base
    // The registry is shared by the whole process, so the hook and the folder are put back for the
    // tests that follow.
    Framework::GetObjBase()->setLoadFailureHook(nullptr);
    Framework::GetObjBase()->setModuleFolder("");
}

}  // namespace
