/*
 * Drives a SessionManager against a login server run by the test, over real sockets but on a clock
 * that moves only when a test advances it. The fixture registers fakes and a real LoginManager,
 * signs in with a password and then makes the manager. Tests set the server's answers or faults,
 * call the manager, and check the packets sent, the signals raised, the log lines, the stored
 * login and the quits caught by a platform hook. Replies arrive on a network thread and are partly
 * handled on the logic thread, so tests must wait or drain before they check that something did
 * not happen. The logout tests add a handler for logout replies on top of the same fixture.
 */
#include "Manager/account/SessionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ConnectionManager.h"
#include "Manager/account/LoginManager.h"
#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/OAuthTokenInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::SessionManager;
using ZefTest::eventually;
using ZefTest::LoginServer;
using TokenSig = void(unsigned int, boost::shared_ptr<Data::TokenInfo>);

constexpr uint64_t kUid = 1001;
// Server time in seconds, the base of the expected expiries: a lifetime of 7200 ends at
// 1700007200.
constexpr uint32_t kClock = 1700000000;
const std::string kPassword = "alice-password";

// The three integers the platform's quit hook receives. In the logout tests the second one follows
// the flag given to logout(), so logout(true) shows up as {0, 1, 1} and logout(false) as {0, 0,
// 1}.
struct Quit {
    int mode, second, third;
    bool operator==(const Quit& o) const { return mode == o.mode && second == o.second && third == o.third; }
};
// Lets gtest print the three numbers when a comparison fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const Quit& q) {
    return out << "quit(" << q.mode << "," << q.second << "," << q.third << ")";
}

// Reads in binary so that database files come through byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a blocking call on a thread of its own; done() tells whether it has returned.
class Caller {
public:
    explicit Caller(std::function<bool()> call)
        : thread_([this, call] {
              // The result is written before done_ is set, so whoever sees done() return true
              // knows that the call has finished.
              result_ = call();
              done_ = true;
          }) {}
    // Joins if result() was not called, so leaving the scope blocks until the call returns. A call
    // still held up at that point holds up the test too.
    ~Caller() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    // Waits for the call to end. Joining is also what makes the plain bool result_ visible to this
    // thread. Call it once: a second join on the same thread throws.
    bool result() {
        thread_.join();
        return result_;
    }

private:
    std::atomic<bool> done_{false};
    bool result_ = false;
    // Declared last on purpose: members are built in order of declaration, and the new thread
    // writes done_ and result_ at once, so both must exist before it starts.
    std::thread thread_;
};

