#pragma once

#include <memory>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "host/basekit/Logger.h"
#include "host/framework/Checks.h"
#include "runtime/ObjectGetters.h"
#include "runtime/router/INetworkRouterManager.h"

namespace ZefCore {

// Connects a manager to the request-sync router: a manager T derives from it (passing itself
// as T) and overrides onSyncRequest, which hears every synced request (push 496) with the
// header of the server's reply, the reply bytes and the request bytes. A node acts only on the
// commands it knows: it parses both parts (Net::dispatchSyncedReply) and hands them, with the
// context 0, to the typed handler of its own replies, which moves to the logic thread itself.
// The call runs on the network manager's thread and must be brief.
//
// As with the tunnel bases, the derived class calls attachSyncRequestNode() as the last step of
// its constructor and detachSyncRequestNode() at the top of its destructor, so that no call
// reaches it half-built or half-destroyed. A base whose router manager cannot be had logs a
// "[VERIFY]" line and stays unregistered. The base keeps the router manager alive until it is
// destroyed; a node must not let go of the last reference to it from inside its own call.
template <class T>
class ZefSyncRequestNodeBase {
public:
    ZefSyncRequestNodeBase() : service_(getNetworkRouterManager()) {
        if (!service_) ZEF_VERIFY("Failed to get network router manager");
    }
    ~ZefSyncRequestNodeBase() {
        if (handler_) Framework::reportNotDetached("ZefCore::ZefSyncRequestNodeBase");
        detachSyncRequestNode();
    }
    ZefSyncRequestNodeBase(const ZefSyncRequestNodeBase&) = delete;
    ZefSyncRequestNodeBase& operator=(const ZefSyncRequestNodeBase&) = delete;

    // (header of the server's reply, reply bytes, request bytes as this user's client sent
    // them). Valid only for the call.
    virtual void onSyncRequest(const ZefData::ClientPacketHeader& /*header*/, const char* /*reply*/,
                               unsigned /*replyLength*/, const char* /*request*/, unsigned /*requestLength*/) {}

protected:
    // Registers with the router manager: the last line of the derived constructor. Idempotent.
    void attachSyncRequestNode() {
        if (!service_ || handler_) return;
        handler_ = boost::make_shared<SyncHandler>([this](const ZefData::ClientPacketHeader& header, const char* reply,
                                                          unsigned replyLength, const char* request,
                                                          unsigned requestLength) {
            onSyncRequest(header, reply, replyLength, request, requestLength);
        });
        service_->registerSyncRequestNode(handler_);
    }

    // Unregisters; once this returns nothing reaches the object. Idempotent.
    void detachSyncRequestNode() {
        if (service_ && handler_) service_->unregisterSyncRequestNode(handler_);
        handler_.reset();
        service_.reset();
    }

private:
    std::shared_ptr<INetworkRouterManager> service_;
    SyncHandlerPtr handler_;
};

}  // namespace ZefCore
