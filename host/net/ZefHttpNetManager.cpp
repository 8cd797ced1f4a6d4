/*
 * Sends HTTP requests and hands each result to the registered reply handlers. A send builds the
 * full address, wraps it in a transfer and submits it to the runner; the completion then runs on
 * the runner's worker and passes status and body to Dispatch. Dispatch is held by shared_ptr and
 * captured by each completion in place of the manager, so a completion does not touch the manager
 * itself. Errors before the submit come back as false, later ones reach the handlers as a reply
 * with an empty body.
 */
#include "host/net/ZefHttpNetManager.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/net/HandlerSet.h"
#include "schema/HttpPackets.h"

namespace Net {

namespace {
const char* const kTag = "ZefHttpNetManager";
}  // namespace

// The handler list and the hand-over of replies to it, on the runner's one thread.
class ZefHttpNetManager::Dispatch {
public:
    void add(const HttpReplyHandlerPtr& handler) { handlers_.add(handler); }
    void remove(const HttpReplyHandlerPtr& handler) { handlers_.remove(handler); }
    void clear() { handlers_.clear(); }

    void deliver(const std::string& apiName, unsigned status,
                 const boost::shared_ptr<ZefData::BaseHttpPacket>& request, const std::string& body) {
        // The worker's id is at hand here, on the worker itself, so it is stored before each
        // delivery through handlers_, which is built on this gate.
        gate_.thread.store(std::this_thread::get_id());
        handlers_.deliver([&](const HttpReplyHandler& handler) { handler(apiName, status, request, body); },
                          [&](const char* what) {
                              Logger::LogA(3, kTag, "http_handler_threw|api=%s, what=%s", apiName.c_str(), what);
                          });
    }

private:
    DeliveryGate gate_;
    // Has to stay below gate_: members are initialised in the order of declaration, and this one
    // takes the gate.
    HandlerSet<HttpReplyHandlerPtr> handlers_{gate_};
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
    // Building the query, the transfer or the completion may throw; the caller gets false for
    // that, as for a refusal.
    try {
        // The address is not logged: its query may carry keys.
        if (!isHttpUrl(url)) {
            Logger::LogA(2, kTag, "http_req_refused|api=%s, reason=bad_url", apiName.c_str());
            return false;
        }
        std::string query = buildQuery(params);
        if (request) {
            const std::string own = request->serialize();
            // The packet's own fields follow the parameters: "a=1" and "b=2" give "a=1&b=2". When
            // one side is empty, no stray '&' is added.
            if (!own.empty()) query = query.empty() ? own : query + "&" + own;
        }
        auto transfer = std::make_unique<HttpTransfer>(appendQuery(url, query), limits_);
        if (!transfer->valid()) {
            Logger::LogA(3, kTag, "http_req_refused|api=%s, reason=curl_setup", apiName.c_str());
            return false;
        }
        // Captured in place of this, which may be gone by the time the completion runs.
        std::shared_ptr<Dispatch> dispatch = dispatch_;
        auto completion = [dispatch, apiName, request](HttpTransfer& done, const HttpResult& result) {
            if (result.ok()) {
                Logger::LogA(0, kTag, "http_rep|api=%s, status=%u, size=%zu", apiName.c_str(),
                             result.status, done.body().size());
            } else {
                Logger::LogA(2, kTag, "http_req_failed|api=%s, err=%s, detail=%s", apiName.c_str(),
                             httpErrorName(result.error), result.detail.c_str());
            }
            // Taken after the log line above has read the size. A failed transfer hands over an
            // empty body, whatever part of it had arrived.
            const std::string body = result.ok() ? done.takeBody() : std::string();
            dispatch->deliver(apiName, result.status, request, body);
        };
        // From here on the transfer and the completion belong to the runner.
        if (!runner_.submit(std::move(transfer), std::move(completion))) {
            Logger::LogA(2, kTag, "http_req_refused|api=%s, reason=stopped", apiName.c_str());
            return false;
        }
        // The worker may already be at work, so this line can appear in the log after the
        // request's own reply.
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
        // The interface returns nothing, so a failure shows in the log alone and the handler is
        // then not sure to be registered.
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