// A signed-in session against the test server over real sockets, on the test clock.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.addAccount("alice", kUid, kPassword);
        server.setServerTime(kClock);
        host.host().networkManager()->setServerAddresses({server.address()});
        handles.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal));
        handles.push_back(ZefTest::registerFake<ZefTest::LoginHistoryManagerFake>(journal));
        // Fetched back through the public getter, so the fixture changes the same fake that code
        // under test gets when it asks for the manager.
        myInfo = std::dynamic_pointer_cast<ZefTest::MyInfoManagerFake>(getMyInfoManager());
        history = std::dynamic_pointer_cast<ZefTest::LoginHistoryManagerFake>(getLoginHistoryManager());
        myInfo->myUid = kUid;
        myInfo->myStatus = 2;
        loginManager = std::make_shared<ZefCore::LoginManager>();
        // The fixture keeps ownership through its shared_ptr, hence the deleter that does nothing.
        // The cast to the interface must come before the conversion to void*, because a base class
        // pointer can have another address than the object itself.
        handles.push_back(Framework::GetObjBase()->registerClass(
            Keys::kLoginManager, [this]() -> void* { return static_cast<ZefCore::ILoginManager*>(loginManager.get()); },
            [](void*) {}));
        platform = host.host().platform();
        // Records the quit together with what the platform and the signals looked like at that
        // moment, which a test could not reconstruct later. The lock is held over all four
        // additions, so once quitCalls() shows a quit, the entries at the same index in the other
        // vectors are there as well.
        platform->setQuitHook([this](int mode, int second, int third, const std::wstring&) {
            std::lock_guard<std::mutex> lock(quitMutex);
            quits.push_back({mode, second, third});
            kickedAtQuit.push_back(platform->sessionKicked());
            stateAtQuit.push_back(platform->getAppState());
            signalsAtQuit.push_back(signals.count("SessionKicked"));
        });
        // Recording starts here, before any sign-in, because signIn() already waits for the first
        // "LoginComplete".
        signals.record<void(boost::shared_ptr<Data::LoginInfo>)>("LoginComplete");
        signals.record<TokenSig>("SessionTokenUpdated");
        signals.record<void(std::string)>("OauthError");
        signals.record<void()>("SessionKicked");
        signals.record<void(unsigned int)>("CcuUpdated");
        // The delay list is static and would otherwise carry reconnect delays from one test into
        // the next.
        ConnectionManagerReset();
    }
    void TearDown() override {
        // The fence handler captures this fixture, so it has to go before the fixture does. It
        // exists only if the test called settle().
        if (fence) host.host().networkManager()->removeReplyHandler(fence);
        // The session manager goes before the login manager, and both go before the log file is
        // read, so what they log while shutting down is searched too.
        manager.reset();
        loginManager.reset();
        // The hook captures this fixture and must not outlive it.
        platform->setQuitHook(nullptr);
        // Neither the password nor a token the server issued reached the log file.
        const std::string file = readFile(host.dataDir() + "/zefhost.log");
        EXPECT_EQ(file.find(kPassword), std::string::npos);
        for (const auto& token : server.tokens()) EXPECT_EQ(file.find(token.text), std::string::npos);
        // A test may never have asked for a session token. Searching for an empty text finds it at
        // position 0, which would fail the check below, so that case is skipped.
        if (!server.lastSessionToken(appId()).empty()) {
            EXPECT_EQ(file.find(server.lastSessionToken(appId())), std::string::npos);
        }
    }
    static void ConnectionManagerReset() {
        ZefCore::ConnectionManager::resetDelayListForTests();
    }

    // Signs in with the password and makes the manager, as the after-login stage does.
    void signIn() {
        // The steps depend on each other: the login has to complete before the connection state is
        // set to 3, which these tests use for connected, and the manager is made last. A failed
        // ASSERT leaves only this helper, not the calling test.
        loginManager->setPreLoginReady(true);
        auto first = boost::make_shared<Data::LoginInfo>();
        first->account = "alice";
        first->credential = kPassword;
        first->loginMode = 1;
        loginManager->login(first);
        ASSERT_TRUE(signals.waitFor("LoginComplete", 1, 10s));
        platform->setConnectionState(3);
        manager = std::make_unique<SessionManager>();
    }

    // The stored login of my account, without a token yet.
    void storeLogin() {
        // The token id stays 0, so a test can tell that a token was saved by waiting for an id
        // other than 0.
        Data::LoginInfo record;
        record.uid = kUid;
        record.account = "alice";
        record.options = 1;
        ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(record));
    }

    // Waits until every reply the client has received so far went through every handler and the
    // logic thread ran what they posted: replies come in order on one thread, so a heartbeat's
    // reply seen by a handler of the test's means the replies before it are handled.
    void settle() {
        if (!fence) {
            fence = boost::make_shared<Net::ReplyHandler>(
                [this](const ZefData::ClientPacketHeader& header, unsigned long long context, const char*, unsigned,
                       const char*, unsigned) {
                    // The context sets the fence apart from heartbeats that tests send themselves
                    // with context 0.
                    if (header.cmd() == ZefData::Cmd::kHeartbeat && context == kFenceContext) ++fences;
                });
            host.host().networkManager()->addReplyHandler(fence);
        }
        // Read before the send, since the reply may arrive before the next statement runs.
        // Comparing with the old value also lets one handler serve repeated calls.
        const int before = fences.load();
        host.host().networkManager()->sendEmptyRequestAlt(ZefData::Cmd::kHeartbeat, Net::StatusCallback(),
                                                          kFenceContext);
        ASSERT_TRUE(eventually([&] { return fences.load() > before; }, 10s));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    static constexpr unsigned long long kFenceContext = 0xFE;
    boost::shared_ptr<Net::ReplyHandler> fence;
    std::atomic<int> fences{0};

    uint32_t appId() { return host.config()->getAppId(); }
    // Compares the whole message and the tag, so a line that merely contains the text does not
    // count.
    size_t logoutLines(const std::string& message) const {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.tag == "ZefLogout" && line.message == message ? 1 : 0;
        return n;
    }
    // Counts what reached the server since the start of the test, not since the last check. The
    // commands used here are 271 for logout, 277 for login tokens, 278 for session tokens, 439 for
    // OAuth and 442 for the single-sign-on key.
    size_t sent(unsigned command) { return server.peer().packetsOf(command).size(); }
    // Hands out a copy taken under the lock, because the hook may add a quit from another thread
    // while the test compares.
    std::vector<Quit> quitCalls() {
        std::lock_guard<std::mutex> lock(quitMutex);
        return quits;
    }
    // Lets `ms` pass on the test clock and the logic thread run what became due.
    void pass(std::chrono::milliseconds ms) {
        // The order matters: first the clock moves, then the timer thread runs what is due, and
        // only then is the logic thread drained, so that work posted by a timer is included.
        clock.advance(ms);
        ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_TIMER));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // The index counts the 277 requests from 0 in order of arrival; at() throws if there are
    // fewer. Type 1 is asked for a remembered account and type 0 for one that is not.
    uint32_t requestedTokenType(size_t index) {
        ZefData::LoginTokenGetRequest request;
        EXPECT_TRUE(request.ParseFromString(server.peer().packetsOf(277).at(index).body));
        return request.token_type();
    }

    // The clock comes first so that it is built before the host and destroyed after it. The signal
    // holder likewise stands before the recorder that listens to it.
    Clock::TestClock clock;
    ZefTest::TestHost host;
    ZefTest::LogCapture log;
    NamedSignalHolder namedSignals = createNamedSignals();
    ZefTest::SignalRecorder signals;
    LoginServer server;
    ZefTest::Journal journal;
    std::vector<std::shared_ptr<void>> handles;
    std::shared_ptr<ZefTest::MyInfoManagerFake> myInfo;
    std::shared_ptr<ZefTest::LoginHistoryManagerFake> history;
    std::shared_ptr<ZefCore::LoginManager> loginManager;
    std::shared_ptr<Framework::ZefPlatform> platform;
    // Guards the four vectors below, and in the logout tests also the reply contexts.
    std::mutex quitMutex;
    std::vector<Quit> quits;
    std::vector<bool> kickedAtQuit;
    std::vector<Zef::AppState> stateAtQuit;
    std::vector<size_t> signalsAtQuit;
    std::unique_ptr<SessionManager> manager;
};

// --- Session tokens and the single-sign-on key ------------------------------------------------

