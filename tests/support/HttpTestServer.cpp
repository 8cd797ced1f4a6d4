/*
 * A small HTTP server on the loopback address that gives tests scripted answers and records what
 * it was asked. One background thread runs the io_context: it accepts connections and drives a
 * session for each, which reads one request, plain or chunked, asks the server for a response,
 * records the request, answers and closes. Test threads set responses, read the recorded requests
 * and release held answers through members guarded by one mutex. Sessions live only as long as a
 * pending operation or a held answer refers to them, so a handler that returns without starting
 * another operation ends its connection.
 */
#include "tests/support/HttpTestServer.h"

#include <boost/asio.hpp>

#include <cctype>
#include <sstream>

namespace ZefTest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Caps the header buffer. A header that fills it without a blank line makes the read fail, and the
// session ends unanswered.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

const char* reasonPhrase(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Gives the status line some text for other codes; clients go by the number.
        default: return "Status";
    }
}

// Also removes the \r that getline leaves at the end of each header line. The casts matter because
// isspace is undefined for negative char values.
std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The acceptor is declared after the io_context it uses, so it is built second and destroyed
// first.
class HttpTestServer::Impl {
public:
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

// One connection: read one request, record it, answer it as scripted, close.
class HttpTestSession : public std::enable_shared_from_this<HttpTestSession> {
public:
    // The timer shares the socket's executor, so all handlers of a session run on the server's
    // single thread and need no lock for the session's own fields.
    HttpTestSession(HttpTestServer& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), buffer_(kMaxHeaderBytes) {}

    // Must be called on an object owned by a shared_ptr. Each handler captures `self`, which keeps
    // the session alive while the operation is pending.
    void start() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                               [self](const boost::system::error_code& ec, size_t headerBytes) {
                                   if (!ec) self->onHeader(headerBytes);
                               });
    }

