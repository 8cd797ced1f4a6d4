/*
 * Runs LoginServer against a Client over a real connection and checks the login exchange, from the
 * key derivation up to the faults that a test can order. The fixture starts a server with two
 * accounts and connects one client; a test then prepares, logs in and sends session commands, and
 * compares the replies with the server's own records and log. The clock is fixed, and S1 and S2
 * are too where an exact key is expected. A fault has to be set before the request it is to spoil.
 * The key test needs no server, and the last test attaches the server to a peer of its own.
 */
#include "tests/support/LoginServer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/host/loginserver/LoginClient.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using namespace LoginTest;
using ZefTest::LoginServer;

// The server's clock is set to this value, so expiry times can be compared exactly: a token of
// type 1 ends at 1700000000 + 2592000 = 1702592000.
constexpr uint32_t kClock = 1700000000;
const std::string kSalt = "saltsalt";
const std::string kChallenge = "0123456789abcdef";

std::string unhex(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(CryptUtil::HexDecode(hex, out));
    return out;
}

// A test starts with a connected client that has not signed in yet. The member order matters in
// both directions: the client needs server.address() when it is constructed, and it is destroyed
// before the server it talks to.
class LoginServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.setServerTime(kClock);
        server.addAccount("alice", 1001, "pa55");
        server.addAccount("bob", 1002, "hunter2");
        // The lock, shared with serverLog, covers a line that is logged while the test is reading
        // the earlier ones.
        server.setLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.push_back(line);
        });
        // An ASSERT that fails in SetUp keeps the test body from running, so the tests can take
        // the connection for granted.
        ASSERT_TRUE(client.connect());
    }

    std::string serverLog() {
        std::lock_guard<std::mutex> lock(logMutex);
        std::string all;
        for (const auto& l : logLines) all += l + "\n";
        return all;
    }

    // Arguments of a type 0 login with just the account filled in; the password itself goes to
    // signIn or login.
    PrepareArgs password(const std::string& account) {
        PrepareArgs a;
        a.account = account;
        return a;
    }

    // Before the server, so that they outlive any late call of its log sink.
    std::mutex logMutex;
    std::vector<std::string> logLines;
    LoginServer server;
    Client client{server.address()};
};

// K for "pa55" with S1 "saltsalt" and S2 "0123456789abcdef", computed once with:
//   H=$(printf 'pa55saltsalt' | sha256sum | cut -d' ' -f1 | tr a-f A-F)
//   printf '%s0123456789abcdef' "$H" | sha256sum
// and with lower-case hex (the same without `tr`):
//   printf '%s0123456789abcdef' "$(printf 'pa55saltsalt' | sha256sum | cut -d' ' -f1)" | sha256sum
// For a stored credential "tok-42": printf 'tok-420123456789abcdef' | sha256sum
const std::string kKnownK = "d2fee1c630c5bc1ebbb1e90de118005478b237aced86855b53ef5a1d638875ff";
const std::string kLowerCaseK = "157c8a0d43574c6f51992a5701b646da91ff851eb478c445f77b4c97e59a0574";
const std::string kTokenK = "92cdf0824bd24a71dd243acfcb869b9f01b0815ec2cbab5b5f828aae9f22f9b5";

TEST(LoginServerKeyTest, DerivationMatchesTheKnownAnswers) {
    // The expected values come from sha256sum, outside this program, so a mistake shared by the
    // server and the client would still show.
    EXPECT_EQ(CryptUtil::HexEncode(LoginServer::deriveKey(0, "pa55", kSalt, kChallenge), false), kKnownK);
    EXPECT_EQ(CryptUtil::HexEncode(LoginServer::deriveKey(1, "tok-42", kSalt, kChallenge), false), kTokenK);
    // The client's derivation from the host's crypto calls agrees.
    EXPECT_EQ(CryptUtil::HexEncode(clientKey(0, "pa55", kSalt, kChallenge), false), kKnownK);
    // The inner false selects lower-case hex for the first digest; the outer one merely formats
    // the result for the comparison.
    EXPECT_EQ(CryptUtil::HexEncode(clientKey(0, "pa55", kSalt, kChallenge, false), false), kLowerCaseK);
}