TEST_F(SessionTest, SessionTokenAndSsoKeyFromTheServer) {
    signIn();
    boost::shared_ptr<Data::TokenInfo> token;
    // Id 0 means the client's own application: the update signal carries appId(), and asking with
    // appId() below finds the same record.
    ASSERT_TRUE(manager->getSessionToken(token, 0));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token, server.lastSessionToken(appId()));
    // A session token is stored as ending 300 seconds early: 1700000000 + 7200 - 300 = 1700006900.
    // The single-sign-on key further down keeps its full 7200 seconds.
    EXPECT_EQ(token->expiry, int64_t(kClock) + 7200 - 300);
    ASSERT_TRUE(signals.waitFor("SessionTokenUpdated", 1));
    const auto updated = signals.calls<TokenSig>("SessionTokenUpdated").at(0);
    EXPECT_EQ(std::get<0>(updated), appId());
    EXPECT_EQ(std::get<1>(updated)->token, token->token);
    // Kept: asked again, it comes without a request.
    boost::shared_ptr<Data::TokenInfo> again;
    ASSERT_TRUE(manager->getSessionToken(again, appId()));
    EXPECT_EQ(again->token, token->token);
    // The getter hands out a separate object per call, so two callers do not share one.
    EXPECT_NE(again.get(), token.get());
    EXPECT_EQ(sent(278), 1u);

    boost::shared_ptr<Data::TokenInfo> sso;
    ASSERT_TRUE(manager->getSsoKey(sso));
    EXPECT_EQ(sso->token, server.lastSsoKey());
    EXPECT_EQ(sso->expiry, int64_t(kClock) + 7200);
    EXPECT_EQ(sso->id, 0u);
}

TEST_F(SessionTest, ExpiriesAtAndBelowTheMargin) {
    signIn();
    // A token that ends exactly at the server time is expired: the getter fails and asks anew.
    server.setLifetimes(3600, 2592000, 300, 7200);
    boost::shared_ptr<Data::TokenInfo> token;
    // A lifetime of 300 less the margin of 300 leaves an expiry equal to the server time. The
    // reply arrives and is stored, but an expiry equal to the server time already counts as over.
    EXPECT_FALSE(manager->getSessionToken(token, 42));
    EXPECT_FALSE(token);
    ASSERT_TRUE(signals.waitFor("SessionTokenUpdated", 1));
    EXPECT_EQ(std::get<1>(signals.calls<TokenSig>("SessionTokenUpdated").at(0))->expiry, int64_t(kClock));
    EXPECT_FALSE(manager->getSessionToken(token, 42));
    EXPECT_EQ(sent(278), 2u);

    // An expiry below the margin is stored as 0, not as a time far ahead.
    server.setServerTime(100);
    server.setLifetimes(3600, 2592000, 50, 7200);
    // Here 100 + 50 - 300 gives -150, which would turn into a huge time if it wrapped round as an
    // unsigned number.
    EXPECT_FALSE(manager->getSessionToken(token, 43));
    // The third update: application 42 was answered twice above, and this one is for 43.
    ASSERT_TRUE(signals.waitFor("SessionTokenUpdated", 3));
    const auto last = signals.calls<TokenSig>("SessionTokenUpdated").back();
    EXPECT_EQ(std::get<0>(last), 43u);
    EXPECT_EQ(std::get<1>(last)->expiry, 0);
}

TEST_F(SessionTest, WaitEndsAtTheDeadlineOnTheTestClock) {
    host.config()->setInt(Config::Ids::kTokenGetterMaxWait, 1);
    signIn();
    LoginServer::Fault swallow;
    swallow.noAnswer = true;
    server.setFault(278, swallow);
    Caller caller([this] {
        boost::shared_ptr<Data::TokenInfo> token;
        return manager->getSessionToken(token, 0);
    });
    // Shows only that the request is out. The getter may not have worked out its deadline yet, so
    // a single jump of the clock could come too early to count; that is why the loop below keeps
    // advancing.
    ASSERT_TRUE(server.peer().waitForCommand(278));
    EXPECT_FALSE(caller.done());
    // The deadline is taken just after the send; keep moving until the getter gives up.
    ASSERT_TRUE(eventually([&] {
        clock.advance(500ms);
        return caller.done();
    }, 20s));
    EXPECT_FALSE(caller.result());
}

TEST_F(SessionTest, NonPositiveWaitSendsAndFailsAtOnce) {
    host.config()->setInt(Config::Ids::kTokenGetterMaxWait, 0);
    signIn();
    boost::shared_ptr<Data::TokenInfo> token;
    // With no time to wait the getters report failure at once, yet the requests still go out, so a
    // later call can find the answers.
    EXPECT_FALSE(manager->getSessionToken(token, 0));
    EXPECT_FALSE(manager->getSsoKey(token));
    ASSERT_TRUE(server.peer().waitForCommand(278));
    ASSERT_TRUE(server.peer().waitForCommand(442));
}

