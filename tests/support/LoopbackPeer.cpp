#include "tests/support/LoopbackPeer.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>

namespace ZefTest {

namespace {

using boost::asio::ip::tcp;

// The peer reads frames up to this size, comfortably above the manager's cap, so tests can
// send the manager its largest frame and the peer still guards its own memory.
constexpr uint32_t kPeerFrameCap = 64u * 1024u * 1024u;

// Most significant byte first: 300 (0x12C) is appended as 00 00 01 2C.
void appendBe32(std::string& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

// Takes unsigned bytes and widens each before shifting, so a byte of 0x80 or more neither
// sign-extends nor overflows an int.
uint32_t readBe32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

class LoopbackPeer::Impl {
public:
    // Held by shared_ptr both in sessions_ and in the pending handlers, so the buffers outlive a
    // close while an operation on them is still winding up. A closed session stays in sessions_
    // with open set to false until stop() clears the list.
    struct Session {
        explicit Session(boost::asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        int id = 0;
        bool open = true;
        std::array<unsigned char, 4> lengthBytes{};
        std::vector<char> frame;
        // The front entry is the buffer of the write in progress. A deque keeps references to its
        // elements valid on push_back, so more can be queued meanwhile.
        std::deque<std::string> writes;
        bool writing = false;
        bool closeWhenWritten = false;
    };

    // With disconnect set, the responder is not called. The delay here applies to the disconnect
    // alone; replies carry their own.
    struct Script {
        LoopbackPeer::Responder responder;
        bool disconnect = false;
        std::chrono::milliseconds delay{0};
    };

    // Port 0 lets the system choose a free port, which is why port_ is read back after bind. A
    // port that cannot be bound throws. The thread starts last, so the first accept is already
    // pending and nothing races with the setup.
    explicit Impl(uint16_t port) : acceptor_(io_), work_(boost::asio::make_work_guard(io_)) {
        tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Impl() { stop(); }

    // A second call finds the thread no longer joinable and does nothing. It must come from
    // another thread than the peer's own, which cannot join itself. Stopping the io_context drops
    // delayed replies that have not fired yet.
    void stop() {
        if (!thread_.joinable()) return;
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& s : sessions_) s->socket.close(ignored);
            sessions_.clear();
            work_.reset();
            io_.stop();
        });
        thread_.join();
    }

    uint16_t port() const { return port_; }

    // --- script ---
    void setScript(unsigned command, Script script) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_[command] = std::move(script);
    }
    void clearScript() {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_.clear();
        fallback_ = Script();
    }
    void setFallback(LoopbackPeer::Responder responder) {
        std::lock_guard<std::mutex> lock(mutex_);
        fallback_ = Script();
        fallback_.responder = std::move(responder);
    }
    void setFilter(LoopbackPeer::ReplyFilter filter) {
        std::lock_guard<std::mutex> lock(mutex_);
        filter_ = std::move(filter);
    }
    void setRecording(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = on;
    }

