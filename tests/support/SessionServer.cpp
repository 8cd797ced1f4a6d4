/*
 * Runs the life cycle, the time base and the timed pushes and faults of a session server. Time
 * comes either from a timer thread or from advance(), and both lead into runDue, which works out
 * under the lock what is due and then acts with the lock released. One mutex guards the world, the
 * counters, the log sink and the time state, and the methods here let go of it before they call
 * the peer, the login side or the sink. Setup runs in start() after construction, and stop() has
 * to run before the state is released.
 */
#include "tests/support/SessionServer.h"

#include <algorithm>
#include <cmath>

#include "tests/support/SessionServerImpl.h"

namespace ZefTest {

namespace {

// Together with 0 these are the statuses pushStatusChanges moves users between. kPlaying is set
// along with a game in the user's apps.
constexpr uint32_t kOnline = 0x220A;
constexpr uint32_t kPlaying = 0x2203;
constexpr uint32_t kAway = 0x1201;
// At most this many status changes in one run of the time base, however far it moved.
constexpr size_t kMostChangesPerRun = 2000;
// The real time base looks at least this often.
constexpr std::chrono::milliseconds kLongestSleep{200};

}  // namespace

// The common head of a log line: connection 3 and command 294 give "conn=3 cmd=294".
std::string lineOf(int connection, unsigned command) {
    return "conn=" + std::to_string(connection) + " cmd=" + std::to_string(command);
}

// --- Lifecycle ---------------------------------------------------------------------------------

SessionServer::Impl::Impl(World world, const Options& options)
    : options_(options),
      peer_(std::make_unique<LoopbackPeer>(options.port)),
      world_(std::move(world)),
      started_(std::chrono::steady_clock::now()) {
    peer_->setRecording(options.record);
    // The login side works on the peer by reference, so it is created after the peer and reset
    // before it in stop().
    login_ = std::make_unique<LoginServer>(*peer_);
    login_->setMinimumVersion(options.minVersion);
    // The first drop falls one full interval after time zero, not at the start.
    nextDrop_ = options.dropEvery;
}

SessionServer::Impl::~Impl() = default;

void SessionServer::Impl::start() {
    // The peer and the login side hold the state through weak references: a reply under way while
    // the server goes finds nothing to do.
    std::weak_ptr<Impl> weak = shared_from_this();
    // Served commands get a scripted reply each. The handler for unscripted ones below leads to
    // the same respond(), so a command outside the list is answered there too.
    for (unsigned command : servedCommands()) {
        peer_->replyTo(command, LoopbackPeer::Responder([weak](const Packet& packet) {
                           std::shared_ptr<Impl> self = weak.lock();
                           return self ? self->respond(packet) : std::vector<Reply>();
                       }));
    }
    peer_->replyToUnscripted([weak](const Packet& packet) {
        std::shared_ptr<Impl> self = weak.lock();
        return self ? self->respond(packet) : std::vector<Reply>();
    });
    peer_->setReplyFilter([weak](const Packet& request, Reply& reply) {
        if (std::shared_ptr<Impl> self = weak.lock()) self->filterReply(request, reply);
    });
    login_->setLoginListener([weak](int connection, uint64_t uid) {
        if (std::shared_ptr<Impl> self = weak.lock()) self->onLogin(connection, uid);
    });
    if (options_.http) startHttp();
    // The thread uses a plain this, which holds because stop() joins it before the owner lets the
    // state go. With manual time there is no thread, and runDue is reached through advance()
    // alone.
    if (!options_.manualTime) timer_ = std::thread([this] { timerLoop(); });
}

void SessionServer::Impl::stop() {
    {
        // Set under the lock, so the timer thread cannot test the flag, miss the notification and
        // then sleep its full wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();
    // The threads that call in end first (each joins its thread), then what they called.
    http_.reset();
    peer_->stop();
    login_.reset();
    peer_.reset();
}

SessionServer::SessionServer(World world) : SessionServer(std::move(world), Options()) {}

SessionServer::SessionServer(World world, const Options& options)
    : impl_(std::make_shared<Impl>(std::move(world), options)) {
    // Not part of the Impl constructor, because shared_from_this() works only once make_shared has
    // handed out the owning pointer.
    impl_->start();
}

SessionServer::~SessionServer() { impl_->stop(); }

bool SessionServer::addAccount(const LoginServer::Account& account, std::string& error) {
    {
        // Both duplicate checks and the insertion share one lock, so two callers cannot both add
        // the same name or uid. The lookup with at() relies on each account in the world having a
        // user record.
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        for (const auto& entry : impl_->world_.accounts) {
            const World::User& user = impl_->world_.users.at(entry.first);
            if (user.name == account.account) {
                error = "account " + account.account + " is listed twice";
                return false;
            }
        }
        if (impl_->world_.accounts.count(account.uid) != 0) {
            error = "uid " + std::to_string(account.uid) + " is listed twice";
            return false;
        }
        if (!impl_->world_.addAccount(account.uid, account.account, error)) return false;
    }
    // The world comes first, so an account that can log in is already known there. The lock is
    // released before the login side is called.
    impl_->login_->addAccount(account);
    return true;
}

LoginServer& SessionServer::login() { return *impl_->login_; }
LoopbackPeer& SessionServer::peer() { return *impl_->peer_; }
std::string SessionServer::address() const { return impl_->peer_->address(); }
uint16_t SessionServer::port() const { return impl_->peer_->port(); }
uint16_t SessionServer::httpPort() const { return impl_->http_ ? impl_->http_->port() : 0; }
std::string SessionServer::httpUrl(const std::string& path) const {
    return impl_->http_ ? impl_->http_->url(path) : std::string();
}
std::vector<std::pair<uint32_t, std::string>> SessionServer::clientConfig() const { return impl_->clientConfig(); }

void SessionServer::setLogSink(LoginServer::LogSink sink) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        // Copied here because the login side gets its own sink below, moved from the parameter.
        impl_->sink_ = sink;
    }
    impl_->login_->setLogSink(std::move(sink));
}

