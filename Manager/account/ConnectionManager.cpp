/*
 * Brings a lost main connection back and logs the user in again. A loss makes tryReconnect
 * schedule a delayed attempt; onReconnectTimer connects, onConnected leads to tryLogin, and
 * onLoginComplete ends the cycle. A failed connect, a loss during login or a failed login package
 * goes back to tryReconnect, whereas a login error quits the application. state_ tells which step
 * is under way, and mutex_ guards it with the delay, the pending task and the short-term token;
 * signals are emitted outside the lock.
 */
#include "Manager/account/ConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ILoginHistoryManager.h"
#include "Manager/account/ILoginManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/ReconnectStatus.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"

namespace ZefCore {

namespace {

constexpr const char* kTag = "ZefMain";
// Used while id 1087 is absent or empty.
const std::vector<int32_t> kDefaultDelays = {5, 10, 30, 60, 120};
// The longest delay whose milliseconds fit a signed 32-bit count.
constexpr int64_t kMaxDelaySeconds = 2147483;

// The delay brackets of id 1087, read once per process while they are empty.
struct DelayList {
    // Shared by all instances. tryReconnect takes it with a manager's mutex_ already held, so code
    // under this lock must not take mutex_.
    std::mutex mutex;
    std::vector<int32_t> delays;
};

DelayList& delayList() {
    // Never destroyed: a pool worker may still ask while statics go at exit.
    static DelayList* list = new DelayList();
    return *list;
}

std::atomic<int (*)()> drawOverride{nullptr};

int draw() {
    int (*hook)() = drawOverride.load();
    return hook ? hook() : CryptUtil::rand();
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

ConnectionManager::ConnectionManager()
    : connections_(std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>()) {
    // The handlers capture this without owning it, so the destructor must drop these connections
    // before the members go.
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    connections_->add(signals->connect<NamedSignals::LoginError::Sig>(
        NamedSignals::LoginError::name,
        [this](unsigned code, boost::shared_ptr<Data::LoginInfo> record) { onLoginError(code, std::move(record)); },
        "ConnectionManager::onLoginError"));
    connections_->add(signals->connect<NamedSignals::LoginComplete::Sig>(
        NamedSignals::LoginComplete::name,
        [this](boost::shared_ptr<Data::LoginInfo> record) { onLoginComplete(std::move(record)); },
        "ConnectionManager::onLoginComplete"));
    connections_->add(signals->connect<NamedSignals::LoginStatusError::Sig>(
        NamedSignals::LoginStatusError::name,
        [this](unsigned code, boost::shared_ptr<Data::LoginInfo> record) {
            onLoginPackageFailed(code, std::move(record));
        },
        "ConnectionManager::onLoginPackageFailed"));
    attachConnectionStatusListener();
}

ConnectionManager::~ConnectionManager() {
    detachConnectionStatusListener();
    // Waits for a handler running on another thread.
    connections_.reset();
    ZefTaskManager::TaskHandle pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved out so that the handle is destroyed after the lock ends, as pending was declared
        // before it; onLoginComplete and reconnectNow do the same.
        pending = std::move(pendingAttempt_);
        CryptUtil::SecureWipe(shortTermToken_);
    }
}

// --- Delay ------------------------------------------------------------------------------------

void ConnectionManager::resetDelayListForTests() {
    std::lock_guard<std::mutex> lock(delayList().mutex);
    delayList().delays.clear();
}

void ConnectionManager::setDrawForTests(int (*hook)()) { drawOverride = hook; }

// Picks a random delay between two neighbouring entries, moving up the list as last grows. With
// {5, 10, 30, 60, 120}, last 0 gives 5 to 10, last 7 gives 10 to 30, last 25 gives 30 to 60 and
// last 45 gives 60 to 120. useLast gives 120 at once.
int ConnectionManager::getReconnectInterval(int last, bool useLast) {
    std::vector<int32_t> delays;
    {
        DelayList& list = delayList();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.delays.empty()) {
            if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
                config->getIntList(Config::Ids::kReconnectDelayBrackets, list.delays);
            } else {
                ZEF_VERIFY("Failed to get config");
            }
        }
        delays = list.delays;
    }
    if (delays.empty()) {
        // Not kept: a list the servers send later is still read.
        Logger::LogA(2, kTag, "reconnect_delay_list_default");
        delays = kDefaultDelays;
    }

