#pragma once

#include <memory>

#include "host/net/HttpTransfer.h"
#include "host/net/IZefHttpNetManager.h"

namespace Net {

// The host's HTTP manager on libcurl. Requests run on the manager's own worker thread, several
// at a time; each reply (or failure, with status 0) is handed there to every registered
// handler.
class ZefHttpNetManager : public IZefHttpNetManager {
public:
    ZefHttpNetManager();
    explicit ZefHttpNetManager(const HttpLimits& limits);
    // Detaches every handler, then stops the worker; requests still running get no reply.
    ~ZefHttpNetManager() override;
    ZefHttpNetManager(const ZefHttpNetManager&) = delete;
    ZefHttpNetManager& operator=(const ZefHttpNetManager&) = delete;

    bool sendHttpRequest(const std::string& url, const std::string& apiName,
                         boost::shared_ptr<ZefData::BaseHttpPacket> request) override;
    bool sendHttpRequestWithParams(const std::string& url, const HttpParams& params,
                                   const std::string& apiName,
                                   boost::shared_ptr<ZefData::BaseHttpPacket> request) override;
    void addReplyHandler(const HttpReplyHandlerPtr& handler) override;
    void removeReplyHandler(const HttpReplyHandlerPtr& handler) override;

private:
    class Dispatch;

    const HttpLimits limits_;
    // Shared with the completions queued on the worker, which may outlive the manager by the
    // length of one completion when the manager is released from inside a handler.
    std::shared_ptr<Dispatch> dispatch_;
    HttpTransferRunner runner_;
};

}  // namespace Net
