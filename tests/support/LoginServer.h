#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZefTest {

class LoopbackPeer;

// The server side of the login exchange (256 prepare, 257 login) and of the session commands
// (271 logout, 272 heartbeat, 277 login token, 278 session token, 439 OAuth token, 442
// single-sign-on key, push 274 kick), on the responders of a LoopbackPeer. Tests run whole
// logins over TCP against the real network manager with it; zeftestserver serves it as a
// process.
//
// The exchange, as this server speaks it:
//   256  LoginPrepareRequest {key, XTEA-CBC(LoginPrepareRequestData)} is deciphered under its
//        field 1. The answer is LoginPrepareReply {a fresh random key, the enciphered
//        LoginPrepareReplyData {S1, S2}}: S1 is fixed per account, S2 is 16 fresh random bytes
//        per prepare (or the fixed challenge a test set).
//   257  K = SHA-256(H + S2); H is the upper-case hex text of SHA-256(password + S1) for login
//        type 0, the token text named by prepare field 6 for type 1. LoginRequest is deciphered
//        under K's first 16 bytes; its field 1 must be the password (type 0) or K (type 1). The
//        answer is LoginReply {XTEA-CBC(LoginReplyData {uid, 16 random bytes with no zero
//        word})} under K's first 16 bytes.
//   Replies carry the server clock in header field 6.
//
// An account is found by its text; a type-1 login (the re-login after a lost connection) may
// also name it by its uid in decimal. Type-1 logins accept every login token this server issued
// (277, short- or long-term) or a test planted, while the token has not expired on the server
// clock.
//
// The session commands answer only on a connection that completed a login; before that they
// get kResultNotLoggedIn. Per connection, a login completed on one connection says nothing
// about another.
//
// Every member may be called from any thread. The server never prints a password, key, token or
// captcha answer; the log sink gets one line per command with its result.
class LoginServer {
public:
    // Result codes (header field 5) of this server. Only 104 is one the client knows by number.
    static constexpr uint32_t kResultOutdatedClient = 104;  // prepare field 5 below the minimum
    static constexpr uint32_t kResultUnknownAccount = 201;  // 256: no such account
    static constexpr uint32_t kResultWrongCredential = 202;  // 257: password, token or K refused
    static constexpr uint32_t kResultNoPrepare = 203;        // 257 without a 256 before it on that connection
    static constexpr uint32_t kResultCaptchaNeeded = 204;    // 256 without fields 7 and 8 while captcha is on
    static constexpr uint32_t kResultNotLoggedIn = 205;      // session command before a login
    static constexpr uint32_t kResultBadRequest = 206;       // body that does not parse or decipher, unknown type

    // The session commands and the kick, for tests that name them.
    static constexpr unsigned kCmdPrepare = 256;
    static constexpr unsigned kCmdLogin = 257;
    static constexpr unsigned kCmdLogout = 271;
    static constexpr unsigned kCmdHeartbeat = 272;
    static constexpr unsigned kCmdKick = 274;
    static constexpr unsigned kCmdLoginToken = 277;
    static constexpr unsigned kCmdSessionToken = 278;
    static constexpr unsigned kCmdOauthToken = 439;
    static constexpr unsigned kCmdSsoKey = 442;

    struct Account {
        std::string account;
        uint64_t uid = 0;
        std::string password;  // the bytes the client hashes (UTF-8, as typed)
        std::string salt;      // S1; empty: 16 random bytes chosen by addAccount
    };

    struct Token {
        uint64_t id = 0;
        std::string text;
        uint32_t expiry = 0;  // server-clock seconds; usable while expiry > serverTime()
        bool longTerm = true;
        uint64_t uid = 0;     // the account it signs in
    };

    // One per prepare (256) that reached the handler, updated by the 257 that follows it on the
    // same connection; a 257 without prepare gets a record of its own (account empty).
    struct LoginRecord {
        int connection = 0;
        std::string account;     // as the client sent it
        uint64_t uid = 0;        // of the account found; 0 when none
        uint32_t type = 0;       // prepare field 1
        uint32_t version = 0;    // prepare field 5
        uint64_t tokenId = 0;    // prepare field 6
        bool captchaFields = false;  // prepare fields 7 and 8 both came, non-empty
        bool loginSent = false;      // a 257 followed
        uint32_t mode = 0;           // login data field 2
        uint32_t status = 0;         // login data field 3.2
        bool machineId = false;      // login data field 4 came, non-empty
        unsigned lastCommand = 0;    // 256 or 257: where the exchange stands or ended
        uint32_t result = 0;         // result code of lastCommand
        bool loggedIn = false;       // the 257 succeeded
        std::string connectionKey;   // the 16 bytes sent in the login reply (for tests only)
    };

    // A fault on one command: applied to the next `times` requests of it (-1: until cleared).
    struct Fault {
        bool noAnswer = false;              // the request is swallowed
        std::chrono::milliseconds delay{0}; // the answer goes out this much later
        uint32_t error = 0;                 // answered with this result code and an empty body
        bool dropAfter = false;             // the connection is closed after the answer (or at once with noAnswer)
        int times = -1;
    };

