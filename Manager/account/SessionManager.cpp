/*
 * Obtains the account's login, session, single-sign-on and OAuth credentials from the server,
 * caches them in memory, and sees the session through heartbeat, logout and kick. A blocking
 * getter notes a reply counter, sends its request and waits under one lock; the matching handler
 * stores the value, raises the counter and wakes it. For login tokens nobody waits: the handler
 * moves to the logic thread, keeps the token, and passes the long-term one to the database or the
 * short-term one to the connection manager. Replies coming through the tunnel are routed by
 * command number in onC2SReply. initFromDatabase has to run before sendTokenRequests if a stored
 * long-term token is to spare a new request.
 */
#include "Manager/account/SessionManager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include <boost/make_shared.hpp>

#include "Manager/account/ConnectionManager.h"
#include "Manager/account/ILoginHistoryManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/AppState.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/net/IZefNetworkManager.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

constexpr const char* kTokensTag = "ZefAuthTokens";
constexpr const char* kLogoutTag = "ZefLogout";
// The longest wait whose milliseconds fit a signed 32-bit count.
constexpr int64_t kMaxWaitSeconds = 2147483;

// field - margin, stopping at 0 (expired) instead of wrapping to a far future.
int64_t minusMargin(uint32_t field, uint32_t margin) { return field > margin ? int64_t(field) - margin : 0; }

// False when there is no own-info manager or it has no id to give, so callers must test the result
// before they use `uid`.
bool myUid(uint64_t& uid) {
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    return myInfo && myInfo->getMyUid(uid);
}

}  // namespace

SessionManager::SessionManager() : connectionManager_(std::make_shared<ConnectionManager>()) {
    // Attached only in the body, when all members exist: from here on replies may arrive, and the
    // handlers use connectionManager_ and callbacks_ without testing them.
    attachC2STunnel();
    attachS2CTunnel();
}

SessionManager::~SessionManager() {
    // The tunnels go first so that no new packet starts a handler; only then is the work that
    // earlier packets posted cancelled. In the other order a late packet could post work after the
    // cancel.
    detachS2CTunnel();
    detachC2STunnel();
    callbacks_.cancelAll();
    // Only now, once no posted work runs: the reply handler that clears it runs as such work.
    ZefTaskManager::TaskHandle forcedExit;
    {
        // The handle is moved out under the lock and released after it, so the release itself
        // never runs with sessionMutex_ held.
        std::lock_guard<std::mutex> lock(sessionMutex_);
        forcedExit = std::move(forcedExit_);
    }
    forcedExit.reset();
    connectionManager_.reset();
    // The token records, OAuth ones included, wipe their texts as they go.
}

// --- Configuration ------------------------------------------------------------------------------

int32_t SessionManager::waitSeconds(std::optional<int32_t>& cache) {
    // Held across the configuration read too, so that threads asking for the first time together
    // still read the value only once.
    std::lock_guard<std::mutex> lock(configMutex_);
    if (!cache) {
        // Stays 10 when there is no configuration. Whichever value results is cached, so a
        // configuration that turns up or changes later has no effect on this manager.
        int32_t value = 10;
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            config->getInt(Config::Ids::kTokenGetterMaxWait, value);
        }
        cache = value;
    }
    return *cache;
}

uint32_t SessionManager::unsignedOnce(std::optional<uint32_t>& cache, uint32_t id, uint32_t fallback) {
    std::lock_guard<std::mutex> lock(configMutex_);
    // `fallback` counts only on the call that fills the cache; later calls get the cached value
    // whatever they pass.
    if (!cache) {
        uint32_t value = fallback;
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) config->getUInt(id, value);
        cache = value;
    }
    return *cache;
}

unsigned SessionManager::appIdOrOwn(unsigned appId) {
    if (appId != 0) return appId;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) return config->getAppId();
    Logger::LogA(3, "ZefConfigManager", "get_config_manager_failed");
    return 0;
}

bool SessionManager::getLaunchFlag() {
    bool flag = false;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) config->getBool(Config::Ids::kLaunchFlag, flag);
    return flag;
}

