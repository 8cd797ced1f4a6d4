/*
 * Keeps one TCP connection to a server from a list and carries framed requests, replies and pushes
 * over it. Callers' threads check and change the shared state under stateMutex_ and post the work
 * to one I/O thread, which alone touches link_ and pending_. Posting under that lock makes the I/O
 * thread see the calls in the order they were accepted. A request that expects a reply stays in
 * pending_ until it is answered, times out or loses its connection. epoch_ changes with each new
 * attempt, disconnect and shutdown, which lets late work of an older connection recognise itself.
 */
#include "host/net/ZefNetworkManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/optional.hpp>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/net/FrameCodec.h"
#include "host/net/HandlerSet.h"
#include "host/net/IZefC2CMessageRouter.h"
#include "host/net/ServerAddress.h"
#include "schema/ZefData.pb.h"

namespace Net {

namespace {

using boost::asio::ip::tcp;

const char* const kTag = "ZefNetwork";

// Set on each manager's I/O thread.
thread_local bool deliveryThread = false;

void logHandlerException(const char* what) {
    Logger::LogA(3, kTag, "handler_threw|what=%s", what);
}

}  // namespace

// The flag belongs to the thread and not to a manager, so this is true on the I/O thread of any
// manager in the process.
bool isNetworkDeliveryThread() { return deliveryThread; }

// Everything behind the manager's public methods. It is a separate, shared object because the I/O
// thread holds a reference of its own and may outlast the manager. Members are split by thread:
// those under stateMutex_ serve callers, link_ and pending_ belong to the I/O thread, and the
// epoch ties the two views together.
class ZefNetworkManager::Impl {
public:
    Impl();

    void startThread(std::shared_ptr<Impl> self);
    void shutdown();

    // Callable from any thread.
    void setRequestTimeout(std::chrono::milliseconds timeout);
    void setConnectTimeout(std::chrono::milliseconds timeout);
    bool isConnected() const;
    bool hasConnectionKey() const;
    void setRelayDataHandler(RelayDataHandler handler);
    bool sendRelayData(unsigned long long targetId, const std::string& data, bool mainRoute);
    void setServerAddresses(std::vector<std::string> addresses);
    void setConnectionKey(const uint32_t* key);
    bool connect();
    void disconnect();
    void onRelayData(const char* data, unsigned length);
    // expectReply false: the frame goes out with nothing kept for it (no waiting record, timeout
    // or status), so a reply that comes anyway is unmatched.
    bool send(bool mainRoute, unsigned command, const google::protobuf::MessageLite* message,
              const StatusCallback& callback, unsigned long long context, bool expectReply = true,
              bool signIn = false);
    void requireSignIn();
    void signedIn();
    // Called by the test clock's advance: the requests whose time-out has now passed fail before
    // this returns (unless called on the I/O thread, which fails them once it returns).
    void onClockAdvanced();
    void setRouter(std::shared_ptr<IZefC2CMessageRouter> router);
    void clearRouter(const std::shared_ptr<IZefC2CMessageRouter>& router);

    // Declared ahead of the three handler sets, which take it when they are constructed.
    DeliveryGate gate_;
    HandlerSet<ConnectionStatusListenerPtr> listeners_{gate_};
    HandlerSet<ReplyHandlerPtr> replyHandlers_{gate_};
    HandlerSet<PushHandlerPtr> pushHandlers_{gate_};

private:
    // The state as callers see it. It may run ahead of link_: disconnect() sets Idle at once,
    // while the socket closes when the posted task runs.
    enum class LinkState { Idle, Connecting, Connected };

    // A request from its send to its reply, timeout or failure.
    struct Request {
        unsigned command = 0;
        unsigned long long context = 0;
        StatusCallback callback;
        // Shared with the link's write queue, so a request that times out in the middle of its
        // write does not take the bytes away from the socket.
        std::shared_ptr<const std::string> frame;
        // Where the body starts within frame; dispatch() uses it to show reply handlers what was
        // sent.
        size_t bodyOffset = 0;
        // On the process clock (a test clock moves it), counted from the send.
        Clock::TimePoint deadline;
        std::unique_ptr<boost::asio::steady_timer> timer;
        bool expectReply = true;
        // Part of the sign-in exchange: goes out before the connection is signed in.
        bool signIn = false;
    };

    // One connection attempt and, once it stands, the connection.
    struct Link {
        explicit Link(boost::asio::io_context& io) : socket(io), resolver(io), timer(io) {}
        tcp::socket socket;
        tcp::resolver resolver;
        boost::asio::steady_timer timer;
        int id = 0;
        // The value of epoch_ when this connection was asked for. The shared state may be changed
        // on its behalf only while the two are equal.
        uint64_t epoch = 0;
        std::vector<std::string> addresses;
        size_t nextAddress = 0;
        std::string address;  // the one being tried, or connected to
        // Goes up with each address tried, so that a late timer handler can tell that it belongs
        // to an earlier one.
        unsigned attempt = 0;
        // Tells the resolve and connect handlers that the time-out ended their attempt, even if
        // they finished without an error.
        bool timedOut = false;
        std::chrono::milliseconds connectTimeout{0};
        bool connected = false;
        std::deque<uint64_t> waiting;  // requests sent while connecting
        // A sign-in request of this connection was answered; then signedIn() may open it.
        bool signInAnswered = false;
        bool signedIn = false;
        std::deque<uint64_t> held;  // requests waiting for the sign-in
        // The front frame is the one being written and stays here until its write completes.
        std::deque<std::shared_ptr<const std::string>> writes;
        bool writing = false;
        FrameReader reader;
    };