    enum class PrepareReplyFault {
        None,
        NoKey,              // LoginPrepareReply without field 1
        NoCiphertext,       // without field 2
        ShortKey,           // field 1 of 8 bytes
        GarbledCiphertext,  // field 2 one byte short
        NoSalt,             // the data without field 1 (S1)
        NoChallenge,        // the data without field 2 (S2)
    };

    enum class LoginReplyFault {
        None,
        ZeroKeyWord,        // the connection key's second word is 0
        ShortKey,           // a connection key of 8 bytes
        NoUid,              // LoginReplyData without field 1
        NoKey,              // LoginReplyData without field 2
        ZeroUid,            // LoginReplyData field 1 present and 0
        EmptyKey,           // LoginReplyData field 2 present and empty
        NoCiphertext,       // LoginReply without field 1
        GarbledCiphertext,  // LoginReply field 1 one byte short
    };

    // On a peer of its own (a free port on 127.0.0.1, or `port`).
    LoginServer();
    explicit LoginServer(uint16_t port);
    // On the given peer, which must outlive the server; it takes over the peer's scripts of its
    // commands (others stay as the test set them).
    explicit LoginServer(LoopbackPeer& peer);
    ~LoginServer();
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    LoopbackPeer& peer();
    // "127.0.0.1:<port>", for Net::IZefNetworkManager::setServerAddresses.
    std::string address() const;
    uint16_t port() const;

    // --- Accounts and tokens ----------------------------------------------------------------
    void addAccount(const Account& account);
    void addAccount(const std::string& account, uint64_t uid, const std::string& password);
    // A login token as if issued earlier (e.g. stored by the client in an earlier run).
    void plantToken(const Token& token);
    // Every token issued or planted, in that order.
    std::vector<Token> tokens() const;
    // Lifetimes, in seconds, of what 277, 278 and 442 hand out (defaults: short-term 3600,
    // long-term 2592000, session token 7200, single-sign-on key 7200).
    void setLifetimes(uint32_t shortTerm, uint32_t longTerm, uint32_t sessionToken, uint32_t ssoKey);

    // --- Rules --------------------------------------------------------------------------------
    // Prepares with field 5 below it get 104 (0, the default: every version passes).
    void setMinimumVersion(uint32_t version);
    // While on, a prepare without non-empty fields 7 and 8 gets kResultCaptchaNeeded.
    void setCaptchaRequired(bool required);
    // S2 of every later prepare (empty: 16 fresh random bytes each, the default).
    void setFixedChallenge(const std::string& s2);

    // --- Clock (header field 6, token expiries) -----------------------------------------------
    // Frozen at `seconds` (0: the local clock again, the default).
    void setServerTime(uint32_t seconds);
    // Moves a frozen clock on (no effect on the local clock).
    void advanceServerTime(uint32_t seconds);
    uint32_t serverTime() const;

    // --- Faults ---------------------------------------------------------------------------------
    void setFault(unsigned command, const Fault& fault);
    void setPrepareReplyFault(PrepareReplyFault fault, int times = -1);
    void setLoginReplyFault(LoginReplyFault fault, int times = -1);
    void clearFaults();

    // --- Pushes ---------------------------------------------------------------------------------
    // Pushes 274 to every open connection with a completed login; the number reached.
    int kick();
    // Pushes 274 to one connection; false when it is not open.
    bool kick(int connection);

    // --- What happened --------------------------------------------------------------------------
    std::vector<LoginRecord> logins() const;
    // True once at least `count` records have come to an end (any 257, or a 256 that failed).
    bool waitForLogins(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The last session token handed out for an application id ("" when none).
    std::string lastSessionToken(uint32_t appId) const;
    // Whether `token` is a session token (278) this server handed to `uid` and that has not
    // expired on the server clock (for the services that take one, such as uploads).
    bool isSessionToken(uint64_t uid, const std::string& token) const;
    std::string lastSsoKey() const;
    // Connections that completed a login and are still open.
    std::vector<int> loggedInConnections() const;
    // The uid a connection signed in as; 0 while it has not completed a login or is closed.
    uint64_t connectionUid(int connection) const;

    // Called after every successful login (257), on the peer's thread, outside the server's lock.
    using LoginListener = std::function<void(int connection, uint64_t uid)>;
    void setLoginListener(LoginListener listener);

    // One line per command: "conn=%d cmd=%u err=%u" and what the command was about (account,
    // token type, application id), never a secret.
    using LogSink = std::function<void(const std::string& line)>;
    void setLogSink(LogSink sink);

    // The key derivation, as the server computes it (exposed for known-answer tests).
    static std::string deriveKey(uint32_t loginType, const std::string& credential, const std::string& s1,
                                 const std::string& s2);

private:
    class Impl;
    void install();

    std::unique_ptr<LoopbackPeer> ownPeer_;
    LoopbackPeer* peer_ = nullptr;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ZefTest
