/*
 * Drives the login manager through whole sign-ins against a loopback login server and checks the
 * signals it emits, the packets it sends and the lines it logs. A sign-in is a prepare request
 * (256) followed by a login request (257), and tests plant faults at either step. The fixture sets
 * up the server, the statistics fake and the signal recorder before it creates the manager. After
 * a failure the manager is normally idle, while a completed login or an outdated client keeps it
 * busy until cancelLogin. Teardown searches the host's log file for the fixture's secrets.
 */
#include "host/basekit/LoggerControl.h"
#include "Manager/account/LoginManager.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Manager/updates/IStatsManager.h"
#include "host/basekit/AppVersion.h"
#include "host/basekit/Clock.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/LoginInfo.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/siblings/LoginModuleManager.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/ZefData.pb.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using Data::LoginInfo;
using ZefCore::LoginManager;
using ZefTest::LoginServer;
using ZefTest::LoopbackPeer;

using RecordSig = void(boost::shared_ptr<Data::LoginInfo>);
using CodeSig = void(unsigned int, boost::shared_ptr<Data::LoginInfo>);

// Serves as the server's time and as the base of the token expiry, so the planted token is still
// good for an hour.
constexpr uint32_t kClock = 1700000000;
constexpr uint64_t kUid = 1001;
const std::string kAccount = "alice";
const std::string kPassword = "Secr3t-pa55word";
const std::string kSalt = "fixed-salt-S1";
const std::string kChallenge = "0123456789abcdef";
const std::string kToken = "tok-Zq81-long-term";
constexpr uint64_t kTokenId = 900;

// Waits for a log line holding `text`, polling, with a generous deadline.
bool waitForLine(const ZefTest::LogCapture& log, const std::string& text, size_t times = 1,
                 std::chrono::milliseconds timeout = 10s) {
    // Lines add up until log.clear(), so `times` counts from the last clear and not from this
    // call.
    return ZefTest::eventually([&] { return log.count(text) >= times; }, timeout);
}

// Each call makes a new record, so tests do not share one that the manager may hold on to. The
// credential is the typed password and no token id is set.
boost::shared_ptr<LoginInfo> passwordLogin(const std::string& account = kAccount,
                                           const std::string& password = kPassword, uint32_t mode = 1) {
    auto record = boost::make_shared<LoginInfo>();
    record->account = account;
    record->credential = password;
    record->loginMode = mode;
    return record;
}

