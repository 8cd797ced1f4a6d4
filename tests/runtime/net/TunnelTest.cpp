#include "runtime/net/ZefTunnels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
        if (header.cmd() == kTagAdd) Net::dispatchPush<ZefData::TagAddReply>(this, &TagTunnel::onTagPush, header, body, length);
    }

    void onConnectionStatus(int, Net::ConnectionStatus status, Net::ConnectionType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(status);
        changed_.notify_all();
    }

    void onTagAddReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                       boost::shared_ptr<ZefData::TagAddReply> reply, boost::shared_ptr<ZefData::TagAddRequest> request) {
        if (Framework::moveToLogicThread(callbacks_, this, &TagTunnel::onTagAddReply, command, result, serverTime,
                                         context, reply, request)) {
            return;
        }
        Framework::assertOnLogicThread();
        record(TypedCall{command, result, serverTime, context, reply->SerializeAsString(), request->SerializeAsString(),
                         ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)});
    }

    void onTagPush(unsigned command, unsigned result, unsigned serverTime, boost::shared_ptr<ZefData::TagAddReply> push) {
        record(TypedCall{command, result, serverTime, 0, push->SerializeAsString(), std::string(), false});
    }

    std::vector<TypedCall> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    bool waitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }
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
    ZefTest::TestHost host;
};

TEST_F(TunnelTest, ReplyReachesTheTypedHandlerOnTheLogicThread) {
    ZefTest::LoopbackPeer peer;
    ZefData::TagAddReply reply;
    reply.set_tag_id(9001);
    ZefTest::LoopbackPeer::Reply scripted = ZefTest::LoopbackPeer::replyWith(reply, 0);
    scripted.serverTime = 1234;
    peer.replyTo(kTagAdd, scripted);

    TagTunnel tunnel;
    network()->setServerAddresses({peer.address()});
    ASSERT_TRUE(network()->connect());
    ASSERT_TRUE(tunnel.waitForStatus(Net::kConnected));

    auto request = boost::make_shared<ZefData::TagAddRequest>();
    request->set_name("friends");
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

TEST_F(TunnelTest, DispatchParsesBothPartsOrLogsOnce) {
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
    const std::string truncated = std::string("\x0a\x05" "ab", 4);  // a string field cut short

    struct Case {
        const char* name;
        unsigned command;
        std::string reply, request;
        size_t calls, parseLines;
    } cases[] = {
        {"unhandled command", 999, truncated, truncated, 0, 0},
        {"reply does not parse", kTagAdd, truncated, goodRequest, 0, 1},
        {"request does not parse", kTagAdd, goodReply, truncated, 0, 1},
        {"both parse", kTagAdd, goodReply, goodRequest, 1, 0},
        {"empty parts parse", kTagAdd, "", "", 1, 0},
    };
    size_t expectedCalls = 0;
    for (const Case& c : cases) {
        log.clear();
        tunnel.onC2SReply(header(c.command, 3, 42), 8, c.reply.data(), static_cast<unsigned>(c.reply.size()),
                          c.request.data(), static_cast<unsigned>(c.request.size()));
        expectedCalls += c.calls;
        ASSERT_TRUE(ZefTest::drainLogicThread()) << c.name;
        EXPECT_EQ(tunnel.calls().size(), expectedCalls) << c.name;
        EXPECT_EQ(log.count("parse_pkt_failed|cmd="), c.parseLines) << c.name;
        if (c.parseLines) {
            EXPECT_TRUE(log.contains("parse_pkt_failed|cmd=306")) << c.name;
        }
    }
    ASSERT_EQ(tunnel.calls().size(), 2u);
    EXPECT_EQ(tunnel.calls()[0].result, 3u);
    EXPECT_EQ(tunnel.calls()[0].serverTime, 42u);
    EXPECT_EQ(tunnel.calls()[0].context, 8ULL);

    // A push that does not parse is dropped without a line.
    log.clear();
    tunnel.onS2CPush(header(kTagAdd), truncated.data(), static_cast<unsigned>(truncated.size()));
    EXPECT_EQ(tunnel.calls().size(), 2u);
    EXPECT_TRUE(log.lines().empty());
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
    std::thread spammer([&] {
        while (!stop) {
            sender.sendRequest(kTagAdd, 1ULL, boost::make_shared<ZefData::TagAddRequest>(), Net::StatusCallback());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(tunnel->waitForCalls(1));
    tunnel.reset();  // ASan reports a call into the destroyed object, if any
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ ForgetfulTunnel tunnel; }, "not_detached_by_owner Net::ZefS2CTunnelBase");
    // Detached in order, nothing is reported.
    { TagTunnel tunnel; }
}

TEST(TunnelWithoutService, LogsAndRefusesToSend) {
    ZefTest::LogCapture log;
    ZefTest::TempDir noModules;
    Framework::GetObjBase()->setModuleFolder(noModules.path());
    Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    {
        TagTunnel tunnel;
        EXPECT_FALSE(tunnel.sendRequest(kTagAdd, 0ULL, boost::make_shared<ZefData::TagAddRequest>(),
                                        Net::StatusCallback()));
        EXPECT_FALSE(tunnel.sendEmptyRequestAlt(321, 0ULL, Net::StatusCallback()));
    }
    EXPECT_EQ(log.count("Failed to get network manager"), 3u);  // one per base
    Framework::GetObjBase()->setLoadFailureHook(nullptr);
    Framework::GetObjBase()->setModuleFolder("");
}

}  // namespace