    // --- actions ---
    bool send(std::string bytes, bool closeAfter = false) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tells only whether something was open at the time of the call. The session is picked
            // later on the peer thread, and if the last one has closed by then the bytes are
            // dropped.
            if (open_ == 0) return false;
        }
        boost::asio::post(io_, [this, bytes = std::move(bytes), closeAfter]() mutable {
            std::shared_ptr<Session> s = newestOpen();
            if (s) write(s, std::move(bytes), closeAfter);
        });
        return true;
    }

    bool sendTo(int connection, std::string bytes) {
        if (!isOpen(connection)) return false;
        boost::asio::post(io_, [this, connection, bytes = std::move(bytes)]() mutable {
            std::shared_ptr<Session> s = find(connection);
            if (s) write(s, std::move(bytes), false);
        });
        return true;
    }

    // Returns before the socket is closed; the open count and isOpen change once the peer thread
    // has run the close.
    bool disconnectOne(int connection) {
        if (!isOpen(connection)) return false;
        boost::asio::post(io_, [this, connection] {
            std::shared_ptr<Session> s = find(connection);
            if (s) close(s);
        });
        return true;
    }

    bool isOpen(int connection) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return openIds_.count(connection) != 0;
    }

    void disconnectAll() {
        boost::asio::post(io_, [this] {
            // Iterating here is fine because close() marks sessions and does not erase them from
            // sessions_.
            for (auto& s : sessions_) close(s);
        });
    }

    // Closing the acceptor fails the pending accept, whose handler then returns without starting
    // another. Connections already open carry on. Call it before stop(), since the wait below
    // needs a running peer thread.
    void stopListening() {
        auto closeAcceptor = [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        };
        // A responder runs on the peer thread; waiting there for a posted task would deadlock, as
        // that same thread has to run it.
        if (std::this_thread::get_id() == thread_.get_id()) {
            closeAcceptor();
            return;
        }
        // Waits, so that a connection attempt made after the call is refused for sure.
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            closeAcceptor();
            done.set_value();
        });
        done.get_future().wait();
    }

    // --- observation ---
    std::vector<LoopbackPeer::Packet> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    size_t packetCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_.size();
    }
    // The predicate runs with mutex_ held, so it reads the members directly; calling a locking
    // accessor such as packetCount() from it would lock the mutex twice. On timeout the result is
    // the predicate's last value. Called on the peer thread it would block the very work it waits
    // for.
    template <class Pred>
    bool waitFor(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, pred);
    }
    bool waitForPackets(size_t count, std::chrono::milliseconds timeout) {
        return waitFor(timeout, [&] { return packets_.size() >= count; });
    }
    // Counts over the whole record, not from the moment of the call: to wait for a second
    // heartbeat after one has arrived, pass 2. Packets that came while recording was off do not
    // count.
    bool waitForCommand(unsigned command, size_t count, std::chrono::milliseconds timeout) {
        return waitFor(timeout, [&] {
            size_t n = 0;
            for (const auto& p : packets_) {
                if (p.header.cmd() == command) ++n;
            }
            return n >= count;
        });
    }
    // Compares with all connections ever accepted, closed ones included.
    bool waitForConnections(int count, std::chrono::milliseconds timeout) {
        return waitFor(timeout, [&] { return accepted_ >= count; });
    }
    // Also true before the first connection arrives, so a test that expects one should wait for it
    // with waitForConnections first.
    bool waitForNoOpen(std::chrono::milliseconds timeout) {
        return waitFor(timeout, [&] { return open_ == 0; });
    }
    int accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    int open() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    int framingErrors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return framingErrors_;
    }

