/*
 * Checks how ConnectionManager picks a reconnect delay and how it goes from a lost connection
 * through an attempt to the re-login. The first tests call the delay choice alone; the next
 * deliver connection statuses by hand to fake managers that write their calls to a shared journal;
 * the last use the real login manager against a local server. Delays run on a test clock, so a
 * scheduled attempt becomes due when a test advances it and then runs on a worker. Tests therefore
 * wait for its calls, or drain the workers before asserting that nothing ran.
 */
#include "Manager/account/ConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Manager/account/LoginManager.h"
#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/ReconnectStatus.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/TrackedTask.h"
#include "schema/ZefData.pb.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::ConnectionManager;
using ZefTest::eventually;
using ReconnectSig = void(ReconnectStatus);

constexpr uint64_t kUid = 1001;
constexpr uint32_t kClock = 1700000000;

// The draw function takes no arguments, so its result comes from here. It is atomic because a
// delay may be drawn on another thread than the one that sets the value.
std::atomic<int> fixedDraw{0};
int drawFixed() { return fixedDraw.load(); }

struct Quit {
    int mode, second, third;
    bool operator==(const Quit& o) const { return mode == o.mode && second == o.second && third == o.third; }
};
// GoogleTest prints values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Quit& q) {
    return out << "quit(" << q.mode << "," << q.second << "," << q.third << ")";
}

// What every test here shares: a host on the test clock, the platform's quit requests, the
// reconnect signals, a fixed draw and a fresh delay list.
class ConnectionTestBase : public ::testing::Test {
protected:
    ConnectionTestBase() {
        // A list that has been read stays for the whole process, so without the reset a test would
        // go on using the list of the one before it.
        ConnectionManager::resetDelayListForTests();
        ConnectionManager::setDrawForTests(&drawFixed);
        fixedDraw = 0;
        host.host().platform()->setQuitHook([this](int mode, int second, int third, const std::wstring& extra) {
            EXPECT_TRUE(extra.empty());
            // The hook runs on whichever thread asks to quit, while the test thread may be reading
            // the list.
            std::lock_guard<std::mutex> lock(quitMutex);
            quits.push_back({mode, second, third});
        });
        signals.record<ReconnectSig>("ReconnectStatusUpdate");
        signals.record<void()>("ConnectionReconnect");
    }
    ~ConnectionTestBase() override {
        // The hook captures this fixture, so it has to go before the members it writes to are
        // destroyed.
        host.host().platform()->setQuitHook(nullptr);
        ConnectionManager::setDrawForTests(nullptr);
        ConnectionManager::resetDelayListForTests();
    }

    std::vector<Quit> quitCalls() {
        std::lock_guard<std::mutex> lock(quitMutex);
        return quits;
    }
    std::vector<int> reconnectStatuses() const {
        std::vector<int> out;
        for (const auto& call : signals.calls<ReconnectSig>("ReconnectStatusUpdate")) out.push_back(std::get<0>(call));
        return out;
    }
    // Storing alone would have no effect once a list has been read; the reset makes the manager
    // read the new one. A failed assertion here leaves this function, not the calling test.
    void setDelays(const std::vector<int32_t>& delays) {
        ASSERT_TRUE(host.config()->setIntList(Config::Ids::kReconnectDelayBrackets, delays));
        ConnectionManager::resetDelayListForTests();
    }

    // Constructed before the host and destroyed after it, so the host lives entirely on the test
    // clock.
    Clock::TestClock clock;
    ZefTest::TestHost host;
    ZefTest::LogCapture log;
    NamedSignalHolder namedSignals = createNamedSignals();
    ZefTest::SignalRecorder signals;
    std::mutex quitMutex;
    std::vector<Quit> quits;
};

// --- Delay choice ------------------------------------------------------------------------------