void SessionServer::advance(std::chrono::milliseconds by) { impl_->advance(by); }
size_t SessionServer::pushStatusChanges(size_t count) { return impl_->pushStatusChanges(count); }
size_t SessionServer::dropSignedIn() { return impl_->dropSignedIn(); }

World SessionServer::world() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->world_;
}

void SessionServer::edit(const std::function<void(World&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    // The callback runs with the mutex held, and the mutex is not recursive: calling a method of
    // this server that locks it, such as world() or stats(), would deadlock.
    change(impl_->world_);
}

SessionServer::Stats SessionServer::stats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->stats_;
}

bool SessionServer::waitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex_);
    // The predicate is tested at once and again at each changed(), with the mutex held, so it may
    // look only at the stats it is given. On a time-out the result is its last value.
    return impl_->changed_.wait_for(lock, timeout, [&] { return pred(impl_->stats_); });
}

// --- Helpers -----------------------------------------------------------------------------------

std::map<int, uint64_t> SessionServer::Impl::signedIn() const {
    std::map<int, uint64_t> out;
    for (int connection : login_->loggedInConnections()) {
        const uint64_t uid = login_->connectionUid(connection);
        // A connection may close between the listing and this query; uid 0 leaves it out.
        if (uid != 0) out[connection] = uid;
    }
    return out;
}

// The exception is the connection to leave out, such as the one that made a change; a number no
// connection has keeps them all.
std::vector<int> SessionServer::Impl::connectionsOf(uint64_t uid, int except) const {
    std::vector<int> out;
    for (const auto& entry : signedIn()) {
        if (entry.second == uid && entry.first != except) out.push_back(entry.first);
    }
    return out;
}

void SessionServer::Impl::send(const std::vector<Push>& pushes) {
    for (const Push& push : pushes) peer_->pushTo(push.connection, push.command, push.body);
}