TEST_F(SessionTest, AnotherRecordsReplyDoesNotEndTheWait) {
    signIn();
    LoginServer::Fault swallowOnce;
    swallowOnce.noAnswer = true;
    // Only the first 278 is left unanswered; the requests that follow on the same command get a
    // reply.
    swallowOnce.times = 1;
    server.setFault(278, swallowOnce);
    Caller waiting([this] {
        boost::shared_ptr<Data::TokenInfo> token;
        return manager->getSessionToken(token, 0);
    });
    ASSERT_TRUE(server.peer().waitForCommand(278));
    // The single-sign-on reply wakes the condition; the session waiter goes on waiting.
    boost::shared_ptr<Data::TokenInfo> sso;
    ASSERT_TRUE(manager->getSsoKey(sso));
    // So does an error reply for another application.
    LoginServer::Fault refuse;
    refuse.error = 77;
    refuse.times = 1;
    server.setFault(278, refuse);
    boost::shared_ptr<Data::TokenInfo> other;
    // The getter for 99 fails on its own error, while the waiter for the client's own application
    // must see that the error is not about its record and go on waiting.
    EXPECT_FALSE(manager->getSessionToken(other, 99));
    EXPECT_EQ(log.count("on_ss_tkn_get_rep|err=77"), 1u);
    EXPECT_FALSE(waiting.done());
    // Its own token arrives (asked by another caller): both have it.
    boost::shared_ptr<Data::TokenInfo> mine;
    // This call sends a request of its own instead of relying on the unanswered one, and the
    // single reply serves both callers.
    ASSERT_TRUE(manager->getSessionToken(mine, 0));
    EXPECT_TRUE(waiting.result());
}

TEST_F(SessionTest, ErrorReplyForTheRecordEndsTheWaitAtOnce) {
    signIn();
    LoginServer::Fault refuse;
    refuse.error = 77;
    server.setFault(278, refuse);
    server.setFault(442, refuse);
    boost::shared_ptr<Data::TokenInfo> token;
    // The clock stands still, so these calls can only come back because the error reply ends the
    // wait.
    EXPECT_FALSE(manager->getSessionToken(token, 0));
    EXPECT_FALSE(manager->getSsoKey(token));
    EXPECT_EQ(log.count("on_sso_key_get_rep|err=77"), 1u);
    EXPECT_EQ(signals.count("SessionTokenUpdated"), 0u);
}

TEST_F(SessionTest, GetterOnTheDeliveringThreadDoesNotWait) {
    host.config()->setInt(Config::Ids::kTokenGetterMaxWait, 5);
    signIn();
    std::atomic<int> result{-1};
    auto handler = boost::make_shared<Net::ReplyHandler>(
        [&](const ZefData::ClientPacketHeader& header, unsigned long long, const char*, unsigned, const char*, unsigned) {
            // Without this filter the reply to the 278 request would enter the handler again and
            // overwrite the result.
            if (header.cmd() != ZefData::Cmd::kHeartbeat) return;
            boost::shared_ptr<Data::TokenInfo> token;
            // This runs on the thread that delivers replies. Waiting here would block the very
            // thread that has to bring the token, so the getter sends its request, logs the
            // refusal and returns false.
            result = manager->getSessionToken(token, 0) ? 1 : 0;
        });
    host.host().networkManager()->addReplyHandler(handler);
    host.host().networkManager()->sendEmptyRequestAlt(ZefData::Cmd::kHeartbeat, Net::StatusCallback(), 0);
    // The test clock does not move: a handler that waited would never return.
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }, 20s));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(log.count("token_wait_refused|cmd=278"), 1u);
    // The reply that follows is stored.
    ASSERT_TRUE(signals.waitFor("SessionTokenUpdated", 1));
    // Removed before the test ends, because the handler refers to local variables.
    host.host().networkManager()->removeReplyHandler(handler);
    boost::shared_ptr<Data::TokenInfo> token;
    ASSERT_TRUE(manager->getSessionToken(token, 0));
    EXPECT_EQ(token->token, server.lastSessionToken(appId()));
    EXPECT_EQ(sent(278), 1u);
}

// --- Login tokens at start --------------------------------------------------------------------

TEST_F(SessionTest, StartUpLoginTokenRequests) {
    struct Case {
        const char* name;
        bool remembered;
        uint64_t storedId;
        int64_t storedExpiry;  // relative to the server time; 0: none
        int expectedType;      // -1: no 277
    };
    // The window is 1296000 seconds, and its edge belongs to it: exactly that much time left asks
    // for a new token, 10 seconds more does not. An id or expiry of 0 counts as having no token.
    // An account that is not remembered asks for type 0 even with a good token stored.
    const Case cases[] = {
        {"remembered, fresh", true, 5, 1296000 + 10, -1},
        {"remembered, within the renewal window", true, 5, 1296000, 1},
        {"remembered, without id", true, 0, 1296000 + 10, 1},
        {"remembered, without expiry", true, 5, 0, 1},
        {"not remembered", false, 5, 1296000 + 10, 0},
    };
    signIn();
    // Drops the manager made by signIn(), so that the first case starts with nothing kept, like
    // the later ones.
    manager.reset();
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        history->remembered = c.remembered;
        Data::LoginInfo record;
        record.uid = kUid;
        record.account = "alice";
        record.loginType = 1;
        record.options = 1;
        record.tokenId = c.storedId;
        record.credential = "stored-token-text";
        record.tokenExpiry = c.storedExpiry == 0 ? 0 : int64_t(kClock) + c.storedExpiry;
        ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(record));
        manager = std::make_unique<SessionManager>();
        // On the logic thread, as the after-login stage calls it: the session token's reply still
        // reaches the waiting getter (the test clock does not move).
        ZefTest::Event finished;
        auto task = ZefTaskManager::TaskPool::getInstance()->Run(
            {[&] {
                 manager->initFromDatabase();
                 manager->sendTokenRequests();
                 finished.set();
             },
             "test"},
            true, ZEF_THREADNAME_COMMON_LOGIC);
        // The task refers to local variables, so the test must not go on before it has finished.
        ASSERT_TRUE(finished.wait());
        if (c.expectedType >= 0) ++requests;
        // The server keeps the packets of earlier cases, so the expected total grows: 0, 1, 2, 3,
        // 4. The newest request is therefore at requests - 1.
        ASSERT_TRUE(eventually([&] { return sent(277) == requests; }, 10s));
        if (c.expectedType >= 0) {
            EXPECT_EQ(requestedTokenType(requests - 1), static_cast<uint32_t>(c.expectedType));
        }
        boost::shared_ptr<Data::TokenInfo> token;
        EXPECT_TRUE(manager->getSessionToken(token, 0));
        // Lets this case's replies be handled while its manager still exists. Otherwise a late
        // login token could reach the next case's manager and change the login stored for it.
        settle();
        manager.reset();
    }
}