TEST_F(ConnectionTestBase, DelayTable) {
    // The rows fit one rule. The bracket starts at the first entry above the last delay, but no
    // later than the last entry but one, and the result is low + draw % (high - low + 1). On the
    // ladder, last 7 picks 10 to 30 with divisor 21, so draw 20 gives 30; last 5000 stays in 60 to
    // 120 with divisor 61, so draw 61 wraps to 60.
    struct Case {
        std::vector<int32_t> list;
        // The delay used before, in seconds; 0 stands for none yet.
        int last;
        // Takes the list's last entry, whatever the draw and the last delay are.
        bool useLast;
        int draw;
        int expected;
    };
    const std::vector<int32_t> ladder = {5, 10, 30, 60, 120};
    // In the last row the divisor is 2^32, which does not fit in 32 bits. Worked out in a wider
    // type, the draw stays INT_MAX and INT_MIN + INT_MAX gives -1.
    const Case cases[] = {
        // The brackets of the ladder, at both ends of each.
        {ladder, 0, false, 0, 5},
        {ladder, 0, false, 5, 10},
        {ladder, 0, false, 6, 5},
        {ladder, 7, false, 0, 10},
        {ladder, 7, false, 20, 30},
        {ladder, 10, false, 0, 30},
        {ladder, 25, false, 30, 60},
        {ladder, 45, false, 0, 60},
        {ladder, 45, false, 60, 120},
        {ladder, 5000, false, 61, 60},
        // A manual attempt takes the last entry.
        {ladder, 0, true, 3, 120},
        // Two entries: one bracket whatever the last delay.
        {{3, 8}, 0, false, 5, 8},
        {{3, 8}, 100, false, 4, 7},
        // One entry.
        {{7}, 0, false, 123, 7},
        {{7}, 50, true, 123, 7},
        // Lists as sent: a descending bracket gives its lower entry, and one a step down (the
        // divisor would be 0) as well; zeros are used.
        {{30, 10, 5}, 0, false, 7, 30},
        {{30, 10, 5}, 40, false, 7, 10},
        {{10, 9}, 0, false, 7, 10},
        {{0, 0}, 0, false, 9, 0},
        {{0, 4}, 0, false, 9, 4},
        // The whole range of int: no overflow.
        {{INT_MIN, INT_MAX}, 0, false, INT_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("last " + std::to_string(c.last) + " draw " + std::to_string(c.draw) + " list of " +
                     std::to_string(c.list.size()));
        setDelays(c.list);
        fixedDraw = c.draw;
        EXPECT_EQ(ConnectionManager::getReconnectInterval(c.last, c.useLast), c.expected);
    }
    // Descending lists and lists of zeros were used as stored and not taken for missing ones.
    EXPECT_EQ(log.count("reconnect_delay_list_default"), 0u);
}

TEST_F(ConnectionTestBase, MissingOrEmptyListFallsBackToTheBuiltInLadder) {
    fixedDraw = 0;
    // Absent.
    EXPECT_EQ(ConnectionManager::getReconnectInterval(7, false), 10);
    EXPECT_EQ(ConnectionManager::getReconnectInterval(0, true), 120);
    // One line per call: the fallback is chosen anew each time and not remembered.
    EXPECT_EQ(log.count("reconnect_delay_list_default"), 2u);
    // Empty.
    setDelays({});
    EXPECT_EQ(ConnectionManager::getReconnectInterval(45, false), 60);
    EXPECT_EQ(log.count("reconnect_delay_list_default"), 3u);
    // The fallback is not kept: a list stored later is read.
    ASSERT_TRUE(host.config()->setIntList(Config::Ids::kReconnectDelayBrackets, {2, 4}));
    EXPECT_EQ(ConnectionManager::getReconnectInterval(0, false), 2);
    // Once read, it stays for the process.
    ASSERT_TRUE(host.config()->setIntList(Config::Ids::kReconnectDelayBrackets, {50, 90}));
    // The new list would give 50; the answer of 2 shows that the first list read is still in use.
    EXPECT_EQ(ConnectionManager::getReconnectInterval(0, false), 2);
    for (const auto& line : log.lines()) {
        if (line.message == "reconnect_delay_list_default") {
            EXPECT_EQ(line.level, 2);
        }
    }
}

// --- Transitions, against a recording network manager and login manager ----------------------

class ConnectionTransitionTest : public ConnectionTestBase {
protected:
    // The fakes are registered before the getters are called and before the manager is created, so
    // both find the fakes. A getter that returned something else would make the cast null and stop
    // the test at the assertion.
    void SetUp() override {
        // A bracket of 1 to 1 has divisor 1, so the delay is 1 second whatever is drawn.
        setDelays({1, 1});
        handles.push_back(ZefTest::registerFake<ZefTest::ZefNetworkManagerFake>(journal));
        handles.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal));
        handles.push_back(ZefTest::registerFake<ZefTest::LoginHistoryManagerFake>(journal));
        handles.push_back(ZefTest::registerFake<ZefTest::LoginManagerFake>(journal));
        network = std::dynamic_pointer_cast<ZefTest::ZefNetworkManagerFake>(
            std::shared_ptr<Net::IZefNetworkManager>(getNetworkManager()));
        myInfo = std::dynamic_pointer_cast<ZefTest::MyInfoManagerFake>(getMyInfoManager());
        history = std::dynamic_pointer_cast<ZefTest::LoginHistoryManagerFake>(getLoginHistoryManager());
        login = std::dynamic_pointer_cast<ZefTest::LoginManagerFake>(getLoginManager());
        ASSERT_TRUE(network && myInfo && history && login);
        myInfo->myUid = kUid;
        myInfo->myStatus = 2;
        manager = std::make_shared<ConnectionManager>();
    }
    // Runs before the fixture's members are destroyed, so the manager goes while the fakes and
    // their registrations still exist.
    void TearDown() override { manager.reset(); }

    // The attempt's calls on the network manager, in order.
    std::vector<std::string> networkCalls() const {
        std::vector<std::string> out;
        for (const std::string& e : journal.entries()) {
            if (e == "Network.disconnect" || e == "Network.setConnectionKey" || e == "Network.connect") out.push_back(e);
        }
        return out;
    }
    const std::vector<std::string> kAttempt = {"Network.disconnect", "Network.setConnectionKey", "Network.connect"};
    std::vector<std::string> attempts(size_t n) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.insert(out.end(), kAttempt.begin(), kAttempt.end());
        return out;
    }
    void status(Net::ConnectionStatus s) { network->deliverStatus(s); }
    // Lets the delay of 1 s pass and waits for the attempt it starts.
    bool delayPasses(size_t attemptsExpected) {
        clock.advance(1000ms);
        return eventually([&] { return networkCalls().size() >= 3 * attemptsExpected; }, 10s);
    }

    ZefTest::Journal journal;
    std::vector<std::shared_ptr<void>> handles;
    std::shared_ptr<ZefTest::ZefNetworkManagerFake> network;
    std::shared_ptr<ZefTest::MyInfoManagerFake> myInfo;
    std::shared_ptr<ZefTest::LoginHistoryManagerFake> history;
    std::shared_ptr<ZefTest::LoginManagerFake> login;
    std::shared_ptr<ConnectionManager> manager;
};

