#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/net/IZefHttpNetManager.h"

// HTTP transfers on libcurl, shared by the HTTP manager and the HTTP downloader: one easy
// handle per transfer, set up with the host's limits, and a runner that drives many of them on
// one worker thread.
namespace Net {

struct HttpLimits {
    long connectTimeoutMs = 10000;
    // The whole transfer, from connect to the last body byte.
    long totalTimeoutMs = 30000;
    // A body above this is refused (the transfer fails) rather than held.
    uint64_t maxBodyBytes = 16u * 1024u * 1024u;
    // Certificate and host name checks for https. Only tests against a local peer turn it off.
    bool verifyTls = true;
    // Redirects followed (http and https only); 0 follows none.
    long maxRedirects = 5;
};

enum class HttpError {
    None,       // a response arrived; see the status
    Timeout,    // connect or total timeout
    TooLarge,   // body above the cap
    Aborted,    // the sink refused the data
    Transport,  // anything else: refused connection, TLS failure, bad response, ...
};

const char* httpErrorName(HttpError error);

struct HttpResult {
    // The final response's status; 0 whenever error is not None (a partial body is no reply).
    unsigned status = 0;
    HttpError error = HttpError::Transport;
    // libcurl's description of a failure; never holds the address.
    std::string detail;

    bool ok() const { return error == HttpError::None; }
};

// Percent-encoding of one query component (RFC 3986 unreserved characters stay as they are).
std::string urlEncode(const std::string& text);
// "name=value&name=value", names and values encoded, in list order.
std::string buildQuery(const HttpParams& params);
// The url with the query appended after "?" (or "&" when the url has a query already).
std::string appendQuery(const std::string& url, const std::string& query);
// True for an "http://" or "https://" address (scheme case-insensitive) with a host part.
bool isHttpUrl(const std::string& url);
// True for an address that may carry a credential (a token in the body or the query): "https://",
// or "http://" to this machine itself (localhost, 127.0.0.0/8, [::1]), where nothing crosses
// the network.
bool isSafeForCredentials(const std::string& url);

// One part of a multipart/form-data POST: a plain field when fileName is empty, else a file.
struct FormPart {
    std::string name;
    std::string data;
    std::string fileName;
    std::string contentType;
};

// One GET transfer (or a multipart POST, see setMultipartForm). Set up on any thread; run either blocking with perform() or by a runner.
class HttpTransfer {
public:
    // Receives the body in pieces; returning false aborts the transfer. Without a sink the
    // body is collected in memory (body()).
    using Sink = std::function<bool(const char* data, size_t size)>;

    HttpTransfer(const std::string& url, const HttpLimits& limits, Sink sink = Sink());
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // False when libcurl refused the handle or an option (the transfer cannot run).
    bool valid() const { return valid_; }
    const std::string& body() const { return body_; }
    std::string takeBody() { return std::move(body_); }

    // Makes the transfer a multipart/form-data POST of these parts (copied). Before it runs;
    // false when libcurl refused the form.
    bool setMultipartForm(const std::vector<FormPart>& parts);

    // Runs the transfer on the calling thread.
    HttpResult perform();

private:
    friend class HttpTransferRunner;
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    HttpResult finish(int curlCode);

    void* easy_ = nullptr;
    void* mime_ = nullptr;
    bool valid_ = false;
    std::string url_;
    HttpLimits limits_;
    Sink sink_;
    std::string body_;
    uint64_t received_ = 0;
    bool tooLarge_ = false;
    bool sinkRefused_ = false;
};

// Runs transfers on one worker thread of its own (a libcurl multi handle) and calls each
// transfer's completion there, never inside submit().
class HttpTransferRunner {
public:
    using Completion = std::function<void(HttpTransfer& transfer, const HttpResult& result)>;
    // Names one submitted transfer; 0 is none.
    using TransferId = uint64_t;

    // threadName: the worker's OS thread name (at most 15 characters are kept).
    explicit HttpTransferRunner(const std::string& threadName);
    ~HttpTransferRunner();
    HttpTransferRunner(const HttpTransferRunner&) = delete;
    HttpTransferRunner& operator=(const HttpTransferRunner&) = delete;

    // False after stop() or for an invalid transfer; the completion is then never called.
    bool submit(std::unique_ptr<HttpTransfer> transfer, Completion completion);
    // As submit(), naming the transfer for cancel(); 0 where submit() gives false.
    TransferId start(std::unique_ptr<HttpTransfer> transfer, Completion completion);
    // Drops one transfer: once this returns its completion does not start (one running on
    // another thread is waited for; from inside a completion nothing is waited for). False when
    // the transfer had already ended.
    bool cancel(TransferId id);
    // Ends the worker. Transfers not yet completed are dropped without their completion. From
    // inside a completion it returns at once and the worker ends after that completion.
    void stop();
    bool isWorkerThread() const { return std::this_thread::get_id() == workerId_; }

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread worker_;
    std::thread::id workerId_;
};

}  // namespace Net
