#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "host/basekit/Logger.h"
#include "host/basekit/TaskPool.h"
#include "host/framework/CallGate.h"
#include "host/framework/Checks.h"
#include "host/net/IZefHttpNetManager.h"
#include "host/net/IZefNetworkManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RequestResults.h"
#include "runtime/task/CallbackHolder.h"
#include "runtime/task/TrackedTask.h"

namespace ZefData {
class BaseHttpPacket;
class ClientPacketHeader;
}  // namespace ZefData

// Bases that connect an object to the services carrying its traffic. A class T derives from the
// bases it needs (passing itself as T) and overrides each base's one virtual operation. A base
// gets its service in its constructor; the services never call a handler once its removal has
// returned.
//
// Deliveries come on the services' own threads, so a derived class attaches every base as the
// last step of its constructor (attach*(), in declaration order) and detaches them at the top of
// its destructor (detach*(), in reverse order), then cancels its posted work: no delivery reaches
// it half-built or half-destroyed. A base still attached when its own destructor runs reports it
// in checked builds (see host/framework/Checks.h). A base whose service cannot be had logs a "[VERIFY]" line and stays
// unregistered; its sends then return false.
namespace Net {

// Requests to the servers and their replies.
//
// Managers send with the typed forms, which name the command and its reply handler:
//     sendRequest<Cmd::kTagAdd>(&TagManager::onTagAddReply, context, request);
// (sendRequestAlt, sendSignInRequest, sendEmptyRequest and sendEmptyRequestAlt alike). Such a
// request ends exactly once, in that handler, on the logic thread: with its reply, whatever the
// result code (a body that does not parse comes as kResultUnparsable, see dispatchReply), or,
// with an empty reply and the request as it was sent, with kResultTimedOut when no reply came in
// time and kResultNotDelivered when the send was refused or its connection went first
// (RequestResults.h). The handler's failure branch is therefore the one place where a manager
// lets go of what it holds for a request. A refused send is reported later, never from inside
// the send, so a manager may send under its own lock.
//
// The untyped forms (a command number and a raw status callback) carry no such promise; the
// relay router uses them to hand its callers' callbacks on.
template <class T>
class ZefC2STunnelBase {
public:
    ZefC2STunnelBase() : service_(getNetworkManager()), outcomes_(std::make_shared<Outcomes>()) {
        if (!service_) ZEF_VERIFY("Failed to get network manager");
    }
    ~ZefC2STunnelBase() {
        if (handler_) Framework::reportNotDetached("Net::ZefC2STunnelBase");
        detachC2STunnel();
    }
    ZefC2STunnelBase(const ZefC2STunnelBase&) = delete;
    ZefC2STunnelBase& operator=(const ZefC2STunnelBase&) = delete;

    // Every reply of every request: (header, context of the request, reply bytes, request bytes
    // as sent). Runs on the network manager's thread.
    virtual void onC2SReply(const ZefData::ClientPacketHeader& /*header*/, unsigned long long /*context*/,
                            const char* /*reply*/, unsigned /*replyLength*/, const char* /*request*/,
                            unsigned /*requestLength*/) {}

    // --- Tracked requests (see above). The result tells whether the request was handed over;
    // the handler hears of the outcome either way. `request` is not changed afterwards.
    template <std::uint32_t Command, class Class>
    bool sendRequest(ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
                     unsigned long long context, boost::shared_ptr<typename RequestOf<Command>::type> request) {
        return sendTracked<Command>(Route::kMain, handler, context, std::move(request));
    }
    template <std::uint32_t Command, class Class>
    bool sendRequestAlt(
        ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
        unsigned long long context, boost::shared_ptr<typename RequestOf<Command>::type> request) {
        return sendTracked<Command>(Route::kAlt, handler, context, std::move(request));
    }
    // The sign-in exchange: the only requests a new connection carries before signing in.
    template <std::uint32_t Command, class Class>
    bool sendSignInRequest(
        ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
        unsigned long long context, boost::shared_ptr<typename RequestOf<Command>::type> request) {
        return sendTracked<Command>(Route::kSignIn, handler, context, std::move(request));
    }
    // Without a body.
    template <std::uint32_t Command, class Class>
    bool sendEmptyRequest(
        ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
        unsigned long long context) {
        return sendTracked<Command>(Route::kMain, handler, context, boost::shared_ptr<typename RequestOf<Command>::type>());
    }
    template <std::uint32_t Command, class Class>
    bool sendEmptyRequestAlt(
        ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
        unsigned long long context) {
        return sendTracked<Command>(Route::kAlt, handler, context, boost::shared_ptr<typename RequestOf<Command>::type>());
    }