    // I/O thread.
    void startLink(uint64_t epoch, int id, std::vector<std::string> addresses,
                   std::chrono::milliseconds connectTimeout);
    void tryNextAddress(const std::shared_ptr<Link>& link);
    void onLinkUp(const std::shared_ptr<Link>& link);
    void startRequest(uint64_t id, const std::shared_ptr<Request>& request, bool mainRoute);
    // True when the request must wait until the connection is signed in.
    bool mustWaitForSignIn(const Link& link, const Request& request) const;
    void armTimeout(uint64_t id, Request& request);
    void sweepTimeouts();
    void write(const std::shared_ptr<Link>& link, std::shared_ptr<const std::string> frame);
    void writeNext(const std::shared_ptr<Link>& link);
    void readNext(const std::shared_ptr<Link>& link);
    void dispatch(const ZefData::ClientPacketHeader& header, const char* body, unsigned length);
    void onRequestTimeout(uint64_t id);
    // By value: callers pass link_ itself, which this resets.
    void closeLink(std::shared_ptr<Link> link, boost::optional<ConnectionStatus> report);
    void failPending();
    void reportConnection(int id, ConnectionStatus status);
    void reportRequest(const StatusCallback& callback, unsigned command, RequestStatus status,
                       unsigned long long context);
    void teardown();

    // Declared first so that it goes last: the I/O objects below need it.
    boost::asio::io_context io_;
    // Keeps io_.run() from returning while there is nothing to do; teardown() lets go of it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;

    // Shared with callers' threads.
    mutable std::mutex stateMutex_;
    LinkState linkState_ = LinkState::Idle;
    uint64_t epoch_ = 0;
    int nextLinkId_ = 0;
    bool stopped_ = false;
    std::vector<std::string> addresses_;
    std::array<uint32_t, 4> key_{};
    std::shared_ptr<IZefC2CMessageRouter> router_;
    RelayDataHandler relayHandler_;
    std::chrono::milliseconds requestTimeout_ = ZefNetworkManager::kDefaultRequestTimeout;
    std::chrono::milliseconds connectTimeout_ = ZefNetworkManager::kDefaultConnectTimeout;
    // Starts at 1 because an id of 0 in a received header marks a push.
    std::atomic<uint64_t> nextPacketId_{1};
    // Once set, a new connection waits for signedIn() before it carries anything but sign-in.
    std::atomic<bool> signInRequired_{false};
    // The current connection is signed in (the I/O thread's Link::signedIn, for senders).
    bool linkSignedIn_ = false;
    // A sign-in request of the current connection was answered (Link::signInAnswered, for
    // signedIn(): it opens the connection to senders before it returns).
    bool linkSignInAnswered_ = false;

    // The sweeps that onClockAdvanced asked for, and the ones done; the I/O thread's stop ends
    // every wait.
    std::mutex sweepMutex_;
    std::condition_variable sweepDone_;
    uint64_t sweepsAsked_ = 0;  // under stateMutex_
    uint64_t sweepsDone_ = 0;
    bool ioStopped_ = false;

    // Time-outs follow a test clock's advance.
    Clock::ObserverHandle advanceObserver_;

    // I/O thread only.
    std::shared_ptr<Link> link_;
    // Keyed by packet id. An id that stands in a link's waiting or held queue but no longer here
    // belongs to a request that is already finished.
    std::map<uint64_t, std::shared_ptr<Request>> pending_;
};

ZefNetworkManager::Impl::Impl() : work_(boost::asio::make_work_guard(io_)) {}

void ZefNetworkManager::Impl::startThread(std::shared_ptr<Impl> self) {
    // The thread keeps the object alive, so that the manager may be destroyed on this very
    // thread (from a handler): the thread is then detached and ends the object itself.
    advanceObserver_ = Clock::addAdvanceObserver([weak = std::weak_ptr<Impl>(self)] {
        // A weak pointer, because the handle of this observer is a member of the same object: a
        // strong one would keep the object alive through itself.
        if (std::shared_ptr<Impl> impl = weak.lock()) impl->onClockAdvanced();
    });
    thread_ = std::thread([self] {
        deliveryThread = true;
        self->gate_.thread.store(std::this_thread::get_id());
        for (;;) {
            try {
                // Returns normally after teardown() has stopped the context. After an exception it
                // can simply be called again, and it goes on with the handlers still queued.
                self->io_.run();
                break;
            } catch (const std::exception& e) {
                Logger::LogA(3, kTag, "io_thread_threw|what=%s", e.what());
            } catch (...) {
                Logger::LogA(3, kTag, "io_thread_threw|what=unknown");
            }
            // The handler that threw left its connection without a read or write under way:
            // drop it and say so, rather than keep a connection that hears nothing.
            try {
                // Closing runs status callbacks and listeners, so it has its own try: an exception
                // that left the thread function would end the process.
                if (self->link_) self->closeLink(self->link_, kConnectionLost);
            } catch (...) {
                Logger::LogA(3, kTag, "io_thread_close_failed");
            }
        }
    });
}

void ZefNetworkManager::Impl::shutdown() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A second call returns at once, which makes the destructor harmless after stop(). It does
        // not wait for a shutdown still under way on another thread.
        if (stopped_) return;
        stopped_ = true;
        linkState_ = LinkState::Idle;
        // Makes the current link's epoch stale, so a connection that comes up now cannot set the
        // state back to Connected.
        ++epoch_;
        // Sends, connects and sweeps check stopped_ under this same lock, so none of them can post
        // anything behind the teardown.
        boost::asio::post(io_, [this] { teardown(); });
    }
    {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        // Set before the join: reportRequest() looks at it, so status callbacks stop even while
        // the I/O thread still has tasks to work through.
        gate_.closed = true;
    }
    if (!thread_.joinable()) return;
    // A thread cannot join itself, and this is the I/O thread when a handler stops or destroys the
    // manager.
    if (std::this_thread::get_id() == thread_.get_id()) {
        // The observer goes with the object, once the thread is done: an advance under way may
        // be waiting for this thread's sweep.
        thread_.detach();
    } else {
        advanceObserver_.reset();
        thread_.join();
    }
}