TEST_F(ConnectionTransitionTest, LossDelayAttemptFailureAndReLogin) {
    EXPECT_EQ(manager->getReconnectState(), 0u);
    status(Net::kConnectionLost);
    EXPECT_EQ(log.count("trigger_new_reconnect|delay=1"), 1u);
    // A scheduled attempt does not show in the state: 0 is also what a manager reports before any
    // loss.
    EXPECT_EQ(manager->getReconnectState(), 0u);
    clock.advance(999ms);
    // Gives an attempt started too early the time to write its calls, so that the empty journal
    // means something.
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ""));
    EXPECT_TRUE(networkCalls().empty());
    // A loss while an attempt is pending is ignored.
    status(Net::kConnectionDropped);
    EXPECT_EQ(log.count("trigger_new_reconnect"), 1u);

    ASSERT_TRUE(delayPasses(1));
    EXPECT_EQ(networkCalls(), kAttempt);
    EXPECT_EQ(manager->getReconnectState(), 1u);
    EXPECT_EQ(log.count("attempt_to_reconnect"), 1u);
    // ... and while it connects.
    status(Net::kConnectionLost);
    EXPECT_EQ(log.count("trigger_new_reconnect"), 1u);

    // The attempt fails: scheduled again, status 2.
    status(Net::kConnectFailed);
    EXPECT_EQ(log.count("reconnecting_failed"), 1u);
    // The failure shows as 2 in the signal, but the state goes straight back to 0 because the next
    // attempt is already scheduled.
    EXPECT_EQ(manager->getReconnectState(), 0u);
    EXPECT_EQ(log.count("trigger_new_reconnect|delay=1"), 2u);
    ASSERT_TRUE(delayPasses(2));

    // Connected, but the session was not signed in: nothing.
    host.host().platform()->setConnectionState(2);
    status(Net::kConnected);
    // A connection without a signed-in session leaves the attempt's state of 1 as it was.
    EXPECT_EQ(manager->getReconnectState(), 1u);
    EXPECT_TRUE(login->logins().empty());

    // Connected while signed in: the re-login with the delay task's mode.
    host.host().platform()->setConnectionState(3);
    status(Net::kConnected);
    EXPECT_EQ(manager->getReconnectState(), 3u);
    ASSERT_EQ(login->logins().size(), 1u);
    auto entries = journal.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Login.cancelLogin"), entries.end());
    // The arguments are the account, which is my uid as text, the login type and the login mode.
    // The mode is 4 after a delayed attempt and 5 after reconnectNow.
    EXPECT_EQ(entries.back(), "Login.login(1001,1,4)");
    EXPECT_EQ(login->logins()[0]->status, 2u);
    // First attempt, its failure, second attempt, re-login. The losses and the scheduling send no
    // signal of their own.
    EXPECT_EQ(reconnectStatuses(), (std::vector<int>{1, 2, 1, 3}));

    // A loss during the re-login schedules again; "LoginComplete" drops that attempt.
    status(Net::kConnectionLost);
    EXPECT_EQ(log.count("trigger_new_reconnect|delay=1"), 3u);
    emitNamedSignal<NamedSignals::LoginComplete>(boost::shared_ptr<Data::LoginInfo>());
    EXPECT_EQ(signals.count("ConnectionReconnect"), 1u);
    EXPECT_EQ(log.count("login_success"), 1u);
    clock.advance(5000ms);
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ""));
    // Two attempts of three calls each. The third was due after 1 second, so it would have run
    // within these 5 if it had not been dropped.
    EXPECT_EQ(networkCalls().size(), 6u);
    EXPECT_EQ(manager->getReconnectState(), 0u);  // the scheduled state; no attempt ran
    EXPECT_TRUE(quitCalls().empty());
}

