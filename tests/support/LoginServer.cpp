/*
 * Plays the login side of the protocol for tests: a LoopbackPeer delivers packets, and the shared
 * Impl answers them from scripted accounts, tokens, clock and faults. A prepare stores salt,
 * challenge and uid on the connection; the following login uses them up, derives the key K, checks
 * the credential and returns an encrypted connection key. Token and heartbeat commands are served
 * once the connection is logged in. One mutex guards Impl's state, while the log sink and the
 * login listener run outside it. LoginServer itself forwards to Impl and attaches or detaches the
 * responders.
 */
#include "tests/support/LoginServer.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "host/cipherkit/CipherPayload.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LoopbackPeer.h"

namespace ZefTest {

namespace {

// The server's own digest and hex text, written apart from the module's, so that a fault in the
// client's key derivation shows up as a refused login instead of being mirrored here.
std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Writes the high half of each byte first, so 0x4F becomes "4F". The case matters: deriveKey
// hashes this text again, and lower-case digits would give another key.
std::string upperHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

// Throws when the random source fails, so a salt, key or token is not handed out as the zero bytes
// the string starts with.
std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return out;
}

// A connection key whose four little-endian words are all non-zero.
std::string randomConnectionKey() {
    for (;;) {
        std::string key = randomBytes(16);
        bool zeroWord = false;
        for (size_t w = 0; w < 4; ++w) {
            // Compares bytes 0-3, 4-7, 8-11 and 12-15 with four zero bytes; one match rejects the
            // whole key and a new one is drawn. A zero word therefore reaches a client through
            // LoginReplyFault::ZeroKeyWord, not by chance.
            if (key.compare(w * 4, 4, std::string(4, '\0')) == 0) zeroWord = true;
        }
        if (!zeroWord) return key;
    }
}

bool allDigits(const std::string& s) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits. A 20-digit text can still be
    // too large, which findAccount handles by catching the exception from std::stoull.
    if (s.empty() || s.size() > 20) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Holds the server's state, shared between the test's thread and the peer's. Public methods take
// mutex_ themselves; handle() takes it for prepare(), login(), session() and the helpers below
// them. The mutex is not recursive, so code that runs under handle() must not call serverTime(),
// log() or another locking method.
class LoginServer::Impl {
public:
    explicit Impl(LoopbackPeer* peer) : peer_(peer) {}

    // What the server remembers per connection between prepare and login. The entry is created by
    // the first command handled on that connection.
    struct Connection {
        // Good for one login: a successful prepare sets it, and the next login or prepare clears
        // it whatever the outcome.
        bool prepared = false;
        size_t record = 0;  // index into records_ of the pending prepare
        uint64_t uid = 0;
        uint32_t type = 0;
        uint64_t tokenId = 0;
        // Copies of the salt and challenge sent at prepare. Replacing the account or the fixed
        // challenge in between does not disturb a login already under way.
        std::string s1;
        std::string s2;
        // Outlives the connection itself, so the methods that report logged-in connections also
        // ask the peer whether it is still open.
        bool loggedIn = false;
    };

    struct Outcome {
        uint32_t err = 0;
        std::string body;
        std::string about;  // what the log line says besides command and result
    };