void ZefNetworkManager::Impl::teardown() {
    if (link_) {
        // Emptying link_ first makes the handlers that the lines below abort see a different link
        // and return without a report.
        std::shared_ptr<Link> link = std::move(link_);
        boost::system::error_code ignored;
        link->timer.cancel();
        link->resolver.cancel();
        link->socket.close(ignored);
    }
    const size_t dropped = pending_.size();
    // Dropped without a status callback, unlike in failPending(): the manager is stopping and
    // reports nothing more.
    pending_.clear();
    Logger::LogA(1, kTag, "net_stopped|pending=%zu", dropped);
    work_.reset();
    io_.stop();
    {
        std::lock_guard<std::mutex> lock(sweepMutex_);
        // Set under sweepMutex_, so a thread in onClockAdvanced() cannot miss the notification
        // between its test and its sleep.
        ioStopped_ = true;
    }
    sweepDone_.notify_all();
}

void ZefNetworkManager::Impl::setRequestTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Applies to later sends; a request already accepted keeps the deadline it was given.
    requestTimeout_ = timeout;
}

void ZefNetworkManager::Impl::setConnectTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Read by the next connect(). It limits each address and not the whole attempt: three
    // addresses that do not answer, at 5 seconds each, take 15.
    connectTimeout_ = timeout;
}

bool ZefNetworkManager::Impl::isConnected() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return linkState_ == LinkState::Connected;
}

bool ZefNetworkManager::Impl::hasConnectionKey() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return std::any_of(key_.begin(), key_.end(), [](uint32_t word) { return word != 0; });
}

void ZefNetworkManager::Impl::setRelayDataHandler(RelayDataHandler handler) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    relayHandler_ = std::move(handler);
}

bool ZefNetworkManager::Impl::sendRelayData(unsigned long long targetId, const std::string& data,
                                            bool mainRoute) {
    std::shared_ptr<IZefC2CMessageRouter> router;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Copied out so that the router is called without stateMutex_, which it would need again
        // if it sends through this manager.
        router = router_;
    }
    if (!router) {
        Logger::LogA(2, kTag, "relay_no_router");
        return false;
    }
    const unsigned length = static_cast<unsigned>(data.size());
    try {
        return mainRoute ? router->sendRelayData2(targetId, data.data(), length, StatusCallback(), 0)
                         : router->sendRelayData(targetId, data.data(), length, StatusCallback(), 0);
    } catch (const std::exception& e) {
        logHandlerException(e.what());
    } catch (...) {
        logHandlerException("unknown");
    }
    return false;
}

void ZefNetworkManager::Impl::setServerAddresses(std::vector<std::string> addresses) {
    Logger::LogA(1, kTag, "set_server_addresses|num=%zu", addresses.size());
    std::lock_guard<std::mutex> lock(stateMutex_);
    // connect() copies the list, so a change here does not affect an attempt that has begun.
    addresses_ = std::move(addresses);
}

void ZefNetworkManager::Impl::setConnectionKey(const uint32_t* key) {
    std::array<uint32_t, 4> words{};
    // A null pointer stores four zero words; any other must point to four readable ones.
    if (key) std::copy(key, key + 4, words.begin());
    const bool set = std::any_of(words.begin(), words.end(), [](uint32_t word) { return word != 0; });
    Logger::LogA(1, kTag, "set_connection_key|set=%d", set ? 1 : 0);
    std::lock_guard<std::mutex> lock(stateMutex_);
    key_ = words;
}

// Starts an attempt and returns without waiting for it; the outcome arrives through the connection
// listeners. True also means that an attempt or a connection already exists, in which case nothing
// new is started or reported.
bool ZefNetworkManager::Impl::connect() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_) return false;
    if (linkState_ != LinkState::Idle) return true;
    // Taken before the list is checked, so that a failure for want of an address is reported under
    // its own connection number too.
    const int id = ++nextLinkId_;
    if (addresses_.empty()) {
        Logger::LogA(3, kTag, "connect_no_server");
        // Posted and not called directly, because listeners run on the I/O thread and must not run
        // under stateMutex_.
        boost::asio::post(io_, [this, id] { reportConnection(id, kConnectFailed); });
        return false;
    }
    linkState_ = LinkState::Connecting;
    // A sign-in belongs to one connection, so a new attempt starts without it.
    linkSignedIn_ = false;
    linkSignInAnswered_ = false;
    const uint64_t epoch = ++epoch_;
    // Posted under the lock, so that every send accepted from now on reaches the I/O thread
    // after the attempt has begun.
    boost::asio::post(io_, [this, epoch, id, addresses = addresses_, timeout = connectTimeout_]() mutable {
        startLink(epoch, id, std::move(addresses), timeout);
    });
    return true;
}