boost::shared_ptr<LoginInfo> tokenLogin(uint32_t mode = 4) {
    // A stored credential signs in under the uid written as text, where a typed password uses the
    // account name.
    return boost::make_shared<LoginInfo>(std::to_string(kUid), kToken, mode, 2u, kTokenId, std::string());
}

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Members are destroyed in reverse order, so the manager, declared last, goes before the server,
// the signals and the host it works with. TearDown resets it even earlier.
class LoginManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoginServer::Account account;
        account.account = kAccount;
        account.uid = kUid;
        account.password = kPassword;
        account.salt = kSalt;
        server.addAccount(account);
        server.addAccount("bob", 1002, "bobs-password");
        LoginServer::Token token;
        token.id = kTokenId;
        token.text = kToken;
        token.expiry = kClock + 3600;
        token.uid = kUid;
        server.plantToken(token);
        server.setServerTime(kClock);
        // With salt and challenge both fixed, TearDown can compute the very keys that the logins
        // derived and look for them in the log.
        server.setFixedChallenge(kChallenge);
        network()->setServerAddresses({server.address()});

        statsKey = ZefTest::registerFake<ZefTest::StatsManagerFake>(journal, "", &statsMade);
        // The fixture keeps its own reference to the recorder. The test that runs without one has
        // to release it first.
        stats = Framework::GetObjBase()->getObject<ZefCore::IStatsManager>(Keys::kStatsManager);

        // The recorded signature has to match that of the signal: completion carries only the
        // record, the two errors carry a code before it, and the remaining signals carry nothing.
        for (const char* name : {"LoginComplete"}) signals.record<RecordSig>(name);
        for (const char* name : {"LoginError", "LoginStatusError"}) signals.record<CodeSig>(name);
        for (const char* name : {"LoginConnectToNetworkFailed", "LoginPreLoginNotReady", "CheckInstalledDownloaded"}) {
            signals.record<void()>(name);
        }
        // Created last, so that the recorder, the statistics fake and the server address are in
        // place before it can do anything.
        manager = std::make_unique<LoginManager>();
    }

    void TearDown() override {
        // Destroyed before the flush, so lines it may write while going away are in the file too.
        manager.reset();
        // Nothing secret reached the log file of this run (lines below warnings are written in
        // batches: all of them first).
        Logger::flush();
        const std::string file = readFile(host.dataDir() + "/zefhost.log");
        // Searching an empty text would find no secret and prove nothing, so a missing or empty
        // log fails the test.
        ASSERT_FALSE(file.empty());
        const std::string password = LoginServer::deriveKey(0, kPassword, kSalt, kChallenge);
        const std::string token = LoginServer::deriveKey(1, kToken, kSalt, kChallenge);
        // Derived keys are searched as raw bytes and as hex in both cases, since a log line could
        // hold any of these forms. "Ans-7QX9" is the answer used by the captcha test.
        for (const std::string& secret :
             {kPassword, kToken, std::string("Ans-7QX9"), password, token, CryptUtil::HexEncode(password, true),
              CryptUtil::HexEncode(password, false), CryptUtil::HexEncode(token, true),
              CryptUtil::HexEncode(token, false)}) {
            EXPECT_EQ(file.find(secret), std::string::npos) << "a secret in the log file";
        }
    }

    std::shared_ptr<Net::ZefNetworkManager> network() { return host.host().networkManager(); }

    // Joins the records of the fakes in the order they were made. They are not cleared between
    // cases, so callers compare with an earlier size or look at the last entry.
    std::vector<std::string> statsRecords() {
        std::vector<std::string> all;
        for (auto* fake : statsMade) {
            for (const auto& r : fake->records()) all.push_back(r);
        }
        return all;
    }

    // Adds up the three ways an attempt can fail. Expecting exactly 1 therefore also catches one
    // failure reported through two different signals.
    size_t failureSignals() const {
        return signals.count("LoginError") + signals.count("LoginStatusError") +
               signals.count("LoginConnectToNetworkFailed");
    }

    // Signs in from idle and waits for "LoginComplete"; the number of completions expected then.
    void signInOnce(boost::shared_ptr<LoginInfo> record, size_t completions) {
        manager->login(record);
        // The count runs from the last signals.clear(), so a second sign-in without a clear has to
        // wait for 2.
        ASSERT_TRUE(signals.waitFor("LoginComplete", completions, 10s));
    }

    // Call it only after the signal has arrived, because back() on an empty list is undefined.
    // "LoginConnectToNetworkFailed" carries no record and must not be asked for here.
    boost::shared_ptr<LoginInfo> lastRecord(const std::string& name) {
        if (name == "LoginComplete") return std::get<0>(signals.calls<RecordSig>(name).back());
        return std::get<1>(signals.calls<CodeSig>(name).back());
    }

    ZefTest::TestHost host;  // first: outlives everything below
    ZefTest::LogCapture log;
    ZefTest::Journal journal;
    std::vector<ZefTest::StatsManagerFake*> statsMade;
    std::shared_ptr<void> statsKey;
    std::shared_ptr<ZefCore::IStatsManager> stats;
    // Declared before the recorder, so the signals still exist while the recorder is being
    // destroyed.
    NamedSignalHolder namedSignals = createNamedSignals();
    ZefTest::SignalRecorder signals;
    LoginServer server;
    std::unique_ptr<LoginManager> manager;
};

// --- Completed logins ------------------------------------------------------------------------