// --- Expiry -------------------------------------------------------------------------------------

bool SessionManager::isTokenExpired(const Data::TokenInfo& token) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        // Without a configuration there is no server time to compare with, so the token counts as
        // expired and a getter asks for a new one instead of handing out a stale one.
        return true;
    }
    // Compared with the server's time, not the local clock. Equality counts as expired: with an
    // expiry of 1000 the token holds at 999 and is gone at 1000. A record never filled, with
    // expiry 0, is expired as well.
    return token.expiry <= static_cast<int64_t>(config->getServerTime());
}

bool SessionManager::isOAuthTokenExpired(const Data::OAuthTokenInfo& token) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return true;
    }
    return token.expiry <= static_cast<int64_t>(config->getServerTime());
}

bool SessionManager::isLoginTokenAboutToExpire(const Data::TokenInfo& token, bool longTerm) {
    // Each kind of login token has its own renewal window, read once. This takes configMutex_, so
    // callers copy what they need and let go of tokenMutex_ before they come here.
    const uint32_t window = longTerm ? unsignedOnce(longTermWindow_, Config::Ids::kLongTermLoginTokenRenewWindow, 1296000)
                                     : unsignedOnce(shortTermWindow_, Config::Ids::kShortTermLoginTokenRenewWindow, 900);
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return true;
    }
    // Due once the server's time plus the window reaches the expiry: at time 5000 with a window of
    // 900, a token expiring at 5900 is due and one at 5901 is not. The sum is made in 64 bits so
    // that a large window cannot wrap it.
    return token.expiry <= static_cast<int64_t>(uint64_t(config->getServerTime()) + window);
}

// --- Start-up and the login tokens ----------------------------------------------------------------

void SessionManager::initFromDatabase() {
    uint64_t uid = 0;
    if (!myUid(uid)) {
        ZEF_VERIFY("Failed to get my id");
        return;
    }
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) {
        ZEF_VERIFY("Failed to get db manager");
        return;
    }
    Data::LoginInfo stored;
    // With no stored record the long-term token stays as it was, and sendTokenRequests will find
    // it incomplete and ask for one.
    if (!db->getLoginInfo(uid, stored)) return;
    // Taken only after the database read, so that token getters are not held up by it.
    std::lock_guard<std::mutex> lock(tokenMutex_);
    longTermToken_ = Data::TokenInfo(stored.tokenId, stored.credential, stored.tokenExpiry);
}

void SessionManager::sendLoginTokenRequest(uint32_t type) {
    auto request = boost::make_shared<ZefData::LoginTokenGetRequest>();
    // 1 asks for the long-term token, 0 for the short-term one. The reply handler reads the type
    // back from this request to decide where the token belongs.
    request->set_token_type(type);
    sendRequest<ZefData::Cmd::kLoginTokenGet>(&SessionManager::onLoginTokenGetReply, 0ULL, request);
}

// Three outcomes: true, false, or nothing when it cannot be told. Callers must keep nothing apart
// from false, since false leads to a short-term token request and nothing to no login token
// request at all.
std::optional<bool> SessionManager::ownAccountRemembersPassword(uint64_t& uid) {
    if (!myUid(uid)) {
        ZEF_VERIFY("Failed to get my id");
        return std::nullopt;
    }
    std::shared_ptr<ILoginHistoryManager> history = getLoginHistoryManager();
    if (!history) {
        ZEF_VERIFY("Failed to get login history manager");
        return std::nullopt;
    }
    return history->rememberPasswordBehaviour(uid);
}