void ZefNetworkManager::Impl::disconnect() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_) return;
    Logger::LogA(1, kTag, "disconnect");
    // Sends are refused from this moment, although the socket stays open until the task below
    // runs.
    linkState_ = LinkState::Idle;
    ++epoch_;
    boost::asio::post(io_, [this] {
        // The link is looked up when the task runs. A connect() made right after this one is
        // queued behind it, so its new link cannot be closed by mistake. With boost::none, no
        // connection status is reported.
        if (link_) closeLink(link_, boost::none);
    });
}

void ZefNetworkManager::Impl::onRelayData(const char* data, unsigned length) {
    // Handlers then get a valid pointer with length 0 in place of null.
    if (!data) {
        data = "";
        length = 0;
    }
    Logger::LogA(0, kTag, "on_relay_data|len=%u", length);
    RelayDataHandler handler;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Copied so that the handler runs without the lock and may replace itself or send. It runs
        // on the thread that delivered the data.
        handler = relayHandler_;
    }
    if (!handler) return;
    try {
        handler(data, length);
    } catch (const std::exception& e) {
        logHandlerException(e.what());
    } catch (...) {
        logHandlerException("unknown");
    }
}

bool ZefNetworkManager::Impl::send(bool mainRoute, unsigned command,
                                   const google::protobuf::MessageLite* message,
                                   const StatusCallback& callback, unsigned long long context,
                                   bool expectReply, bool signIn) {
    // Built on the caller's thread: the caller may change the message once the call returns.
    bool built = true;
    std::string body;
    if (message) {
        try {
            // protobuf returns false here when a required field is missing. The request is then
            // refused like one without a connection.
            built = message->SerializeToString(&body);
        } catch (...) {
            built = false;
        }
        if (!built) Logger::LogA(3, kTag, "serialize_failed|cmd=%u", command);
    }
    // Taken before the checks below, so refused sends leave gaps in the ids.
    const uint64_t id = nextPacketId_.fetch_add(1);
    auto request = std::make_shared<Request>();
    if (built) {
        ZefData::ClientPacketHeader header;
        header.set_id(id);
        header.set_cmd(command);
        const std::string headerBytes = header.SerializeAsString();
        auto frame = std::make_shared<std::string>();
        // Fills the frame and the offset of the body; false means that the two parts do not fit
        // into one frame.
        if (encodeFrame(headerBytes, body, *frame, request->bodyOffset)) {
            request->frame = std::move(frame);
        } else {
            Logger::LogA(3, kTag, "frame_too_large|cmd=%u,len=%llu", command,
                         static_cast<unsigned long long>(4ull + headerBytes.size() + body.size()));
            built = false;
        }
    }
    request->command = command;
    request->context = context;
    request->callback = callback;
    request->expectReply = expectReply;
    request->signIn = signIn;

    std::lock_guard<std::mutex> lock(stateMutex_);
    // After a stop the caller gets false and nothing else: the callback is not run.
    if (stopped_) return false;
    // The Alt route's traffic means nothing late: it is refused until the connection stands and,
    // where a sign-in is required, has signed in.
    const bool open = mainRoute ? linkState_ != LinkState::Idle
                                : linkState_ == LinkState::Connected && (!signInRequired_ || linkSignedIn_);
    if (!built || !open) {
        if (built) Logger::LogA(2, kTag, "send_not_connected|cmd=%u,alt=%d", command, mainRoute ? 0 : 1);
        // The caller learns of the refusal twice, by the return value and by the callback. The
        // callback comes from the I/O thread, so it does not run inside this call or under the
        // lock.
        boost::asio::post(io_, [this, request] {
            reportRequest(request->callback, request->command, kRequestNotDelivered, request->context);
        });
        return false;
    }
    // Counted from here, so the time spent on connecting or waiting for the sign-in is included:
    // with a limit of 10 seconds and 4 spent on connecting, 6 are left for the reply.
    request->deadline = Clock::steadyNow() + requestTimeout_;
    boost::asio::post(io_, [this, id, request, mainRoute] { startRequest(id, request, mainRoute); });
    return true;
}

void ZefNetworkManager::Impl::requireSignIn() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Later calls change nothing, and no method of this class clears the flag again.
    if (!signInRequired_.exchange(true)) Logger::LogA(1, kTag, "sign_in_required");
}

void ZefNetworkManager::Impl::signedIn() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_) return;
    // Whatever the caller sends next (the Alt route too) goes out: the connection opens to
    // senders now, and the I/O thread takes this post before any later send's.
    if (linkSignInAnswered_) linkSignedIn_ = true;
    boost::asio::post(io_, [this] {
        // The link decides for itself: without an answered sign-in request on this very connection
        // the call has no effect. The log then shows conn=0 if there is no link, as real numbers
        // start at 1.
        if (!link_ || !link_->signInAnswered) {
            Logger::LogA(2, kTag, "signed_in_ignored|conn=%d", link_ ? link_->id : 0);
            return;
        }
        if (link_->signedIn) return;
        link_->signedIn = true;
        {
            std::lock_guard<std::mutex> stateLock(stateMutex_);
            // disconnect() may have raised the epoch while this task was queued; the flag then no
            // longer describes this link.
            if (epoch_ == link_->epoch) linkSignedIn_ = true;
        }
        Logger::LogA(1, kTag, "signed_in|conn=%d,held=%zu", link_->id, link_->held.size());
        std::deque<uint64_t> held;
        held.swap(link_->held);
        for (const uint64_t id : held) {
            // Requests that timed out while they were held are gone from pending_ and are not
            // sent.
            auto it = pending_.find(id);
            if (it != pending_.end()) write(link_, it->second->frame);
        }
    });
}