TEST_F(LoginManagerTest, PasswordAndStoredCredentialLoginsComplete) {
    struct Case {
        const char* name;
        boost::shared_ptr<LoginInfo> record;
        uint32_t type;
        uint32_t mode;
    } cases[] = {
        {"typed password", passwordLogin(kAccount, kPassword, 1), 0, 1},
        {"stored credential", tokenLogin(4), 1, 4},
    };
    manager->setPreLoginReady(true);
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A completed login keeps the manager busy, so the second case would be refused without
        // this call. In the first round there is nothing to cancel, and the login after it goes
        // through all the same.
        manager->cancelLogin();
        signInOnce(c.record, ++done);

        // One prepare and one login request, accepted by the server.
        ASSERT_TRUE(server.waitForLogins(done));
        const auto records = server.logins();
        ASSERT_EQ(records.size(), done);
        const LoginServer::LoginRecord& r = records.back();
        EXPECT_TRUE(r.loggedIn);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.version, ZefHost::HostOptions::kDefaultAppVersion);
        // The token id goes out only with a stored credential (type 1); a password login sends 0.
        EXPECT_EQ(r.tokenId, c.type == 1 ? kTokenId : 0u);
        EXPECT_TRUE(r.machineId);
        EXPECT_FALSE(r.captchaFields);
        // Packet counts cover the whole test, so one request of each kind per case makes them
        // equal to `done`.
        EXPECT_EQ(server.peer().packetsOf(256).size(), done);
        EXPECT_EQ(server.peer().packetsOf(257).size(), done);

        // The record carries the server's uid and time, never the secrets.
        const auto record = lastRecord("LoginComplete");
        EXPECT_EQ(record->uid, kUid);
        EXPECT_EQ(record->loginTime, kClock);
        EXPECT_EQ(record->loginMode, c.mode);
        // The record handed to listeners has been stripped of its credential and derived key, so a
        // listener cannot pass them on by accident.
        EXPECT_TRUE(record->credential.empty());
        EXPECT_TRUE(record->derivedKey.empty());

        uint64_t uid = 0;
        uint32_t status = 0;
        ASSERT_TRUE(manager->getLoginUid(uid, status));
        EXPECT_EQ(uid, kUid);
        EXPECT_EQ(status, c.record->status);
        EXPECT_TRUE(network()->hasConnectionKey());
        const uint32_t serverTime = host.config()->getServerTime();
        // The difference is taken from the larger value because both are unsigned: a clock one
        // second behind would otherwise give 4294967295. Two seconds allow for time passing during
        // the test.
        EXPECT_LE(serverTime > kClock ? serverTime - kClock : kClock - serverTime, 2u);
        EXPECT_EQ(signals.count("CheckInstalledDownloaded"), done);
        // A successful login records its mode as the value, so the two cases end in "16:int:1" and
        // "16:int:4".
        EXPECT_EQ(statsRecords().back(), "16:int:" + std::to_string(c.mode));
    }
    EXPECT_EQ(failureSignals(), 0u);
    EXPECT_EQ(log.count("login_info|uid=1001, mode=1"), 1u);
    EXPECT_EQ(log.count("login_info|uid=1001, mode=4"), 1u);
}