void SessionManager::sendTokenRequests() {
    uint64_t uid = 0;
    const std::optional<bool> remembers = ownAccountRemembersPassword(uid);
    if (remembers && *remembers) {
        Data::TokenInfo longTerm;
        {
            // A copy is taken because the checks below read the configuration, which has its own
            // lock, and the locks are not to be nested.
            std::lock_guard<std::mutex> lock(tokenMutex_);
            longTerm = longTermToken_;
        }
        // All three parts are needed. A record whose text was cleared for an account that did not
        // remember its password still has its id and expiry, yet counts as incomplete here.
        const bool complete = longTerm.id != 0 && !longTerm.token.empty() && longTerm.expiry != 0;
        if (!complete || isLoginTokenAboutToExpire(longTerm, true)) sendLoginTokenRequest(1);
    } else if (remembers) {
        // An account that does not remember its password gets a new short-term token on each call,
        // without a look at the one already held; updateShortTermLoginToken is the variant that
        // checks first.
        sendLoginTokenRequest(0);
    }
    boost::shared_ptr<Data::TokenInfo> own;
    // The result is dropped: the call is there to fill the cache for this client's own
    // application, which id 0 stands for. It may block for the session wait if no usable token is
    // cached.
    getSessionToken(own, 0);
}

void SessionManager::updateShortTermLoginToken() {
    uint64_t uid = 0;
    const std::optional<bool> remembers = ownAccountRemembersPassword(uid);
    // Only an account known not to remember its password uses the short-term token; an unknown
    // answer also ends here.
    if (!remembers || *remembers) return;
    Data::TokenInfo shortTerm;
    {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        // The expiry is the only part the check below reads, so the credential itself is not
        // copied.
        shortTerm.expiry = shortTermToken_.expiry;
    }
    // Expiry 0 is the state before the first short-term token has arrived.
    if (shortTerm.expiry == 0 || isLoginTokenAboutToExpire(shortTerm, false)) sendLoginTokenRequest(0);
}

