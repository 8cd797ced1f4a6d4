#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/basekit/TaskPool.h"
#include "host/datamodel/DataFwd.h"
#include "host/framework/SignalManager2.h"
#include "runtime/net/ZefTunnels.h"

namespace ZefCore {

// Brings the signed-in session back after the connection is lost: waits a randomised delay that
// grows with each failed try (brackets of configuration id 1087), disconnects, clears the
// connection key and connects again; once connected, and while the platform says the session
// may sign in again, it hands a login with the stored or short-term login token to the login
// manager. A failed re-login ends the application.
//
// Owned by the session manager through a shared pointer (the delayed attempt refers to it only
// weakly, so a manager that is gone runs nothing); no registry key. It does not use the logic
// thread: every entry point runs on its caller's thread (network status callbacks, the emitter
// of the login signals, a pool worker for the delayed attempt) under the manager's own lock,
// which is released before any signal is emitted or another object is called.
class ConnectionManager final : public std::enable_shared_from_this<ConnectionManager>,
                                public Net::ZefConnectionStatusListenerBase<ConnectionManager> {
public:
    // Values of the state (getReconnectState).
    static constexpr uint32_t kStateWaiting = 0;     // no attempt under way (a delayed one may be pending)
    static constexpr uint32_t kStateAttempting = 1;  // disconnect and connect issued
    static constexpr uint32_t kStateLoggingIn = 3;   // connected again; the login went to the login manager

    ConnectionManager();
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void onConnectionStatus(int connectionId, Net::ConnectionStatus status, Net::ConnectionType type) override;

    // Gives up the pending delayed attempt and, while waiting, attempts at once; the re-login
    // that follows carries login mode 5.
    void reconnectNow();
    uint32_t getReconnectState();
    // The current short-term login token, used for a re-login of an account that does not
    // remember its password.
    void setShortTermLoginToken(uint64_t id, const std::string& text);

    // The next delay, seconds, after a delay of `last`: drawn from the first bracket of
    // neighbouring entries of id 1087 whose lower end exceeds `last` (the last bracket when
    // none does), or the list's last entry when `useLast` (the latest attempt was a manual one).
    static int getReconnectInterval(int last, bool useLast);

    // Tests: forget the delay list read from the configuration store, and draw with `draw`
    // instead of CryptUtil::rand (null: CryptUtil::rand again).
    static void resetDelayListForTests();
    static void setDrawForTests(int (*draw)());

    // Login signal handlers (code and record are not read).
    void onLoginError(unsigned code, boost::shared_ptr<Data::LoginInfo> record);
    void onLoginComplete(boost::shared_ptr<Data::LoginInfo> record);
    void onLoginPackageFailed(unsigned code, boost::shared_ptr<Data::LoginInfo> record);

private:
    // Lock held: picks the delay and schedules the attempt.
    void tryReconnect();
    void onReconnectTimer(bool manual);
    void onConnectFailed();
    void onConnected();
    void onDisconnected();
    void tryLogin(bool manual);
    // quit (0, 1 when the session was signed in else 0, 1, "").
    static void quitApplication();

    std::mutex mutex_;
    uint32_t state_ = kStateWaiting;
    int lastDelay_ = 0;
    bool reconnecting_ = false;
    bool manual_ = false;
    uint64_t shortTermTokenId_ = 0;
    std::string shortTermToken_;
    ZefTaskManager::TaskHandle pendingAttempt_;
    std::shared_ptr<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>> connections_;
};

}  // namespace ZefCore
