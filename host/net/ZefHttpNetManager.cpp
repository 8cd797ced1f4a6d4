#include "host/net/ZefHttpNetManager.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/basekit/Logger.h"
#include "schema/HttpPackets.h"

namespace Net {

namespace {
const char* const kTag = "ZefHttpNetManager";
}  // namespace

// The handler list and the hand-over of replies to it. A handler runs with no lock held; the
// lock only guards the list and the note of which handler runs right now, which is what lets
// removeReplyHandler wait for a call in progress.
class ZefHttpNetManager::Dispatch {
public:
    void add(const HttpReplyHandlerPtr& handler) {
        if (!handler) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
            handlers_.push_back(handler);
        }
    }

    void remove(const HttpReplyHandlerPtr& handler) {
        if (!handler) return;
        std::unique_lock<std::mutex> lock(mutex_);
        handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
        // The delivering thread itself (a handler removing itself or another) must not wait
        // for the call it is inside of.
        if (deliveringThread_ == std::this_thread::get_id()) return;
        idle_.wait(lock, [&] { return running_ != handler; });
    }

    void clear() {
        std::unique_lock<std::mutex> lock(mutex_);
        handlers_.clear();
        if (deliveringThread_ == std::this_thread::get_id()) return;
        idle_.wait(lock, [&] { return !running_; });
    }

    void deliver(const std::string& apiName, unsigned status,
                 const boost::shared_ptr<ZefData::BaseHttpPacket>& request, const std::string& body) {
        std::vector<HttpReplyHandlerPtr> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = handlers_;
        }
        for (const HttpReplyHandlerPtr& handler : snapshot) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Removed since the snapshot (possibly by an earlier handler of this reply).
                if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) continue;
                running_ = handler;
                deliveringThread_ = std::this_thread::get_id();
            }
            try {
                if (*handler) (*handler)(apiName, status, request, body);
            } catch (const std::exception& e) {
                Logger::LogA(3, kTag, "http_handler_threw|api=%s, what=%s", apiName.c_str(), e.what());
            } catch (...) {
                Logger::LogA(3, kTag, "http_handler_threw|api=%s", apiName.c_str());
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                running_.reset();
                deliveringThread_ = std::thread::id();
            }
            idle_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<HttpReplyHandlerPtr> handlers_;
    HttpReplyHandlerPtr running_;
    std::thread::id deliveringThread_;
};

ZefHttpNetManager::ZefHttpNetManager() : ZefHttpNetManager(HttpLimits()) {}

ZefHttpNetManager::ZefHttpNetManager(const HttpLimits& limits)
    : limits_(limits), dispatch_(std::make_shared<Dispatch>()), runner_("ZefHttpNet") {}

ZefHttpNetManager::~ZefHttpNetManager() {
    // Detach first: no handler is called once the manager begins to go.
    dispatch_->clear();
    runner_.stop();
}

bool ZefHttpNetManager::sendHttpRequest(const std::string& url, const std::string& apiName,
                                        boost::shared_ptr<ZefData::BaseHttpPacket> request) {
    return sendHttpRequestWithParams(url, HttpParams(), apiName, std::move(request));
}

bool ZefHttpNetManager::sendHttpRequestWithParams(const std::string& url, const HttpParams& params,
                                                  const std::string& apiName,
                                                  boost::shared_ptr<ZefData::BaseHttpPacket> request) {
    try {
        // The address is not logged: its query may carry keys.
        if (!isHttpUrl(url)) {
            Logger::LogA(2, kTag, "http_req_refused|api=%s, reason=bad_url", apiName.c_str());
            return false;
        }
        std::string query = buildQuery(params);
        if (request) {
            const std::string own = request->serialize();
            if (!own.empty()) query = query.empty() ? own : query + "&" + own;
        }
        auto transfer = std::make_unique<HttpTransfer>(appendQuery(url, query), limits_);
        if (!transfer->valid()) {
            Logger::LogA(3, kTag, "http_req_refused|api=%s, reason=curl_setup", apiName.c_str());
            return false;
        }
        std::shared_ptr<Dispatch> dispatch = dispatch_;
        auto completion = [dispatch, apiName, request](HttpTransfer& done, const HttpResult& result) {
            if (result.ok()) {
                Logger::LogA(0, kTag, "http_rep|api=%s, status=%u, size=%zu", apiName.c_str(),
                             result.status, done.body().size());
            } else {
                Logger::LogA(2, kTag, "http_req_failed|api=%s, err=%s, detail=%s", apiName.c_str(),
                             httpErrorName(result.error), result.detail.c_str());
            }
            const std::string body = result.ok() ? done.takeBody() : std::string();
            dispatch->deliver(apiName, result.status, request, body);
        };
        if (!runner_.submit(std::move(transfer), std::move(completion))) {
            Logger::LogA(2, kTag, "http_req_refused|api=%s, reason=stopped", apiName.c_str());
            return false;
        }
        Logger::LogA(0, kTag, "http_req|api=%s", apiName.c_str());
        return true;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "http_req_refused|api=%s, reason=%s", apiName.c_str(), e.what());
    } catch (...) {
        Logger::LogA(3, kTag, "http_req_refused|api=%s, reason=exception", apiName.c_str());
    }
    return false;
}

void ZefHttpNetManager::addReplyHandler(const HttpReplyHandlerPtr& handler) {
    try {
        dispatch_->add(handler);
    } catch (...) {
        Logger::LogA(3, kTag, "http_add_handler_failed");
    }
}

void ZefHttpNetManager::removeReplyHandler(const HttpReplyHandlerPtr& handler) {
    try {
        dispatch_->remove(handler);
    } catch (...) {
        Logger::LogA(3, kTag, "http_remove_handler_failed");
    }
}

}  // namespace Net