void SessionManager::onLoginTokenGetReply(unsigned command, unsigned result, unsigned serverTime,
                                          unsigned long long context,
                                          boost::shared_ptr<ZefData::LoginTokenGetReply> reply,
                                          boost::shared_ptr<ZefData::LoginTokenGetRequest> request) {
    // True means the call was handed to the logic thread, where the handler starts again with the
    // same arguments and passes this test. The work is tied to callbacks_, which the destructor
    // cancels.
    if (Framework::moveToLogicThread(callbacks_, this, &SessionManager::onLoginTokenGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed or partial reply leaves the token held so far in place, and nothing is asked again
    // from here.
    if (result != 0 || !reply->has_login_token() || !reply->has_expiry_time()) {
        Logger::LogA(3, kTokensTag, "on_login_tkn_get_rep|err=%u", result);
        return;
    }
    // A re-login names its token by id: a token without one signs nobody in.
    if (!Net::RecordCheck(kTokensTag, command)
             .key(reply->token_id(), "token_id")
             .rule(!reply->login_token().empty(), "login_token empty")
             .text(reply->login_token(), Net::RecordLimits::kTokenBytes, "login_token")
             .accepted()) {
        return;
    }
    const Data::TokenInfo token(reply->token_id(), reply->login_token(), reply->expiry_time());
    // The kind of token is taken from the request that was sent. A type other than 0 or 1 stores
    // nothing.
    if (request->token_type() == 1) {
        std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
        // A missing database does not end the handler: the token is still kept in memory for this
        // run.
        if (!db) ZEF_VERIFY("Failed to get db manager");
        uint64_t uid = 0;
        // Asked again now, not remembered from the time of the request, because the user's choice
        // may have changed while the reply was under way. The call also supplies the id that the
        // token is saved under.
        const std::optional<bool> remembers = ownAccountRemembersPassword(uid);
        if (!remembers) return;
        Data::TokenInfo kept = token;
        // An account that may not remember its password keeps no credential.
        if (!*remembers) kept.token.clear();
        {
            std::lock_guard<std::mutex> lock(tokenMutex_);
            longTermToken_ = kept;
        }
        // Saved after the token lock is released, so that getters do not wait for the database.
        if (db) db->saveLoginToken(uid, kept);
    } else if (request->token_type() == 0) {
        {
            std::lock_guard<std::mutex> lock(tokenMutex_);
            shortTermToken_ = token;
        }
        // Passed from the local copy, outside the token lock.
        connectionManager_->setShortTermLoginToken(token.id, token.token);
    }
}

// --- Blocking getters -----------------------------------------------------------------------------

bool SessionManager::checkTokenText(unsigned command, const std::string& text, const char* field) {
    return Net::RecordCheck(kTokensTag, command)
        .rule(!text.empty(), "token empty")
        .text(text, Net::RecordLimits::kTokenBytes, field)
        .accepted();
}

bool SessionManager::refuseWait(unsigned command) {
    // The getters call this after sending, so a refused caller has still started the request, and
    // a later call can find the token in the cache.
    if (!Net::isNetworkDeliveryThread()) return false;
    Logger::LogA(2, kTokensTag, "token_wait_refused|cmd=%u", command);
    return true;
}

bool SessionManager::waitForReply(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                  int32_t seconds, const std::function<uint64_t()>& replies, uint64_t seen) {
    // With a wait of 0 or less the getter fails at once, though its request is already out and the
    // reply will still fill the cache.
    if (seconds <= 0) return false;
    // Capped so that the milliseconds fit: 2147483 seconds make 2147483000, below the signed
    // 32-bit limit of 2147483647, while one second more would pass it. A steady clock keeps
    // changes of the system time from moving the deadline.
    const auto deadline = Clock::steadyNow() + std::chrono::seconds(std::min<int64_t>(seconds, kMaxWaitSeconds));
    // One condition serves several records, so a wake-up may be for another one. The counter
    // settles it: a waiter that saw 4 goes on waiting until its own record's counter reads
    // something else, such as 5.
    return Clock::waitUntil(condition, lock, deadline, [&] { return replies() != seen; });
}

bool SessionManager::getSsoKey(boost::shared_ptr<Data::TokenInfo>& out) {
    // Read before the token lock is taken, because it takes configMutex_.
    const int32_t wait = waitSeconds(ssoWait_);
    std::unique_lock<std::mutex> lock(tokenMutex_);
    if (usable(ssoKey_)) {
        // The caller gets a copy, which a later reply does not change under it.
        out = boost::make_shared<Data::TokenInfo>(ssoKey_);
        return true;
    }
    // Read before the request goes out and under the lock the handler needs to raise it. A reply
    // that comes at once therefore has to wait until this thread is waiting, and cannot be missed.
    const uint64_t seen = ssoReplies_;
    // Its reply handler ends it whatever comes (a failure wakes the waiters too).
    sendEmptyRequest<ZefData::Cmd::kSsoKeyGet>(&SessionManager::onSsoKeyGetReply, 0ULL);
    if (refuseWait(ZefData::Cmd::kSsoKeyGet)) return false;
    if (!waitForReply(tokenCondition_, lock, wait, [this] { return ssoReplies_; }, seen)) return false;
    // Checked again because errors and refused replies raise the counter too, and because a key
    // may arrive with so little time left that the margin makes it expired.
    if (!usable(ssoKey_)) return false;
    out = boost::make_shared<Data::TokenInfo>(ssoKey_);
    return true;
}

bool SessionManager::getSessionToken(boost::shared_ptr<Data::TokenInfo>& out, unsigned appId) {
    const int32_t wait = waitSeconds(sessionWait_);
    std::unique_lock<std::mutex> lock(tokenMutex_);
    // Resolved before anything is looked up: the cache entry, the counter and the request must
    // share one id, since the handler files the reply under the id in the request.
    appId = appIdOrOwn(appId);
    // An application asked for the first time gets an empty entry here, which usable() rejects for
    // its empty text.
    Data::TokenInfo& entry = sessionTokens_[appId];
    if (usable(entry)) {
        out = boost::make_shared<Data::TokenInfo>(entry);
        return true;
    }
    // Counted per application, so a reply for one application does not end the wait for another.
    const uint64_t seen = sessionReplies_[appId];
    auto request = boost::make_shared<ZefData::SessionTokenGetRequest>();
    request->set_app_id(appId);
    sendRequest<ZefData::Cmd::kSessionTokenGet>(&SessionManager::onSessionTokenGetReply, 0ULL, request);
    if (refuseWait(ZefData::Cmd::kSessionTokenGet)) return false;
    if (!waitForReply(tokenCondition_, lock, wait, [this, appId] { return sessionReplies_[appId]; }, seen)) {
        return false;
    }
    // The map's entries stay where they are: the reference still holds.
    if (!usable(entry)) return false;
    out = boost::make_shared<Data::TokenInfo>(entry);
    return true;
}

void SessionManager::sendAppOauthLoginRequest(unsigned appId, unsigned context) {
    auto request = boost::make_shared<ZefData::AppOauthLoginRequest>();
    request->set_app_id(appId);
    request->set_field3(2);
    sendRequest<ZefData::Cmd::kAppOauthLogin>(&SessionManager::onAppOauthLoginReply,
                                              static_cast<unsigned long long>(context), request);
}

bool SessionManager::getOAuthToken(boost::shared_ptr<Data::OAuthTokenInfo>& out, unsigned appId, unsigned context) {
    const int32_t wait = waitSeconds(oauthWait_);
    // Declared outside the locked block so that the signal can be emitted after the lock is gone;
    // a handler may then call this getter again.
    std::string errorText;
    {
        std::unique_lock<std::mutex> lock(oauthMutex_);
        appId = appIdOrOwn(appId);
        Data::OAuthTokenInfo& entry = oauthTokens_[appId];
        if (usable(entry)) {
            out = boost::make_shared<Data::OAuthTokenInfo>(entry);
            return true;
        }
        const uint64_t seen = oauthReplies_[appId];
        sendAppOauthLoginRequest(appId, context);
        // Kept in a variable instead of returning at once, so that a refused caller too gets the
        // entry and the signal of the failure path below.
        const bool refused = refuseWait(ZefData::Cmd::kAppOauthLogin);
        if (!refused && waitForReply(oauthCondition_, lock, wait, [this, appId] { return oauthReplies_[appId]; }, seen) &&
            usable(entry)) {
            out = boost::make_shared<Data::OAuthTokenInfo>(entry);
            return true;
        }
        // Unlike the other getters, this one fills `out` on failure as well, with the entry as it
        // stands, perhaps empty or expired. Callers must go by the return value, not by whether
        // `out` is set.
        out = boost::make_shared<Data::OAuthTokenInfo>(entry);
        // A reply can succeed and still bring no usable token; its fifth text is then what the
        // signal carries. It is empty if no reply has stored one.
        errorText = entry.fifthText;
    }
    emitNamedSignal<NamedSignals::OauthError>(errorText);
    return false;
}

// --- Replies of the blocking getters (delivering thread) ----------------------------------------

void SessionManager::onSsoKeyGetReply(unsigned command, unsigned result, unsigned /*serverTime*/,
                                      unsigned long long /*context*/, boost::shared_ptr<ZefData::SsoKeyGetReply> reply,
                                      boost::shared_ptr<ZefData::EmptyPacket> /*request*/) {
    // Read anew for each reply, before the token lock; it stays 0 without a configuration, and the
    // server's expiry then applies unchanged.
    uint32_t margin = 0;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) config->getUInt(Config::Ids::kSsoKeyExpiryMargin, margin);
    std::lock_guard<std::mutex> lock(tokenMutex_);
    // Both fields must be present. Otherwise the reply is logged and the key held so far stays as
    // it was.
    const bool whole = result == 0 && reply->has_sso_key() && reply->has_expiry_time();
    if (whole && !checkTokenText(command, reply->sso_key(), "sso_key")) {
        // Refused: the waiters still wake and fail.
    } else if (whole) {
        ssoKey_.token = reply->sso_key();
        // The margin makes the key expire early on this side: expiry 1000 with margin 300 is kept
        // as 700, and expiry 200 as 0, which is already expired.
        ssoKey_.expiry = minusMargin(reply->expiry_time(), margin);
    } else {
        Logger::LogA(3, kTokensTag, "on_sso_key_get_rep|err=%u", result);
    }
    // Raised on every path, still under the lock. If a failure skipped it, the waiters would sit
    // out their whole wait.
    ++ssoReplies_;
    // Wakes all, because waiters for the key and for session tokens share this condition; waking
    // just one might pick a thread whose own counter has not moved.
    tokenCondition_.notify_all();
}

void SessionManager::onSessionTokenGetReply(unsigned command, unsigned result, unsigned /*serverTime*/,
                                            unsigned long long /*context*/,
                                            boost::shared_ptr<ZefData::SessionTokenGetReply> reply,
                                            boost::shared_ptr<ZefData::SessionTokenGetRequest> request) {
    // Fetched before tokenMutex_ is taken, since it uses configMutex_.
    const uint32_t margin = unsignedOnce(sessionMargin_, Config::Ids::kSessionTokenExpiryMargin, 300);
    const uint32_t appId = request->app_id();
    boost::shared_ptr<Data::TokenInfo> updated;
    {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        const bool whole = result == 0 && reply->has_session_token() && reply->has_expiry_time();
        if (whole && !checkTokenText(command, reply->session_token(), "session_token")) {
            // Refused: the waiters still wake and fail.
        } else if (whole) {
            Data::TokenInfo& entry = sessionTokens_[appId];
            entry.token = reply->session_token();
            entry.expiry = minusMargin(reply->expiry_time(), margin);
            // Copied under the lock, so the signal below hands out exactly what was stored even if
            // another reply follows at once. It stays null on an error or refusal, and no signal
            // is sent.
            updated = boost::make_shared<Data::TokenInfo>(entry);
        } else {
            Logger::LogA(3, kTokensTag, "on_ss_tkn_get_rep|err=%u", result);
        }
        ++sessionReplies_[appId];
        tokenCondition_.notify_all();
    }
    // After the lock: a handler may ask for a token.
    if (updated) emitNamedSignal<NamedSignals::SessionTokenUpdated>(appId, updated);
}

void SessionManager::onAppOauthLoginReply(unsigned command, unsigned result, unsigned /*serverTime*/,
                                          unsigned long long /*context*/,
                                          boost::shared_ptr<ZefData::AppOauthLoginReply> reply,
                                          boost::shared_ptr<ZefData::AppOauthLoginRequest> request) {
    // The lifetime and the configuration are both fetched before the OAuth lock, to keep the locks
    // apart.
    const uint32_t lifetime = unsignedOnce(oauthLifetime_, Config::Ids::kOAuthTokenLifetime, 1296000);
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    std::lock_guard<std::mutex> lock(oauthMutex_);
    const uint32_t appId = request->app_id();
    Net::RecordCheck check(kTokensTag, command);
    // The texts are checked for length only when the request succeeded. Unlike checkTokenText, no
    // rule here demands that they are filled; usable() later asks for the first and the fourth.
    if (result == 0) {
        check.text(reply->token_text1(), Net::RecordLimits::kTokenBytes, "token_text1")
            .text(reply->token_text2(), Net::RecordLimits::kTokenBytes, "token_text2")
            .text(reply->token_text4(), Net::RecordLimits::kTokenBytes, "token_text4")
            .text(reply->token_text5(), Net::RecordLimits::kTokenBytes, "token_text5");
    }
    if (result == 0 && !check.accepted()) {
        // Refused: the waiter wakes and fails.
    } else if (result == 0) {
        Data::OAuthTokenInfo& entry = oauthTokens_[appId];
        entry.firstText = reply->token_text1();
        entry.secondText = reply->token_text2();
        entry.fourthText = reply->token_text4();
        entry.fifthText = reply->token_text5();
        // The expiry is worked out here from the server's time: at 5000 with the fallback lifetime
        // of 1296000 it becomes 1301000. Without a configuration it is 0, so the token counts as
        // expired from the start.
        entry.expiry = config ? static_cast<int64_t>(uint64_t(config->getServerTime()) + lifetime) : 0;
    } else {
        Logger::LogA(3, kTokensTag, "on_oauth_tkn_get_rep|err=%u", result);
    }
    // Raised for errors and refusals too, so that the getter waiting for this application fails at
    // once and not at its deadline.
    ++oauthReplies_[appId];
    oauthCondition_.notify_all();
}

// --- Heartbeat, reconnect ------------------------------------------------------------------------

void SessionManager::onHeartbeatReply(unsigned command, unsigned result, unsigned serverTime,
                                      unsigned long long context, boost::shared_ptr<ZefData::HeartbeatReply> reply,
                                      boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SessionManager::onHeartbeatReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTokensTag, "on_hb_rep|err=%u", result);
        return;
    }
    Logger::LogA(1, "ZefMain", "db_rep_recv");
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // A heartbeat without a count resets the kept value to 0, but sends no signal.
        ccu_ = reply->has_ccu() ? reply->ccu() : 0;
    }
    // Emitted after the lock is released, so a handler may call getCcu.
    if (reply->has_ccu()) emitNamedSignal<NamedSignals::CcuUpdated>(reply->ccu());
}