TEST(LoginKeyTest, DerivationAgreesWithTheServerAndUsesUpperCaseHex) {
    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        const std::string k = LoginManager::derivePasswordKey(type, kPassword, kSalt, kChallenge);
        // The key is 32 raw bytes, the size of a SHA-256 digest, and not 64 hex characters.
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k, LoginServer::deriveKey(type, kPassword, kSalt, kChallenge));
    }
    // The derivation for type 0, written out: hash the password followed by the salt, turn the
    // digest into upper-case hex, append the challenge and hash again.
    const std::string inner = CryptUtil::Sha256(kPassword + kSalt);
    EXPECT_EQ(LoginManager::derivePasswordKey(0, kPassword, kSalt, kChallenge),
              CryptUtil::Sha256(CryptUtil::HexEncode(inner, true) + kChallenge));
    // The hex text is itself hashed, so its letter case changes the whole key. With lower-case
    // digits the two sides would not agree.
    EXPECT_NE(LoginManager::derivePasswordKey(0, kPassword, kSalt, kChallenge),
              CryptUtil::Sha256(CryptUtil::HexEncode(inner, false) + kChallenge));
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(LoginManagerTest, FailuresEmitOneSignalLogTheirLineAndLeaveTheManagerIdle) {
    struct Case {
        const char* name;
        // Plants the fault for a single answer, so the ordinary sign-in at the end of the case
        // meets a server that behaves normally again.
        std::function<void(LoginServer&)> arrange;
        boost::shared_ptr<LoginInfo> record;
        const char* signal;
        // A refusal passes on the server's result, such as 201 or 202, and data that cannot be
        // used gives 1. Where the reply reports success but lacks a needed part, the 0 is passed
        // on, so a listener must not read code 0 of "LoginError" as success.
        unsigned code;
        const char* line;
        // The value is 100 plus the login mode: mode 3 gives 103 and the default mode 1 gives 101.
        // Only the two rows that fail on the data of the login reply expect a record.
        const char* stats;  // the unsent statistics record, when one is made
    } cases[] = {
        {"unknown account", [](LoginServer&) {}, passwordLogin("nobody"), "LoginError",
         LoginServer::kResultUnknownAccount, "on_login_prepare|err=201", nullptr},
        {"result 0 without ciphertext",
         [](LoginServer& s) { s.setPrepareReplyFault(LoginServer::PrepareReplyFault::NoCiphertext, 1); },
         passwordLogin(), "LoginError", 0, "on_login_prepare|err=0", nullptr},
        {"prepare without key", [](LoginServer& s) { s.setPrepareReplyFault(LoginServer::PrepareReplyFault::NoKey, 1); },
         passwordLogin(), "LoginError", 0, "on_login_prepare|err=0", nullptr},
        {"garbled prepare ciphertext",
         [](LoginServer& s) { s.setPrepareReplyFault(LoginServer::PrepareReplyFault::GarbledCiphertext, 1); },
         passwordLogin(), "LoginError", 1, "decrypt_login_data_failed", nullptr},
        {"short prepare key",
         [](LoginServer& s) { s.setPrepareReplyFault(LoginServer::PrepareReplyFault::ShortKey, 1); }, passwordLogin(),
         "LoginError", 1, "decrypt_login_data_failed", nullptr},
        {"prepare data without challenge",
         [](LoginServer& s) { s.setPrepareReplyFault(LoginServer::PrepareReplyFault::NoChallenge, 1); },
         passwordLogin(), "LoginError", 1, "decrypt_login_data_failed", nullptr},
        {"empty credential", [](LoginServer&) {}, passwordLogin(kAccount, ""), "LoginError", 1,
         "decrypt_login_data_failed", nullptr},
        {"wrong password", [](LoginServer&) {}, passwordLogin(kAccount, "not-it"), "LoginError",
         LoginServer::kResultWrongCredential, "on_login_rep|err=202", nullptr},
        {"login reply without ciphertext",
         [](LoginServer& s) { s.setLoginReplyFault(LoginServer::LoginReplyFault::NoCiphertext, 1); }, passwordLogin(),
         "LoginError", 0, "on_login_rep|err=0", nullptr},
        {"garbled login reply",
         [](LoginServer& s) { s.setLoginReplyFault(LoginServer::LoginReplyFault::GarbledCiphertext, 1); },
         passwordLogin(kAccount, kPassword, 3), "LoginError", 1, "decrypt_login_rep_info_failed", "16:unsent:int=103;"},
        {"login data without uid",
         [](LoginServer& s) { s.setLoginReplyFault(LoginServer::LoginReplyFault::NoUid, 1); }, passwordLogin(),
         "LoginError", 1, "decrypt_login_rep_info_failed", "16:unsent:int=101;"},
        {"connection dropped after the prepare request",
         [](LoginServer& s) {
             LoginServer::Fault f;
             // The server reads the prepare request, sends no answer and closes the connection, so
             // the attempt ends through the packet status and not through a reply.
             f.noAnswer = true;
             f.dropAfter = true;
             f.times = 1;
             s.setFault(256, f);
         },
         passwordLogin(), "LoginStatusError", 2, "on_get_packet_status|stas=2", nullptr},
    };
    manager->setPreLoginReady(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        signals.clear();
        // The fakes keep their records from case to case, so a new record shows only as growth
        // over this size.
        const size_t statsBefore = statsRecords().size();
        c.arrange(server);
        manager->login(c.record);
        ASSERT_TRUE(signals.waitFor(c.signal, 1, 10s));
        // Lets work still queued on the logic thread finish, so that a second signal on its way
        // would be counted below.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(failureSignals(), 1u);
        EXPECT_EQ(signals.count("LoginComplete"), 0u);
        EXPECT_EQ(std::get<0>(signals.calls<CodeSig>(c.signal).back()), c.code);
        const auto record = lastRecord(c.signal);
        // The failed record still names its account, so a listener can tell which login ended, but
        // its credential has been emptied.
        EXPECT_EQ(record->account, c.record->account);
        EXPECT_TRUE(record->credential.empty());
        EXPECT_EQ(log.count(c.line), 1u);
        const auto records = statsRecords();
        if (c.stats) {
            ASSERT_EQ(records.size(), statsBefore + 1);
            EXPECT_EQ(records.back(), c.stats);
        } else {
            EXPECT_EQ(records.size(), statsBefore);
        }
        uint64_t uid = 0;
        uint32_t status = 0;
        // No uid is available after a failure, even though earlier cases of this loop ended in a
        // completed login.
        EXPECT_FALSE(manager->getLoginUid(uid, status));

        // Idle again: the next login goes through without cancelLogin.
        signInOnce(passwordLogin(), 1);
        EXPECT_EQ(log.count("alread_process_login"), 0u);
        // The sign-in just above has completed and holds the manager, so the next case needs it
        // released. Dropping the connection makes that case connect afresh.
        manager->cancelLogin();
        network()->disconnect();
    }
}