    // --- Untracked requests.
    bool sendRequest(const unsigned& command, unsigned long long context,
                     boost::shared_ptr<google::protobuf::MessageLite> message, StatusCallback callback) {
        return service_ && service_->sendRequest(command, std::move(message), std::move(callback), context);
    }
    bool sendRequestAlt(const unsigned& command, unsigned long long context,
                        boost::shared_ptr<google::protobuf::MessageLite> message, StatusCallback callback) {
        return service_ && service_->sendRequestAlt(command, std::move(message), std::move(callback), context);
    }
    // The same with the message before the context.
    bool sendRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                     unsigned long long context, StatusCallback callback) {
        return sendRequest(command, context, std::move(message), std::move(callback));
    }
    bool sendRequestAlt(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                        unsigned long long context, StatusCallback callback) {
        return sendRequestAlt(command, context, std::move(message), std::move(callback));
    }
    bool sendEmptyRequest(const unsigned& command, unsigned long long context, StatusCallback callback) {
        return service_ && service_->sendEmptyRequest(command, std::move(callback), context);
    }
    bool sendEmptyRequestAlt(const unsigned& command, unsigned long long context, StatusCallback callback) {
        return service_ && service_->sendEmptyRequestAlt(command, std::move(callback), context);
    }

protected:
    // Registers with the service: the last line of the derived constructor, so that nothing is
    // delivered to a half-built object. Idempotent.
    void attachC2STunnel() {
        if (!service_ || handler_) return;
        handler_ = boost::make_shared<ReplyHandler>(
            [this](const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                   unsigned replyLength, const char* request, unsigned requestLength) {
                onC2SReply(header, context, reply, replyLength, request, requestLength);
            });
        service_->addReplyHandler(handler_);
    }

    // Removes the registration; once this returns nothing reaches the object, neither a reply
    // nor the failure of a tracked request. Idempotent.
    void detachC2STunnel() {
        if (service_ && handler_) service_->removeReplyHandler(handler_);
        handler_.reset();
        service_.reset();
        outcomes_->gate.closeAndWait();
        outcomes_->posts.cancelAll();
    }

private:
    enum class Route { kMain, kAlt, kSignIn };

    // The failures of tracked requests on their way to the logic thread: reported by the network
    // manager's status callbacks (its thread), which may come after the object is gone, and by
    // refused sends. Shared with those callbacks; detachC2STunnel closes it.
    struct Outcomes {
        Framework::CallGate gate;
        Framework::CallbackHolder posts;
    };

    template <std::uint32_t Command, class Class, class Reply, class Request>
    bool sendTracked(Route route, ReplyHandlerOf<Class, Reply, Request> handler, unsigned long long context,
                     boost::shared_ptr<Request> request) {
        const bool empty = !request;
        if (empty) request = boost::make_shared<Request>();
        Class* target = static_cast<T*>(this);
        // The network manager reports a request that got no reply once; a refused send may be
        // reported both by the send's result and by a status callback: the first one counts.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto fail = [outcomes = outcomes_, ended, target, handler, context, request](unsigned result) {
            if (ended->exchange(true)) return;
            Framework::CallGate::Scope scope(outcomes->gate);
            if (!scope.entered()) return;
            Framework::runTrackedTask(
                outcomes->posts, false, ZefTaskManager::TaskPool::getInstance(),
                [target, handler, context, request, result]() {
                    (target->*handler)(Command, result, 0, context, boost::make_shared<Reply>(), request);
                },
                std::string());
        };
        StatusCallback onStatus = [fail](unsigned, unsigned, RequestStatus status, unsigned long long) {
            if (status == kRequestTimedOut) {
                fail(kResultTimedOut);
            } else if (status == kRequestNotDelivered) {
                fail(kResultNotDelivered);
            }
        };
        bool sent = false;
        if (service_) {
            switch (route) {
                case Route::kAlt:
                    sent = empty ? service_->sendEmptyRequestAlt(Command, onStatus, context)
                                 : service_->sendRequestAlt(Command, request, onStatus, context);
                    break;
                case Route::kSignIn:
                    sent = service_->sendSignInRequest(Command, request, onStatus, context);
                    break;
                default:
                    sent = empty ? service_->sendEmptyRequest(Command, onStatus, context)
                                 : service_->sendRequest(Command, request, onStatus, context);
                    break;
            }
        }
        if (!sent) fail(kResultNotDelivered);
        return sent;
    }

    std::shared_ptr<IZefNetworkManager> service_;
    ReplyHandlerPtr handler_;
    std::shared_ptr<Outcomes> outcomes_;
};

// Server pushes.
template <class T>
class ZefS2CTunnelBase {
public:
    ZefS2CTunnelBase() : service_(getNetworkManager()) {
        if (!service_) ZEF_VERIFY("Failed to get network manager");
    }
    ~ZefS2CTunnelBase() {
        if (handler_) Framework::reportNotDetached("Net::ZefS2CTunnelBase");
        detachS2CTunnel();
    }
    ZefS2CTunnelBase(const ZefS2CTunnelBase&) = delete;
    ZefS2CTunnelBase& operator=(const ZefS2CTunnelBase&) = delete;