unsigned SessionManager::getCcu() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return ccu_;
}

void SessionManager::reconnectNow() { connectionManager_->reconnectNow(); }

unsigned SessionManager::getReconnectState() { return connectionManager_->getReconnectState(); }

// --- Logout and kick -------------------------------------------------------------------------------

void SessionManager::logout(bool flag) {
    if (quitStarted_.load()) {
        Logger::LogA(2, kLogoutTag, "already_exit_process");
        return;
    }
    // The fallback when the configuration gives no value; like the other waits, the first result
    // is kept for the life of the manager.
    int32_t seconds = 3;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        if (!logoutWait_) {
            if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
                config->getInt(Config::Ids::kLogoutReplyWait, seconds);
            } else {
                ZEF_VERIFY("Failed to get config");
            }
            logoutWait_ = seconds;
        }
        seconds = *logoutWait_;
    }
    // Stored before the test for an earlier request, so a second call can still change the flag:
    // startQuitApp passes on the one set last.
    logoutFlag_.exchange(flag);

    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    const uint32_t state = platform ? platform->getConnectionState() : 0;
    // Only states 2 and 3 go on to ask the server. In any other state, or without a platform, the
    // application quits at once and nothing is sent.
    if (state != 2 && state != 3) {
        startQuitApp();
        return;
    }
    // Held until the forced-exit handle is stored. onLogoutReply needs the same lock to take the
    // handle out, so even a very quick reply finds it there and can stop the timer.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // One logout request per session: also a call that raced the reply to the first (the reply
    // drops the forced-exit handle a moment before it starts the quit) sends no second one.
    if (logoutSent_) return;
    logoutSent_ = true;
    // A logout that gets no answer ends the application at once, as its reply would.
    sendEmptyRequest<ZefData::Cmd::kLogout>(&SessionManager::onLogoutReply, flag ? 0ULL : 1ULL);
    Logger::LogA(1, kLogoutTag, "waiting_svr_logout_rep|time%d", seconds);
    // Not above what a signed 32-bit millisecond count holds; nothing left to wait for at 0 or less.
    const unsigned periodMs =
        seconds <= 0 ? 1u : static_cast<unsigned>(std::min<int64_t>(seconds, kMaxWaitSeconds) * 1000);
    ZefTaskManager::CallbackStruct_t task;
    // Guarded by callbacks_, so that the destructor's cancelAll covers this callback as well.
    task.callback = callbacks_.guard([this] { forceExitApplication(); });
    task.jobName = "SessionManager::forceExitApplication";
    forcedExit_ = ZefTaskManager::TaskPool::getInstance()->PeriodicRun(std::move(task), periodMs,
                                                                       ZEF_THREADNAME_TIMER, 0, INT_MAX);
}