private:
    void accept() {
        auto s = std::make_shared<Session>(io_);
        acceptor_.async_accept(s->socket, [this, s](const boost::system::error_code& ec) {
            if (ec) return;  // closed
            boost::system::error_code ignored;
            s->socket.set_option(tcp::no_delay(true), ignored);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Ids start at 1 and follow the order of acceptance; none is reused after a close.
                s->id = ++accepted_;
                ++open_;
                openIds_.insert(s->id);
            }
            // A woken test may call sendTo before the session is in sessions_. That still works,
            // because its posted task runs on this thread after this handler has returned.
            changed_.notify_all();
            sessions_.push_back(s);
            readLength(s);
            accept();
        });
    }

    std::shared_ptr<Session> find(int connection) {
        for (auto& s : sessions_) {
            if (s->id == connection && s->open) return s;
        }
        return nullptr;
    }

    // sessions_ is in order of acceptance, so the search runs from the back: with connections 1, 2
    // and 3 and the third closed, it gives 2.
    std::shared_ptr<Session> newestOpen() {
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
            if ((*it)->open) return *it;
        }
        return nullptr;
    }

    // A read and a write can both fail on one connection and each calls this; the open flag makes
    // the second call a no-op, so open_ is lowered once per session. Closing the socket also
    // cancels its pending operations.
    void close(const std::shared_ptr<Session>& s) {
        if (!s->open) return;
        s->open = false;
        boost::system::error_code ignored;
        s->socket.shutdown(tcp::socket::shutdown_both, ignored);
        s->socket.close(ignored);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --open_;
            openIds_.erase(s->id);
        }
        changed_.notify_all();
    }

    // Queues behind earlier frames and starts a write when none is running. Two async_write calls
    // at once on one socket could interleave their bytes.
    void write(const std::shared_ptr<Session>& s, std::string bytes, bool closeAfter) {
        if (!s->open) return;
        s->writes.push_back(std::move(bytes));
        // The flag belongs to the session, not to this entry: frames added before the queue runs
        // empty are still sent, and the close follows the last of them.
        if (closeAfter) s->closeWhenWritten = true;
        if (!s->writing) writeNext(s);
    }

    void writeNext(const std::shared_ptr<Session>& s) {
        s->writing = true;
        boost::asio::async_write(s->socket, boost::asio::buffer(s->writes.front()),
                                 [this, s](const boost::system::error_code& ec, size_t) {
                                     if (ec) {
                                         close(s);
                                         return;
                                     }
                                     // Popped only now, since the write was reading from this
                                     // string until it completed.
                                     s->writes.pop_front();
                                     if (!s->writes.empty()) {
                                         writeNext(s);
                                         return;
                                     }
                                     s->writing = false;
                                     if (s->closeWhenWritten) close(s);
                                 });
    }

    // Reads one frame in two steps, the 4-byte length and then that many bytes. The next read is
    // started by onFrame, so a session has one read pending at a time.
    void readLength(const std::shared_ptr<Session>& s) {
        boost::asio::async_read(s->socket, boost::asio::buffer(s->lengthBytes),
                                [this, s](const boost::system::error_code& ec, size_t) {
                                    if (ec) {
                                        close(s);
                                        return;
                                    }
                                    const uint32_t length = readBe32(s->lengthBytes.data());
                                    // The length covers the header-length field, the header and
                                    // the body, so less than 4 cannot hold even the first. The cap
                                    // is checked before the resize, so a bad length cannot cause a
                                    // huge allocation.
                                    if (length < 4 || length > kPeerFrameCap) {
                                        framingError(s);
                                        return;
                                    }
                                    s->frame.resize(length);
                                    boost::asio::async_read(s->socket, boost::asio::buffer(s->frame),
                                                            [this, s](const boost::system::error_code& ec2, size_t) {
                                                                if (ec2) {
                                                                    close(s);
                                                                    return;
                                                                }
                                                                onFrame(s);
                                                            });
                                });
    }

    // Raises the count before closing, so a test that waits for the connection to go and then
    // reads framingErrors() sees it.
    void framingError(const std::shared_ptr<Session>& s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++framingErrors_;
        }
        close(s);
    }

    void onFrame(const std::shared_ptr<Session>& s) {
        const uint32_t length = static_cast<uint32_t>(s->frame.size());
        const uint32_t headerLength = readBe32(reinterpret_cast<const unsigned char*>(s->frame.data()));
        LoopbackPeer::Packet packet;
        // Compared with length - 4, which cannot wrap because readLength refused anything shorter.
        // Adding 4 to headerLength instead would wrap: 0xFFFFFFFF + 4 gives 3 and would pass.
        if (headerLength > length - 4 ||
            !packet.header.ParseFromArray(s->frame.data() + 4, static_cast<int>(headerLength))) {
            framingError(s);
            return;
        }
        packet.body.assign(s->frame.data() + 4 + headerLength, length - 4 - headerLength);
        // Puts the length prefix back in front, so packet.frame holds the bytes as they came over
        // the wire.
        packet.frame.reserve(4 + length);
        packet.frame.append(reinterpret_cast<const char*>(s->lengthBytes.data()), 4);
        packet.frame.append(s->frame.data(), length);
        packet.connection = s->id;

        Script script;
        bool scripted = false;
        LoopbackPeer::ReplyFilter filter;
        {
            // Script and filter are copied out under the lock and run after it is released, so
            // they may call back into the peer, for instance to push or change a script.
            std::lock_guard<std::mutex> lock(mutex_);
            if (recording_) packets_.push_back(packet);
            auto it = scripts_.find(packet.header.cmd());
            if (it != scripts_.end()) {
                script = it->second;
                scripted = true;
            } else if (fallback_.responder) {
                script = fallback_;
                scripted = true;
            }
            filter = filter_;
        }
        changed_.notify_all();
        // The packet has its own copy of the data by now, so the session's buffer can be reused.
        // Reading on at once means a delayed reply does not hold up later requests.
        readLength(s);
        if (!scripted) return;

        if (script.disconnect) {
            after(script.delay, [this, s] { close(s); });
            return;
        }
        std::vector<LoopbackPeer::Reply> replies;
        // Runs on the peer thread, so a responder that blocks stalls every connection.
        if (script.responder) replies = script.responder(packet);
        for (LoopbackPeer::Reply& reply : replies) {
            // Runs before the reply is encoded, so its changes to the code, body, delay or
            // disconnect flag take effect.
            if (filter) filter(packet, reply);
            ZefData::ClientPacketHeader header;
            header.set_id(packet.header.id());
            header.set_cmd(packet.header.cmd());
            header.set_err(reply.err);
            if (reply.serverTime != 0) header.set_server_time(reply.serverTime);
            std::string bytes = LoopbackPeer::encodeFrame(header, reply.body);
            const bool closeAfter = reply.disconnectAfter;
            // Delays of one batch count from the same moment, not one after another: a first reply
            // with 50 ms and a second with none go out in reverse order. A reply that comes due
            // after the session closed is dropped by write().
            after(reply.delay, [this, s, bytes = std::move(bytes), closeAfter]() mutable {
                write(s, std::move(bytes), closeAfter);
            });
        }
    }

    template <class Fn>
    void after(std::chrono::milliseconds delay, Fn fn) {
        // Running undelayed work inline keeps such replies in the order the responder listed them.
        if (delay.count() <= 0) {
            fn();
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
        // The handler holds the timer, which would otherwise be destroyed on return from this
        // function and cancel the wait.
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
            if (!ec) fn();
        });
    }

    // Declared first and so destroyed last, after the acceptor and the sessions that use it.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    // Keeps run() from returning when nothing is pending, such as after stopListening() with no
    // connection open; posted tasks would otherwise stay unrun.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::vector<std::shared_ptr<Session>> sessions_;  // peer thread only

    // Guards the members below it. changed_ is notified after an accept, a close and each parsed
    // frame.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<unsigned, Script> scripts_;
    Script fallback_;
    LoopbackPeer::ReplyFilter filter_;
    bool recording_ = true;
    std::vector<LoopbackPeer::Packet> packets_;
    int accepted_ = 0;
    int open_ = 0;
    // Lets isOpen() answer from any thread without touching sessions_.
    std::set<int> openIds_;
    int framingErrors_ = 0;
};

