#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "Manager/account/CaptchaManager.h"
#include "Manager/account/ILoginManager.h"
#include "host/datamodel/LoginInfo.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefData {
class LoginPrepareReply;
class LoginPrepareRequest;
class LoginReply;
class LoginRequest;
}  // namespace ZefData

namespace ZefCore {

// Signs the user in over the two-step exchange: the prepare request (256) carries the login
// record's public part under a fresh random key; its reply brings the two values from which the
// login key is derived; the login request (257) carries the credential under that key; its reply
// brings the user id and the connection key. Ends in "LoginComplete" or one failure signal.
//
// Each attempt has a serial, sent as the context of its two requests: a reply or packet status
// of any other serial (a cancelled or ended attempt's) is dropped, so a late answer can neither
// fail nor complete the attempt under way.
//
// Registry object, reached through ILoginManager.
class LoginManager : public ILoginManager,
                     public Net::ZefC2STunnelBase<LoginManager>,
                     public Net::ZefConnectionStatusListenerBase<LoginManager> {
public:
    LoginManager();
    ~LoginManager() override;
    LoginManager(const LoginManager&) = delete;
    LoginManager& operator=(const LoginManager&) = delete;

    // ILoginManager
    void setPreLoginReady(bool ready) override;
    void login(boost::shared_ptr<Data::LoginInfo> record) override;
    void cancelLogin() override;
    void refreshCaptcha() override;
    bool getLoginUid(uint64_t& uid, uint32_t& status) override;

    // Tunnels
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onConnectionStatus(int connectionId, Net::ConnectionStatus status, Net::ConnectionType type) override;

    // Typed handlers (they move to the logic thread themselves).
    void onLoginPrepareReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                             boost::shared_ptr<ZefData::LoginPrepareReply> reply,
                             boost::shared_ptr<ZefData::LoginPrepareRequest> request);
    void onLoginReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                      boost::shared_ptr<ZefData::LoginReply> reply, boost::shared_ptr<ZefData::LoginRequest> request);
    void onGetPacketStatus(unsigned command, unsigned reserved, unsigned status, unsigned long long context);

    // K = SHA-256(H + challenge): H is the upper-case hex text of SHA-256(credential + salt) for
    // a typed password (login type 0), the stored credential itself otherwise. Empty when
    // hashing fails.
    static std::string derivePasswordKey(uint32_t loginType, const std::string& credential, const std::string& salt,
                                         const std::string& challenge);

private:
    // The attempt's steps, all on the logic thread.
    void startLogin(boost::shared_ptr<Data::LoginInfo> record);
    void sendLoginInfo();
    void updateTimeDiff(unsigned serverTime);
    void onConnectFailed();
    // Ends the attempt of that serial, if it is the one under way: idle again, its serial
    // retired. False when it had ended already (or another one runs).
    bool endAttempt(unsigned long long serial);
    // A request of the exchange that got no reply (time-out, refused, lost connection) ends the
    // attempt as its packet status (onGetPacketStatus); true when `result` says so.
    bool endedWithoutReply(unsigned command, unsigned result, unsigned long long context);
    // "LoginError" and the like with a copy of the current login, without its secrets.
    boost::shared_ptr<Data::LoginInfo> recordForSignal() const;
    // Ends the attempt, logs the line and emits "LoginError" (code).
    void failAttempt(unsigned long long serial, unsigned code, const char* line);

    // Written on the logic thread only, under mutex_; read there without it.
    Data::LoginInfo current_;
    uint32_t connectionKey_[4] = {0, 0, 0, 0};
    bool preLoginReady_ = false;  // under mutex_
    CaptchaManager captcha_;
    // The serial of the attempt under way, also after it completed, until cancelLogin; 0 while
    // idle. Changed only by atomic exchange, on the logic thread and by cancelLogin.
    std::atomic<unsigned long long> attempt_{0};
    mutable std::mutex mutex_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