    // Answers one packet: takes a scripted fault if there is one, otherwise runs the command, then
    // logs one line and tells the login listener. An empty vector means that nothing is sent back.
    std::vector<LoopbackPeer::Reply> respond(unsigned command, const LoopbackPeer::Packet& packet) {
        Fault fault;
        // Uses up one count of the fault before the packet is looked at, so malformed requests
        // count too.
        const bool faulty = takeFault(command, fault);
        LoopbackPeer::Reply reply;
        std::string line = "conn=" + std::to_string(packet.connection) + " cmd=" + std::to_string(command);
        std::vector<LoopbackPeer::Reply> replies;
        if (faulty && fault.noAnswer) {
            line += " fault=no_answer";
            if (fault.dropAfter) {
                // There is no reply to carry disconnectAfter here, so the connection is closed
                // directly.
                peer_->disconnect(packet.connection);
                line += " drop";
            }
        } else {
            Outcome outcome;
            // A scripted error replaces the handling altogether: no login record is added, the
            // connection's state stays as it was, and armed reply faults are not used up.
            if (faulty && fault.error != 0) {
                outcome.err = fault.error;
                outcome.about = "fault=error";
            } else {
                outcome = handle(command, packet);
            }
            reply.err = outcome.err;
            reply.body = std::move(outcome.body);
            // serverTime() locks mutex_, which works here because handle() has already released
            // it.
            reply.serverTime = serverTime();
            if (faulty) {
                reply.delay = fault.delay;
                reply.disconnectAfter = fault.dropAfter;
            }
            line += " err=" + std::to_string(outcome.err);
            if (!outcome.about.empty()) line += " " + outcome.about;
            if (faulty && fault.delay.count() > 0) line += " delay_ms=" + std::to_string(fault.delay.count());
            if (faulty && fault.dropAfter) line += " drop";
            replies.push_back(std::move(reply));
        }
        log(line);
        // The listener runs before the replies are returned to the peer, so it knows of the login
        // before the client gets its answer, also when a delay is scripted. The result is read
        // from replies because reply was moved from.
        if (command == kCmdLogin && !replies.empty() && replies.front().err == 0) {
            LoginListener listener;
            uint64_t uid = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Listener and uid are copied under the lock and used after it, so the listener
                // may call back into the server without a deadlock.
                listener = loginListener_;
                auto it = connections_.find(packet.connection);
                if (it != connections_.end() && it->second.loggedIn) uid = it->second.uid;
            }
            if (listener && uid != 0) listener(packet.connection, uid);
        }
        return replies;
    }

    // --- settings (all under the lock) ---
    void addAccount(Account account) {
        if (account.salt.empty()) account.salt = randomBytes(16);
        std::lock_guard<std::mutex> lock(mutex_);
        accounts_[account.account] = std::move(account);
    }
    // Id 0 takes the next number from the counter that issued login tokens use as well, 7001 being
    // the first. An explicit id leaves the counter alone, so it should be one the counter will not
    // reach.
    void plantToken(Token token) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (token.id == 0) token.id = nextTokenId_++;
        tokens_.push_back(std::move(token));
    }
    std::vector<Token> tokens() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tokens_;
    }
    // Lifetimes are in seconds and apply to what is issued from now on; tokens already handed out
    // keep their expiry.
    void setLifetimes(uint32_t shortTerm, uint32_t longTerm, uint32_t session, uint32_t sso) {
        std::lock_guard<std::mutex> lock(mutex_);
        shortLifetime_ = shortTerm;
        longLifetime_ = longTerm;
        sessionLifetime_ = session;
        ssoLifetime_ = sso;
    }
    void setMinimumVersion(uint32_t v) {
        std::lock_guard<std::mutex> lock(mutex_);
        minimumVersion_ = v;
    }
    void setCaptchaRequired(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        captchaRequired_ = on;
    }
    // An empty string goes back to a fresh random challenge for each prepare.
    void setFixedChallenge(const std::string& s2) {
        std::lock_guard<std::mutex> lock(mutex_);
        fixedChallenge_ = s2;
    }
    // A non-zero value stops the clock at that second; 0 returns to the real clock.
    void setServerTime(uint32_t seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        frozenTime_ = seconds;
    }
    void advanceServerTime(uint32_t seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moves a stopped clock and is ignored while the real one runs. With the clock set to
        // 1000, a short-term token expires at 4600 by default; advancing by 3600 makes the time
        // 4600, and the token is refused, since its expiry must be later than now.
        if (frozenTime_ != 0) frozenTime_ += seconds;
    }
    uint32_t serverTime() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return nowLocked();
    }
    void setFault(unsigned command, const Fault& fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces an earlier fault for the command together with its remaining count.
        faults_[command] = fault;
    }
    // A positive count limits how many prepare replies are spoiled; zero or a negative one keeps
    // the fault until it is replaced or cleared.
    void setPrepareReplyFault(PrepareReplyFault fault, int times) {
        std::lock_guard<std::mutex> lock(mutex_);
        prepareFault_ = fault;
        prepareFaultTimes_ = times;
    }
    void setLoginReplyFault(LoginReplyFault fault, int times) {
        std::lock_guard<std::mutex> lock(mutex_);
        loginFault_ = fault;
        loginFaultTimes_ = times;
    }
    void clearFaults() {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        // The counts may keep their old values, because takeReplyFault() does not look at them
        // while the fault is None.
        prepareFault_ = PrepareReplyFault::None;
        loginFault_ = LoginReplyFault::None;
    }
    void setLogSink(LogSink sink) {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }

    // --- observation ---
    std::vector<LoginRecord> logins() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Waits for attempts that have ended: a login arrived, or the prepare was refused. A prepare
    // that succeeded and still waits for its login does not count. One refused prepare, one
    // finished login and one pending prepare make 2. Returns false when the time runs out first.
    // Requests answered by a scripted error leave no record and are not seen here.
    bool waitForLogins(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases mutex_, so handle() can add records and wake it; the condition is
        // checked again under the lock.
        return changed_.wait_for(lock, timeout, [&] {
            size_t ended = 0;
            for (const LoginRecord& r : records_) {
                if (r.lastCommand == kCmdLogin || r.result != 0) ++ended;
            }
            return ended >= count;
        });
    }
    std::string lastSessionToken(uint32_t appId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessionTokens_.find(appId);
        return it == sessionTokens_.end() ? std::string() : it->second;
    }
    // Searches all issued session tokens, not just the latest per app, so an older one stays valid
    // until it expires. A token counts for the uid it was issued to; uid 0 and an empty token
    // match nothing.
    bool isSessionToken(uint64_t uid, const std::string& token) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t now = nowLocked();
        for (const Token& t : issuedSessionTokens_) {
            // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes
            // from both buffers.
            if (t.uid == uid && uid != 0 && !token.empty() && t.text.size() == token.size() &&
                CRYPTO_memcmp(t.text.data(), token.data(), token.size()) == 0 && t.expiry > now) {
                return true;
            }
        }
        return false;
    }
    std::string lastSsoKey() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ssoKey_;
    }
    // Collects the ids under the lock and asks the peer afterwards, so a connection that closed
    // without a logout drops out of the result.
    std::vector<int> loggedInConnections() const {
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& c : connections_) {
                if (c.second.loggedIn) ids.push_back(c.first);
            }
        }
        std::vector<int> open;
        for (int id : ids) {
            if (peer_->isOpen(id)) open.push_back(id);
        }
        return open;
    }

    // Returns 0 when the connection is unknown, not logged in or no longer open.
    uint64_t connectionUid(int connection) const {
        uint64_t uid = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = connections_.find(connection);
            if (it != connections_.end() && it->second.loggedIn) uid = it->second.uid;
        }
        return uid != 0 && peer_->isOpen(connection) ? uid : 0;
    }
    void setLoginListener(LoginListener listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        loginListener_ = std::move(listener);
    }

    // Works on a snapshot of the ids; a connection that closes in the meantime makes its push fail
    // and is left out of the result.
    int kickAll() {
        int reached = 0;
        for (int id : loggedInConnections()) {
            if (kickOne(id)) ++reached;
        }
        return reached;
    }
    // Pushes an empty packet and changes nothing in the connection's state; the logged line ends
    // in "not_open" when the peer reports failure.
    bool kickOne(int connection) {
        const bool pushed = peer_->pushTo(connection, kCmdKick, ZefData::EmptyPacket().SerializeAsString(), 0,
                                          serverTime());
        log("conn=" + std::to_string(connection) + " push=274" + (pushed ? "" : " not_open"));
        return pushed;
    }