LoopbackPeer::LoopbackPeer() : LoopbackPeer(0) {}

// port_ is initialised from impl_, so impl_ has to be declared before it in the class.
LoopbackPeer::LoopbackPeer(uint16_t port) : impl_(std::make_shared<Impl>(port)), port_(impl_->port()) {}

LoopbackPeer::~LoopbackPeer() = default;

std::string LoopbackPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackPeer::replyTo(unsigned command, Reply reply) {
    replyTo(command, Responder([reply](const Packet&) { return std::vector<Reply>{reply}; }));
}

// Replaces whatever was set for the command, a disconnect included; the last call wins.
void LoopbackPeer::replyTo(unsigned command, Responder responder) {
    Impl::Script script;
    script.responder = std::move(responder);
    impl_->setScript(command, std::move(script));
}

void LoopbackPeer::disconnectOn(unsigned command, std::chrono::milliseconds delay) {
    Impl::Script script;
    script.disconnect = true;
    script.delay = delay;
    impl_->setScript(command, std::move(script));
}

void LoopbackPeer::replyToUnscripted(Responder responder) { impl_->setFallback(std::move(responder)); }

void LoopbackPeer::setReplyFilter(ReplyFilter filter) { impl_->setFilter(std::move(filter)); }

// Removes the scripts and the fallback. The reply filter, the recording switch and the recorded
// packets stay.
void LoopbackPeer::clearScript() { impl_->clearScript(); }