// The task is periodic and is not stopped here, so this may run again after the quit has begun;
// startQuitApp lets only the first call through.
void SessionManager::forceExitApplication() {
    if (Framework::moveToLogicThread(callbacks_, this, &SessionManager::forceExitApplication)) return;
    Framework::assertOnLogicThread();
    startQuitApp();
}

void SessionManager::startQuitApp() {
    bool expected = false;
    // A logout without a connection, the forced exit and the logout reply all end here, perhaps
    // close together. The exchange lets exactly one of them reach the platform's quit, and
    // logout() turns away later calls by the same flag.
    if (!quitStarted_.compare_exchange_strong(expected, true)) return;
    Logger::LogA(1, kLogoutTag, "start_quit_app");
    if (std::shared_ptr<Framework::IZefPlatform> platform = getPlatform()) {
        platform->quit(0, logoutFlag_.load() ? 1 : 0, 1, std::wstring());
    }
}

void SessionManager::onLogoutReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                   boost::shared_ptr<ZefData::EmptyPacket> reply,
                                   boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SessionManager::onLogoutReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Success and failure differ only in the log line: the application quits either way, so a
    // server that refuses the logout cannot keep it open.
    if (result == 0) {
        Logger::LogA(1, kLogoutTag, "logout_success");
    } else {
        Logger::LogA(3, kLogoutTag, "on_logout_rep|err=%u", result);
    }
    ZefTaskManager::TaskHandle forcedExit;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        forcedExit = std::move(forcedExit_);
    }
    // The timer is released before the quit starts, and outside sessionMutex_.
    forcedExit.reset();
    startQuitApp();
}