void ZefNetworkManager::Impl::onClockAdvanced() {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopped_) return;
        // Sweeps are numbered in the order they are posted. With two advances holding tickets 1
        // and 2, the end of sweep 1 releases the first caller and sweep 2 the second.
        ticket = ++sweepsAsked_;
        boost::asio::post(io_, [this, ticket] {
            sweepTimeouts();
            {
                std::lock_guard<std::mutex> sweepLock(sweepMutex_);
                sweepsDone_ = ticket;
            }
            sweepDone_.notify_all();
        });
    }
    // Waiting would block the thread that has to run the sweep. As the flag covers the I/O threads
    // of all managers, an advance made on another manager's thread does not wait either.
    if (deliveryThread) return;
    std::unique_lock<std::mutex> lock(sweepMutex_);
    sweepDone_.wait(lock, [&] { return sweepsDone_ >= ticket || ioStopped_; });
}

void ZefNetworkManager::Impl::setRouter(std::shared_ptr<IZefC2CMessageRouter> router) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    router_ = std::move(router);
}

void ZefNetworkManager::Impl::clearRouter(const std::shared_ptr<IZefC2CMessageRouter>& router) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Removes the router only while it is the current one, so a router that leaves late cannot
    // take its successor away.
    if (router_ == router) {
        router_.reset();
    } else {
        Logger::LogA(2, kTag, "clear_router_mismatch");
    }
}

// --- I/O thread ----------------------------------------------------------------------------------

void ZefNetworkManager::Impl::startLink(uint64_t epoch, int id, std::vector<std::string> addresses,
                                        std::chrono::milliseconds connectTimeout) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (epoch != epoch_) return;  // disconnected (or stopped) before the attempt began
    }
    // An older link still in place goes without a connection status, but its pending requests fail
    // with kRequestNotDelivered.
    if (link_) closeLink(link_, boost::none);
    auto link = std::make_shared<Link>(io_);
    link->id = id;
    link->epoch = epoch;
    link->addresses = std::move(addresses);
    link->connectTimeout = connectTimeout;
    // Set before the first attempt, because each handler compares its link with link_ and gives up
    // when they differ.
    link_ = link;
    tryNextAddress(link);
}

// Starts on the next usable address and returns; the handlers call it again when that address
// fails. nextAddress only moves forward, so each entry gets one try per connection. The loop
// itself goes round only for malformed entries: with "bad" and "a:80", the first is skipped here
// and the second is tried.
void ZefNetworkManager::Impl::tryNextAddress(const std::shared_ptr<Link>& link) {
    while (link->nextAddress < link->addresses.size()) {
        link->address = link->addresses[link->nextAddress++];
        std::string host;
        uint16_t portNumber = 0;
        if (!splitServerAddress(link->address, host, portNumber)) {
            Logger::LogA(3, kTag, "bad_server_address|sv=%s", link->address.c_str());
            continue;
        }
        const std::string port = std::to_string(portNumber);
        Logger::LogA(1, kTag, "connecting|sv=%s,conn=%d", link->address.c_str(), link->id);
        const unsigned attempt = ++link->attempt;
        link->timedOut = false;
        // One timer covers both the name lookup and the connecting for this address.
        link->timer.expires_after(link->connectTimeout);
        link->timer.async_wait([this, link, attempt](const boost::system::error_code& ec) {
            // Cancelling cannot recall a timer handler that is already queued. The attempt number
            // keeps such a handler from closing the socket under the next address.
            if (ec || link != link_ || link->connected || link->attempt != attempt) return;
            Logger::LogA(2, kTag, "connect_timeout|sv=%s", link->address.c_str());
            link->timedOut = true;
            boost::system::error_code ignored;
            // The timer does not move on to the next address itself: these two calls make the
            // lookup or the connect finish, and its handler does.
            link->resolver.cancel();
            link->socket.close(ignored);
        });
        link->resolver.async_resolve(
            host, port,
            [this, link](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                if (link != link_) return;
                // The lookup may have succeeded just before the timer fired, with this handler
                // already queued; timedOut catches that case.
                if (ec || link->timedOut) {
                    Logger::LogA(2, kTag, "resolve_failed|sv=%s,err=%s", link->address.c_str(),
                                 ec.message().c_str());
                    link->timer.cancel();
                    tryNextAddress(link);
                    return;
                }
                // async_connect goes through the results in turn and opens the socket again for
                // each one, so closing it once would not end the series. The condition passed here
                // stops it as soon as the attempt has timed out.
                boost::asio::async_connect(
                    link->socket, results,
                    [link](const boost::system::error_code&, const tcp::endpoint&) { return !link->timedOut; },
                    [this, link](const boost::system::error_code& ec2, const tcp::endpoint&) {
                        if (link != link_) return;
                        link->timer.cancel();
                        if (ec2 || link->timedOut) {
                            Logger::LogA(2, kTag, "connect_failed|sv=%s,err=%s", link->address.c_str(),
                                         ec2.message().c_str());
                            boost::system::error_code ignored;
                            link->socket.close(ignored);
                            tryNextAddress(link);
                            return;
                        }
                        onLinkUp(link);
                    });
            });
        // One address is being tried now, and the handlers above carry on from here.
        return;
    }
    Logger::LogA(3, kTag, "connect_all_failed|num=%zu,conn=%d", link->addresses.size(), link->id);
    // Requests sent while connecting fail here as well, before the listeners hear of it.
    closeLink(link, kConnectFailed);
}