    const size_t n = delays.size();
    // A single entry has no neighbour, and n - 2 would wrap around.
    if (useLast || n == 1) return delays[n - 1];
    size_t i = n - 2;
    if (n > 2) {
        // Stops two short of the end: the last pair is the preset i, taken when last is not below
        // any entry tried.
        for (size_t k = 0; k + 2 < n; ++k) {
            if (last < delays[k]) {
                i = k;
                break;
            }
        }
    }
    // In 64 bits: a pair far apart cannot overflow, and one that descends gives its lower entry
    // instead of a division by zero or a negative remainder.
    const int64_t modulus = static_cast<int64_t>(delays[i + 1]) - delays[i] + 1;
    if (modulus <= 0) return delays[i];
    // A negative draw counts as 0. For the pair 5 and 10 the modulus is 6, so a draw of 14 gives 5
    // + 2 = 7, and both ends can be reached.
    const int64_t r = std::max(draw(), 0);
    return static_cast<int>(delays[i] + r % modulus);
}

// --- Status dispatch ---------------------------------------------------------------------------

void ConnectionManager::onConnectionStatus(int /*connectionId*/, Net::ConnectionStatus status,
                                           Net::ConnectionType type) {
    if (type != Net::kMainConnection) return;
    switch (status) {
        case Net::kConnected:
            onConnected();
            break;
        case Net::kConnectFailed:
            onConnectFailed();
            break;
        case Net::kConnectionLost:
        case Net::kConnectionDropped:
            onDisconnected();
            break;
        default:
            break;
    }
}

void ConnectionManager::onDisconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reconnecting_) {
        lastDelay_ = 0;
        tryReconnect();
    } else if (state_ == kStateLoggingIn) {
        // Lost again while logging in: lastDelay_ is kept, so the wait moves on from the bracket
        // reached so far.
        tryReconnect();
    }
    // Otherwise an attempt is pending or connecting; its outcome comes as its own status.
}

// The caller must hold mutex_, as onDisconnected, onConnectFailed and onLoginPackageFailed do.
void ConnectionManager::tryReconnect() {
    reconnecting_ = true;
    const int delay = getReconnectInterval(lastDelay_, manual_);
    lastDelay_ = delay;
    state_ = kStateWaiting;
    // 2147483 * 1000 = 2147483000 still fits a signed 32-bit count, and a negative configured
    // delay becomes 0. lastDelay_ keeps the unclamped value for the next bracket search.
    const int64_t seconds = std::min<int64_t>(std::max(delay, 0), kMaxDelaySeconds);
    // A weak reference, so a waiting task does not keep the manager alive. It needs the object to
    // be owned by a shared_ptr; otherwise lock gives null and the attempt never runs.
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    ZefTaskManager::CallbackStruct_t task;
    task.callback = [weak]() {
        if (std::shared_ptr<ConnectionManager> self = weak.lock()) self->onReconnectTimer(false);
    };
    task.jobName = "ConnectionManager::tryReconnect";
    // The previous handle goes with the assignment, withdrawing its task if it has not run.
    pendingAttempt_ = ZefTaskManager::TaskPool::getInstance()->DelayRun(
        std::move(task), static_cast<unsigned>(seconds * 1000), "", false);
    // After the scheduling: whoever reads the line (a test moving its clock) finds the attempt's
    // time already taken.
    Logger::LogA(0, kTag, "trigger_new_reconnect|delay=%d", delay);
}

void ConnectionManager::onReconnectTimer(bool manual) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lets one attempt through per wait: if the timer and reconnectNow meet, the later one
        // finds kStateAttempting and leaves.
        if (state_ != kStateWaiting) return;
        Logger::LogA(1, kTag, "attempt_to_reconnect");
        state_ = kStateAttempting;
        manual_ = manual;
    }
    // Announced outside the lock, so that a handler may ask for the state; the network manager
    // reports nothing from disconnect and nothing inside connect, so this still comes before the
    // outcome of the attempt.
    emitNamedSignal<NamedSignals::ReconnectStatusUpdate>(kReconnectAttempting);
    if (std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager()) {
        network->disconnect();
        const uint32_t noKey[4] = {0, 0, 0, 0};
        network->setConnectionKey(noKey);
        network->connect();
    }
}

void ConnectionManager::onConnectFailed() {
    Logger::LogA(3, kTag, "reconnecting_failed");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // In another state the failed connect is not an attempt of this cycle, so nothing is
        // scheduled, though the signal still goes out. It comes after the rescheduling, so its
        // handlers find the next attempt already planned.
        if (state_ == kStateAttempting) tryReconnect();
    }
    emitNamedSignal<NamedSignals::ReconnectStatusUpdate>(kReconnectConnectFailed);
}

void ConnectionManager::onConnected() {
    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (!platform || platform->getConnectionState() != 3) return;
    bool manual = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied out because tryLogin takes mutex_ itself and would deadlock if called under it.
        manual = manual_;
    }
    tryLogin(manual);
}