TEST_F(ConnectionTransitionTest, ReconnectNowAttemptsAtOnceOnlyWhileWaiting) {
    setDelays({5, 10, 30, 60, 120});
    // Before any loss the manager waits: the attempt runs at once.
    manager->reconnectNow();
    // Read without waiting: reconnectNow makes the calls before it returns.
    EXPECT_EQ(networkCalls(), kAttempt);
    EXPECT_EQ(manager->getReconnectState(), 1u);
    // While attempting it does nothing.
    manager->reconnectNow();
    EXPECT_EQ(networkCalls().size(), 3u);

    // The manual attempt fails: the next delay is the last entry.
    status(Net::kConnectFailed);
    // After a manual attempt the delay skips the brackets. Drawing from them with draw 0 would
    // give 5 or another lower end here, not 120.
    EXPECT_EQ(log.count("trigger_new_reconnect|delay=120"), 1u);
    // reconnectNow drops the pending attempt and starts one.
    manager->reconnectNow();
    EXPECT_EQ(networkCalls().size(), 6u);
    // One second past the dropped attempt's delay of 120, so an attempt still pending would add
    // three calls.
    clock.advance(121000ms);
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ""));
    EXPECT_EQ(networkCalls().size(), 6u);

    host.host().platform()->setConnectionState(3);
    status(Net::kConnected);
    EXPECT_EQ(journal.entries().back(), "Login.login(1001,1,5)");
    // In the re-login state reconnectNow does nothing.
    manager->reconnectNow();
    EXPECT_EQ(networkCalls().size(), 6u);
    EXPECT_EQ(manager->getReconnectState(), 3u);
}