private:
    // Needs mutex_ held. Everything that issues or checks an expiry goes through here, so a
    // stopped clock applies to all of it alike.
    uint32_t nowLocked() const {
        return frozenTime_ != 0 ? frozenTime_ : static_cast<uint32_t>(std::time(nullptr));
    }

    // Copies the sink and calls it unlocked, so a sink may query the server. Must not be called
    // with mutex_ held.
    void log(const std::string& line) {
        LogSink sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sink = sink_;
        }
        if (sink) sink(line);
    }

    // Returns false and leaves out untouched when nothing is scripted for the command.
    bool takeFault(unsigned command, Fault& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = faults_.find(command);
        if (it == faults_.end()) return false;
        out = it->second;
        // With times 2 the first call leaves 1 and the second erases the entry, after its copy was
        // taken. A count of zero or less is not decremented, so that fault stays until cleared.
        if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
        return true;
    }

    // Returns the fault for the reply being built and switches it off after its last use. With
    // times 1, this call still returns the fault and the next one returns None. The caller holds
    // mutex_, as both arguments are members.
    template <class E>
    static E takeReplyFault(E& fault, int& times) {
        const E current = fault;
        if (current != E::None && times > 0 && --times == 0) fault = E::None;
        return current;
    }

    // Runs one command under the lock from start to end, so that a record and the connection state
    // it belongs to change together for anyone reading them.
    Outcome handle(unsigned command, const LoopbackPeer::Packet& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Creates the entry on first contact. References into a std::map stay valid when others
        // are added, so conn can be passed on.
        Connection& conn = connections_[packet.connection];
        Outcome out;
        switch (command) {
            case kCmdPrepare:
                out = prepare(conn, packet);
                break;
            case kCmdLogin:
                out = login(conn, packet);
                break;
            default:
                // Everything but prepare and login needs a login on this same connection first.
                if (!conn.loggedIn) {
                    out.err = kResultNotLoggedIn;
                    break;
                }
                out = session(command, packet);
                break;
        }
        // Wakes waitForLogins(), which counts again once this lock is released.
        changed_.notify_all();
        return out;
    }

    // First step of a login. Each call adds a record, also when it is refused; on success the
    // connection keeps what the login step will need.
    Outcome prepare(Connection& conn, const LoopbackPeer::Packet& packet) {
        Outcome out;
        // Cleared before any check, so a refused prepare also cancels an earlier one that was
        // still pending.
        conn.prepared = false;
        LoginRecord record;
        record.connection = packet.connection;
        record.lastCommand = kCmdPrepare;

        ZefData::LoginPrepareRequest request;
        ZefData::LoginPrepareRequestData data;
        // The request carries the key for its own payload. A body that does not parse, a missing
        // field and a failed decryption all give the same result, and the record then has no
        // account data.
        if (!request.ParseFromString(packet.body) || !request.has_data_key() || !request.has_encrypted_data() ||
            !CryptUtil::DecryptPayload(request.encrypted_data(), request.data_key(), data)) {
            out.err = kResultBadRequest;
        } else {
            record.account = data.account();
            record.type = data.login_kind();
            record.version = data.client_version();
            record.tokenId = data.token_id();
            // Notes that both captcha fields were filled; their contents are not compared with
            // anything.
            record.captchaFields = !data.captcha_key().empty() && !data.captcha_answer().empty();
            out.about = "account=" + data.account() + " type=" + std::to_string(data.login_kind()) +
                        " version=" + std::to_string(data.client_version());
            const Account* account = findAccount(data.account(), data.login_kind());
            // The order decides which error a client sees when several apply: an outdated client
            // with an unknown account gets kResultOutdatedClient, and a captcha is asked for only
            // once the account is known.
            if (data.client_version() < minimumVersion_) {
                out.err = kResultOutdatedClient;
            } else if (data.login_kind() != 0 && data.login_kind() != 1) {
                out.err = kResultBadRequest;
            } else if (account == nullptr) {
                out.err = kResultUnknownAccount;
            } else if (captchaRequired_ && !record.captchaFields) {
                out.err = kResultCaptchaNeeded;
            } else {
                record.uid = account->uid;
                conn.prepared = true;
                conn.uid = account->uid;
                conn.type = data.login_kind();
                conn.tokenId = data.token_id();
                conn.s1 = account->salt;
                conn.s2 = fixedChallenge_.empty() ? randomBytes(16) : fixedChallenge_;
                // The record is appended below, so the current size is the index it will get: with
                // three records present it becomes number 3. An index is kept because a pointer
                // could dangle when the vector grows.
                conn.record = records_.size();
                out.body = prepareReply(conn.s1, conn.s2);
            }
        }
        record.result = out.err;
        records_.push_back(record);
        return out;
    }

    // Builds the reply with salt and challenge encrypted under a fresh 16-byte key, which is sent
    // along in data_key. At most one prepare fault is applied, each spoiling one part so that a
    // test can tell which check in the client fires.
    std::string prepareReply(const std::string& s1, const std::string& s2) {
        const PrepareReplyFault fault = takeReplyFault(prepareFault_, prepareFaultTimes_);
        ZefData::LoginPrepareReplyData data;
        if (fault != PrepareReplyFault::NoSalt) data.set_password_salt(s1);
        if (fault != PrepareReplyFault::NoChallenge) data.set_login_challenge(s2);
        const std::string key = randomBytes(16);
        std::string ciphertext;
        CryptUtil::EncryptPayload(data, key, ciphertext);
        ZefData::LoginPrepareReply reply;
        if (fault == PrepareReplyFault::ShortKey) {
            // The payload is still encrypted under the full key; just the copy that is sent is cut
            // to 8 bytes.
            reply.set_data_key(key.substr(0, 8));
        } else if (fault != PrepareReplyFault::NoKey) {
            reply.set_data_key(key);
        }
        // Drops the last byte, so the field is present but the ciphertext is incomplete.
        if (fault == PrepareReplyFault::GarbledCiphertext) ciphertext.pop_back();
        if (fault != PrepareReplyFault::NoCiphertext) reply.set_encrypted_data(ciphertext);
        return reply.SerializeAsString();
    }

    // Second step of a login: checks the credential against what prepare stored, completes that
    // prepare's record and, on success, marks the connection as logged in.
    Outcome login(Connection& conn, const LoopbackPeer::Packet& packet) {
        Outcome out;
        // Without a pending prepare there is no record to complete, so the attempt gets one of its
        // own.
        if (!conn.prepared) {
            LoginRecord record;
            record.connection = packet.connection;
            record.loginSent = true;
            record.lastCommand = kCmdLogin;
            record.result = out.err = kResultNoPrepare;
            records_.push_back(record);
            return out;
        }
        // Used up before the checks: after a wrong password the client has to prepare again and
        // gets a new challenge, unless a fixed one is set.
        conn.prepared = false;
        // This reference holds because nothing is appended to records_ before the method returns.
        LoginRecord& record = records_[conn.record];
        record.loginSent = true;
        record.lastCommand = kCmdLogin;
        out.about = "account=" + record.account + " type=" + std::to_string(conn.type);

        // The text K is derived from: the password's salted digest, or the token named at prepare.
        std::string credential;
        // Looked up again by uid, since the test may have replaced the account after the prepare.
        const Account* account = accountByUid(conn.uid);
        const Token* token = nullptr;
        if (conn.type == 0) {
            if (account != nullptr) credential = account->password;
        } else {
            // The expiry is checked now, not at prepare, so a token that ran out between the two
            // steps is refused.
            token = usableToken(conn.tokenId, conn.uid);
            if (token != nullptr) credential = token->text;
        }

        ZefData::LoginRequest request;
        ZefData::LoginRequestData data;
        if (!request.ParseFromString(packet.body) || !request.has_encrypted_data()) {
            out.err = kResultBadRequest;
        } else if (account == nullptr || (conn.type == 1 && token == nullptr)) {
            // A vanished account or an unusable token gets the same result as a wrong password.
            out.err = kResultWrongCredential;
        } else {
            // K is 32 bytes long. Its first 16 encrypt the login request and its reply; the whole
            // of it is what a token login must present as credential.
            const std::string k = deriveKey(conn.type, credential, conn.s1, conn.s2);
            // The decrypted request must hold the account's password for kind 0 and K itself for
            // kind 1. Prepare has refused other kinds.
            const std::string expected = conn.type == 0 ? account->password : k;
            // A client that derived another K normally fails here already, so an unreadable
            // payload is reported as a wrong credential rather than as a bad request.
            if (!CryptUtil::DecryptPayload(request.encrypted_data(), k.substr(0, 16), data)) {
                out.err = kResultWrongCredential;
            } else {
                record.mode = data.login_mode();
                record.status = data.status().online_status();
                record.machineId = !data.machine_id().empty();
                if (data.credential() != expected) {
                    out.err = kResultWrongCredential;
                } else {
                    // Set before the reply is built: a scripted reply fault spoils what the client
                    // receives, but for the server the login has happened.
                    conn.loggedIn = true;
                    record.loggedIn = true;
                    record.connectionKey = randomConnectionKey();
                    // The connection key is passed by reference, so the record ends up with the
                    // key as a fault altered it.
                    out.body = loginReply(account->uid, record.connectionKey, k);
                    out.about += " mode=" + std::to_string(data.login_mode());
                }
            }
        }
        record.result = out.err;
        return out;
    }

    // Encrypts uid and connection key under the first 16 bytes of K, so a client that derived K
    // can read them. Key faults change the caller's string, while uid is a copy and the account
    // keeps its own.
    std::string loginReply(uint64_t uid, std::string& connectionKey, const std::string& k) {
        const LoginReplyFault fault = takeReplyFault(loginFault_, loginFaultTimes_);
        // Clears bytes 4 to 7, the second of the four words, and leaves the length at 16.
        if (fault == LoginReplyFault::ZeroKeyWord) connectionKey.replace(4, 4, std::string(4, '\0'));
        if (fault == LoginReplyFault::ShortKey) connectionKey.resize(8);
        if (fault == LoginReplyFault::EmptyKey) connectionKey.clear();
        // Sends the field with the value 0, unlike NoUid below, which leaves the field out.
        if (fault == LoginReplyFault::ZeroUid) uid = 0;
        ZefData::LoginReplyData data;
        if (fault != LoginReplyFault::NoUid) data.set_uid(uid);
        if (fault != LoginReplyFault::NoKey) data.set_connection_key(connectionKey);
        std::string ciphertext;
        CryptUtil::EncryptPayload(data, k.substr(0, 16), ciphertext);
        if (fault == LoginReplyFault::GarbledCiphertext) ciphertext.pop_back();
        ZefData::LoginReply reply;
        if (fault != LoginReplyFault::NoCiphertext) reply.set_encrypted_data(ciphertext);
        return reply.SerializeAsString();
    }

    // Serves the commands of a logged-in connection, with mutex_ held by handle(). A request that
    // does not parse is refused before anything is issued.
    Outcome session(unsigned command, const LoopbackPeer::Packet& packet) {
        Outcome out;
        const uint32_t now = nowLocked();
        switch (command) {
            case kCmdLogout:
                out.body = ZefData::EmptyPacket().SerializeAsString();
                break;
            case kCmdHeartbeat: {
                ZefData::HeartbeatReply reply;
                // The number comes from the peer, so it does not depend on which connections have
                // logged in.
                reply.set_ccu(static_cast<uint32_t>(peer_->openConnections()));
                out.body = reply.SerializeAsString();
                break;
            }
            case kCmdLoginToken: {
                ZefData::LoginTokenGetRequest request;
                // Type 0 asks for a short-term token and type 1 for a long-term one; anything
                // higher is refused.
                if (!request.ParseFromString(packet.body) || request.token_type() > 1) {
                    out.err = kResultBadRequest;
                    break;
                }
                Token token;
                token.id = nextTokenId_++;
                // 16 random bytes give a text of 32 characters. This text, not the bytes, is the
                // credential in a later token login.
                token.text = upperHex(randomBytes(16));
                token.longTerm = request.token_type() == 1;
                token.expiry = now + (token.longTerm ? longLifetime_ : shortLifetime_);
                token.uid = connections_[packet.connection].uid;
                // Added to the list that planted tokens are in, so a later prepare can name it by
                // id. Earlier tokens of the same account remain usable.
                tokens_.push_back(token);
                ZefData::LoginTokenGetReply reply;
                reply.set_token_id(token.id);
                reply.set_login_token(token.text);
                reply.set_expiry_time(token.expiry);
                out.body = reply.SerializeAsString();
                out.about = "token_type=" + std::to_string(request.token_type()) +
                            " token_id=" + std::to_string(token.id);
                break;
            }
            case kCmdSessionToken: {
                ZefData::SessionTokenGetRequest request;
                if (!request.ParseFromString(packet.body)) {
                    out.err = kResultBadRequest;
                    break;
                }
                // A reference into the map: the assignment below replaces the latest token of this
                // app id, whichever connection asked before.
                std::string& token = sessionTokens_[request.app_id()];
                token = upperHex(randomBytes(16));
                // The values follow the order of Token's fields. The id is 0 because session
                // tokens are looked up by their text, and the uid ties the token to the account of
                // this connection.
                issuedSessionTokens_.push_back(Token{0, token, now + sessionLifetime_, false,
                                                     connections_[packet.connection].uid});
                ZefData::SessionTokenGetReply reply;
                reply.set_session_token(token);
                reply.set_expiry_time(now + sessionLifetime_);
                out.body = reply.SerializeAsString();
                out.about = "app_id=" + std::to_string(request.app_id());
                break;
            }
            case kCmdOauthToken: {
                ZefData::AppOauthLoginRequest request;
                if (!request.ParseFromString(packet.body)) {
                    out.err = kResultBadRequest;
                    break;
                }
                ZefData::AppOauthLoginReply reply;
                // Texts 1 and 4 are random and not kept. Texts 2 and 5 follow from the request, so
                // a test can predict them: app id 42 gives "app-42" and "oauth-42".
                reply.set_token_text1(upperHex(randomBytes(16)));
                reply.set_token_text2("app-" + std::to_string(request.app_id()));
                reply.set_token_text4(upperHex(randomBytes(16)));
                reply.set_token_text5("oauth-" + std::to_string(request.app_id()));
                out.body = reply.SerializeAsString();
                out.about = "app_id=" + std::to_string(request.app_id());
                break;
            }
            case kCmdSsoKey: {
                // One key for the whole server: a new request from any connection replaces the one
                // lastSsoKey() returns.
                ssoKey_ = upperHex(randomBytes(16));
                ZefData::SsoKeyGetReply reply;
                reply.set_sso_key(ssoKey_);
                reply.set_expiry_time(now + ssoLifetime_);
                out.body = reply.SerializeAsString();
                break;
            }
            // Reached when a command is added to kServedCommands without a case of its own here.
            default:
                out.err = kResultBadRequest;
                break;
        }
        return out;
    }

    // An exact account name wins, so an account whose name consists of digits is found before
    // another with that uid. Needs mutex_ held, and the returned pointer must not be kept beyond
    // it.
    const Account* findAccount(const std::string& text, uint32_t type) const {
        auto it = accounts_.find(text);
        if (it != accounts_.end()) return &it->second;
        // A re-login names the account by its uid.
        if (type == 1 && allDigits(text)) {
            try {
                // Twenty nines pass allDigits but exceed 64 bits, so std::stoull throws and the
                // account counts as unknown.
                return accountByUid(std::stoull(text));
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        return nullptr;
    }

    // Uid 0 stands for no account. If several accounts share a uid, the first in name order is
    // returned.
    const Account* accountByUid(uint64_t uid) const {
        if (uid == 0) return nullptr;
        for (const auto& a : accounts_) {
            if (a.second.uid == uid) return &a.second;
        }
        return nullptr;
    }

    // The token must belong to the uid found at prepare, so naming another account's token id does
    // not help. Id 0 means that none was named. The pointer is valid until tokens_ grows, hence
    // only under the lock.
    const Token* usableToken(uint64_t id, uint64_t uid) const {
        if (id == 0) return nullptr;
        for (const Token& t : tokens_) {
            if (t.id == id && t.uid == uid && t.expiry > nowLocked() && !t.text.empty()) return &t;
        }
        return nullptr;
    }

    // Not owned. The peer's responders hold this object, so an owning pointer here would form a
    // cycle.
    LoopbackPeer* const peer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Account> accounts_;
    std::vector<Token> tokens_;
    uint64_t nextTokenId_ = 7001;
    std::map<int, Connection> connections_;
    std::vector<LoginRecord> records_;
    std::map<uint32_t, std::string> sessionTokens_;
    // Keeps the tokens that sessionTokens_ has already replaced, for isSessionToken().
    std::vector<Token> issuedSessionTokens_;
    std::string ssoKey_;
    uint32_t shortLifetime_ = 3600;
    // In seconds: 30 days of 86400 each.
    uint32_t longLifetime_ = 2592000;
    uint32_t sessionLifetime_ = 7200;
    uint32_t ssoLifetime_ = 7200;
    uint32_t minimumVersion_ = 0;
    bool captchaRequired_ = false;
    std::string fixedChallenge_;
    // 0 means that the real clock is used.
    uint32_t frozenTime_ = 0;
    std::map<unsigned, Fault> faults_;
    PrepareReplyFault prepareFault_ = PrepareReplyFault::None;
    // A negative count stands for no limit.
    int prepareFaultTimes_ = -1;
    LoginReplyFault loginFault_ = LoginReplyFault::None;
    int loginFaultTimes_ = -1;
    LogSink sink_;
    LoginListener loginListener_;
};

namespace {
// Read by both install() and the destructor, so a command added here is also detached again. A
// command that is not listed does not reach Impl; kCmdKick is absent because the server pushes it
// and does not answer it.
constexpr unsigned kServedCommands[] = {
    LoginServer::kCmdPrepare,      LoginServer::kCmdLogin,        LoginServer::kCmdLogout,
    LoginServer::kCmdHeartbeat,    LoginServer::kCmdLoginToken,   LoginServer::kCmdSessionToken,
    LoginServer::kCmdOauthToken,   LoginServer::kCmdSsoKey,
};
}  // namespace

LoginServer::LoginServer() : LoginServer(uint16_t(0)) {}

// peer_ is set from ownPeer_, so ownPeer_ has to be declared before it in the class.
LoginServer::LoginServer(uint16_t port) : ownPeer_(std::make_unique<LoopbackPeer>(port)), peer_(ownPeer_.get()) {
    install();
}

// Uses a peer owned by the caller, which must outlive this object because the destructor still
// calls it.
LoginServer::LoginServer(LoopbackPeer& peer) : peer_(&peer) { install(); }

void LoginServer::install() {
    impl_ = std::make_shared<Impl>(peer_);
    for (unsigned command : kServedCommands) {
        // The responder holds the state, so a request being answered while the server goes
        // away still finds it.
        std::shared_ptr<Impl> impl = impl_;
        // Captures the local shared pointer rather than this, so answering a packet does not touch
        // the LoginServer object.
        peer_->replyTo(command, LoopbackPeer::Responder([impl, command](const LoopbackPeer::Packet& packet) {
                           return impl->respond(command, packet);
                       }));
    }
}

LoginServer::~LoginServer() {
    // Unanswered from now on; an own peer then stops its thread before the state goes.
    for (unsigned command : kServedCommands) peer_->replyTo(command, LoopbackPeer::Responder());
    // Does nothing for a caller's peer, which goes on running without these responders.
    ownPeer_.reset();
}

LoopbackPeer& LoginServer::peer() { return *peer_; }
std::string LoginServer::address() const { return peer_->address(); }
uint16_t LoginServer::port() const { return peer_->port(); }

void LoginServer::addAccount(const Account& account) { impl_->addAccount(account); }
// Leaves the salt empty, so Impl::addAccount draws a random one.
void LoginServer::addAccount(const std::string& account, uint64_t uid, const std::string& password) {
    Account a;
    a.account = account;
    a.uid = uid;
    a.password = password;
    impl_->addAccount(a);
}
void LoginServer::plantToken(const Token& token) { impl_->plantToken(token); }
std::vector<LoginServer::Token> LoginServer::tokens() const { return impl_->tokens(); }
void LoginServer::setLifetimes(uint32_t shortTerm, uint32_t longTerm, uint32_t sessionToken, uint32_t ssoKey) {
    impl_->setLifetimes(shortTerm, longTerm, sessionToken, ssoKey);
}
void LoginServer::setMinimumVersion(uint32_t version) { impl_->setMinimumVersion(version); }
void LoginServer::setCaptchaRequired(bool required) { impl_->setCaptchaRequired(required); }
void LoginServer::setFixedChallenge(const std::string& s2) { impl_->setFixedChallenge(s2); }
void LoginServer::setServerTime(uint32_t seconds) { impl_->setServerTime(seconds); }
void LoginServer::advanceServerTime(uint32_t seconds) { impl_->advanceServerTime(seconds); }
uint32_t LoginServer::serverTime() const { return impl_->serverTime(); }
void LoginServer::setFault(unsigned command, const Fault& fault) { impl_->setFault(command, fault); }
void LoginServer::setPrepareReplyFault(PrepareReplyFault fault, int times) {
    impl_->setPrepareReplyFault(fault, times);
}
void LoginServer::setLoginReplyFault(LoginReplyFault fault, int times) { impl_->setLoginReplyFault(fault, times); }
void LoginServer::clearFaults() { impl_->clearFaults(); }
int LoginServer::kick() { return impl_->kickAll(); }
bool LoginServer::kick(int connection) { return impl_->kickOne(connection); }
std::vector<LoginServer::LoginRecord> LoginServer::logins() const { return impl_->logins(); }
bool LoginServer::waitForLogins(size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitForLogins(count, timeout);
}
std::string LoginServer::lastSessionToken(uint32_t appId) const { return impl_->lastSessionToken(appId); }
std::string LoginServer::lastSsoKey() const { return impl_->lastSsoKey(); }
bool LoginServer::isSessionToken(uint64_t uid, const std::string& token) const {
    return impl_->isSessionToken(uid, token);
}
std::vector<int> LoginServer::loggedInConnections() const { return impl_->loggedInConnections(); }
uint64_t LoginServer::connectionUid(int connection) const { return impl_->connectionUid(connection); }
void LoginServer::setLoginListener(LoginListener listener) { impl_->setLoginListener(std::move(listener)); }
void LoginServer::setLogSink(LogSink sink) { impl_->setLogSink(std::move(sink)); }

// Derives K, 32 raw bytes, from the credential and the prepare reply. For kind 0 the password and
// s1 are hashed and written as 64 upper-case hex characters; with a 16-byte s2 the second hash
// then covers 80 bytes. For other kinds the token text is used directly and s1 plays no part.
// Changing the order or the letter case here makes the server refuse clients that follow the
// scheme.
std::string LoginServer::deriveKey(uint32_t loginType, const std::string& credential, const std::string& s1,
                                   const std::string& s2) {
    const std::string text = loginType == 0 ? upperHex(sha256(credential + s1)) : credential;
    return sha256(text + s2);
}

}  // namespace ZefTest