void ZefNetworkManager::Impl::onLinkUp(const std::shared_ptr<Link>& link) {
    link->connected = true;
    boost::system::error_code ignored;
    // Small frames go out at once instead of waiting to be joined with later ones. The connection
    // works without the option, so an error is ignored.
    link->socket.set_option(tcp::no_delay(true), ignored);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // With a different epoch the caller has disconnected in the meantime, and the task that
        // closes this link is already queued.
        if (epoch_ == link->epoch) linkState_ = LinkState::Connected;
    }
    Logger::LogA(1, kTag, "connected|sv=%s,conn=%d", link->address.c_str(), link->id);
    // What was sent while connecting goes out first, in the order of sending; what must wait for
    // the sign-in waits on.
    while (!link->waiting.empty()) {
        const uint64_t id = link->waiting.front();
        link->waiting.pop_front();
        auto it = pending_.find(id);
        // Timed out while the connection was being made, and reported then.
        if (it == pending_.end()) continue;
        if (mustWaitForSignIn(*link, *it->second)) {
            link->held.push_back(id);
        } else {
            write(link, it->second->frame);
        }
    }
    readNext(link);
    // Comes last, when the earlier requests are in the write queue, so whatever a listener sends
    // from its callback goes out behind them.
    reportConnection(link->id, kConnected);
}

void ZefNetworkManager::Impl::startRequest(uint64_t id, const std::shared_ptr<Request>& request,
                                           bool mainRoute) {
    // The connection may have gone (or a new one begun) since the send was accepted.
    if (!link_ || (!mainRoute && (!link_->connected || mustWaitForSignIn(*link_, *request)))) {
        reportRequest(request->callback, request->command, kRequestNotDelivered, request->context);
        return;
    }
    // Such a frame comes from sendRequestAltNoReply(), on the Alt route, so the check above has
    // already turned it away if the connection is not up or still needs its sign-in.
    if (!request->expectReply) {
        // Nothing waits for it: written, then forgotten.
        if (link_->connected) write(link_, request->frame);
        return;
    }
    request->timer = std::make_unique<boost::asio::steady_timer>(io_);
    // Armed before the request is queued or written, so the limit also runs for one that is still
    // waiting for the connection or the sign-in.
    armTimeout(id, *request);
    pending_[id] = request;
    if (!link_->connected) {
        link_->waiting.push_back(id);
    } else if (mustWaitForSignIn(*link_, *request)) {
        link_->held.push_back(id);
    } else {
        write(link_, request->frame);
    }
}

bool ZefNetworkManager::Impl::mustWaitForSignIn(const Link& link, const Request& request) const {
    // The sign-in request itself has to pass, or it would wait for its own answer. The flag is
    // atomic because it is read here without stateMutex_.
    return !request.signIn && !link.signedIn && signInRequired_.load();
}

void ZefNetworkManager::Impl::armTimeout(uint64_t id, Request& request) {
    // Real time up to the deadline on the process clock; a test clock that has not moved that far
    // by then re-arms it, and its advance sweeps (onClockAdvanced).
    const auto left = request.deadline - Clock::steadyNow();
    // A deadline that has already passed gives a wait of zero, so the time-out still comes through
    // the I/O loop and not from inside this call.
    request.timer->expires_after(left > Clock::Steady::duration::zero() ? left : Clock::Steady::duration::zero());
    request.timer->async_wait([this, id](const boost::system::error_code& ec) {
        // An error means that the timer was cancelled or destroyed. A handler already queued by
        // then arrives without one, but finds no entry in pending_.
        if (!ec) onRequestTimeout(id);
    });
}

void ZefNetworkManager::Impl::sweepTimeouts() {
    const Clock::TimePoint now = Clock::steadyNow();
    // The ids are collected first, because onRequestTimeout() erases from the map this loop walks
    // through.
    std::vector<uint64_t> due;
    for (const auto& entry : pending_) {
        if (entry.second->deadline <= now) due.push_back(entry.first);
    }
    for (const uint64_t id : due) onRequestTimeout(id);
}

void ZefNetworkManager::Impl::write(const std::shared_ptr<Link>& link, std::shared_ptr<const std::string> frame) {
    link->writes.push_back(std::move(frame));
    // Writes composed by async_write must not overlap on one socket, so a frame is started here
    // only when none is under way; otherwise the completion of the current one picks it up.
    if (!link->writing) writeNext(link);
}

void ZefNetworkManager::Impl::writeNext(const std::shared_ptr<Link>& link) {
    link->writing = true;
    // The bytes stay valid during the write: the handler holds the link, and the frame leaves the
    // queue only after completion.
    const std::string& frame = *link->writes.front();
    boost::asio::async_write(link->socket, boost::asio::buffer(frame),
                             [this, link](const boost::system::error_code& ec, size_t) {
                                 // After closeLink() the aborted write ends up here with an older
                                 // link and is ignored, so a loss is not reported a second time.
                                 if (link != link_) return;
                                 if (ec) {
                                     Logger::LogA(2, kTag, "conn_lost|conn=%d,err=%s", link->id,
                                                  ec.message().c_str());
                                     closeLink(link, kConnectionLost);
                                     return;
                                 }
                                 link->writes.pop_front();
                                 if (link->writes.empty()) {
                                     link->writing = false;
                                 } else {
                                     writeNext(link);
                                 }
                             });
}