// The salt and the challenge are fixed so that K is known in advance. Both rounds send the right
// password and differ just in the key that enciphers it, so the refusal of the second is due to
// the key alone.
TEST_F(LoginServerTest, KnownKeySignsInAndTheLowerCaseKeyIsRefused) {
    LoginServer::Account account;
    account.account = "kat";
    account.uid = 77;
    account.password = "pa55";
    account.salt = kSalt;
    server.addAccount(account);
    server.setFixedChallenge(kChallenge);

    struct Case {
        std::string k;
        uint32_t err;
    } cases[] = {{kKnownK, 0}, {kLowerCaseK, LoginServer::kResultWrongCredential}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        std::string s1, s2;
        // Each round needs its own prepare, because a login uses up the one before it;
        // RefusedLoginsGetTheirOwnCodes checks that.
        Answer prepared = client.prepare(password("kat"), &s1, &s2);
        ASSERT_TRUE(prepared.arrived);
        EXPECT_EQ(prepared.header.err(), 0u);
        EXPECT_EQ(prepared.header.server_time(), kClock);
        EXPECT_EQ(s1, kSalt);
        EXPECT_EQ(s2, kChallenge);
        // unhex turns the 64 hex digits into the 32 raw bytes that login expects; with the hex
        // text itself, the key would be made of the digits' character codes.
        Answer answer = client.login("pa55", unhex(c.k));
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.header.err(), c.err);
        if (c.err == 0) {
            EXPECT_EQ(answer.header.server_time(), kClock);
            ZefData::LoginReply reply;
            ZefData::LoginReplyData data;
            ASSERT_TRUE(reply.ParseFromString(answer.body));
            ASSERT_TRUE(CryptUtil::DecryptPayload(reply.encrypted_data(), unhex(c.k).substr(0, 16), data));
            EXPECT_EQ(data.uid(), 77u);
        }
    }
}