TEST_F(ConnectionTransitionTest, StatusFailedWithoutAttemptOnlyReports) {
    status(Net::kConnectFailed);
    // The failure is logged and signalled, but with no attempt under way there is nothing to
    // schedule again.
    EXPECT_EQ(log.count("reconnecting_failed"), 1u);
    EXPECT_EQ(log.count("trigger_new_reconnect"), 0u);
    EXPECT_EQ(reconnectStatuses(), (std::vector<int>{2}));
    // Other statuses and other connection types change nothing.
    status(Net::kReadyForLogin);
    for (const auto& listenerStatus : {Net::kConnectionLost, Net::kConnectFailed}) {
        // Called on the manager directly because the fake's deliverStatus has no parameter for the
        // connection type.
        manager->onConnectionStatus(1, listenerStatus, static_cast<Net::ConnectionType>(1));
    }
    EXPECT_EQ(log.count("trigger_new_reconnect"), 0u);
    // Still the single 2 from above: a failure on another connection type is not even reported.
    EXPECT_EQ(reconnectStatuses(), (std::vector<int>{2}));
}

TEST_F(ConnectionTransitionTest, HandlerOfTheAttemptSignalMayAskForTheState) {
    std::vector<uint32_t> seen;
    auto connection = SingletonT<Framework::SignalManager2>::getInstance()->connect<ReconnectSig>(
        "ReconnectStatusUpdate", [&](ReconnectStatus s) {
            // Runs inside reconnectNow. A manager that held a non-recursive lock while emitting
            // would block here, and one that set its state after emitting would answer 0.
            if (s == kReconnectAttempting) seen.push_back(manager->getReconnectState());
        },
        "test");
    manager->reconnectNow();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1}));
    // The signal came before the network calls.
    EXPECT_EQ(networkCalls(), kAttempt);
}

TEST_F(ConnectionTransitionTest, LoginSignals) {
    // "LoginError" quits, telling whether the session was signed in.
    for (uint32_t state : {3u, 2u, 0u}) {
        host.host().platform()->setConnectionState(state);
        emitNamedSignal<NamedSignals::LoginError>(202u, boost::shared_ptr<Data::LoginInfo>());
    }
    // The second number is 1 for state 3 alone: neither 2 nor 0 counts as signed in.
    EXPECT_EQ(quitCalls(), (std::vector<Quit>{{0, 1, 1}, {0, 0, 1}, {0, 0, 1}}));
    EXPECT_EQ(manager->getReconnectState(), 0u);

    // "LoginStatusError" schedules only while reconnecting.
    emitNamedSignal<NamedSignals::LoginStatusError>(2u, boost::shared_ptr<Data::LoginInfo>());
    EXPECT_EQ(log.count("trigger_new_reconnect"), 0u);
    status(Net::kConnectionLost);
    ASSERT_TRUE(delayPasses(1));
    emitNamedSignal<NamedSignals::LoginStatusError>(2u, boost::shared_ptr<Data::LoginInfo>());
    // One line from the loss and one from the login error. The error came while the manager was in
    // state 1, and that is what made it schedule.
    EXPECT_EQ(log.count("trigger_new_reconnect"), 2u);
    EXPECT_EQ(manager->getReconnectState(), 0u);
}