TEST_F(LoginManagerTest, AReplyWithoutAUserOrAValidKeySignsNobodyIn) {
    using F = LoginServer::LoginReplyFault;
    const struct {
        F fault;
        // The reason the refusal must log. Three different faults of the key share a single
        // reason.
        const char* reason;
    } cases[] = {
        {F::ZeroUid, "uid 0"},
        {F::EmptyKey, "key_not_valid"},
        {F::ZeroKeyWord, "key_not_valid"},
        {F::ShortKey, "key_not_valid"},
    };
    manager->setPreLoginReady(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        log.clear();
        signals.clear();
        server.setLoginReplyFault(c.fault, 1);
        manager->login(passwordLogin());
        ASSERT_TRUE(signals.waitFor("LoginError", 1, 10s));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // The refusal has a code of its own, so it can be told from a result sent by the server
        // and from the plain 1 used for data that cannot be decrypted.
        EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginError")[0]), Net::kResultRecordRefused);
        EXPECT_EQ(failureSignals(), 1u);
        EXPECT_EQ(signals.count("LoginComplete"), 0u);
        EXPECT_EQ(signals.count("CheckInstalledDownloaded"), 0u);
        EXPECT_EQ(log.count(std::string("record_refused|cmd=257, reason=") + c.reason), 1u);
        // The line above checks the reason; this one checks that nothing else was refused along
        // the way.
        EXPECT_EQ(log.count("record_refused"), 1u);
        // The new key must not be installed before the reply has been accepted, so there is
        // neither an update line nor a connection key afterwards.
        EXPECT_EQ(log.count("update_key"), 0u);
        EXPECT_FALSE(network()->hasConnectionKey());
        uint64_t uid = 0;
        uint32_t status = 0;
        EXPECT_FALSE(manager->getLoginUid(uid, status));
        // Idle again: the next login needs no cancelLogin.
        EXPECT_EQ(log.count("alread_process_login"), 0u);
        // The next case starts on a new connection, but without cancelLogin, which is how the loop
        // shows that a refusal frees the manager.
        network()->disconnect();
    }
    // Four refused attempts have gone before. The same credentials now succeed, so the refusals
    // came from the planted replies and left nothing behind.
    signInOnce(passwordLogin(), 1);
    EXPECT_EQ(lastRecord("LoginComplete")->uid, kUid);
    EXPECT_TRUE(network()->hasConnectionKey());
}

TEST_F(LoginManagerTest, AnOutdatedClientIsHandedToTheLoginModuleAndStaysBusy) {
    // One above the version this client reports, which is the smallest step that makes it
    // outdated.
    server.setMinimumVersion(ZefHost::HostOptions::kDefaultAppVersion + 1);
    manager->setPreLoginReady(true);
    manager->login(passwordLogin());
    ASSERT_TRUE(server.waitForLogins(1));
    const auto loginModule = host.host().loginModuleManager();
    // The outcome arrives as a call on the login module and not as a signal, so the test polls its
    // counter.
    ASSERT_TRUE(ZefTest::eventually([&] { return loginModule->versionOutdatedCalls() != 0; }, 10s));
    EXPECT_EQ(loginModule->versionOutdatedCalls(), 1u);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(failureSignals(), 0u);
    EXPECT_EQ(signals.count("LoginComplete"), 0u);
    // The attempt stops after the prepare step, and no login request is sent.
    EXPECT_EQ(server.peer().packetsOf(257).size(), 0u);

    // Unlike the failures above, this outcome keeps the manager busy, so another login is turned
    // away until cancelLogin is called.
    manager->login(passwordLogin());
    ASSERT_TRUE(waitForLine(log, "alread_process_login"));
    server.setMinimumVersion(0);
    manager->cancelLogin();
    signInOnce(passwordLogin(), 1);
}

TEST_F(LoginManagerTest, AnUnansweredRequestTimesOut) {
    // The request timeout runs on this clock, so the test moves time forward itself and does not
    // have to wait.
    Clock::TestClock clock;
    network()->setRequestTimeout(200ms);
    // The same fault is planted at both steps. For 257 the prepare request is answered as usual,
    // so that the attempt gets as far as the login request.
    for (unsigned command : {256u, 257u}) {
        SCOPED_TRACE(command);
        signals.clear();
        LoginServer::Fault f;
        f.noAnswer = true;
        f.times = 1;
        server.setFault(command, f);
        const size_t sent = server.peer().packetsOf(command).size();
        manager->setPreLoginReady(true);
        manager->login(passwordLogin());
        // The clock may move only once the request has reached the server. Advanced earlier, the
        // 200 ms could pass before the request was under way.
        ASSERT_TRUE(server.peer().waitForCommand(command, sent + 1));
        clock.advance(200ms);
        ASSERT_TRUE(signals.waitFor("LoginStatusError", 1, 10s));
        EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginStatusError")[0]), 4u);
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(failureSignals(), 1u);
    }
    // The log is not cleared inside the loop, so this counts one timeout for each command.
    EXPECT_EQ(log.count("on_get_packet_status|stas=4"), 2u);
}