void SessionServer::Impl::log(const std::string& line) {
    LoginServer::LogSink sink;
    {
        // The sink is copied and called outside the lock, so it may call back into the server. For
        // the same reason log() must not be called with the mutex held.
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(line);
}

void SessionServer::Impl::changed() { changed_.notify_all(); }

// --- Time base ---------------------------------------------------------------------------------

void SessionServer::Impl::onLogin(int connection, uint64_t uid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.logins;
        (void)uid;
        // The real time base moves only when its thread wakes: the kick counts from now.
        const Millis now = options_.manualTime
                               ? now_
                               : std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started_);
        // For example, if the timer last ran at 4000 ms, the login comes at 4150 and the delay is
        // 1000, the kick is due at 5150 rather than 5000.
        if (options_.kickAfter.count() > 0) kickDue_[connection] = now + options_.kickAfter;
    }
    changed();
    timerWake_.notify_all();
}

void SessionServer::Impl::advance(Millis by) {
    Millis now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Added under the lock, so steps from several threads add up.
        now_ += by;
        now = now_;
    }
    runDue(now);
}

void SessionServer::Impl::runDue(Millis now) {
    size_t changes = 0;
    bool drop = false;
    std::vector<int> kicks;
    // Asked before the lock is taken, so the login side is not called with the mutex held.
    const bool anyone = !login_->loggedInConnections().empty();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Millis elapsed = now - lastRun_;
        lastRun_ = now;
        if (options_.statusPushesPerSecond > 0 && anyone) {
            // Fractions carry over between runs: at 3 per second, 500 ms give 1.5, so one change
            // goes out and 0.5 stays; the next 500 ms bring it to 2.
            pushCredit_ += options_.statusPushesPerSecond * static_cast<double>(elapsed.count()) / 1000.0;
            const double whole = std::floor(pushCredit_);
            changes = static_cast<size_t>(std::min<double>(whole, kMostChangesPerRun));
            // The whole part is taken off even when the cap cut it. At 500 per second a 10 s step
            // earns 5000 changes, sends 2000 and forgets 3000, so no backlog follows.
            pushCredit_ -= whole;
        } else {
            pushCredit_ = 0;  // pushes only while someone is signed in
        }
        if (options_.dropEvery.count() > 0 && now >= nextDrop_) {
            // A long step causes one drop, not one for each missed interval: with an interval of
            // 1000 ms and a step to 3500, the next drop is at 4000.
            drop = true;
            while (nextDrop_ <= now) nextDrop_ += options_.dropEvery;
        }
        for (auto it = kickDue_.begin(); it != kickDue_.end();) {
            if (it->second <= now) {
                kicks.push_back(it->first);
                // Removed before the kick is tried, so each entry fires at most once.
                it = kickDue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // From here on the lock is free, as the calls below take it themselves.
    if (changes > 0) pushStatusChanges(changes);
    // Kicks before the drop: a kick due at the same moment still reaches its connection.
    for (int connection : kicks) {
        // A client that left before its kick came due is passed over, without a log line or a
        // count.
        if (login_->connectionUid(connection) == 0) continue;
        log("conn=" + std::to_string(connection) + " fault=kick");
        if (login_->kick(connection)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.kicks;
            }
            changed();
        }
    }
    if (drop) dropSignedIn();
}

void SessionServer::Impl::timerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        Millis wait = kLongestSleep;
        if (options_.statusPushesPerSecond > 0) {
            // The wait follows the push rate within limits: 50 per second gives 20 ms, 1000 per
            // second is held at 5 ms, and 2 per second would give 500 ms but stays at the 200 ms
            // ceiling.
            wait = std::min(wait, Millis(std::max<long long>(
                                      5, static_cast<long long>(1000.0 / options_.statusPushesPerSecond))));
        }
        // At least 1 ms, so a moment already past does not turn the loop into a busy one.
        if (options_.dropEvery.count() > 0) wait = std::min(wait, std::max(Millis(1), nextDrop_ - now_));
        for (const auto& due : kickDue_) wait = std::min(wait, std::max(Millis(1), due.second - now_));
        timerWake_.wait_for(lock, wait, [this] { return stopping_; });
        if (stopping_) break;
        now_ = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started_);
        const Millis now = now_;
        // runDue locks the mutex itself, so it has to be free during the call.
        lock.unlock();
        runDue(now);
        lock.lock();
    }
}

