#include "app/Session.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ILoginManager.h"
#include "Manager/account/ISessionManager.h"
#include "Manager/social/IDiscussionManager.h"
#include "Manager/social/ITagManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/basekit/TaskPool.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/TokenInfo.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "host/setup/HostSetup.h"
#include "host/siblings/LoginModuleManager.h"
#include "runtime/ThreadNames.h"
#include "module/plugin/IHubAddon.h"
#include "runtime/signal/NamedSignals.h"

namespace ZefApp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr seconds kAnswerWait{30};

const char* signalName(unsigned number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

template <class T>
std::shared_ptr<T> service(const wchar_t* key) {
    return Framework::GetObjBase()->getObject<T>(key);
}

// The user's world as a user interface shows it, read through the managers' public getters:
// "N buddies (M online), T tags, D discussions".
std::string describeWorld() {
    size_t buddies = 0, online = 0, tags = 0, discussions = 0;
    if (auto users = service<ZefCore::IUserInfoManager>(Keys::kUserInfoManager)) {
        std::vector<boost::shared_ptr<Data::UserInfo>> list;
        users->getBuddyList(list);
        buddies = list.size();
        list.clear();
        users->getOnlineBuddyList(list);
        online = list.size();
    }
    if (auto tagManager = service<ZefCore::ITagManager>(Keys::kTagManager)) {
        std::vector<boost::shared_ptr<Data::TagInfo>> list;
        tagManager->getTagList(list, false);
        tags = list.size();
    }
    if (auto discussionManager = service<ZefCore::IDiscussionManager>(Keys::kDiscussionManager)) {
        std::vector<boost::shared_ptr<Data::DiscussionInfo>> list;
        discussionManager->getDiscussionList(list);
        discussions = list.size();
    }
    char line[160];
    std::snprintf(line, sizeof line, "%zu buddies (%zu online), %zu tags, %zu discussions", buddies, online, tags,
                  discussions);
    return line;
}

// Every list the world line counts has come from the server since the last sign-in: the buddy
// list (its reply follows the tag list's), and every discussion the login information named.
bool discussionsSynced() {
    auto discussionManager = service<ZefCore::IDiscussionManager>(Keys::kDiscussionManager);
    return !discussionManager || discussionManager->isDiscussionListSynced();
}

// Connects what the program hears from the module and the host for as long as it lives; every
// handler only posts to the events.
class Watch {
public:
    Watch(ZefHost::HostSetup& host, std::shared_ptr<SessionEvents> events) : host_(host), events_(std::move(events)) {
        auto signals = SingletonT<Framework::SignalManager2>::getInstance();
        std::shared_ptr<SessionEvents> events_copy = events_;
        auto outcome = [events_copy](const char* name, unsigned code, boost::shared_ptr<Data::LoginInfo> record) {
            events_copy->post({SessionEvent::LoginOutcome, name, code, std::move(record), std::string()});
        };
        connections_.push_back(signals->connect<NamedSignals::LoginComplete::Sig>(
            NamedSignals::LoginComplete::name,
            [outcome](boost::shared_ptr<Data::LoginInfo> record) {
                outcome(NamedSignals::LoginComplete::name, 0, std::move(record));
            },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginError::Sig>(
            NamedSignals::LoginError::name,
            [outcome](unsigned code, boost::shared_ptr<Data::LoginInfo>) {
                outcome(NamedSignals::LoginError::name, code, nullptr);
            },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginStatusError::Sig>(
            NamedSignals::LoginStatusError::name,
            [outcome](unsigned code, boost::shared_ptr<Data::LoginInfo>) {
                outcome(NamedSignals::LoginStatusError::name, code, nullptr);
            },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginConnectToNetworkFailed::Sig>(
            NamedSignals::LoginConnectToNetworkFailed::name,
            [outcome]() { outcome(NamedSignals::LoginConnectToNetworkFailed::name, 0, nullptr); }, "zefhost::login"));
        host_.platform()->setQuitHook([events_copy](int mode, int, int, const std::wstring&) {
            events_copy->post(SessionEvent::QuitRequested, static_cast<unsigned>(mode));
        });
        // zefhost is the login module here: a refused client version is handed to it.
        if (auto loginModule = host_.loginModuleManager()) {
            loginModule->setVersionOutdatedHook([events_copy] { events_copy->post(SessionEvent::VersionOutdated); });
        }
    }

    ~Watch() {
        if (listener_) host_.networkManager()->removeConnectionStatusListener(listener_);
        if (auto loginModule = host_.loginModuleManager()) loginModule->setVersionOutdatedHook(nullptr);
        host_.platform()->setQuitHook(nullptr);
        connections_.clear();
    }

    // The session's signals, before the second stage: its loads from the database come first.
    void watchWorld() {
        auto signals = SingletonT<Framework::SignalManager2>::getInstance();
        std::shared_ptr<SessionEvents> events = events_;
        auto post = [events](SessionEvent::Kind kind) { return [events, kind](auto&&...) { events->post(kind); }; };
        connections_.push_back(signals->connect<NamedSignals::BuddyListUpdated::Sig>(
            NamedSignals::BuddyListUpdated::name, post(SessionEvent::BuddyListIn), "zefhost::world"));
        // Emitted once, at the end of the discussions' load from the database: the buddy list
        // and the tags are loaded by then, and nothing of the server is applied yet.
        connections_.push_back(signals->connect<NamedSignals::DiscussionManagerReady::Sig>(
            NamedSignals::DiscussionManagerReady::name,
            [events]() { events->post({SessionEvent::StoredWorld, std::string(), 0, nullptr, describeWorld()}); },
            "zefhost::world"));
        connections_.push_back(signals->connect<NamedSignals::TagListUpdated::Sig>(
            NamedSignals::TagListUpdated::name, post(SessionEvent::ListsChanged), "zefhost::world"));
        connections_.push_back(signals->connect<NamedSignals::DiscussionListUpdated::Sig>(
            NamedSignals::DiscussionListUpdated::name, post(SessionEvent::ListsChanged), "zefhost::world"));
        connections_.push_back(signals->connect<NamedSignals::InvalidDiscussionListDeleted::Sig>(
            NamedSignals::InvalidDiscussionListDeleted::name, post(SessionEvent::ListsChanged), "zefhost::world"));
        // Emitted under the user cache's lock: only counted here.
        connections_.push_back(signals->connect<NamedSignals::UserStatusesUpdated::Sig>(
            NamedSignals::UserStatusesUpdated::name,
            [events](std::map<uint64_t, unsigned> changed) { events->addStatusChanges(changed.size()); },
            "zefhost::world"));
        connections_.push_back(signals->connect<NamedSignals::ConnectionReconnect::Sig>(
            NamedSignals::ConnectionReconnect::name, post(SessionEvent::SignedInAgain), "zefhost::world"));
        connections_.push_back(signals->connect<NamedSignals::SessionKicked::Sig>(
            NamedSignals::SessionKicked::name, post(SessionEvent::Kicked), "zefhost::world"));
    }

    // The connection itself is the host's: its loss is told by the network manager.
    void watchConnection() {
        std::shared_ptr<SessionEvents> events = events_;
        listener_ = boost::make_shared<Net::ConnectionStatusListener>(
            [events](int, Net::ConnectionStatus status, Net::ConnectionType type) {
                if (type == Net::kMainConnection &&
                    (status == Net::kConnectionLost || status == Net::kConnectionDropped)) {
                    events->post(SessionEvent::ConnectionLost);
                }
            });
        host_.networkManager()->addConnectionStatusListener(listener_);
    }

private:
    ZefHost::HostSetup& host_;
    std::shared_ptr<SessionEvents> events_;
    std::vector<std::shared_ptr<void>> connections_;
    Net::ConnectionStatusListenerPtr listener_;
};

// Why a held session ended.
enum class SessionEnd { TimeUp, Stopped, Kicked, ModuleQuit };

// Prints the session's lines until it ends: the world once its lists are in (after the sign-in
// and again after each re-login), buddy status changes summed over `statusEvery`, lost
// connections, re-logins and a kick. The platform's run mode follows the connection, as the
// client's platform does: a re-login then asks for the login information, which refreshes the
// lists.
SessionEnd holdSession(ZefHost::HostSetup& host, SessionEvents& events, const Settings& settings) {
    const auto start = Clock::now();
    const auto deadline = settings.sessionSeconds ? start + seconds(settings.sessionSeconds) : Clock::time_point::max();
    if (settings.sessionSeconds) {
        std::printf("session: held for %u s\n", settings.sessionSeconds);
    } else {
        std::printf("session: held until SIGINT or SIGTERM\n");
    }
    const seconds statusEvery(settings.statusEvery);
    auto nextStatusLine = start + statusEvery;
    bool storedWorldShown = false;  // the second stage's loads from the database are over
    bool buddyListIn = false;       // since the last sign-in
    bool worldPending = true;       // no world line since the last sign-in yet
    bool connected = true;          // a world line is due only after a sign-in, not after a drop
    auto flushStatusChanges = [&] {
        const size_t changes = events.takeStatusChanges();
        if (changes && !worldPending) std::printf("status changes: %zu\n", changes);
    };
    auto platform = host.platform();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            flushStatusChanges();
            std::printf("session: %u s over\n", settings.sessionSeconds);
            return SessionEnd::TimeUp;
        }
        if (now >= nextStatusLine) {
            flushStatusChanges();
            nextStatusLine = now + statusEvery;
        }
        if (worldPending && connected && storedWorldShown && buddyListIn && discussionsSynced()) {
            // Statuses that came with the lists are part of the world line.
            events.takeStatusChanges();
            std::printf("world: %s\n", describeWorld().c_str());
            worldPending = false;
        }
        // Some lists end without a signal of their own (the last discussion's count): look again
        // shortly while the world line is due.
        auto until = std::min(deadline, nextStatusLine);
        if (worldPending && connected && storedWorldShown && buddyListIn) until = std::min(until, now + std::chrono::milliseconds(50));
        SessionEvent event;
        if (!events.next(event, until)) continue;
        switch (event.kind) {
        case SessionEvent::StoredWorld:
            std::printf("world from database: %s\n", event.text.c_str());
            storedWorldShown = true;
            break;
        case SessionEvent::BuddyListIn:
            // The one from the database load comes before the stored world line.
            if (storedWorldShown) buddyListIn = true;
            break;
        case SessionEvent::ConnectionLost:
            flushStatusChanges();
            std::printf("connection lost\n");
            connected = false;
            platform->setRunMode(platform->getRunMode() | Framework::kRunModeDisconnected);
            break;
        case SessionEvent::SignedInAgain:
            flushStatusChanges();
            std::printf("signed in again\n");
            worldPending = true;
            connected = true;
            buddyListIn = false;
            platform->setRunMode(platform->getRunMode() & ~Framework::kRunModeDisconnected);
            break;
        case SessionEvent::Kicked:
            flushStatusChanges();
            std::printf("kicked\n");
            return SessionEnd::Kicked;
        case SessionEvent::QuitRequested:
            flushStatusChanges();
            std::printf("quit requested by the module: mode %u\n", event.code);
            return SessionEnd::ModuleQuit;
        case SessionEvent::Stop:
            flushStatusChanges();
            std::printf("session: %s\n", signalName(event.code));
            return SessionEnd::Stopped;
        default:
            break;
        }
    }
}

// Waits for the quit that the logout asks for; false when none came in time.
bool waitForQuit(SessionEvents& events) {
    const auto until = Clock::now() + kAnswerWait;
    SessionEvent event;
    while (events.next(event, until)) {
        if (event.kind == SessionEvent::QuitRequested) {
            std::printf("quit requested: mode %u\n", event.code);
            return true;
        }
    }
    std::printf("no quit request within %lld s\n", static_cast<long long>(kAnswerWait.count()));
    return false;
}

// Starts the login and waits for its outcome; true once signed in. Any other outcome is printed.
bool signIn(ZefHost::HostSetup& host, SessionEvents& events, const std::string& account, std::string& password,
            boost::shared_ptr<Data::LoginInfo>& done) {
    auto login = service<ZefCore::ILoginManager>(Keys::kLoginManager);
    if (!login) {
        std::printf("sign-in: no login manager\n");
        CryptUtil::SecureWipe(password);
        return false;
    }
    std::printf("sign-in: account %s\n", account.c_str());
    auto record = boost::make_shared<Data::LoginInfo>();
    record->loginType = 0;
    record->loginMode = 1;
    record->status = Data::LoginInfo::kDefaultStatus;
    record->account = account;
    record->credential = password;
    login->setPreLoginReady(true);
    login->login(record);
    // The login takes its copy on the logic thread; then ours go (the record wipes its own).
    drainLogicThread();
    record.reset();
    CryptUtil::SecureWipe(password);
    password.clear();

    const auto until = Clock::now() + kAnswerWait;
    SessionEvent event;
    while (events.next(event, until)) {
        switch (event.kind) {
        case SessionEvent::LoginOutcome:
            if (event.name != NamedSignals::LoginComplete::name) {
                std::printf("sign-in failed: %s code=%u\n", event.name.c_str(), event.code);
                return false;
            }
            done = event.record;
            return true;
        case SessionEvent::VersionOutdated:
            std::printf("server refuses this client version: %u (result 104: the login module would offer a newer "
                        "client now)\n",
                        host.options().appVersion);
            return false;
        case SessionEvent::Stop:
            std::printf("sign-in: stopped by %s\n", signalName(event.code));
            return false;
        default:
            break;
        }
    }
    std::printf("sign-in failed: no answer within %lld s\n", static_cast<long long>(kAnswerWait.count()));
    return false;
}

}  // namespace

bool drainLogicThread() {
    // Shared with the marker task, which may still run after a timeout.
    struct Marker {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
    };
    auto marker = std::make_shared<Marker>();
    ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[marker] {
             std::lock_guard<std::mutex> lock(marker->mutex);
             marker->ran = true;
             marker->done.notify_all();
         },
         "zefhost::drain"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    std::unique_lock<std::mutex> lock(marker->mutex);
    return handle && marker->done.wait_for(lock, kAnswerWait, [&] { return marker->ran; });
}

int runSignIn(ZefHost::HostSetup& host, ZefCore::IHubAddon& plugin, const Settings& settings, std::string& password,
              const std::shared_ptr<SessionEvents>& events) {
    Watch watch(host, events);
    std::printf("stage: init\n");
    plugin.init();
    bool ok = drainLogicThread();
    std::printf("stage: init %s\n", ok ? "done" : "did not finish in time");

    boost::shared_ptr<Data::LoginInfo> done;
    ok = ok && signIn(host, *events, settings.account, password, done);
    CryptUtil::SecureWipe(password);
    if (ok) {
        std::printf("signed in: uid %llu, login time %llu\n", static_cast<unsigned long long>(done ? done->uid : 0),
                    static_cast<unsigned long long>(done ? done->loginTime : 0));
        host.platform()->setConnectionState(3);
        if (settings.session) {
            watch.watchWorld();
            watch.watchConnection();
        }
        std::printf("stage: initAfterLogin\n");
        plugin.initAfterLogin();
        const bool staged = drainLogicThread();
        std::printf("stage: initAfterLogin %s\n", staged ? "done" : "did not finish in time");

        auto session = service<ZefCore::ISessionManager>(Keys::kSessionManager);
        boost::shared_ptr<Data::TokenInfo> token;
        if (session && session->getSessionToken(token, 0) && token) {
            auto config = service<Config::IZefConfig>(Keys::kConfig);
            const long long now = config ? static_cast<long long>(config->getServerTime()) : 0;
            std::printf("session token: received, valid for %lld s\n", static_cast<long long>(token->expiry) - now);
            CryptUtil::SecureWipe(token->token);
        } else {
            std::printf("session token: none\n");
        }

        SessionEnd end = SessionEnd::TimeUp;
        if (settings.session && staged) end = holdSession(host, *events, settings);
        // A kicked session is over on the server, and a quit the module asked for is under way:
        // neither has anything to log out of.
        const bool logOut = end != SessionEnd::Kicked && end != SessionEnd::ModuleQuit;
        if (logOut && session) {
            std::printf("logout\n");
            session->logout(false);
            ok = waitForQuit(*events) && staged;
        } else if (logOut) {
            std::printf("logout: no session manager\n");
            ok = false;
        }
    }
    std::printf("stage: uninit\n");
    plugin.uninit();
    std::printf("stage: uninit done\n");
    return ok ? 0 : 1;
}

}  // namespace ZefApp