// A login reply that does not parse ends the attempt like a refusal: one "LoginError", and the
// next login starts afresh instead of finding the manager busy.
TEST_F(LoginManagerTest, AnUnparsableReplyEndsTheAttempt) {
    ZefTest::LoopbackPeer::Reply garbled;
    // The body announces a field of five bytes but only two follow, so parsing fails. The literal
    // is split because "\x05ab" would be read as one long hex escape, and the explicit length 4
    // covers two header bytes and two letters.
    garbled.body = std::string("\x0a\x05" "ab", 4);
    server.peer().replyTo(257, garbled);
    manager->setPreLoginReady(true);
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        manager->login(passwordLogin());
        ASSERT_TRUE(signals.waitFor("LoginError", attempt, 10s));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginError").back()), Net::kResultUnparsable);
        // The second attempt sends a prepare request of its own, so it starts from the beginning
        // and does not resume at the failed step.
        EXPECT_EQ(server.peer().packetsOf(256).size(), attempt);
    }
    EXPECT_EQ(log.count("alread_process_login"), 0u);
    EXPECT_EQ(signals.count("LoginComplete"), 0u);
}

TEST_F(LoginManagerTest, AFailedConnectionGivesOneSignal) {
    manager->setPreLoginReady(true);

    // No server address: connect() refuses at once, and the failed status that follows is
    // dropped.
    network()->setServerAddresses({});
    manager->login(passwordLogin());
    ASSERT_TRUE(signals.waitFor("LoginConnectToNetworkFailed", 1, 10s));
    ASSERT_TRUE(waitForLine(log, "login_ignored_status|st=1"));

    // A port nobody listens on: the prepare request fails and the connection status says so;
    // whichever comes first ends the attempt, the other is dropped.
    LoopbackPeer closed;
    // The peer has had a port of its own, so once it stops listening the address is well formed
    // but refuses connections.
    closed.stopListening();
    network()->setServerAddresses({closed.address()});
    signals.clear();
    log.clear();
    manager->login(passwordLogin());
    // Waits for both outcomes, the one that is signalled and the one that is dropped. Waiting for
    // the signal alone could end before the second had arrived, and a duplicate signal would go
    // unnoticed.
    ASSERT_TRUE(ZefTest::eventually(
        [&] {
            return failureSignals() != 0 &&
                   log.count("login_ignored_status|st=1") + log.count("drop_stale_login_status|cmd=256, stas=2") != 0;
        },
        10s));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(failureSignals(), 1u);
    // Either order is correct. If the packet status came first, the connection status must be the
    // dropped one, and the other way round.
    if (signals.count("LoginStatusError") != 0) {
        EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginStatusError")[0]), 2u);
        EXPECT_EQ(log.count("login_ignored_status|st=1"), 1u);
    } else {
        EXPECT_EQ(signals.count("LoginConnectToNetworkFailed"), 1u);
        EXPECT_EQ(log.count("drop_stale_login_status|cmd=256, stas=2"), 1u);
    }

    // Ready for the next attempt.
    network()->setServerAddresses({server.address()});
    // No cancelLogin comes before this, so both failed connections must have left the manager
    // idle.
    signInOnce(passwordLogin(), 1);
}

TEST_F(LoginManagerTest, AConnectionReadyStatusIsIgnored) {
    manager->setPreLoginReady(true);
    signInOnce(passwordLogin(), 1);
    // Calls the handler directly with the ready status. It must not start another login for the
    // record already signed in, so the number of prepare requests stays at one.
    manager->onConnectionStatus(7, Net::kReadyForLogin, Net::kMainConnection);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("login_ignored_status|st=4"), 1u);
    EXPECT_EQ(server.peer().packetsOf(256).size(), 1u);
}

// --- When a login is started ---------------------------------------------------------------------