private:
    void onHeader(size_t headerBytes) {
        // Copied out before consume, which discards these bytes. The read may have gone past the
        // blank line, and the rest stays in the buffer as the start of the body.
        std::string raw(asio::buffers_begin(buffer_.data()),
                        asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(headerBytes));
        buffer_.consume(headerBytes);

        std::istringstream lines(raw);
        std::string line;
        std::getline(lines, line);
        std::istringstream requestLine(trim(line));
        std::string version;
        requestLine >> request_.method >> request_.target >> version;
        const size_t question = request_.target.find('?');
        // Without a question mark the position is npos and the path is the whole target. For
        // /a?x=1 the path is /a and the query x=1, while the target keeps both.
        request_.path = request_.target.substr(0, question);
        if (question != std::string::npos) request_.query = request_.target.substr(question + 1);

        // Stays 0 when the header is missing, which means a request without a body.
        size_t contentLength = 0;
        bool chunked = false;
        bool expectContinue = false;
        while (std::getline(lines, line)) {
            line = trim(line);
            if (line.empty()) continue;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = trim(line.substr(0, colon));
            std::string value = trim(line.substr(colon + 1));
            if (lower(name) == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
            if (lower(name) == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
            if (lower(name) == "expect" && lower(value) == "100-continue") expectContinue = true;
            // The strings are moved away here, so this has to follow the comparisons. Names are
            // stored as sent; Request::header ignores case when it looks them up.
            request_.headers.emplace_back(std::move(name), std::move(value));
        }
        if (contentLength > kMaxBodyBytes) return;  // dropped: closes the connection

        if (expectContinue) {
            // The client waits for this before it sends the body.
            continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
            auto self = shared_from_this();
            // The text is a member because the buffer only refers to it and must stay valid until
            // the write completes.
            asio::async_write(socket_, asio::buffer(continue_),
                              [self, chunked, contentLength](const boost::system::error_code& ec, size_t) {
                                  if (ec) return;
                                  self->readBody(chunked, contentLength);
                              });
            return;
        }
        readBody(chunked, contentLength);
    }

    void readBody(bool chunked, size_t contentLength) {
        if (chunked) {
            // The header buffer is capped at the header's size; chunks go through one without a cap.
            const size_t moved = asio::buffer_copy(chunks_.prepare(buffer_.size()), buffer_.data());
            // Bytes that arrived together with the header go first, so the chunk reader sees the
            // body from its beginning.
            chunks_.commit(moved);
            buffer_.consume(moved);
            readChunkSize();
            return;
        }
        // Part of the body may already sit in the buffer behind the header.
        const size_t buffered = std::min(contentLength, buffer_.size());
        request_.body.assign(asio::buffers_begin(buffer_.data()),
                             asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(buffered));
        buffer_.consume(buffered);
        // Also true at once for a length of 0, so a request without a body is answered without
        // another read.
        if (request_.body.size() == contentLength) {
            onRequest();
            return;
        }
        // Sized to exactly what is missing: with a length of 10 and 4 bytes buffered, 6 are read.
        // If the client closes early the read fails and the request is neither recorded nor
        // answered.
        rest_.resize(contentLength - request_.body.size());
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(rest_), [self](const boost::system::error_code& ec, size_t) {
            if (ec) return;
            self->request_.body += self->rest_;
            self->onRequest();
        });
    }

    // Chunked body: "<hex size>[;ext]\r\n<data>\r\n" ... "0\r\n" [trailers] "\r\n".
    void readChunkSize() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, chunks_, "\r\n", [self](const boost::system::error_code& ec, size_t bytes) {
            if (ec) return;
            std::string line(asio::buffers_begin(self->chunks_.data()),
                             asio::buffers_begin(self->chunks_.data()) + static_cast<std::ptrdiff_t>(bytes));
            self->chunks_.consume(bytes);
            char* end = nullptr;
            // Parsing stops at the first character that isn't a hex digit, so "1a;ext" gives 26
            // and the line end needs no trimming.
            const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
            // If no digit was read, `end` still points to the start; that tells a malformed line
            // from a genuine size of 0.
            if (end == line.c_str() || self->request_.body.size() + size > kMaxBodyBytes) return;
            if (size == 0) {
                self->readTrailers();
                return;
            }
            self->readChunkData(static_cast<size_t>(size));
        });
    }

    void readChunkData(size_t size) {
        const size_t needed = size + 2;  // the data and its CRLF
        auto self = shared_from_this();
        // Shared by the two paths below: the chunk is already buffered, or it has to be read
        // first. It moves the data to the body, drops the CRLF and goes on to the next size line.
        auto take = [self, size] {
            self->request_.body.append(asio::buffers_begin(self->chunks_.data()),
                                       asio::buffers_begin(self->chunks_.data()) + static_cast<std::ptrdiff_t>(size));
            self->chunks_.consume(size + 2);
            self->readChunkSize();
        };
        // Handling this case first also keeps the subtraction below from wrapping round, as both
        // sizes are unsigned.
        if (chunks_.size() >= needed) {
            take();
            return;
        }
        // For a chunk of 5 bytes with 3 buffered, 7 are needed, so at least 4 more are read.
        // Anything beyond that stays in the buffer for the next size line.
        asio::async_read(socket_, chunks_, asio::transfer_at_least(needed - chunks_.size()),
                         [self, take, size](const boost::system::error_code& ec, size_t) {
                             if (ec) return;
                             if (self->chunks_.size() < size + 2) {
                                 self->readChunkData(size);
                                 return;
                             }
                             take();
                         });
    }

    void readTrailers() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, chunks_, "\r\n", [self](const boost::system::error_code& ec, size_t bytes) {
            if (ec) return;
            // The count includes the CRLF, so 2 means the empty line that ends the body. Other
            // trailer lines are read and dropped.
            const bool last = bytes == 2;
            self->chunks_.consume(bytes);
            if (last) {
                self->onRequest();
            } else {
                self->readTrailers();
            }
        });
    }

    void onRequest() {
        // The answer is chosen before the request is recorded, so a response set by a test after
        // it saw the request applies only to later ones.
        response_ = server_.responseFor(request_);
        // Held before it is recorded: a test that saw the request may release it at once.
        if (response_.held) {
            auto self = shared_from_this();
            // Filed under the path without its query. The stored function holds the session, and
            // so the open connection, until it is released.
            server_.hold(request_.path, [self] { self->respond(); });
        }
        // Recorded before the answer is sent, so a client that has its reply can count on the
        // request being in the list.
        server_.record(request_);
        // A held request is answered by release, and its delay is not used.
        if (response_.held) return;
        if (response_.delay.count() > 0) {
            auto self = shared_from_this();
            timer_.expires_after(response_.delay);
            timer_.async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->respond();
            });
        } else {
            respond();
        }
    }

    void respond() {
        // Closes without sending a byte. Errors are ignored because the client may already be
        // gone.
        if (response_.drop) {
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            return;
        }
        std::ostringstream head;
        head << "HTTP/1.1 " << response_.status << ' ' << reasonPhrase(response_.status) << "\r\n"
             << "Content-Type: " << response_.contentType << "\r\n"
             << "Content-Length: " << response_.body.size() << "\r\n"
             << "Connection: close\r\n\r\n";
        // Kept in a member because the write reads from it after this method has returned.
        out_ = head.str() + response_.body;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(out_), [self](const boost::system::error_code&, size_t) {
            boost::system::error_code ignored;
            // Signals the end of the response before the socket is closed; the same happens after
            // a failed write.
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->socket_.close(ignored);
        });
    }

    // A plain reference is enough, since the server's destructor frees the held sessions and the
    // io_context before the server itself is gone.
    HttpTestServer& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    asio::streambuf buffer_;
    std::string rest_;
    std::string continue_;
    asio::streambuf chunks_;
    HttpTestServer::Request request_;
    HttpTestServer::Response response_;
    std::string out_;
};