TEST_F(SessionTest, LoginTokenRepliesReachTheDatabaseAndTheConnectionManager) {
    signIn();
    storeLogin();

    // Remembered: the long-term token goes to the database, sealed.
    history->remembered = true;
    manager->sendTokenRequests();
    // The reply is saved some time after the request, so the test polls the database until a token
    // id appears.
    ASSERT_TRUE(eventually([&] {
        Data::LoginInfo probe;
        return host.host().databaseManager()->getLoginInfo(kUid, probe) && probe.tokenId != 0;
    }, 10s));
    const LoginServer::Token longTerm = server.tokens().at(0);
    Data::LoginInfo stored;
    ASSERT_TRUE(host.host().databaseManager()->getLoginInfo(kUid, stored));
    EXPECT_EQ(stored.tokenId, longTerm.id);
    // The database gives the text back in the clear, while the raw files searched below must not
    // contain it.
    EXPECT_EQ(stored.credential, longTerm.text);
    EXPECT_EQ(stored.tokenExpiry, int64_t(longTerm.expiry));
    // Brings pending writes to disk first. Recent changes may still sit in the write-ahead log and
    // not in the main file, so both are searched.
    host.host().databaseManager()->flush();
    for (const char* name : {"zefdatabase.db", "zefdatabase.db-wal"}) {
        EXPECT_EQ(readFile(host.dataDir() + "/" + std::string(name)).find(longTerm.text), std::string::npos) << name;
    }

    // Not remembered: a short-term token, which the connection manager signs in again with.
    history->remembered = false;
    manager->sendTokenRequests();
    ASSERT_TRUE(eventually([&] { return server.tokens().size() == 2; }, 10s));
    const LoginServer::Token shortTerm = server.tokens().at(1);
    EXPECT_FALSE(shortTerm.longTerm);
    // The server having issued the token does not mean that the client has handled it. Cutting the
    // connection before that would leave the connection manager without the new token.
    settle();
    host.config()->setIntList(Config::Ids::kReconnectDelayBrackets, {1, 1});
    ASSERT_TRUE(server.peer().disconnect(server.loggedInConnections().at(0)));
    ASSERT_TRUE(eventually([&] { return log.count("trigger_new_reconnect") == 1; }, 10s));
    manager->reconnectNow();
    ASSERT_TRUE(server.waitForLogins(2));
    // Entry 0 is the password login from signIn(), made with mode 1; mode 5 and the token id show
    // that the second one used the token.
    const auto again = server.logins().at(1);
    EXPECT_TRUE(again.loggedIn);
    EXPECT_EQ(again.tokenId, shortTerm.id);
    EXPECT_EQ(again.mode, 5u);
}