// A remembered account uses the stored token if its id is set and its expiry is later than the
// server time, so now + 1 passes and now does not. Otherwise the manager asks to quit and still
// sends a login, with an empty credential and token id 0. An account that is not remembered uses
// the copy given to setShortTermLoginToken.
TEST_F(ConnectionTransitionTest, ReLoginTokenChoice) {
    const uint32_t now = host.config()->getServerTime();
    Database::DatabaseManager& db = *host.host().databaseManager();
    auto stored = [&](uint64_t tokenId, const std::string& credential, int64_t expiry) {
        Data::LoginInfo record;
        record.uid = kUid;
        record.account = "alice";
        record.loginType = 1;
        record.tokenId = tokenId;
        record.credential = credential;
        record.tokenExpiry = expiry;
        record.options = 1;
        ASSERT_TRUE(db.saveLoginInfo(record));
    };
    struct Case {
        const char* name;
        bool remembered;
        std::function<void()> prepare;
        std::string credential;
        uint64_t tokenId;
        bool quit;
        bool invalidInfo;
    };
    // The order matters: the cases share one database, and the one without a stored login has to
    // run before the first that saves a record.
    const Case cases[] = {
        {"not remembered: the short-term copy", false, [&] { manager->setShortTermLoginToken(55, "short-term"); },
         "short-term", 55, false, false},
        {"remembered without stored login", true, [] {}, "", 0, false, true},
        {"remembered, fresh token", true, [&] { stored(77, "long-term", int64_t(now) + 1); }, "long-term", 77, false,
         false},
        {"remembered, token expiring now", true, [&] { stored(77, "long-term", now); }, "", 0, true, false},
        {"remembered, no token id", true, [&] { stored(0, "long-term", int64_t(now) + 100); }, "", 0, true, false},
        {"remembered, no expiry", true, [&] { stored(77, "long-term", 0); }, "", 0, true, false},
    };
    host.host().platform()->setConnectionState(3);
    myInfo->myStatus = 0;
    myInfo->statusBeforeOffline = 0x220A;
    size_t logins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quits.clear();
        log.clear();
        history->remembered = c.remembered;
        c.prepare();
        // No loss comes before this, and from the second case on the manager is already in its
        // re-login state. Being connected while signed in is enough to start a re-login.
        status(Net::kConnected);
        ASSERT_EQ(login->logins().size(), ++logins);
        const auto record = login->logins().back();
        // The account is my uid as text, even where the stored record says "alice", and the uid
        // field stays 0.
        EXPECT_EQ(record->account, "1001");
        EXPECT_EQ(record->loginType, 1u);
        EXPECT_EQ(record->credential, c.credential);
        EXPECT_EQ(record->tokenId, c.tokenId);
        EXPECT_EQ(record->uid, 0u);
        EXPECT_EQ(record->status, 0x220Au);  // my status was 0: the one before going offline
        EXPECT_EQ(quitCalls().size(), c.quit ? 1u : 0u);
        if (c.quit) {
            EXPECT_EQ(quitCalls()[0], (Quit{0, 1, 1}));
        }
        EXPECT_EQ(log.count("try_login_failed_invalid_info"), c.invalidInfo ? 1u : 0u);
    }
}

TEST_F(ConnectionTransitionTest, WithoutMyUidNoReLogin) {
    // A uid of 0 counts as no user. The manager still enters the re-login state, but no login
    // follows.
    myInfo->myUid = 0;
    host.host().platform()->setConnectionState(3);
    status(Net::kConnected);
    EXPECT_TRUE(login->logins().empty());
    EXPECT_EQ(manager->getReconnectState(), 3u);
    EXPECT_EQ(log.count("Failed to get my info manager"), 1u);
}

TEST_F(ConnectionTransitionTest, DestroyedManagerRunsNoDelayedAttempt) {
    // Withdrawn before it is due.
    status(Net::kConnectionLost);
    manager.reset();
    // Twice the delay, so an attempt that outlived its manager would have become due.
    clock.advance(2000ms);
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ""));
    EXPECT_TRUE(networkCalls().empty());

    // Going while the attempt is handed to a worker: the attempt runs before or not at all.
    for (int i = 0; i < 20; ++i) {
        manager = std::make_shared<ConnectionManager>();
        status(Net::kConnectionLost);
        std::thread release([&] { manager.reset(); });
        clock.advance(1000ms);
        // Joined before the next round, which assigns to the same pointer.
        release.join();
    }
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ""));
    // Three calls make an attempt, so a remainder would mean that one was cut short by the
    // manager's end.
    EXPECT_EQ(networkCalls().size() % 3, 0u);
    EXPECT_EQ(networkCalls().size() / 3, log.count("attempt_to_reconnect"));
}

// --- Over the wire, with the real login manager ----------------------------------------------

class ReconnectOverTheWireTest : public ConnectionTestBase {
protected:
    static constexpr uint64_t kTokenId = 900;
    const std::string kToken = "tok-long-term-Zq81";