// --- Pushes and faults --------------------------------------------------------------------------

size_t SessionServer::Impl::pushStatusChanges(size_t count) {
    const std::map<int, uint64_t> online = signedIn();
    std::vector<Push> pushes;
    size_t made = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Candidates: the buddies of the signed-in accounts.
        std::vector<uint64_t> candidates;
        std::set<uint64_t> accounts;
        for (const auto& entry : online) accounts.insert(entry.second);
        std::set<uint64_t> seen;
        for (uint64_t account : accounts) {
            auto it = world_.accounts.find(account);
            if (it == world_.accounts.end()) continue;
            for (const auto& buddy : it->second.buddies) {
                // A buddy shared by several accounts enters once and is drawn no more often than
                // others. Buddies without a user record are skipped, which keeps the at() below
                // from throwing.
                if (world_.users.count(buddy.first) != 0 && seen.insert(buddy.first).second) {
                    candidates.push_back(buddy.first);
                }
            }
        }
        // Nobody signed in, or nobody with known buddies: nothing is counted, logged or sent.
        if (candidates.empty()) return 0;
        std::vector<uint32_t> games;
        for (const auto& g : world_.games) games.push_back(g.first);

        // A SplitMix64 step reduced to 0 up to n - 1. It advances shared state, so it runs only
        // under the lock, and the same starting state gives the same sequence.
        auto draw = [this](uint64_t n) {
            uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return n == 0 ? 0 : (z ^ (z >> 31)) % n;
        };
        std::map<uint64_t, ZefData::UserStatus> changedStatuses;
        for (size_t i = 0; i < count; ++i) {
            World::User& user = world_.users.at(candidates[draw(candidates.size())]);
            if (user.status == 0) {
                // The one way out of status 0, whatever the draw would have been.
                user.status = kOnline;
            } else if (!user.apps.empty()) {
                // A user with apps leaves them first, so a game never changes straight into
                // another.
                user.apps.clear();
                user.status = draw(2) == 0 ? kOnline : 0;
            } else {
                switch (draw(3)) {
                    case 0:
                        user.status = 0;
                        break;
                    case 1:
                        // With no games in the world this case ends in kAway instead.
                        if (!games.empty()) {
                            user.status = kPlaying;
                            user.apps.push_back(games[draw(games.size())]);
                            break;
                        }
                        user.status = kAway;
                        break;
                    default:
                        user.status = user.status == kAway ? kOnline : kAway;
                        break;
                }
            }
            // Keyed by uid, so a user drawn twice is sent once with the last status, although both
            // changes count in the result.
            changedStatuses[user.uid] = statusOf(user);
            ++made;
        }
        stats_.statusChanges += static_cast<unsigned>(made);
        for (const auto& entry : online) {
            auto found = world_.accounts.find(entry.second);
            if (found == world_.accounts.end()) continue;
            const World::Account& account = found->second;
            ZefData::UserStatusNotifyRequest push;
            for (const auto& status : changedStatuses) {
                // Each connection hears only of its own account's buddies, and one with none among
                // the changed users gets no push.
                if (account.buddies.count(status.first) != 0) *push.add_statuses() = status.second;
            }
            if (push.statuses_size() > 0) pushes.push_back(Push{entry.first, 294, push.SerializeAsString()});
        }
    }
    // Bodies were built under the lock, but sending waits until it is released.
    send(pushes);
    log("push cmd=294 changes=" + std::to_string(made) + " conns=" + std::to_string(pushes.size()));
    changed();
    return made;
}

size_t SessionServer::Impl::dropSignedIn() {
    size_t dropped = 0;
    for (const auto& entry : signedIn()) {
        log("conn=" + std::to_string(entry.first) + " fault=drop");
        // Only connections the peer reports as closed are counted; one already gone adds nothing.
        if (peer_->disconnect(entry.first)) ++dropped;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.drops += static_cast<unsigned>(dropped);
    }
    changed();
    return dropped;
}

}  // namespace ZefTest