TEST_F(SessionTest, MalformedTokenRepliesAreNotKept) {
    signIn();
    storeLogin();
    history->remembered = true;
    // Comes to 10485760 bytes, the size that the expected log lines name.
    const std::string huge(10 * 1024 * 1024, 't');
    // A valid expiry in the replies that carry one, so that they are refused for the token and not
    // for the time.
    const uint32_t expiry = kClock + 7200;

    ZefData::LoginTokenGetReply noId;
    noId.set_login_token("a-token-without-id");
    noId.set_expiry_time(expiry);
    ZefData::LoginTokenGetReply hugeLogin;
    hugeLogin.set_token_id(77);
    hugeLogin.set_login_token(huge);
    hugeLogin.set_expiry_time(expiry);
    ZefData::SessionTokenGetReply hugeSession;
    hugeSession.set_session_token(huge);
    hugeSession.set_expiry_time(expiry);
    ZefData::SessionTokenGetReply emptySession;
    emptySession.set_session_token("");
    emptySession.set_expiry_time(expiry);
    ZefData::SsoKeyGetReply hugeSso;
    hugeSso.set_sso_key(huge);
    hugeSso.set_expiry_time(expiry);
    ZefData::AppOauthLoginReply hugeOauth;
    hugeOauth.set_token_text1(huge);
    hugeOauth.set_token_text4("four");

    boost::shared_ptr<Data::TokenInfo> token;
    boost::shared_ptr<Data::OAuthTokenInfo> oauth;
    struct Case {
        const char* name;
        unsigned command;
        // Only a reference, so the reply messages above must live as long as the table does.
        const google::protobuf::MessageLite& reply;
        std::function<void()> ask;  // a getter must fail
        const char* reason;
    };
    // The login tokens first: their start-up request also fetches a whole session token.
    const Case cases[] = {
        {"login token without id", 277, noId, [&] { manager->sendTokenRequests(); }, "token_id 0"},
        {"login token of 10 MB", 277, hugeLogin, [&] { manager->sendTokenRequests(); }, "login_token of 10485760"},
        {"session token of 10 MB", 278, hugeSession, [&] { EXPECT_FALSE(manager->getSessionToken(token, 9)); },
         "session_token of 10485760"},
        {"empty session token", 278, emptySession, [&] { EXPECT_FALSE(manager->getSessionToken(token, 10)); },
         "token empty"},
        {"single-sign-on key of 10 MB", 442, hugeSso, [&] { EXPECT_FALSE(manager->getSsoKey(token)); },
         "sso_key of 10485760"},
        {"OAuth text of 10 MB", 439, hugeOauth, [&] { EXPECT_FALSE(manager->getOAuthToken(oauth, 11, 0)); },
         "token_text1 of 10485760"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const size_t updates = signals.count("SessionTokenUpdated");
        // Set before asking. The clock does not move here, so the getters that must fail come back
        // only because the refused reply ends their wait.
        server.peer().replyTo(c.command, ZefTest::LoopbackPeer::replyWith(c.reply));
        c.ask();
        // For the empty session token, for example, this gives "record_refused|cmd=278,
        // reason=token empty".
        const std::string line = "record_refused|cmd=" + std::to_string(c.command) + ", reason=" + c.reason;
        // 10 MB through the loopback and the parser: generous under sanitizers on a loaded machine.
        ASSERT_TRUE(eventually([&] { return log.count(line) == 1; }, 60s));
        settle();
        EXPECT_EQ(log.count("record_refused"), 1u);
        // The login token cases are left out because sendTokenRequests() also fetches a session
        // token, which may rightly raise the signal.
        if (c.command != 277) {
            EXPECT_EQ(signals.count("SessionTokenUpdated"), updates);
        }
        // Nothing kept: the stored login has no token, the getters still have none.
        Data::LoginInfo stored;
        ASSERT_TRUE(host.host().databaseManager()->getLoginInfo(kUid, stored));
        EXPECT_EQ(stored.tokenId, 0u);
        EXPECT_TRUE(stored.credential.empty());
    }
    // The refused session token was not kept: asked for again, it is requested again.
    const size_t asked = sent(278);
    // The call fails again because the server still answers 278 with the empty token; what counts
    // is the additional request.
    EXPECT_FALSE(manager->getSessionToken(token, 9));
    EXPECT_EQ(sent(278), asked + 1);
}

TEST_F(SessionTest, ShortTermRenewal) {
    signIn();
    // Nothing kept yet: due.
    manager->updateShortTermLoginToken();
    ASSERT_TRUE(eventually([&] { return server.tokens().size() == 1; }, 10s));
    // The token must have been handled before the next call, or the manager would still hold none
    // and count as due.
    settle();
    // Fresh (3600 s against a window of 900): not due; a remembered account never renews.
    manager->updateShortTermLoginToken();
    history->remembered = true;
    // Applies to tokens issued from now on; the one already kept still has its 3600 seconds.
    server.setLifetimes(100, 2592000, 7200, 7200);
    manager->updateShortTermLoginToken();
    EXPECT_EQ(sent(277), 1u);
    history->remembered = false;
    // Asks for a token even though a fresh one is kept, unlike updateShortTermLoginToken(). The
    // new one lives 100 seconds, less than the 900 of the window, so the next update is due and
    // makes the third request.
    manager->sendTokenRequests();  // a short-term token of 100 s
    ASSERT_TRUE(eventually([&] { return server.tokens().size() == 2; }, 10s));
    settle();
    manager->updateShortTermLoginToken();
    ASSERT_TRUE(eventually([&] { return sent(277) == 3; }, 10s));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requestedTokenType(i), 0u);
}

// --- OAuth ----------------------------------------------------------------------------------------

TEST_F(SessionTest, OAuthTokens) {
    signIn();
    // Served: kept and handed out.
    boost::shared_ptr<Data::OAuthTokenInfo> token;
    ASSERT_TRUE(manager->getOAuthToken(token, 7, 9));
    EXPECT_EQ(token->secondText, "app-7");
    EXPECT_EQ(token->fifthText, "oauth-7");
    EXPECT_EQ(token->expiry, int64_t(kClock) + 1296000);
    const auto requests = server.peer().packetsOf(439);
    ASSERT_EQ(requests.size(), 1u);
    ZefData::AppOauthLoginRequest request;
    ASSERT_TRUE(request.ParseFromString(requests[0].body));
    EXPECT_EQ(request.app_id(), 7u);
    EXPECT_EQ(request.field3(), 2u);
    EXPECT_FALSE(request.has_field2());

    // A server error: false, the entry as it stands, "OauthError" with its fifth text.
    LoginServer::Fault refuse;
    refuse.error = 55;
    refuse.times = 1;
    server.setFault(439, refuse);
    boost::shared_ptr<Data::OAuthTokenInfo> failed;
    EXPECT_FALSE(manager->getOAuthToken(failed, 8, 0));
    // On failure the getter still hands out an entry, with empty texts, so callers must go by the
    // returned bool and not by the pointer.
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->firstText.empty());
    EXPECT_EQ(log.count("on_oauth_tkn_get_rep|err=55"), 1u);
    // Checked without waiting: the signal has been raised by the time the getter returns.
    ASSERT_EQ(signals.count("OauthError"), 1u);
    EXPECT_EQ(std::get<0>(signals.calls<void(std::string)>("OauthError").at(0)), "");

    // Result 0 without field 1: stored, and the getter fails with the stored fifth text.
    ZefData::AppOauthLoginReply partial;
    partial.set_token_text4("four");
    partial.set_token_text5("five");
    server.peer().replyTo(439, ZefTest::LoopbackPeer::replyWith(partial));
    // The first text decides success. The reply still replaces the empty entry left by the error
    // above, so the fourth and fifth texts can be read.
    EXPECT_FALSE(manager->getOAuthToken(failed, 8, 0));
    EXPECT_EQ(failed->fourthText, "four");
    EXPECT_EQ(std::get<0>(signals.calls<void(std::string)>("OauthError").at(1)), "five");
}