TEST_F(LoginServerTest, PasswordLoginThenTokenLoginWithTheLongTermToken) {
    ZefData::LoginReplyData first = client.signIn(password("alice"), "pa55");
    EXPECT_EQ(first.uid(), 1001u);
    ASSERT_EQ(first.connection_key().size(), 16u);
    uint32_t words[4];
    // Sixteen bytes make four 32-bit words. A zero word is one of the faults that LoginReplyFaults
    // orders, so a normal key must have none.
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(first.connection_key(), words));
    for (uint32_t w : words) EXPECT_NE(w, 0u);

    auto tokenRequest = boost::make_shared<ZefData::LoginTokenGetRequest>();
    // Type 1 asks for the token that lasts longer; sessionRequest asks for type 0, which ends at
    // kClock + 3600.
    tokenRequest->set_token_type(1);
    Answer tokenAnswer = client.call(277, tokenRequest);
    ASSERT_TRUE(tokenAnswer.arrived);
    ASSERT_EQ(tokenAnswer.header.err(), 0u);
    ZefData::LoginTokenGetReply token;
    ASSERT_TRUE(token.ParseFromString(tokenAnswer.body));
    ASSERT_TRUE(token.has_token_id() && token.has_login_token() && token.has_expiry_time());
    EXPECT_EQ(token.expiry_time(), kClock + 2592000u);

    // A re-login on a new connection names the account by its uid, or by its text.
    for (const std::string& account : {std::string("1001"), std::string("alice")}) {
        SCOPED_TRACE(account);
        Client again(server.address());
        // The first client stays signed in meanwhile, so the server has two sessions of uid 1001
        // at once.
        ASSERT_TRUE(again.connect());
        PrepareArgs args;
        args.type = 1;
        args.account = account;
        args.tokenId = token.token_id();
        uint32_t err = 99;
        ZefData::LoginReplyData second = again.signIn(args, token.login_token(), &err, 4);
        EXPECT_EQ(err, 0u);
        EXPECT_EQ(second.uid(), 1001u);
    }

    // One password login and two token logins make three records, oldest first. The account is
    // recorded as the client wrote it, so the second reads "1001" and not "alice".
    const auto records = server.logins();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].account, "alice");
    EXPECT_EQ(records[0].type, 0u);
    EXPECT_EQ(records[0].mode, 1u);
    EXPECT_EQ(records[0].status, 1u);
    EXPECT_EQ(records[0].version, 1000u);
    EXPECT_TRUE(records[0].machineId);
    EXPECT_TRUE(records[0].loggedIn);
    EXPECT_EQ(records[0].connectionKey, first.connection_key());
    EXPECT_EQ(records[1].account, "1001");
    EXPECT_EQ(records[1].type, 1u);
    EXPECT_EQ(records[1].mode, 4u);
    EXPECT_EQ(records[1].tokenId, token.token_id());
    EXPECT_TRUE(records[1].loggedIn);
    EXPECT_NE(records[1].connection, records[0].connection);

    // Nothing secret reaches the log.
    const std::string log = serverLog();
    // This one must be found: with an empty log the two searches below would pass without proving
    // anything.
    EXPECT_NE(log.find("cmd=257 err=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("pa55"), std::string::npos);
    EXPECT_EQ(log.find(token.login_token()), std::string::npos);
}

TEST_F(LoginServerTest, RefusedLoginsGetTheirOwnCodes) {
    // With a minimum of 500, the row that sends version 499 is refused while the rows that send
    // 1000 get past this check.
    server.setMinimumVersion(500);
    LoginServer::Token planted;
    // The three tokens share their text and differ in one point: 901 has run out and 902 belongs
    // to uid 1002. A refusal in the table then has a single cause.
    planted.id = 900;
    planted.text = "planted-token";
    planted.expiry = kClock + 60;
    planted.uid = 1001;
    server.plantToken(planted);
    LoginServer::Token expired = planted;
    expired.id = 901;
    expired.expiry = kClock;  // expiry equal to the clock: over
    server.plantToken(expired);
    LoginServer::Token bobs = planted;
    bobs.id = 902;
    bobs.uid = 1002;
    server.plantToken(bobs);

    // The rows with err 0 show that the password and token 900 do work, so the refusals around
    // them come from the value that was changed. The text "1001" names an account for type 1 but
    // not for type 0.
    struct Case {
        const char* name;
        uint32_t type;
        std::string account;
        std::string credential;
        uint64_t tokenId;
        uint32_t version;
        uint32_t err;
    } cases[] = {
        {"good password", 0, "alice", "pa55", 0, 1000, 0},
        {"wrong password", 0, "alice", "pa56", 0, 1000, LoginServer::kResultWrongCredential},
        {"unknown account", 0, "carol", "pa55", 0, 1000, LoginServer::kResultUnknownAccount},
        {"uid is no account for a password login", 0, "1001", "pa55", 0, 1000, LoginServer::kResultUnknownAccount},
        {"low version", 0, "alice", "pa55", 0, 499, LoginServer::kResultOutdatedClient},
        {"planted token", 1, "1001", "planted-token", 900, 1000, 0},
        {"expired token", 1, "1001", "planted-token", 901, 1000, LoginServer::kResultWrongCredential},
        {"another account's token", 1, "1001", "planted-token", 902, 1000, LoginServer::kResultWrongCredential},
        {"unknown token", 1, "alice", "planted-token", 903, 1000, LoginServer::kResultWrongCredential},
        {"wrong token text", 1, "alice", "planted-tokem", 900, 1000, LoginServer::kResultWrongCredential},
        {"unknown login type", 2, "alice", "pa55", 0, 1000, LoginServer::kResultBadRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareArgs args;
        args.type = c.type;
        args.account = c.account;
        args.tokenId = c.tokenId;
        args.version = c.version;
        uint32_t err = 99;
        // signIn reports the code of the step that refused, whether prepare or login, and the
        // newest server record must carry the same one.
        client.signIn(args, c.credential, &err);
        EXPECT_EQ(err, c.err);
        const auto record = server.logins().back();
        EXPECT_EQ(record.result, c.err);
        EXPECT_EQ(record.loggedIn, c.err == 0);
    }

    // A 257 with no prepare before it on its connection, also right after a finished one.
    Client fresh(server.address());
    ASSERT_TRUE(fresh.connect());
    for (int i = 0; i < 2; ++i) {
        // K is built from made-up S1 and S2. The first round runs before anything else on the
        // connection and the second after a complete sign-in, which shows that one prepare is good
        // for one login.
        Answer answer = fresh.login("pa55", clientKey(0, "pa55", "x", "y"));
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.header.err(), LoginServer::kResultNoPrepare);
        if (i == 0) {
            ASSERT_EQ(fresh.signIn(password("alice"), "pa55").uid(), 1001u);
        }
    }
}

// The same args gain one field per attempt: none, then the key alone, then both. The first and the
// last record show that the server noted the difference.
TEST_F(LoginServerTest, CaptchaSwitchRefusesUntilBothFieldsCome) {
    server.setCaptchaRequired(true);
    PrepareArgs args = password("alice");
    uint32_t err = 99;
    client.signIn(args, "pa55", &err);
    EXPECT_EQ(err, LoginServer::kResultCaptchaNeeded);
    args.captchaKey = "0123456789ABCDEF0123456789ABCDEF";
    client.signIn(args, "pa55", &err);
    EXPECT_EQ(err, LoginServer::kResultCaptchaNeeded);
    args.captchaAnswer = "x7k2";
    EXPECT_EQ(client.signIn(args, "pa55", &err).uid(), 1001u);
    EXPECT_EQ(err, 0u);
    EXPECT_TRUE(server.logins().back().captchaFields);
    EXPECT_FALSE(server.logins().front().captchaFields);
    EXPECT_EQ(serverLog().find("x7k2"), std::string::npos);
}

// Returns null for 271, 272 and 442, which Client::call then sends as requests without a body.
boost::shared_ptr<google::protobuf::MessageLite> sessionRequest(unsigned command) {
    switch (command) {
        case 277: {
            auto m = boost::make_shared<ZefData::LoginTokenGetRequest>();
            m->set_token_type(0);
            return m;
        }
        case 278: {
            auto m = boost::make_shared<ZefData::SessionTokenGetRequest>();
            m->set_app_id(12);
            return m;
        }
        case 439: {
            auto m = boost::make_shared<ZefData::AppOauthLoginRequest>();
            m->set_app_id(13);
            m->set_field3(2);
            return m;
        }
        default:
            return nullptr;
    }
}

// The same six commands go out twice on one connection, refused before the sign-in and answered
// after it. A second connection that stays signed out is kept open as a control, for the session
// commands and for the kick.
TEST_F(LoginServerTest, SessionCommandsAnswerOnlyAfterALogin) {
    const unsigned commands[] = {271, 272, 277, 278, 439, 442};
    for (unsigned command : commands) {
        Answer answer = client.call(command, sessionRequest(command));
        ASSERT_TRUE(answer.arrived) << command;
        EXPECT_EQ(answer.header.err(), LoginServer::kResultNotLoggedIn) << command;
    }
    // kick returns the number of connections it reached: 0 now, and 2 further down.
    EXPECT_EQ(server.kick(), 0);

    ASSERT_EQ(client.signIn(password("alice"), "pa55").uid(), 1001u);
    Client other(server.address());
    ASSERT_TRUE(other.connect());
    // The heartbeat checked below must report a ccu of 2, so the peer has to know of both
    // connections by then.
    ASSERT_TRUE(server.peer().waitForConnections(2));
    // A login on this connection does not open the session commands on another.
    EXPECT_EQ(other.call(272).header.err(), LoginServer::kResultNotLoggedIn);

    std::map<unsigned, Answer> answers;
    for (unsigned command : commands) {
        answers[command] = client.call(command, sessionRequest(command));
        ASSERT_TRUE(answers[command].arrived) << command;
        EXPECT_EQ(answers[command].header.err(), 0u) << command;
        EXPECT_EQ(answers[command].header.server_time(), kClock) << command;
    }
    EXPECT_TRUE(answers[271].body.empty());
    ZefData::HeartbeatReply heartbeat;
    ASSERT_TRUE(heartbeat.ParseFromString(answers[272].body));
    EXPECT_EQ(heartbeat.ccu(), 2u);
    ZefData::LoginTokenGetReply shortTerm;
    ASSERT_TRUE(shortTerm.ParseFromString(answers[277].body));
    EXPECT_EQ(shortTerm.expiry_time(), kClock + 3600u);
    EXPECT_FALSE(shortTerm.login_token().empty());
    ZefData::SessionTokenGetReply session;
    ASSERT_TRUE(session.ParseFromString(answers[278].body));
    // The server remembers the token it last gave out for app 12, so the test can compare the two
    // sides.
    EXPECT_EQ(session.session_token(), server.lastSessionToken(12));
    EXPECT_FALSE(session.session_token().empty());
    EXPECT_EQ(session.expiry_time(), kClock + 7200u);
    ZefData::AppOauthLoginReply oauth;
    ASSERT_TRUE(oauth.ParseFromString(answers[439].body));
    EXPECT_FALSE(oauth.token_text1().empty());
    EXPECT_FALSE(oauth.token_text2().empty());
    EXPECT_FALSE(oauth.token_text4().empty());
    EXPECT_FALSE(oauth.token_text5().empty());
    ZefData::SsoKeyGetReply sso;
    ASSERT_TRUE(sso.ParseFromString(answers[442].body));
    EXPECT_EQ(sso.sso_key(), server.lastSsoKey());
    EXPECT_EQ(sso.expiry_time(), kClock + 7200u);

    // The short-term token signs in again too (the re-login of a session that keeps no
    // long-term token).
    Client relogin(server.address());
    ASSERT_TRUE(relogin.connect());
    PrepareArgs args;
    args.type = 1;
    args.account = "1001";
    args.tokenId = shortTerm.token_id();
    EXPECT_EQ(relogin.signIn(args, shortTerm.login_token()).uid(), 1001u);

    // The kick reaches the push handlers of the logged-in connections only.
    EXPECT_EQ(server.kick(), 2);
    ASSERT_TRUE(client.pushes->waitFor(1));
    ASSERT_TRUE(relogin.pushes->waitFor(1));
    EXPECT_EQ(client.pushes->items()[0].header.cmd(), 274u);
    EXPECT_TRUE(client.pushes->items()[0].body.empty());
    // The other connection got nothing: a later reply arrives with no push before it.
    EXPECT_TRUE(other.call(272).arrived);
    EXPECT_EQ(other.pushes->size(), 0u);

    const std::string log = serverLog();
    for (const std::string& secret : {shortTerm.login_token(), session.session_token(), sso.sso_key(),
                                      oauth.token_text1(), oauth.token_text4()}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

TEST_F(LoginServerTest, CommandFaultsOnDemand) {
    ASSERT_EQ(client.signIn(password("alice"), "pa55").uid(), 1001u);

    // No answer, once: the next heartbeat is answered, the one before it never was.
    LoginServer::Fault silent;
    silent.noAnswer = true;
    silent.times = 1;
    server.setFault(272, silent);
    const size_t before = client.replies->size();
    // Sent through the manager, since call would wait its full ten seconds for a reply that is not
    // coming. Context 1 marks this request while call uses 0, so a single new reply with context 0
    // must belong to the second one.
    ASSERT_TRUE(client.net().sendEmptyRequest(272, Net::StatusCallback(), 1));
    Answer next = client.call(272);
    ASSERT_TRUE(next.arrived);
    EXPECT_EQ(client.replies->size(), before + 1);
    EXPECT_EQ(client.replies->items()[before].context, 0u);

    // An error code, until cleared.
    LoginServer::Fault error;
    // `times` keeps its default here, and the fault holds for both calls until clearFaults.
    error.error = 777;
    server.setFault(442, error);
    for (int i = 0; i < 2; ++i) {
        Answer a = client.call(442);
        EXPECT_EQ(a.header.err(), 777u);
        EXPECT_TRUE(a.body.empty());
    }
    server.clearFaults();
    EXPECT_EQ(client.call(442).header.err(), 0u);

    // A delay.
    LoginServer::Fault slow;
    slow.delay = std::chrono::milliseconds(200);
    server.setFault(278, slow);
    // The clock starts before the request goes out, so the measured time covers the whole delay.
    // There is no upper limit, which a busy machine could exceed.
    const auto start = std::chrono::steady_clock::now();
    Answer delayed = client.call(278, sessionRequest(278));
    EXPECT_TRUE(delayed.arrived);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // Drop after the answer.
    LoginServer::Fault drop;
    drop.dropAfter = true;
    server.setFault(271, drop);
    Answer last = client.call(271);
    EXPECT_TRUE(last.arrived);
    EXPECT_EQ(last.header.err(), 0u);
    // Item 0 is the connect from SetUp, so the loss is the second status.
    ASSERT_TRUE(client.statuses->waitFor(2));
    EXPECT_EQ(client.statuses->items()[1].status, Net::kConnectionLost);
}

TEST_F(LoginServerTest, DropWithoutAnswerClosesTheConnection) {
    LoginServer::Fault drop;
    drop.noAnswer = true;
    drop.dropAfter = true;
    server.setFault(256, drop);
    auto status = makeRecorder<RequestStatusEvent>();
    auto request = boost::make_shared<ZefData::LoginPrepareRequest>();
    // The request goes out with its own status callback, which call does not offer. When the
    // connection closes without a reply, the manager must report the request as not delivered.
    ASSERT_TRUE(client.net().sendRequest(256, request, recordRequestStatus(status), 5));
    ASSERT_TRUE(status->waitFor(1));
    EXPECT_EQ(status->items()[0].status, Net::kRequestNotDelivered);
    EXPECT_EQ(client.replies->size(), 0u);
}

// Each fault spoils one reply while the header still says err 0, so a client has to notice the
// damage in the body. The steps are run by hand because signIn expects its reply to decipher.
TEST_F(LoginServerTest, LoginReplyFaults) {
    using F = LoginServer::LoginReplyFault;
    const F faults[] = {F::ZeroKeyWord, F::ShortKey, F::NoUid,        F::NoKey,
                        F::ZeroUid,     F::EmptyKey, F::NoCiphertext, F::GarbledCiphertext};
    for (F fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        server.setLoginReplyFault(fault, 1);
        std::string s1, s2;
        ASSERT_EQ(client.prepare(password("alice"), &s1, &s2).header.err(), 0u);
        const std::string k = clientKey(0, "pa55", s1, s2);
        Answer answer = client.login("pa55", k);
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.header.err(), 0u);
        ZefData::LoginReply reply;
        ZefData::LoginReplyData data;
        ASSERT_TRUE(reply.ParseFromString(answer.body));
        EXPECT_EQ(reply.has_encrypted_data(), fault != F::NoCiphertext);
        // A missing ciphertext reads as an empty string, which must fail to decipher just as a
        // garbled one does.
        const bool readable = CryptUtil::DecryptPayload(reply.encrypted_data(), k.substr(0, 16), data);
        EXPECT_EQ(readable, fault != F::NoCiphertext && fault != F::GarbledCiphertext);
        if (!readable) continue;
        // Absent and empty are different faults: NoUid has no field and ZeroUid has one that holds
        // 0; NoKey and EmptyKey differ in the same way.
        EXPECT_EQ(data.has_uid(), fault != F::NoUid);
        EXPECT_EQ(data.has_connection_key(), fault != F::NoKey);
        if (fault == F::ShortKey) {
            EXPECT_EQ(data.connection_key().size(), 8u);
        }
        if (fault == F::ZeroUid) {
            EXPECT_EQ(data.uid(), 0u);
        }
        if (fault == F::EmptyKey) {
            EXPECT_TRUE(data.connection_key().empty());
        }
        if (fault == F::ZeroKeyWord) {
            uint32_t words[4];
            ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(data.connection_key(), words));
            // Of the four words, the second is the one set to zero.
            EXPECT_EQ(words[1], 0u);
        }
    }
    // Used up: the next login reply is whole.
    EXPECT_EQ(client.signIn(password("alice"), "pa55").connection_key().size(), 16u);
}

TEST_F(LoginServerTest, PrepareReplyFaults) {
    using F = LoginServer::PrepareReplyFault;
    const F faults[] = {F::NoKey, F::NoCiphertext, F::ShortKey, F::GarbledCiphertext, F::NoSalt, F::NoChallenge};
    for (F fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        server.setPrepareReplyFault(fault, 1);
        // Called without s1 and s2, so that prepare leaves the reply alone and its own checks do
        // not fail on the damage.
        Answer answer = client.prepare(password("alice"));
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.header.err(), 0u);
        ZefData::LoginPrepareReply reply;
        ZefData::LoginPrepareReplyData data;
        ASSERT_TRUE(reply.ParseFromString(answer.body));
        EXPECT_EQ(reply.has_data_key(), fault != F::NoKey);
        EXPECT_EQ(reply.has_encrypted_data(), fault != F::NoCiphertext);
        const bool readable = CryptUtil::DecryptPayload(reply.encrypted_data(), reply.data_key(), data);
        // Without a whole key and ciphertext nothing can be read. A missing salt or challenge
        // shows up after deciphering, so those two faults go on to the checks below.
        EXPECT_EQ(readable, fault == F::NoSalt || fault == F::NoChallenge);
        if (!readable) continue;
        EXPECT_EQ(data.has_password_salt(), fault != F::NoSalt);
        EXPECT_EQ(data.has_login_challenge(), fault != F::NoChallenge);
    }
}