void ConnectionManager::tryLogin(bool manual) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = kStateLoggingIn;
        Logger::LogA(1, kTag, "reconnect_success");
    }
    emitNamedSignal<NamedSignals::ReconnectStatusUpdate>(kReconnectLoggingIn);

    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    uint64_t uid = 0;
    if (!myInfo || !myInfo->getMyUid(uid)) {
        ZEF_VERIFY("Failed to get my info manager");
        return;
    }
    unsigned status = 0;
    myInfo->getMyStatus(status);
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    // Server time, so a wrong local clock cannot make a token look valid or expired.
    const uint32_t now = config->getServerTime();

    uint64_t tokenId = 0;
    std::string token;
    std::shared_ptr<ILoginHistoryManager> history = getLoginHistoryManager();
    if (!history) ZEF_VERIFY("Failed to get login history manager");
    // A remembered user logs in with the token kept in the database; for others the short-term
    // token held in memory is used.
    if (history && history->rememberPasswordBehaviour(uid)) {
        std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
        Data::LoginInfo stored;
        if (!db) ZEF_VERIFY("Failed to get db manager");
        if (!db || !db->getLoginInfo(uid, stored)) {
            Logger::LogA(3, kTag, "try_login_failed_invalid_info");
        } else if (stored.tokenId != 0 && !stored.credential.empty() && stored.tokenExpiry != 0 &&
                   stored.tokenExpiry > static_cast<int64_t>(now)) {
            // Reached only with an id, a credential and an expiry later than now: at server time
            // 1000 an expiry of 1000 is too old and 1001 will do.
            tokenId = stored.tokenId;
            token = stored.credential;
        } else {
            quitApplication();
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        tokenId = shortTermTokenId_;
        token = shortTermToken_;
    }

    // A status of 0 gives way to the one held before going offline, so that the user comes back
    // with it.
    if (status == 0) status = myInfo->getStatusBeforeOffline();
    auto record = boost::make_shared<Data::LoginInfo>(decimal(uid), token, manual ? 5u : 4u, status, tokenId,
                                                      std::string());
    // Wiped before the login manager is looked up, so the early return below leaves no token text
    // in this variable.
    CryptUtil::SecureWipe(token);
    std::shared_ptr<ILoginManager> login = getLoginManager();
    if (!login) {
        ZEF_VERIFY("Failed to get login manager");
        return;
    }
    login->cancelLogin();
    login->login(record);
}

// --- Login signals -----------------------------------------------------------------------------

void ConnectionManager::onLoginComplete(boost::shared_ptr<Data::LoginInfo> /*record*/) {
    Logger::LogA(1, kTag, "login_success");
    ZefTaskManager::TaskHandle pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cycle ends here: the next loss finds reconnecting_ false and starts with the first
        // bracket.
        lastDelay_ = 0;
        reconnecting_ = false;
        pending = std::move(pendingAttempt_);
    }
    pending.reset();
    emitNamedSignal<NamedSignals::ConnectionReconnect>();
}

void ConnectionManager::onLoginError(unsigned /*code*/, boost::shared_ptr<Data::LoginInfo> /*record*/) {
    quitApplication();
}

void ConnectionManager::onLoginPackageFailed(unsigned /*code*/, boost::shared_ptr<Data::LoginInfo> /*record*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outside a reconnect a failed package belongs to an ordinary login, which is not repeated
    // from here.
    if (reconnecting_) tryReconnect();
}

void ConnectionManager::quitApplication() {
    if (std::shared_ptr<Framework::IZefPlatform> platform = getPlatform()) {
        platform->quit(0, platform->getConnectionState() == 3 ? 1 : 0, 1, std::wstring());
    }
}

// --- Outside entry points ----------------------------------------------------------------------

void ConnectionManager::reconnectNow() {
    ZefTaskManager::TaskHandle pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out so the timer cannot start a second attempt; onReconnectTimer then goes on only
        // if state_ is kStateWaiting. A manual attempt that fails is followed by the last delay in
        // the list, since manual_ is passed to getReconnectInterval as useLast.
        pending = std::move(pendingAttempt_);
    }
    pending.reset();
    onReconnectTimer(true);
}

uint32_t ConnectionManager::getReconnectState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void ConnectionManager::setShortTermLoginToken(uint64_t id, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wiped before the assignment, which may free the old buffer or overwrite only part of it.
    CryptUtil::SecureWipe(shortTermToken_);
    shortTermTokenId_ = id;
    shortTermToken_ = text;
}

}  // namespace ZefCore