// --- Heartbeat -----------------------------------------------------------------------------------

TEST_F(SessionTest, HeartbeatReplies) {
    signIn();
    auto heartbeat = [&](const ZefTest::LoopbackPeer::Reply& reply) {
        server.peer().replyTo(ZefData::Cmd::kHeartbeat, reply);
        // Cleared so that the wait below counts only this heartbeat's line: "db_rep_recv" for a
        // good reply or "on_hb_rep" for an error.
        log.clear();
        host.host().networkManager()->sendEmptyRequestAlt(ZefData::Cmd::kHeartbeat, Net::StatusCallback(), 0);
        ASSERT_TRUE(eventually([&] { return log.count("db_rep_recv") + log.count("on_hb_rep") == 1; }, 10s));
        // The count and its signal may be set by work posted to the logic thread, so the caller
        // checks them only after that has run.
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };
    ZefData::HeartbeatReply withCcu;
    withCcu.set_ccu(42);
    heartbeat(ZefTest::LoopbackPeer::replyWith(withCcu));
    EXPECT_EQ(manager->getCcu(), 42u);
    ASSERT_EQ(signals.count("CcuUpdated"), 1u);
    EXPECT_EQ(std::get<0>(signals.calls<void(unsigned int)>("CcuUpdated").at(0)), 42u);

    heartbeat(ZefTest::LoopbackPeer::replyWith(ZefData::HeartbeatReply()));
    // A reply without the field sets the count from 42 back to 0 but raises no signal.
    EXPECT_EQ(manager->getCcu(), 0u);
    EXPECT_EQ(signals.count("CcuUpdated"), 1u);

    ZefTest::LoopbackPeer::Reply error;
    error.err = 9;
    heartbeat(error);
    EXPECT_EQ(log.count("on_hb_rep|err=9"), 1u);
    EXPECT_EQ(manager->getCcu(), 0u);
}

TEST_F(SessionTest, LaunchFlag) {
    signIn();
    EXPECT_FALSE(manager->getLaunchFlag());
    // Changed after the manager was made, which shows that the flag is not fixed at construction.
    host.config()->setBool(Config::Ids::kLaunchFlag, true);
    EXPECT_TRUE(manager->getLaunchFlag());
}

// --- Logout and kick -------------------------------------------------------------------------------

class LogoutTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        logoutReplies = boost::make_shared<Net::ReplyHandler>(
            [this](const ZefData::ClientPacketHeader& header, unsigned long long context, const char*, unsigned,
                   const char*, unsigned) {
                if (header.cmd() != ZefData::Cmd::kLogout) return;
                // Shares the quit mutex, because replies come in on another thread than the one
                // that reads the contexts.
                std::lock_guard<std::mutex> lock(quitMutex);
                contexts.push_back(context);
            });
        host.host().networkManager()->addReplyHandler(logoutReplies);
        signIn();
    }
    void TearDown() override {
        // Must come before the base class cleans up: the handler writes to a member of this
        // derived class.
        host.host().networkManager()->removeReplyHandler(logoutReplies);
        SessionTest::TearDown();
    }
    std::vector<unsigned long long> replyContexts() {
        std::lock_guard<std::mutex> lock(quitMutex);
        return contexts;
    }

    boost::shared_ptr<Net::ReplyHandler> logoutReplies;
    std::vector<unsigned long long> contexts;
};

TEST_F(LogoutTest, LogoutWhileConnectedQuitsOnTheReply) {
    struct Case {
        bool flag;
        unsigned long long context;
        // The context sent to the server is the reverse of the flag: false goes out as 1 and true
        // as 0.
        Quit quit;
    } cases[] = {{false, 1, {0, 0, 1}}, {true, 0, {0, 1, 1}}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // A manager takes part in one logout only, so each case needs a new one. The log is not
        // cleared, which is why the counts are compared with n.
        manager = std::make_unique<SessionManager>();
        manager->logout(c.flag);
        ++n;
        ASSERT_TRUE(eventually([&] { return quitCalls().size() == n; }, 10s));
        EXPECT_EQ(quitCalls().back(), c.quit);
        EXPECT_EQ(replyContexts().back(), c.context);
        EXPECT_EQ(log.count("logout_success"), n);
        // A later logout only logs.
        manager->logout(!c.flag);
        EXPECT_EQ(log.count("already_exit_process"), n);
        // Well past the wait of 3 seconds, so a timer left running would show up as one more quit.
        pass(10s);
        EXPECT_EQ(quitCalls().size(), n);
    }
    EXPECT_EQ(log.count("waiting_svr_logout_rep|time3"), 2u);
    EXPECT_EQ(sent(271), 2u);
}

TEST_F(LogoutTest, NotConnectedQuitsAtOnce) {
    platform->setConnectionState(1);
    manager->logout(true);
    // No waiting is needed, since the quit happens inside the logout() call.
    EXPECT_EQ(quitCalls(), (std::vector<Quit>{{0, 1, 1}}));
    EXPECT_EQ(log.count("start_quit_app"), 1u);
    pass(5s);
    EXPECT_EQ(sent(271), 0u);
}

