/*
 * Prepares URLs and query strings, and runs HTTP transfers through libcurl, either blocking or on
 * a worker thread. A transfer's constructor configures an easy handle, onWrite checks the body
 * against the size cap, and finish turns libcurl's code into an HttpResult for both ways of
 * running. In the runner, start queues a job in State and wakes the worker, whose loop moves it
 * from the incoming queue to the running map and later hands its result to the completion. cancel
 * and stop set marks under State's mutex and wake the worker, which does the handle work itself.
 */
#include "host/net/HttpTransfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "host/basekit/Logger.h"

namespace Net {

namespace {

// libcurl's global set-up is not thread-safe on every build: do it once, before any handle.
bool ensureCurl() {
    // Concurrent first callers wait here for a single initialisation. The outcome is kept, so a
    // failure is not retried and later calls return false too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Only the text is lowered, so the prefix must be given in lower case. A text shorter than the
// prefix does not match.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

const char* httpErrorName(HttpError error) {
    switch (error) {
        case HttpError::None: return "none";
        case HttpError::Timeout: return "timeout";
        case HttpError::TooLarge: return "too_large";
        case HttpError::Aborted: return "aborted";
        case HttpError::Transport: return "transport";
    }
    return "transport";
}

std::string urlEncode(const std::string& text) {
    if (text.empty() || !ensureCurl()) return std::string();
    // The explicit length keeps zero bytes inside the text. The result is libcurl's own memory, so
    // it is copied before curl_free. A failure gives an empty string, just as empty input does.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) return std::string();
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

std::string buildQuery(const HttpParams& params) {
    std::string query;
    for (const auto& param : params) {
        // Even a pair with an empty name and value leaves "=" behind, so an empty query here means
        // this is the first pair.
        if (!query.empty()) query += '&';
        query += urlEncode(param.first);
        query += '=';
        query += urlEncode(param.second);
    }
    return query;
}

std::string appendQuery(const std::string& url, const std::string& query) {
    if (query.empty()) return url;
    // A fragment is never sent; the query goes before it.
    const size_t hash = url.find('#');
    std::string base = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    if (base.find('?') == std::string::npos) {
        base += '?';
    } else if (base.back() != '?' && base.back() != '&') {
        base += '&';
    }
    return base + query + fragment;
}

bool isHttpUrl(const std::string& url) {
    size_t hostStart = 0;
    if (startsWithNoCase(url, "http://")) {
        hostStart = 7;
    } else if (startsWithNoCase(url, "https://")) {
        hostStart = 8;
    } else {
        return false;
    }
    return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != '?' &&
           url[hostStart] != '#';
}

namespace {

// "localhost", 127.0.0.0/8 or ::1 (as libcurl gives a host: an IPv6 address in brackets).
bool isLoopbackHost(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6;
        // The brackets are cut off for inet_pton: "[::1]" has 5 characters, so substr(1, 3) gives
        // "::1".
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    in_addr v4;
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool isSafeForCredentials(const std::string& url) {
    if (!isHttpUrl(url)) return false;
    if (startsWithNoCase(url, "https://")) return true;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    bool loopback = false;
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
        loopback = isLoopbackHost(host);
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return loopback;
}

// ---------------------------------------------------------------------------------------------

HttpTransfer::HttpTransfer(const std::string& url, const HttpLimits& limits, Sink sink)
    : url_(url), limits_(limits), sink_(std::move(sink)) {
    if (!ensureCurl()) return;
    CURL* easy = curl_easy_init();
    if (!easy) return;
    easy_ = easy;

    bool ok = true;
    // Failures accumulate: one refused option keeps ok false whatever follows, and the transfer
    // then stays invalid, so perform() and the runner refuse it.
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, limits_.maxRedirects > 0 ? 1L : 0L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits_.maxRedirects));
    // Several threads use libcurl; timeouts must not rely on signals.
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectTimeoutMs));
    set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits_.totalTimeoutMs));
    set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<uint64_t>(limits_.maxBodyBytes, INT64_MAX))));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, limits_.verifyTls ? 1L : 0L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, limits_.verifyTls ? 2L : 0L));
    set(curl_easy_setopt(easy, CURLOPT_USERAGENT, "zefhost"));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onWrite));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, this));
    valid_ = ok;
}