    // Signs in once with the password and only then creates the ConnectionManager. The server has
    // to know the account and the token, and the network manager the address, before that login
    // starts.
    void SetUp() override {
        setDelays({1, 1});
        server.addAccount("alice", kUid, "alice-password");
        server.setServerTime(kClock);
        LoginServer::Token token;
        token.id = kTokenId;
        token.text = kToken;
        token.expiry = kClock + 3600;
        token.uid = kUid;
        server.plantToken(token);
        host.host().networkManager()->setServerAddresses({server.address()});

        handles.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal));
        handles.push_back(ZefTest::registerFake<ZefTest::LoginHistoryManagerFake>(journal));
        myInfo = std::dynamic_pointer_cast<ZefTest::MyInfoManagerFake>(getMyInfoManager());
        history = std::dynamic_pointer_cast<ZefTest::LoginHistoryManagerFake>(getLoginHistoryManager());
        myInfo->myUid = kUid;
        myInfo->myStatus = 2;
        loginManager = std::make_shared<ZefCore::LoginManager>();
        // The cast matters because the pointer travels as void*: whoever asks for it reads it as
        // the interface. The release function is empty because the shared pointer owns the object.
        handles.push_back(Framework::GetObjBase()->registerClass(
            Keys::kLoginManager, [this]() -> void* { return static_cast<ZefCore::ILoginManager*>(loginManager.get()); },
            [](void*) {}));
        signals.record<void(boost::shared_ptr<Data::LoginInfo>)>("LoginComplete");

        // The first sign-in, with the password.
        loginManager->setPreLoginReady(true);
        auto first = boost::make_shared<Data::LoginInfo>();
        first->account = "alice";
        first->credential = "alice-password";
        first->loginMode = 1;
        loginManager->login(first);
        ASSERT_TRUE(signals.waitFor("LoginComplete", 1, 30s));
        // Set by the test itself. Without the 3 a restored connection would not lead to a
        // re-login.
        host.host().platform()->setConnectionState(3);
        // Created after the first sign-in, so that LoginComplete does not make it emit a
        // ConnectionReconnect that expectReLogin would count.
        manager = std::make_shared<ConnectionManager>();
    }
    void TearDown() override {
        manager.reset();
        loginManager.reset();
    }

    // Saves the same id, text and expiry that were planted in the server, so the server accepts
    // the token when it is read back.
    void storeLogin() {
        Data::LoginInfo record;
        record.uid = kUid;
        record.account = "alice";
        record.loginType = 1;
        record.tokenId = kTokenId;
        record.credential = kToken;
        record.tokenExpiry = kClock + 3600;
        record.options = 1;
        ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(record));
    }

    // Drops the connection from the server's side and waits for the manager to schedule.
    void dropConnection() {
        const int connection = server.loggedInConnections().at(0);
        ASSERT_TRUE(server.peer().disconnect(connection));
        // The delay starts when it is scheduled. Advancing the clock before that would pass the
        // time too early, and the attempt would not become due.
        ASSERT_TRUE(eventually([&] { return log.count("trigger_new_reconnect|delay=1") == 1; }, 30s));
    }

    void expectReLogin(uint32_t mode) {
        ASSERT_TRUE(signals.waitFor("ConnectionReconnect", 1, 30s));
        // The first record is the password sign-in from SetUp, the second the re-login.
        ASSERT_TRUE(server.waitForLogins(2));
        const auto records = server.logins();
        ASSERT_EQ(records.size(), 2u);
        const auto& again = records[1];
        EXPECT_TRUE(again.loggedIn);
        EXPECT_EQ(again.type, 1u);
        EXPECT_EQ(again.account, "1001");
        EXPECT_EQ(again.tokenId, kTokenId);
        EXPECT_EQ(again.mode, mode);
        EXPECT_NE(again.connection, records[0].connection);
        size_t prepares = 0;
        for (const auto& p : server.peer().packetsOf(256)) prepares += p.connection == again.connection ? 1 : 0;
        EXPECT_EQ(prepares, 1u);
        // 1 and 3, then "ConnectionReconnect".
        EXPECT_EQ(reconnectStatuses(), (std::vector<int>{1, 3}));
        std::vector<std::string> order;
        for (const std::string& name : signals.sequence()) {
            // LoginComplete is left out because it was also recorded for the first sign-in, and
            // its place beside ConnectionReconnect is not what is checked here.
            if (name != "LoginComplete") order.push_back(name);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"ReconnectStatusUpdate", "ReconnectStatusUpdate",
                                                   "ConnectionReconnect"}));
        // A completed login leaves the state at 3; it does not go back to 0.
        EXPECT_EQ(manager->getReconnectState(), 3u);
        EXPECT_TRUE(quitCalls().empty());
    }

    using LoginServer = ZefTest::LoginServer;
    ZefTest::Journal journal;
    std::vector<std::shared_ptr<void>> handles;
    LoginServer server;
    std::shared_ptr<ZefTest::MyInfoManagerFake> myInfo;
    std::shared_ptr<ZefTest::LoginHistoryManagerFake> history;
    std::shared_ptr<ZefCore::LoginManager> loginManager;
    std::shared_ptr<ConnectionManager> manager;
};