TEST_F(LoginManagerTest, ALoginWaitsForPreLoginReady) {
    // Ready with no record: nothing starts.
    manager->setPreLoginReady(true);
    // Takes readiness back, so the login below has to wait. The earlier ready call must not count
    // for a record that comes later.
    manager->setPreLoginReady(false);
    manager->login(passwordLogin());
    ASSERT_TRUE(signals.waitFor("LoginPreLoginNotReady", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Not even a prepare request may go out before the manager is ready.
    EXPECT_EQ(server.peer().packetCount(), 0u);

    // Ready now: the waiting record starts without the caller doing more.
    manager->setPreLoginReady(true);
    ASSERT_TRUE(signals.waitFor("LoginComplete", 1, 10s));
    EXPECT_EQ(lastRecord("LoginComplete")->account, kAccount);
    // Becoming ready starts the held record without reporting "not ready" a second time.
    EXPECT_EQ(signals.count("LoginPreLoginNotReady"), 1u);
}

TEST_F(LoginManagerTest, ReadyWithAnEmptyAccountStartsNothing) {
    manager->setPreLoginReady(false);
    manager->login(passwordLogin(""));
    ASSERT_TRUE(signals.waitFor("LoginPreLoginNotReady", 1));
    manager->setPreLoginReady(true);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(server.peer().packetCount(), 0u);
    // Compares the whole sequence of recorded signals: an empty account gives no error and no
    // completion, just the notice from the login call.
    EXPECT_EQ(signals.sequence(), std::vector<std::string>{"LoginPreLoginNotReady"});
}

TEST_F(LoginManagerTest, ALoginWhileBusyChangesNothing) {
    LoginServer::Fault swallow;
    // The request arrives but gets no answer, which holds the manager in the middle of an attempt
    // for as long as the test needs.
    swallow.noAnswer = true;
    swallow.times = 1;
    server.setFault(256, swallow);
    manager->setPreLoginReady(true);
    manager->login(passwordLogin());
    ASSERT_TRUE(server.peer().waitForCommand(256));
    manager->login(passwordLogin("bob", "bobs-password"));
    ASSERT_TRUE(waitForLine(log, "alread_process_login"));

    // The first attempt goes on with its own record and ends with its own answer.
    ZefData::ClientPacketHeader header;
    // A reply is matched to its request by the id in the header, so a hand-made answer has to copy
    // it from the captured packet.
    header.set_id(server.peer().packetsOf(256)[0].header.id());
    header.set_cmd(256);
    header.set_err(LoginServer::kResultUnknownAccount);
    // The result is not 0, so the reply can go without a body.
    ASSERT_TRUE(server.peer().sendPacket(header, std::string()));
    ASSERT_TRUE(signals.waitFor("LoginError", 1, 10s));
    EXPECT_EQ(lastRecord("LoginError")->account, kAccount);
    // The login for "bob" was refused before anything was sent; the only prepare request is the
    // first one.
    EXPECT_EQ(server.peer().packetsOf(256).size(), 1u);
}

TEST_F(LoginManagerTest, ACompletedLoginRefusesAnotherUntilCancelled) {
    manager->setPreLoginReady(true);
    signInOnce(passwordLogin(), 1);
    manager->login(passwordLogin("bob", "bobs-password"));
    ASSERT_TRUE(waitForLine(log, "alread_process_login"));
    EXPECT_EQ(server.peer().packetsOf(256).size(), 1u);

    manager->cancelLogin();
    // Expects 2 because the signals were not cleared after the first sign-in.
    signInOnce(passwordLogin("bob", "bobs-password"), 2);
    EXPECT_EQ(lastRecord("LoginComplete")->uid, 1002u);
    uint64_t uid = 0;
    uint32_t status = 0;
    ASSERT_TRUE(manager->getLoginUid(uid, status));
    EXPECT_EQ(uid, 1002u);
}

TEST_F(LoginManagerTest, LateRepliesOfACancelledAttemptAreDropped) {
    LoginServer::Fault swallow;
    swallow.noAnswer = true;
    // Both prepare requests stay unanswered, so the test itself decides which reply arrives first.
    swallow.times = 2;
    server.setFault(256, swallow);
    manager->setPreLoginReady(true);
    manager->login(passwordLogin());
    ASSERT_TRUE(server.peer().waitForCommand(256, 1));
    manager->cancelLogin();
    // No wait is needed after cancelLogin. The earlier request is still open on the server, which
    // makes its late answer possible.
    manager->login(passwordLogin("bob", "bobs-password"));
    ASSERT_TRUE(server.peer().waitForCommand(256, 2));
    const auto prepares = server.peer().packetsOf(256);

    // The abandoned attempt's answer comes while the new one waits: dropped.
    ZefData::ClientPacketHeader header;
    header.set_id(prepares[0].header.id());
    header.set_cmd(256);
    header.set_err(LoginServer::kResultUnknownAccount);
    ASSERT_TRUE(server.peer().sendPacket(header, std::string()));
    // The planted results differ, 201 for the old attempt and 202 for the new one, so the line
    // shows which reply was dropped.
    ASSERT_TRUE(waitForLine(log, "drop_stale_login_rep|cmd=256, err=201"));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(failureSignals(), 0u);

    // The new attempt's own answer still counts.
    header.set_id(prepares[1].header.id());
    header.set_err(LoginServer::kResultWrongCredential);
    ASSERT_TRUE(server.peer().sendPacket(header, std::string()));
    ASSERT_TRUE(signals.waitFor("LoginError", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(failureSignals(), 1u);
    EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginError")[0]), LoginServer::kResultWrongCredential);
    EXPECT_EQ(lastRecord("LoginError")->account, "bob");
}

TEST_F(LoginManagerTest, WithoutAnApplicationVersionNothingIsSent) {
    // A registration of the key without an object hides the host's version object.
    auto hidden = Framework::GetObjBase()->registerClass(
        Keys::kAppVersion, []() -> void* { return nullptr; }, [](void*) {});
    manager->setPreLoginReady(true);
    manager->login(passwordLogin());
    ASSERT_TRUE(signals.waitFor("LoginError", 1));
    EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginError")[0]), 1u);
    EXPECT_TRUE(log.contains("failed to get app version"));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The version is looked up before anything is sent, so a missing one costs no packet.
    EXPECT_EQ(server.peer().packetCount(), 0u);

    // Idle: with a version object again the next login goes through.
    auto version = std::make_shared<ZefUtils::AppVersion>(ZefHost::HostOptions::kDefaultAppVersion, L"", 0);
    auto restored = Framework::GetObjBase()->registerClass(
        Keys::kAppVersion, [version]() -> void* { return static_cast<ZefUtils::IAppVersion*>(version.get()); },
        [](void*) {});
    signInOnce(passwordLogin(), 1);
}

TEST_F(LoginManagerTest, CaptchaFieldsGoOnlyWithAnAnswerAndTheKeyOfAShownImage) {
    ZefTest::HttpTestServer http;
    ZefTest::HttpTestServer::Response image;
    image.body = "\x89PNG-captcha-image";
    http.setResponse("/captcha", image);
    host.config()->setString(Config::Ids::kCaptchaServiceUrl, http.url("/captcha"));
    // The fixture does not record this signal, so it has to be set up before the first refresh.
    signals.record<void(std::wstring)>("NewCaptcha");
    server.setCaptchaRequired(true);
    manager->setPreLoginReady(true);

    // Makes a new record for each login, so the key filled in for one attempt cannot turn up in
    // the next.
    auto withAnswer = [] {
        auto record = passwordLogin();
        record->captchaAnswer = "Ans-7QX9";
        return record;
    };
    // An answer, but no image shown yet: no captcha fields, and the server refuses.
    manager->login(withAnswer());
    ASSERT_TRUE(signals.waitFor("LoginError", 1, 10s));
    EXPECT_EQ(std::get<0>(signals.calls<CodeSig>("LoginError")[0]), LoginServer::kResultCaptchaNeeded);
    EXPECT_FALSE(server.logins().back().captchaFields);
    // With no image fetched there is no key to go with the answer, and the record shows that none
    // was made up.
    EXPECT_TRUE(lastRecord("LoginError")->captchaKey.empty());

    manager->refreshCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    ASSERT_EQ(http.requests().size(), 1u);
    // The first four characters of the query stand before the key and are cut off. The rest must
    // match the key in the completed record.
    const std::string key = http.requests()[0].query.substr(4);

    // An image shown, but no answer: still no fields.
    manager->login(passwordLogin());
    ASSERT_TRUE(signals.waitFor("LoginError", 2, 10s));
    EXPECT_FALSE(server.logins().back().captchaFields);

    // Both: the key of the image on screen goes with the answer.
    signInOnce(withAnswer(), 1);
    EXPECT_TRUE(server.logins().back().captchaFields);
    EXPECT_EQ(lastRecord("LoginComplete")->captchaKey, key);
    EXPECT_EQ(lastRecord("LoginComplete")->captchaAnswer, "Ans-7QX9");
}

TEST_F(LoginManagerTest, WithoutAStatisticsRecorderTheLoginStillCompletes) {
    // Lets go of the fixture's reference first, so the recorder made in SetUp is not held on to by
    // the test itself.
    stats.reset();
    // A registration that makes no object: no recorder, and no module is looked for.
    statsKey = Framework::GetObjBase()->registerClass(
        Keys::kStatsManager, []() -> void* { return nullptr; }, [](void*) {});
    manager->setPreLoginReady(true);
    signInOnce(passwordLogin(), 1);
    // The absence is logged once and does not fail the login, since the statistics record is only
    // a by-product.
    EXPECT_EQ(log.count("invalid_stat_mgr"), 1u);
}

}  // namespace