HttpTransfer::~HttpTransfer() {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    // After the handle, which refers to it.
    if (mime_) curl_mime_free(static_cast<curl_mime*>(mime_));
}

bool HttpTransfer::setMultipartForm(const std::vector<FormPart>& parts) {
    // A transfer takes one form at most; a second call is refused even when the first one failed.
    if (!valid_ || mime_) return false;
    CURL* easy = static_cast<CURL*>(easy_);
    curl_mime* mime = curl_mime_init(easy);
    if (!mime) return false;
    // Stored before any part is added, so the destructor frees the form on the early returns below
    // as well.
    mime_ = mime;
    bool ok = true;
    for (const FormPart& part : parts) {
        curl_mimepart* field = curl_mime_addpart(mime);
        if (!field) return false;
        ok = ok && curl_mime_name(field, part.name.c_str()) == CURLE_OK;
        // Copied by libcurl, binary-safe with the explicit size.
        ok = ok && curl_mime_data(field, part.data.data(), part.data.size()) == CURLE_OK;
        if (!part.fileName.empty()) ok = ok && curl_mime_filename(field, part.fileName.c_str()) == CURLE_OK;
        if (!part.contentType.empty()) ok = ok && curl_mime_type(field, part.contentType.c_str()) == CURLE_OK;
    }
    // The form is attached only when every part was accepted. A failure leaves valid_ unchanged,
    // so the caller has to act on the returned false.
    ok = ok && curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime) == CURLE_OK;
    // A redirect must not turn the POST into a GET elsewhere, nor resend the form.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    return ok;
}

size_t HttpTransfer::onWrite(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const size_t length = size * count;
    // Returning less than `length` makes libcurl fail the transfer with a write error.
    if (transfer->received_ + length > transfer->limits_.maxBodyBytes) {
        // The cap applies to the running total: with a cap of 100 and 90 bytes received, a piece
        // of 10 is still taken, while one of 11 ends here before any of it is stored.
        transfer->tooLarge_ = true;
        return 0;
    }
    try {
        if (transfer->sink_) {
            if (!transfer->sink_(data, length)) {
                transfer->sinkRefused_ = true;
                return 0;
            }
        } else {
            transfer->body_.append(data, length);
        }
    } catch (...) {
        // Nothing may unwind through libcurl.
        transfer->sinkRefused_ = true;
        return 0;
    }
    // Counted only once the piece has been accepted, whether it went to the sink or into body_.
    transfer->received_ += length;
    return length;
}

HttpResult HttpTransfer::finish(int curlCode) {
    HttpResult result;
    const CURLcode code = static_cast<CURLcode>(curlCode);
    // CURLE_OK means a response arrived, whatever its status: a 404 also ends here with
    // HttpError::None, and the caller must look at the status.
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_RESPONSE_CODE, &status);
        result.status = status > 0 ? static_cast<unsigned>(status) : 0u;
        result.error = HttpError::None;
        return result;
    }
    // Both refusals in onWrite reach this point as the same libcurl write error, so the flags tell
    // them apart. Without them an oversized body or a refusing sink would be reported as
    // Transport.
    if (tooLarge_ || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = HttpError::TooLarge;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        result.error = HttpError::Timeout;
    } else if (sinkRefused_) {
        result.error = HttpError::Aborted;
    } else {
        result.error = HttpError::Transport;
    }
    // curl's error texts for bad addresses can quote the address; keep only its code text.
    result.detail = curl_easy_strerror(code);
    // A partial body must not pass for a reply. Pieces already given to a sink are not taken back.
    body_.clear();
    return result;
}

HttpResult HttpTransfer::perform() {
    // The default result already carries HttpError::Transport and status 0, so only the detail is
    // filled in.
    if (!valid_) {
        HttpResult result;
        result.detail = "invalid transfer";
        return result;
    }
    return finish(curl_easy_perform(static_cast<CURL*>(easy_)));
}

