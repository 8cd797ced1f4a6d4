#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ZefTest {

// A small real HTTP/1.1 server on 127.0.0.1 (a free port), for tests of HTTP clients. Each
// path gets a scripted response (status, body, delay); other paths get 404. Every request is
// recorded. One connection carries one request ("Connection: close"). A request that asks for
// "Expect: 100-continue" gets its "100 Continue" before the body is read; chunked bodies are
// read and decoded.
class HttpTestServer {
public:
    struct Response {
        unsigned status = 200;
        std::string body;
        // Waited before anything is sent (for timeouts).
        std::chrono::milliseconds delay{0};
        std::string contentType = "application/octet-stream";
        // Closes the connection without answering.
        bool drop = false;
        // Answered only when the test calls release() for the path, so that it decides the order
        // in which replies arrive.
        bool held = false;
    };

    struct Request {
        std::string method;
        std::string target;  // as received: path and query, still encoded
        std::string path;    // target before "?"
        std::string query;   // target after "?", still encoded; empty without one
        std::vector<std::pair<std::string, std::string>> headers;
        // Decoded when it came chunked.
        std::string body;

        // The first header of that name (case ignored); empty when there is none.
        std::string header(const std::string& name) const;
    };

    HttpTestServer();
    // Listens on 127.0.0.1:`port` (0: a free port). Throws when the port cannot be bound.
    explicit HttpTestServer(uint16_t port);
    // Stops at once, also while responses are delayed.
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;

    void setResponse(const std::string& path, const Response& response);
    // Answers the requests of paths without a scripted response: true with `response` filled,
    // false for a 404. Runs on the server's thread.
    using Handler = std::function<bool(const Request& request, Response& response)>;
    void setHandler(Handler handler);
    // Whether requests are kept for requests() (default: kept).
    void setRecording(bool on);

    // Answers every held request for `path` now; how many there were.
    size_t release(const std::string& path);

    std::vector<Request> requests() const;
    // Waits until at least `count` requests have been recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
    class Impl;
    friend class Impl;
    friend class HttpTestSession;

    Response responseFor(const Request& request) const;
    void record(Request request);
    void hold(const std::string& path, std::function<void()> answer);

    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::map<std::string, Response> responses_;
    Handler handler_;
    bool recording_ = true;
    std::vector<Request> requests_;
    std::multimap<std::string, std::function<void()>> held_;
    std::thread thread_;
};

}  // namespace ZefTest