void ZefNetworkManager::Impl::readNext(const std::shared_ptr<Link>& link) {
    FrameReader& reader = link->reader;
    // Completes when exactly wanted() bytes have arrived or the connection fails. The buffer is
    // part of the link, which the handler keeps alive.
    boost::asio::async_read(
        link->socket, boost::asio::buffer(reader.buffer(), reader.wanted()),
        [this, link](const boost::system::error_code& ec, size_t got) {
            if (link != link_) return;
            if (ec) {
                Logger::LogA(2, kTag, "conn_lost|conn=%d,err=%s", link->id, ec.message().c_str());
                closeLink(link, kConnectionLost);
                return;
            }
            FrameReader& reader = link->reader;
            // The reader decides what the bytes amount to: Drop gives up the connection under a
            // status of its own, Frame is handed on, and the other two just lead to the next read.
            switch (reader.take(got)) {
                case FrameReader::Step::Drop:
                    closeLink(link, kConnectionDropped);
                    return;
                case FrameReader::Step::Frame:
                    dispatch(reader.header(), reader.body(), reader.bodyLength());
                    break;
                case FrameReader::Step::More:
                case FrameReader::Step::Skipped:
                    break;
            }
            // A handler may have closed the connection (stop()); the buffer is reused only after
            // the handlers are done with it.
            if (link == link_) readNext(link);
        });
}

void ZefNetworkManager::Impl::dispatch(const ZefData::ClientPacketHeader& header, const char* body,
                                       unsigned length) {
    if (header.id() == 0) {
        // Handlers see the body in the reader's own buffer, which the next read overwrites, so
        // they have to copy what they want to keep.
        pushHandlers_.deliver([&](const PushHandler& handler) { handler(header, body, length); }, logHandlerException);
        return;
    }
    auto it = pending_.find(header.id());
    // A reply that arrives after its time-out ends here: the request was already reported as timed
    // out, so the reply is logged and dropped.
    if (it == pending_.end()) {
        Logger::LogA(2, kTag, "unmatched_reply|id=%llu,cmd=%u",
                     static_cast<unsigned long long>(header.id()), header.cmd());
        return;
    }
    std::shared_ptr<Request> request = std::move(it->second);
    // Removed before the handlers run, so neither a time-out nor a lost connection can report the
    // same request again.
    pending_.erase(it);
    request->timer.reset();
    // Any reply to a sign-in request counts, whatever it says. Whether it was a success is decided
    // by whoever calls signedIn().
    if (request->signIn && link_ && !link_->signInAnswered) {
        link_->signInAnswered = true;
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Set before the handlers are called, so that a reply handler can call signedIn() straight
        // away and then send.
        if (epoch_ == link_->epoch) linkSignInAnswered_ = true;
    }
    const char* sent = request->frame->data() + request->bodyOffset;
    const unsigned sentLength = static_cast<unsigned>(request->frame->size() - request->bodyOffset);
    // The reply goes to the reply handlers and the request's own status callback is not run; that
    // one hears of refusals, failures and time-outs. The local request pointer keeps the sent
    // bytes valid during the calls.
    replyHandlers_.deliver(
        [&](const ReplyHandler& handler) { handler(header, request->context, body, length, sent, sentLength); },
        logHandlerException);
}

void ZefNetworkManager::Impl::onRequestTimeout(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // The timer runs on real time but the deadline is on the process clock, which may be behind;
    // the request then waits for the remainder.
    if (Clock::steadyNow() < it->second->deadline) {
        armTimeout(id, *it->second);
        return;
    }
    std::shared_ptr<Request> request = std::move(it->second);
    pending_.erase(it);
    Logger::LogA(2, kTag, "request_timeout|cmd=%u,id=%llu", request->command,
                 static_cast<unsigned long long>(id));
    reportRequest(request->callback, request->command, kRequestTimedOut, request->context);
}

void ZefNetworkManager::Impl::closeLink(std::shared_ptr<Link> link, boost::optional<ConnectionStatus> report) {
    // The read and the write of one connection can both fail; the second call finds link_ changed
    // and does nothing.
    if (link != link_) return;
    // Reset before the socket closes, so the operations aborted below recognise their link as an
    // old one.
    link_.reset();
    boost::system::error_code ignored;
    link->timer.cancel();
    link->resolver.cancel();
    link->socket.close(ignored);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // If the caller has disconnected or connected again since, the shared state already
        // describes something newer and must stay as it is.
        if (epoch_ == link->epoch) {
            linkState_ = LinkState::Idle;
            linkSignedIn_ = false;
            linkSignInAnswered_ = false;
        }
    }
    // Follows the change to Idle, so a callback that calls connect() starts a new attempt and is
    // not told that one exists.
    failPending();
    if (report) reportConnection(link->id, *report);
}

void ZefNetworkManager::Impl::failPending() {
    // Taken out first: a callback may send again, and that request belongs to the next
    // connection.
    std::map<uint64_t, std::shared_ptr<Request>> failed;
    failed.swap(pending_);
    // The map is ordered by id, so requests fail in the order their ids were given out.
    for (auto& entry : failed) {
        entry.second->timer.reset();
        reportRequest(entry.second->callback, entry.second->command, kRequestNotDelivered,
                      entry.second->context);
    }
}

void ZefNetworkManager::Impl::reportConnection(int id, ConnectionStatus status) {
    Logger::LogA(1, kTag, "conn_status|conn=%d,status=%d", id, static_cast<int>(status));
    listeners_.deliver(
        [&](const ConnectionStatusListener& listener) { listener(id, status, kMainConnection); }, logHandlerException);
}