// LoginServer can be attached to a peer that the test owns. Its answers last as long as the
// LoginServer object, while the peer, its address and the test's own reply to 276 live on.
TEST(LoginServerOnPeerTest, SharesAPeerWithTheTestsOwnScript) {
    ZefTest::LoopbackPeer peer;
    peer.replyTo(276, ZefTest::LoopbackPeer::Reply{0, "info", 0, std::chrono::milliseconds(0), false});
    {
        // The inner scope ends the server before the peer. Its client goes even earlier, being
        // declared later.
        LoginServer server(peer);
        server.addAccount("alice", 1001, "pa55");
        Client client(peer.address());
        ASSERT_TRUE(client.connect());
        PrepareArgs alice;
        alice.account = "alice";
        EXPECT_EQ(client.signIn(alice, "pa55").uid(), 1001u);
        EXPECT_EQ(client.call(276).body, "info");
        // S2 is fresh for every prepare.
        std::string s1a, s2a, s1b, s2b;
        client.prepare(alice, &s1a, &s2a);
        client.prepare(alice, &s1b, &s2b);
        // S1 belongs to the account and repeats, while S2 changes, so two logins with the same
        // password get different keys.
        EXPECT_EQ(s1a, s1b);
        EXPECT_EQ(s2a.size(), 16u);
        EXPECT_NE(s2a, s2b);
    }
    // Gone with the server: its commands are no longer answered, the test's still are.
    Client client(peer.address());
    ASSERT_TRUE(client.connect());
    // This wait has to run out in full, so it is cut to 300 ms from the default of 10 s.
    EXPECT_FALSE(client.call(272, nullptr, std::chrono::milliseconds(300)).arrived);
    EXPECT_EQ(client.call(276).body, "info");
}

}  // namespace