namespace {

// Each completed accept starts the next one, so exactly one is pending at a time.
void acceptNext(HttpTestServer& server, tcp::acceptor& acceptor) {
    acceptor.async_accept([&server, &acceptor](const boost::system::error_code& ec, tcp::socket socket) {
        // Only a cancelled accept or a closed acceptor ends the chain; after other errors the
        // server goes on accepting.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) std::make_shared<HttpTestSession>(server, std::move(socket))->start();
        acceptNext(server, acceptor);
    });
}

}  // namespace

HttpTestServer::HttpTestServer() : HttpTestServer(0) {}

// With port 0 the system picks a free port, which is why the number is read back after bind.
HttpTestServer::HttpTestServer(uint16_t port) : impl_(new Impl) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    // Set before bind, where it takes effect; it lets a fixed port be reused while old connections
    // on it are still winding down.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns as soon as there is no work.
    acceptNext(*this, impl_->acceptor);
    thread_ = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
    // Stop and join come first: after that no handler runs, and the rest can be torn down without
    // racing a session.
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    {
        // Held sessions keep sockets of the io_context that goes next.
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
    }
    // Destroying the io_context frees the sessions still waiting in it.
    impl_.reset();
}

// Ignores case and returns the first match. A missing header and an empty one both give "".
std::string HttpTestServer::Request::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (lower(entry.first) == lower(name)) return entry.second;
    }
    return std::string();
}

std::string HttpTestServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void HttpTestServer::setResponse(const std::string& path, const Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[path] = response;
}

void HttpTestServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void HttpTestServer::setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

// A response set for the exact path wins, then the handler is asked, and what neither answers gets
// a 404.
HttpTestServer::Response HttpTestServer::responseFor(const Request& request) const {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = responses_.find(request.path);
        if (it != responses_.end()) return it->second;
        // Copied so that it runs without the lock and may itself call the server's methods. It
        // runs on the server's thread, so while it blocks no other connection makes progress.
        handler = handler_;
    }
    Response response;
    if (handler && handler(request, response)) return response;
    // A handler that returns false may have altered its response, so the 404 starts from a fresh
    // one.
    Response notFound;
    notFound.status = 404;
    notFound.body = "not found";
    notFound.contentType = "text/plain";
    return notFound;
}

void HttpTestServer::hold(const std::string& path, std::function<void()> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace(path, std::move(answer));
}

// Answers all requests held under the path and returns how many there were, 0 if none had arrived
// yet.
size_t HttpTestServer::release(const std::string& path) {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto range = held_.equal_range(path);
        for (auto it = range.first; it != range.second; ++it) answers.push_back(std::move(it->second));
        held_.erase(range.first, range.second);
    }
    // Posted so that the sessions are touched only on the server's thread, not on the caller's.
    for (auto& answer : answers) asio::post(impl_->io, std::move(answer));
    return answers.size();
}

void HttpTestServer::record(Request request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With recording off, requests are still answered but neither stored nor counted by
        // waitForRequests.
        if (!recording_) return;
        requests_.push_back(std::move(request));
    }
    recorded_.notify_all();
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can walk through it while further requests come in.
    return requests_;
}

bool HttpTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything recorded so far, not just what arrives after the call, so it returns at
    // once if enough is already there.
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace ZefTest