void ZefNetworkManager::Impl::reportRequest(const StatusCallback& callback, unsigned command,
                                            RequestStatus status, unsigned long long context) {
    // Sends without a callback, such as those made for relay data, end without a report.
    if (!callback) return;
    {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        // The flag is read under the lock, but the callback runs after it is released: a callback
        // may call stop(), which takes the same mutex.
        if (gate_.closed) return;
    }
    try {
        callback(command, 0, status, context);
    } catch (const std::exception& e) {
        logHandlerException(e.what());
    } catch (...) {
        logHandlerException("unknown");
    }
}

// --- ZefNetworkManager ---------------------------------------------------------------------------

ZefNetworkManager::ZefNetworkManager() : impl_(std::make_shared<Impl>()) { impl_->startThread(impl_); }

ZefNetworkManager::~ZefNetworkManager() { impl_->shutdown(); }

void ZefNetworkManager::setRequestTimeout(std::chrono::milliseconds timeout) { impl_->setRequestTimeout(timeout); }

void ZefNetworkManager::setConnectTimeout(std::chrono::milliseconds timeout) { impl_->setConnectTimeout(timeout); }

// Final: connect() and every send return false afterwards, and there is no way to start again.
void ZefNetworkManager::stop() { impl_->shutdown(); }

bool ZefNetworkManager::isConnected() const { return impl_->isConnected(); }

bool ZefNetworkManager::hasConnectionKey() const { return impl_->hasConnectionKey(); }

void ZefNetworkManager::setRelayDataHandler(RelayDataHandler handler) { impl_->setRelayDataHandler(std::move(handler)); }

bool ZefNetworkManager::sendRelayData(unsigned long long targetId, const std::string& data, bool mainRoute) {
    return impl_->sendRelayData(targetId, data, mainRoute);
}

void ZefNetworkManager::setServerAddresses(std::vector<std::string> addresses) {
    impl_->setServerAddresses(std::move(addresses));
}

void ZefNetworkManager::setConnectionKey(const uint32_t* key) { impl_->setConnectionKey(key); }

bool ZefNetworkManager::connect() { return impl_->connect(); }

void ZefNetworkManager::disconnect() { impl_->disconnect(); }

void ZefNetworkManager::onRelayData(const char* data, unsigned length) { impl_->onRelayData(data, length); }

void ZefNetworkManager::addConnectionStatusListener(ConnectionStatusListenerPtr listener) {
    // The sets are called directly, without stateMutex_; they work with gate_ instead.
    impl_->listeners_.add(listener);
}

void ZefNetworkManager::removeConnectionStatusListener(ConnectionStatusListenerPtr listener) {
    impl_->listeners_.remove(listener);
}

void ZefNetworkManager::addReplyHandler(ReplyHandlerPtr handler) { impl_->replyHandlers_.add(handler); }

void ZefNetworkManager::removeReplyHandler(ReplyHandlerPtr handler) { impl_->replyHandlers_.remove(handler); }

bool ZefNetworkManager::sendRequestAlt(const unsigned& command,
                                       boost::shared_ptr<google::protobuf::MessageLite> message,
                                       StatusCallback callback, unsigned long long context) {
    // The first argument selects the Alt route, which is refused while the connection is still
    // being made; sendRequest() is queued in that case.
    return impl_->send(false, command, message.get(), callback, context);
}

bool ZefNetworkManager::sendRequestAltNoReply(const unsigned& command,
                                              boost::shared_ptr<google::protobuf::MessageLite> message) {
    // With no callback and no record kept, the return value is all the caller learns, and true
    // means accepted, not delivered.
    return impl_->send(false, command, message.get(), StatusCallback(), 0, false);
}

bool ZefNetworkManager::sendEmptyRequestAlt(const unsigned& command, StatusCallback callback,
                                            unsigned long long context) {
    return impl_->send(false, command, nullptr, callback, context);
}

bool ZefNetworkManager::sendRequest(const unsigned& command,
                                    boost::shared_ptr<google::protobuf::MessageLite> message,
                                    StatusCallback callback, unsigned long long context) {
    return impl_->send(true, command, message.get(), callback, context);
}

bool ZefNetworkManager::sendEmptyRequest(const unsigned& command, StatusCallback callback,
                                         unsigned long long context) {
    return impl_->send(true, command, nullptr, callback, context);
}

bool ZefNetworkManager::sendSignInRequest(const unsigned& command,
                                          boost::shared_ptr<google::protobuf::MessageLite> message,
                                          StatusCallback callback, unsigned long long context) {
    // Uses the main route, so it may be sent while still connecting. The last argument lets it go
    // out ahead of the requests that are held for the sign-in, and its reply is what makes
    // signedIn() effective.
    return impl_->send(true, command, message.get(), callback, context, true, true);
}

void ZefNetworkManager::requireSignIn() { impl_->requireSignIn(); }

void ZefNetworkManager::signedIn() { impl_->signedIn(); }

void ZefNetworkManager::addPushHandler(PushHandlerPtr handler) { impl_->pushHandlers_.add(handler); }

void ZefNetworkManager::removePushHandler(PushHandlerPtr handler) { impl_->pushHandlers_.remove(handler); }

void ZefNetworkManager::setC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) {
    impl_->setRouter(std::move(router));
}

void ZefNetworkManager::clearC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) {
    impl_->clearRouter(router);
}

}  // namespace Net
