#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "Manager/account/ISessionManager.h"
#include "host/basekit/TaskPool.h"
#include "host/datamodel/OAuthTokenInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefData {
class AppOauthLoginReply;
class AppOauthLoginRequest;
class EmptyPacket;
class HeartbeatReply;
class LoginTokenGetReply;
class LoginTokenGetRequest;
class SessionTokenGetReply;
class SessionTokenGetRequest;
class SsoKeyGetReply;
}  // namespace ZefData

namespace ZefCore {

class ConnectionManager;

// The tokens of the signed-in session: the long-term login token (kept in the database for an
// account that remembers its password), the short-term one (renewed by the "token_update" auto
// task and handed to the connection manager for a re-login), the single-sign-on key, and one
// session token and one OAuth token per application, handed out by blocking getters. Also the
// heartbeat's user count, the connection manager, the logout and the server's kick.
//
// Locks, never nested: the session lock (user count, forced-exit handle, logout sent), the
// token lock (login tokens, single-sign-on key, session tokens, their condition), the OAuth lock
// (OAuth tokens, their condition). A getter sends its request and waits under its lock; signals are emitted
// after the lock is released, so their handlers may call the getters.
//
// The replies of the blocking getters (278, 439, 442) are handled on the thread that delivers
// them, so that a getter waiting on any other thread, the logic thread included, is woken. The
// other replies and the kick move to the logic thread.
//
// Registry object, reached through ISessionManager.
class SessionManager : public ISessionManager,
                       public Net::ZefC2STunnelBase<SessionManager>,
                       public Net::ZefS2CTunnelBase<SessionManager> {
public:
    SessionManager();
    ~SessionManager() override;
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // ISessionManager
    void initFromDatabase() override;
    void sendTokenRequests() override;
    bool getLaunchFlag() override;
    bool getSsoKey(boost::shared_ptr<Data::TokenInfo>& out) override;
    bool getSessionToken(boost::shared_ptr<Data::TokenInfo>& out, unsigned appId) override;
    void updateShortTermLoginToken() override;
    bool getOAuthToken(boost::shared_ptr<Data::OAuthTokenInfo>& out, unsigned appId, unsigned context) override;
    void reconnectNow() override;
    unsigned getReconnectState() override;
    void logout(bool flag) override;
    unsigned getCcu() override;

    // Tunnels
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;

    // Typed handlers: these move to the logic thread ...
    void onLogoutReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                       boost::shared_ptr<ZefData::EmptyPacket> reply, boost::shared_ptr<ZefData::EmptyPacket> request);
    void onHeartbeatReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                          boost::shared_ptr<ZefData::HeartbeatReply> reply,
                          boost::shared_ptr<ZefData::EmptyPacket> request);
    void onLoginTokenGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                              boost::shared_ptr<ZefData::LoginTokenGetReply> reply,
                              boost::shared_ptr<ZefData::LoginTokenGetRequest> request);
    void onSessionKicked(unsigned command, unsigned result, unsigned serverTime,
                         boost::shared_ptr<ZefData::EmptyPacket> push);
    // ... these run on the delivering thread.
    void onSessionTokenGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::SessionTokenGetReply> reply,
                                boost::shared_ptr<ZefData::SessionTokenGetRequest> request);
    void onAppOauthLoginReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                              boost::shared_ptr<ZefData::AppOauthLoginReply> reply,
                              boost::shared_ptr<ZefData::AppOauthLoginRequest> request);
    void onSsoKeyGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                          boost::shared_ptr<ZefData::SsoKeyGetReply> reply,
                          boost::shared_ptr<ZefData::EmptyPacket> request);

    // The periodic forced exit after a logout that got no reply; moves to the logic thread.
    void forceExitApplication();

    // The connection manager this session owns.
    std::shared_ptr<ConnectionManager> connectionManager() const { return connectionManager_; }

private:
    // Configuration values read once per manager; `fallback` while the store lacks them.
    int32_t waitSeconds(std::optional<int32_t>& cache);
    uint32_t unsignedOnce(std::optional<uint32_t>& cache, uint32_t id, uint32_t fallback);

    bool isTokenExpired(const Data::TokenInfo& token);
    bool isOAuthTokenExpired(const Data::OAuthTokenInfo& token);
    bool isLoginTokenAboutToExpire(const Data::TokenInfo& token, bool longTerm);
    bool usable(const Data::TokenInfo& token) { return !token.token.empty() && !isTokenExpired(token); }
    bool usable(const Data::OAuthTokenInfo& token) {
        return !token.firstText.empty() && !token.fourthText.empty() && !isOAuthTokenExpired(token);
    }

    // A token text from the server: not empty and bounded. False after the refusal line.
    static bool checkTokenText(unsigned command, const std::string& text, const char* field);
    void sendLoginTokenRequest(uint32_t type);
    // Whether the signed-in account may remember its password, with its id in `uid`; nothing
    // (after the line) without the own id or the login history.
    std::optional<bool> ownAccountRemembersPassword(uint64_t& uid);
    // `appId`, or this client's own when it is 0 (0 still, with a line, without a configuration).
    unsigned appIdOrOwn(unsigned appId);
    void sendAppOauthLoginRequest(unsigned appId, unsigned context);
    // Waits, with `lock` held on entry and return, until `replies` moves past `seen` or the
    // deadline passes; false on time-out.
    bool waitForReply(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int32_t seconds,
                      const std::function<uint64_t()>& replies, uint64_t seen);
    // True (after the line) when the caller is the network manager's delivering thread, which
    // must not wait for a reply it would deliver itself.
    bool refuseWait(unsigned command);
    void startQuitApp();

    std::mutex sessionMutex_;
    uint32_t ccu_ = 0;
    ZefTaskManager::TaskHandle forcedExit_;
    // Set when the logout request (271) goes out; never reset.
    bool logoutSent_ = false;

    std::mutex tokenMutex_;
    std::condition_variable tokenCondition_;
    Data::TokenInfo longTermToken_;
    Data::TokenInfo shortTermToken_;
    Data::TokenInfo ssoKey_;
    std::unordered_map<uint32_t, Data::TokenInfo> sessionTokens_;
    // Replies received per record (errors included), so that a waiter wakes for its own only.
    uint64_t ssoReplies_ = 0;
    std::unordered_map<uint32_t, uint64_t> sessionReplies_;

    std::mutex oauthMutex_;
    std::condition_variable oauthCondition_;
    std::unordered_map<uint32_t, Data::OAuthTokenInfo> oauthTokens_;
    std::unordered_map<uint32_t, uint64_t> oauthReplies_;

    // Read once: guarded by configMutex_.
    std::mutex configMutex_;
    std::optional<int32_t> ssoWait_, sessionWait_, oauthWait_, logoutWait_;
    std::optional<uint32_t> longTermWindow_, shortTermWindow_, sessionMargin_, oauthLifetime_;

    std::atomic<bool> quitStarted_{false};
    std::atomic<bool> logoutFlag_{false};

    std::shared_ptr<ConnectionManager> connectionManager_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