    // Every push: (header, body bytes). Runs on the network manager's thread.
    virtual void onS2CPush(const ZefData::ClientPacketHeader& /*header*/, const char* /*body*/,
                           unsigned /*length*/) {}

protected:
    // Registers with the service: the last line of the derived constructor, so that nothing is
    // delivered to a half-built object. Idempotent.
    void attachS2CTunnel() {
        if (!service_ || handler_) return;
        handler_ = boost::make_shared<PushHandler>(
            [this](const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
                onS2CPush(header, body, length);
            });
        service_->addPushHandler(handler_);
    }

    // Removes the registration; once this returns nothing reaches the object. Idempotent.
    void detachS2CTunnel() {
        if (service_ && handler_) service_->removePushHandler(handler_);
        handler_.reset();
        service_.reset();
    }

private:
    std::shared_ptr<IZefNetworkManager> service_;
    PushHandlerPtr handler_;
};

// Connection events of the network manager.
template <class T>
class ZefConnectionStatusListenerBase {
public:
    ZefConnectionStatusListenerBase() : service_(getNetworkManager()) {
        if (!service_) ZEF_VERIFY("Failed to get network manager");
    }
    ~ZefConnectionStatusListenerBase() {
        if (listener_) Framework::reportNotDetached("Net::ZefConnectionStatusListenerBase");
        detachConnectionStatusListener();
    }
    ZefConnectionStatusListenerBase(const ZefConnectionStatusListenerBase&) = delete;
    ZefConnectionStatusListenerBase& operator=(const ZefConnectionStatusListenerBase&) = delete;

    virtual void onConnectionStatus(int /*connectionId*/, ConnectionStatus /*status*/, ConnectionType /*type*/) {}

protected:
    // Registers with the service: the last line of the derived constructor, so that nothing is
    // delivered to a half-built object. Idempotent.
    void attachConnectionStatusListener() {
        if (!service_ || listener_) return;
        listener_ = boost::make_shared<ConnectionStatusListener>(
            [this](int connectionId, ConnectionStatus status, ConnectionType type) {
                onConnectionStatus(connectionId, status, type);
            });
        service_->addConnectionStatusListener(listener_);
    }

    // Removes the registration; once this returns nothing reaches the object. Idempotent.
    void detachConnectionStatusListener() {
        if (service_ && listener_) service_->removeConnectionStatusListener(listener_);
        listener_.reset();
        service_.reset();
    }

private:
    std::shared_ptr<IZefNetworkManager> service_;
    ConnectionStatusListenerPtr listener_;
};

// HTTP requests and their replies.
template <class T>
class ZefHttpTunnelBase {
public:
    ZefHttpTunnelBase() : service_(getHttpNetManager()) {
        if (!service_) ZEF_VERIFY("Failed to get http net manager");
    }
    ~ZefHttpTunnelBase() {
        if (handler_) Framework::reportNotDetached("Net::ZefHttpTunnelBase");
        detachHttpTunnel();
    }
    ZefHttpTunnelBase(const ZefHttpTunnelBase&) = delete;
    ZefHttpTunnelBase& operator=(const ZefHttpTunnelBase&) = delete;

    // Every HTTP reply: (API name of its request, status, the request packet, the raw body).
    // Runs on the HTTP manager's thread.
    virtual void onHttpReply(const std::string& apiName, unsigned status,
                             boost::shared_ptr<ZefData::BaseHttpPacket> /*request*/, const std::string& /*body*/) {
        Logger::LogA(0, "ZefHttpNetManager", "onHttpReply: %s %u", apiName.c_str(), status);
    }

    // With a url: sent there as it is. Without: to the API's configured address with its
    // parameters.
    bool sendHttpRequest(const std::string& apiName, const std::string& url,
                         boost::shared_ptr<ZefData::BaseHttpPacket> request);

protected:
    // Registers with the service: the last line of the derived constructor, so that nothing is
    // delivered to a half-built object. Idempotent.
    void attachHttpTunnel() {
        if (!service_ || handler_) return;
        handler_ = boost::make_shared<HttpReplyHandler>(
            [this](const std::string& apiName, unsigned status, boost::shared_ptr<ZefData::BaseHttpPacket> request,
                   const std::string& body) { onHttpReply(apiName, status, std::move(request), body); });
        service_->addReplyHandler(handler_);
    }

    // Removes the registration; once this returns nothing reaches the object. Idempotent.
    void detachHttpTunnel() {
        if (service_ && handler_) service_->removeReplyHandler(handler_);
        handler_.reset();
        service_.reset();
    }

private:
    std::shared_ptr<IZefHttpNetManager> service_;
    HttpReplyHandlerPtr handler_;
};

}  // namespace Net

#include "runtime/net/TunnelUtil.h"

template <class T>
bool Net::ZefHttpTunnelBase<T>::sendHttpRequest(const std::string& apiName, const std::string& url,
                                                boost::shared_ptr<ZefData::BaseHttpPacket> request) {
    if (!service_) return false;
    if (!url.empty()) return service_->sendHttpRequest(url, apiName, std::move(request));
    Net::HttpParams params;
    buildRequestParams(apiName, params);
    return service_->sendHttpRequestWithParams(getRequestUrl(apiName), params, apiName, std::move(request));
}