TEST_F(LogoutTest, NoReplyQuitsOnceAfterTheConfiguredWait) {
    LoginServer::Fault swallow;
    swallow.noAnswer = true;
    server.setFault(271, swallow);
    manager->logout(false);
    ASSERT_TRUE(server.peer().waitForCommand(271));
    // A second logout while waiting sends nothing, but its flag decides the quit.
    manager->logout(true);
    // Together with the next step this pins the limit: nothing at 2999 ms, the quit at exactly
    // 3000 ms.
    pass(2999ms);
    EXPECT_TRUE(quitCalls().empty());
    pass(1ms);
    ASSERT_TRUE(eventually([&] { return quitCalls().size() == 1; }, 10s));
    EXPECT_EQ(quitCalls()[0], (Quit{0, 1, 1}));
    // Two more full waits, to show that the timer does not fire again after the quit.
    pass(3000ms);
    pass(3000ms);
    EXPECT_EQ(quitCalls().size(), 1u);
    EXPECT_EQ(sent(271), 1u);
}

TEST_F(LogoutTest, ReplyRacingTheTimerQuitsOnce) {
    host.config()->setInt(Config::Ids::kLogoutReplyWait, 0);  // the first timer run is due at once
    // Whether the reply or the timer comes first is left to chance, so it is tried three times; in
    // either order the round must add exactly one quit.
    for (size_t i = 1; i <= 3; ++i) {
        manager = std::make_unique<SessionManager>();
        manager->logout(false);
        clock.advance(1ms);
        // Waits for the reply even if the timer has already quit, so that both have had their turn
        // before the quits are counted.
        ASSERT_TRUE(eventually([&] { return log.count("logout_success") == i; }, 10s));
        pass(1ms);
        EXPECT_EQ(quitCalls().size(), i);
    }
    EXPECT_EQ(sent(271), 3u);
}

// A platform whose connection-state read can be held once, to stop a logout between its check
// of the quit and its send.
class GatedPlatform : public Framework::ZefPlatform {
public:
    uint32_t getConnectionState() override {
        // The exchange disarms the gate in the same step, so one caller is held and others pass,
        // even if two threads read at once.
        if (armed.exchange(false)) {
            reached.set();
            release.wait();
        }
        return ZefPlatform::getConnectionState();
    }
    std::atomic<bool> armed{false};
    ZefTest::Event reached, release;
};

TEST_F(LogoutTest, LogoutTwiceInTheReplyWindowSendsOneLogout) {
    auto gated = std::make_shared<GatedPlatform>();
    // signIn() set the state on the fixture's platform, so this one has to be marked as connected
    // separately.
    gated->setConnectionState(3);
    gated->setQuitHook([this](int mode, int second, int third, const std::wstring&) {
        std::lock_guard<std::mutex> lock(quitMutex);
        quits.push_back({mode, second, third});
    });
    std::shared_ptr<void> registration = Framework::GetObjBase()->registerClass(
        Keys::kPlatform, [gated]() -> void* { return static_cast<Framework::IZefPlatform*>(gated.get()); },
        [](void*) {});
    // If the getter still returned the old platform, the gate would never be reached and the test
    // would prove nothing.
    ASSERT_EQ(getPlatform().get(), static_cast<Framework::IZefPlatform*>(gated.get()));

    // The reply to the first logout waits behind the logic thread while a second logout is on
    // its way: past the check of the quit, not yet at the send.
    ZefTest::ThreadBlocker logic(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(logic.waitStarted());
    manager->logout(false);
    ASSERT_TRUE(server.peer().waitForCommand(271));
    // Armed only after the first logout has been sent, so it is the second one that stops at the
    // gate.
    gated->armed = true;
    Caller second([this] {
        manager->logout(false);
        return true;
    });
    ASSERT_TRUE(gated->reached.wait());
    // The reply is handled: the forced exit goes and the quit is asked for ...
    logic.release();
    ASSERT_TRUE(eventually([&] { return quitCalls().size() == 1; }, 10s));
    // ... and then the second logout goes on.
    gated->release.set();
    ASSERT_TRUE(second.result());
    // A wrongly sent second logout would have reached the server by now, and the 10 seconds that
    // follow would set off any timer it had started.
    settle();
    pass(10s);
    EXPECT_EQ(sent(271), 1u);
    EXPECT_EQ(quitCalls(), (std::vector<Quit>{{0, 0, 1}}));
    // The hook captures the fixture, and the fixture's own cleanup clears only the other
    // platform's hook.
    gated->setQuitHook(nullptr);
}

TEST_F(LogoutTest, KickWhileALogoutWaits) {
    LoginServer::Fault swallow;
    swallow.noAnswer = true;
    server.setFault(271, swallow);
    manager->logout(false);
    ASSERT_TRUE(server.peer().waitForCommand(271));
    // The server reports how many connections it kicked, here the one signed-in client.
    ASSERT_EQ(server.kick(), 1);
    ASSERT_TRUE(eventually([&] { return quitCalls().size() == 1; }, 10s));
    EXPECT_EQ(quitCalls()[0], (Quit{2, 1, 1}));
    // The state, the platform's notice and the signal all came before the quit.
    EXPECT_EQ(stateAtQuit[0], Zef::kAppStateExiting);
    EXPECT_TRUE(kickedAtQuit[0]);
    EXPECT_EQ(signalsAtQuit[0], 1u);
    EXPECT_EQ(logoutLines("session_kicked"), 1u);
    // The logout's own timer still quits once.
    pass(3000ms);
    ASSERT_TRUE(eventually([&] { return quitCalls().size() == 2; }, 10s));
    EXPECT_EQ(quitCalls()[1], (Quit{0, 0, 1}));
}

}  // namespace