void SessionManager::onSessionKicked(unsigned command, unsigned result, unsigned serverTime,
                                     boost::shared_ptr<ZefData::EmptyPacket> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &SessionManager::onSessionKicked, command, result, serverTime,
                                     push)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Set ahead of the notification and the signal, so that whatever they run already finds the
    // exiting state.
    Utilities::AppState::set(Zef::kAppStateExiting);
    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (platform) platform->notifySessionKicked();
    Logger::LogA(1, kLogoutTag, "session_kicked");
    if (platform) {
        // Emitted before the quit, so that handlers get their turn while the application is still
        // up. A kick sends no logout request and does not go through startQuitApp.
        emitNamedSignal<NamedSignals::SessionKicked>();
        platform->quit(2, 1, 1, std::wstring());
    }
}

// --- Dispatch ------------------------------------------------------------------------------------

void SessionManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                const char* reply, unsigned replyLength, const char* request,
                                unsigned requestLength) {
    // Each command is paired with the handler its request was sent with; the two must stay in
    // step. A new command needs its own case here, since the default drops replies without a log
    // line.
    switch (header.cmd()) {
        case ZefData::Cmd::kLogout:
            Net::dispatchReply<ZefData::Cmd::kLogout>(this, &SessionManager::onLogoutReply, header, context, reply,
                                                      replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kHeartbeat:
            Net::dispatchReply<ZefData::Cmd::kHeartbeat>(this, &SessionManager::onHeartbeatReply, header, context,
                                                         reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kLoginTokenGet:
            Net::dispatchReply<ZefData::Cmd::kLoginTokenGet>(this, &SessionManager::onLoginTokenGetReply, header,
                                                             context, reply, replyLength, request, requestLength);
            break;
        // The handlers of this command and the next two do their work right here on the delivering
        // thread. Moving them to the logic thread would leave a getter that blocks that thread
        // waiting until its deadline.
        case ZefData::Cmd::kSessionTokenGet:
            Net::dispatchReply<ZefData::Cmd::kSessionTokenGet>(this, &SessionManager::onSessionTokenGetReply, header,
                                                               context, reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kAppOauthLogin:
            Net::dispatchReply<ZefData::Cmd::kAppOauthLogin>(this, &SessionManager::onAppOauthLoginReply, header,
                                                             context, reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kSsoKeyGet:
            Net::dispatchReply<ZefData::Cmd::kSsoKeyGet>(this, &SessionManager::onSsoKeyGetReply, header, context,
                                                         reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void SessionManager::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    // The kick is the one push handled here; others pass without effect.
    if (header.cmd() == ZefData::Cmd::kSessionKicked) {
        Net::dispatchPush<ZefData::Cmd::kSessionKicked>(this, &SessionManager::onSessionKicked, header, body, length);
    }
}

}  // namespace ZefCore