// ---------------------------------------------------------------------------------------------

struct HttpTransferRunner::State {
    struct Job {
        TransferId id = 0;
        std::unique_ptr<HttpTransfer> transfer;
        Completion completion;
    };

    // Guards the queue, the id sets, nextId, busy and stopping. The multi pointer is set on
    // construction and stays unchanged until destruction, so it is read without the lock.
    std::mutex mutex;
    std::condition_variable done;
    bool stopping = false;
    std::deque<Job> incoming;
    // Submitted and not yet ended; cancel() only marks these.
    std::set<TransferId> live;
    // Holds only ids that are also in live: cancel() adds live ones, and wherever an id leaves
    // live it leaves here too.
    std::set<TransferId> cancelled;
    // Starts at 1 because 0 stands for no transfer.
    TransferId nextId = 1;
    // The transfer whose completion is running on the worker, 0 when none.
    TransferId busy = 0;
    CURLM* multi = nullptr;

    State() {
        if (ensureCurl()) multi = curl_multi_init();
    }
    ~State() {
        if (multi) curl_multi_cleanup(multi);
    }
    bool isStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
    // Claims the right to run a completion; false when the transfer was cancelled or the
    // runner stops.
    bool beginCompletion(TransferId id) {
        // Leaving live and becoming busy happen under one lock. A concurrent cancel() therefore
        // either marks the id first, and the completion is skipped, or finds it busy and waits.
        std::lock_guard<std::mutex> lock(mutex);
        live.erase(id);
        if (cancelled.erase(id) > 0 || stopping) return false;
        busy = id;
        return true;
    }
    void endCompletion() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = 0;
        }
        done.notify_all();
    }
};

HttpTransferRunner::HttpTransferRunner(const std::string& threadName) : state_(std::make_shared<State>()) {
    if (!state_->multi) {
        Logger::LogA(3, "ZefHttpNetManager", "curl_multi_init_failed");
        // Makes start() refuse every transfer, since there is no worker to run it.
        state_->stopping = true;
        return;
    }
    // The thread holds the state itself and not the runner, because after a detach in stop() it
    // can outlive the runner.
    std::shared_ptr<State> state = state_;
    // Linux limits a thread name to 16 bytes including the terminator and rejects a longer one
    // outright.
    const std::string name = threadName.substr(0, 15);
    worker_ = std::thread([state, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        run(state);
    });
    // Kept apart from worker_, whose own id is lost on detach; isWorkerThread() still has to work
    // after that.
    workerId_ = worker_.get_id();
}

HttpTransferRunner::~HttpTransferRunner() { stop(); }

bool HttpTransferRunner::submit(std::unique_ptr<HttpTransfer> transfer, Completion completion) {
    return start(std::move(transfer), std::move(completion)) != 0;
}

HttpTransferRunner::TransferId HttpTransferRunner::start(std::unique_ptr<HttpTransfer> transfer,
                                                         Completion completion) {
    if (!transfer || !transfer->valid()) return 0;
    TransferId id = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Checked under the lock that also covers the push. A job is thus either queued before
        // stopping is set, and dropped by the worker's final sweep, or refused here.
        if (state_->stopping) return 0;
        id = state_->nextId++;
        state_->live.insert(id);
        state_->incoming.push_back(State::Job{id, std::move(transfer), std::move(completion)});
    }
    // A wake-up sent while the worker is not polling is not lost: its next curl_multi_poll returns
    // at once.
    curl_multi_wakeup(state_->multi);
    return id;
}

bool HttpTransferRunner::cancel(TransferId id) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const bool wasLive = state_->live.count(id) > 0;
    if (wasLive) state_->cancelled.insert(id);
    // A completion that cancels its own transfer would wait forever here, because busy is cleared
    // only after that completion returns.
    if (!isWorkerThread()) {
        state_->done.wait(lock, [&] { return state_->busy != id; });
    }
    lock.unlock();
    if (wasLive && state_->multi) curl_multi_wakeup(state_->multi);
    return wasLive;
}

void HttpTransferRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    if (state_->multi) curl_multi_wakeup(state_->multi);
    // Nothing is left to wait for when no worker was started or an earlier stop() has already
    // joined or detached it.
    if (!worker_.joinable()) return;
    if (isWorkerThread()) {
        // Called from a completion: the worker cannot wait for itself. It holds the state and
        // ends once the completion returns.
        worker_.detach();
    } else {
        worker_.join();
    }
}

void HttpTransferRunner::run(const std::shared_ptr<State>& state) {
    CURLM* multi = state->multi;
    // Keyed by easy handle, since that is how libcurl's messages identify a finished transfer.
    std::map<CURL*, State::Job> running;
    std::deque<State::Job> fresh;
    std::set<TransferId> cancelled;

    // Exceptions end here so that endCompletion() is still reached; otherwise busy would stay set
    // and a waiting cancel() would never wake.
    auto complete = [&state](State::Job& job, const HttpResult& result) {
        if (!state->beginCompletion(job.id)) return;
        try {
            if (job.completion) job.completion(*job.transfer, result);
        } catch (...) {
            Logger::LogA(3, "ZefHttpNetManager", "http_completion_threw");
        }
        state->endCompletion();
    };

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stopping) break;
            fresh.swap(state->incoming);
            // Copied under the same lock as the swap, so the job of each id in the copy is in
            // either running or fresh. Ids marked later are caught by beginCompletion() or the
            // next round.
            cancelled = state->cancelled;
        }
        // Cancelled transfers leave the multi handle at once; their jobs are dropped here.
        if (!cancelled.empty()) {
            // Jobs are erased without the lock, because destroying a completion's captures may
            // call back into the runner. The ids are collected and cleared from State afterwards.
            std::vector<TransferId> ended;
            for (auto it = running.begin(); it != running.end();) {
                if (cancelled.count(it->second.id) > 0) {
                    // Must come before the erase, which destroys the transfer and with it the easy
                    // handle.
                    curl_multi_remove_handle(multi, it->first);
                    ended.push_back(it->second.id);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = fresh.begin(); it != fresh.end();) {
                if (cancelled.count(it->id) > 0) {
                    ended.push_back(it->id);
                    it = fresh.erase(it);
                } else {
                    ++it;
                }
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            for (TransferId id : ended) {
                state->live.erase(id);
                state->cancelled.erase(id);
            }
        }
        for (State::Job& job : fresh) {
            CURL* easy = static_cast<CURL*>(job.transfer->easy_);
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                // Still completed, so every submitted transfer ends in exactly one completion.
                HttpResult result;
                result.detail = "cannot start transfer";
                complete(job, result);
                continue;
            }
            // Moving the job moves only the pointer to the transfer, so the address registered
            // with libcurl for onWrite stays valid.
            running.emplace(easy, std::move(job));
        }
        // The next swap hands this container to incoming, so leftover entries would be queued a
        // second time.
        fresh.clear();

        int active = 0;
        curl_multi_perform(multi, &active);

        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            // Copied out first, because the message is no longer valid once its handle has been
            // removed.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = running.find(easy);
            if (it == running.end()) continue;
            // Taken out of the map so that the transfer lives through its completion and is
            // destroyed at the end of this pass.
            State::Job job = std::move(it->second);
            running.erase(it);
            const HttpResult result = job.transfer->finish(code);
            complete(job, result);
        }

        // A completion may have called stop(). Any further finished transfers in the loop above
        // were then already dropped by beginCompletion().
        if (state->isStopping()) break;
        // Wakes up for socket activity, libcurl's own timers, submit(), cancel() and stop().
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    // Handles leave the multi handle before clear() destroys the transfers that own them.
    for (auto& entry : running) curl_multi_remove_handle(multi, entry.first);
    running.clear();
    // Dropped outside the lock: a completion's captures may run code of their own when freed.
    std::deque<State::Job> dropped;
    {
        // stopping is already set, so nothing can be queued after this sweep, and a later cancel()
        // finds no live id and returns false.
        std::lock_guard<std::mutex> lock(state->mutex);
        dropped.swap(state->incoming);
        state->live.clear();
        state->cancelled.clear();
    }
}

}  // namespace Net