TEST_F(ReconnectOverTheWireTest, RememberedAccountSignsInAgainWithTheStoredToken) {
    // No short-term token is set in this test, so the token id the server sees can only come from
    // the database.
    history->remembered = true;
    storeLogin();
    dropConnection();
    clock.advance(1000ms);
    expectReLogin(4);
}

// A drop while the logic thread is busy (as in a blocking token getter): a request queued behind
// it runs once the connection is back, before the re-login does. The new connection still
// carries the sign-in first; the request goes out after it and is answered as a signed-in one.
TEST_F(ReconnectOverTheWireTest, ANewConnectionCarriesTheSignInFirst) {
    history->remembered = false;
    manager->setShortTermLoginToken(kTokenId, kToken);
    std::shared_ptr<Net::ZefNetworkManager> network = host.host().networkManager();
    ZefTest::EventRecorder<unsigned> tokenReplies;  // result codes of 277
    auto watcher = boost::make_shared<Net::ReplyHandler>(
        [&](const ZefData::ClientPacketHeader& header, unsigned long long, const char*, unsigned, const char*,
            unsigned) {
            // The handler is offered replies to other commands too; the sign-in's must not be
            // counted here.
            if (header.cmd() == LoginServer::kCmdLoginToken) tokenReplies.add(header.err());
        });
    network->addReplyHandler(watcher);
    dropConnection();

    Framework::CallbackHolder work;
    {
        ZefTest::ThreadBlocker busy(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        // The thread has to be held before the request is queued and the clock moves, or the
        // request could run before there is a new connection.
        ASSERT_TRUE(busy.waitStarted());
        Framework::runTrackedTask(
            work, false, ZefTaskManager::TaskPool::getInstance(),
            [network] {
                auto request = boost::make_shared<ZefData::LoginTokenGetRequest>();
                request->set_token_type(0);
                network->sendRequest(LoginServer::kCmdLoginToken, request, Net::StatusCallback(), 0);
            },
            std::string());
        // The attempt connects; its re-login is posted behind the queued request.
        clock.advance(1000ms);
        ASSERT_TRUE(server.peer().waitForConnections(2));
        // Waits until the manager has dealt with the new connection. Released earlier, the thread
        // might run the request before the connection was back, and the order would not be tested.
        ASSERT_TRUE(eventually([&] { return log.count("reconnect_success") == 1; }));
        busy.release();
    }
    expectReLogin(4);
    ASSERT_TRUE(tokenReplies.waitFor(1));
    // Result code 0: the server treated the request as one from a signed-in connection.
    EXPECT_EQ(tokenReplies.items(), (std::vector<unsigned>{0}));
    std::vector<unsigned> onNewConnection;
    for (const auto& packet : server.peer().packets()) {
        // The server's second connection is the one made by the reconnect attempt.
        if (packet.connection == 2) onNewConnection.push_back(packet.header.cmd());
    }
    EXPECT_EQ(onNewConnection, (std::vector<unsigned>{LoginServer::kCmdPrepare, LoginServer::kCmdLogin,
                                                      LoginServer::kCmdLoginToken}));
    // The handler refers to the local tokenReplies, so it is taken off before that goes out of
    // scope.
    network->removeReplyHandler(watcher);
    work.cancelAll();
}

TEST_F(ReconnectOverTheWireTest, OtherAccountSignsInAgainWithTheShortTermCopy) {
    history->remembered = false;
    manager->setShortTermLoginToken(kTokenId, kToken);
    dropConnection();
    // The clock is not advanced, so the pending delayed attempt cannot be the one that connects.
    // That is also why mode 5 is expected.
    manager->reconnectNow();
    expectReLogin(5);
}

}  // namespace