void LoopbackPeer::setRecording(bool on) { impl_->setRecording(on); }

// Goes to the newest open connection with id 0, where a reply repeats the id of its request. A
// server time of 0 leaves that header field unset.
bool LoopbackPeer::push(unsigned command, const std::string& body, uint32_t err, uint32_t serverTime) {
    ZefData::ClientPacketHeader header;
    header.set_id(0);
    header.set_cmd(command);
    header.set_err(err);
    if (serverTime != 0) header.set_server_time(serverTime);
    return sendPacket(header, body);
}

bool LoopbackPeer::push(unsigned command, const google::protobuf::MessageLite& message) {
    return push(command, message.SerializeAsString());
}

bool LoopbackPeer::sendPacket(const ZefData::ClientPacketHeader& header, const std::string& body) {
    return impl_->send(encodeFrame(header, body));
}

// Adds no framing, so a test can send a broken or partial frame.
bool LoopbackPeer::sendRaw(std::string bytes) { return impl_->send(std::move(bytes)); }

void LoopbackPeer::disconnect() { impl_->disconnectAll(); }

bool LoopbackPeer::pushTo(int connection, unsigned command, const std::string& body, uint32_t err,
                          uint32_t serverTime) {
    ZefData::ClientPacketHeader header;
    header.set_id(0);
    header.set_cmd(command);
    header.set_err(err);
    if (serverTime != 0) header.set_server_time(serverTime);
    return impl_->sendTo(connection, encodeFrame(header, body));
}

bool LoopbackPeer::disconnect(int connection) { return impl_->disconnectOne(connection); }

bool LoopbackPeer::isOpen(int connection) const { return impl_->isOpen(connection); }

void LoopbackPeer::stopListening() { impl_->stopListening(); }

void LoopbackPeer::stop() { impl_->stop(); }

std::vector<LoopbackPeer::Packet> LoopbackPeer::packets() const { return impl_->packets(); }

std::vector<LoopbackPeer::Packet> LoopbackPeer::packetsOf(unsigned command) const {
    std::vector<Packet> out;
    // packets() returns a copy, so moving out of it leaves the peer's own record intact.
    for (Packet& p : impl_->packets()) {
        if (p.header.cmd() == command) out.push_back(std::move(p));
    }
    return out;
}

bool LoopbackPeer::waitForCommand(unsigned command, size_t count, std::chrono::milliseconds timeout) {
    return impl_->waitForCommand(command, count, timeout);
}

LoopbackPeer::Reply LoopbackPeer::replyWith(const google::protobuf::MessageLite& message, uint32_t err) {
    Reply reply;
    reply.err = err;
    reply.body = message.SerializeAsString();
    return reply;
}

size_t LoopbackPeer::packetCount() const { return impl_->packetCount(); }

bool LoopbackPeer::waitForPackets(size_t count, std::chrono::milliseconds timeout) {
    return impl_->waitForPackets(count, timeout);
}

int LoopbackPeer::connectionsAccepted() const { return impl_->accepted(); }

bool LoopbackPeer::waitForConnections(int count, std::chrono::milliseconds timeout) {
    return impl_->waitForConnections(count, timeout);
}

int LoopbackPeer::openConnections() const { return impl_->open(); }

bool LoopbackPeer::waitForNoOpenConnection(std::chrono::milliseconds timeout) {
    return impl_->waitForNoOpen(timeout);
}

int LoopbackPeer::framingErrors() const { return impl_->framingErrors(); }

// The first number excludes its own 4 bytes: a 6-byte header and a 10-byte body give 20, then 6,
// and 24 bytes in total.
std::string LoopbackPeer::encodeFrame(const ZefData::ClientPacketHeader& header, const std::string& body) {
    const std::string headerBytes = header.SerializeAsString();
    std::string out;
    out.reserve(8 + headerBytes.size() + body.size());
    appendBe32(out, static_cast<uint32_t>(4 + headerBytes.size() + body.size()));
    appendBe32(out, static_cast<uint32_t>(headerBytes.size()));
    out += headerBytes;
    out += body;
    return out;
}

}  // namespace ZefTest
