#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace ZefData {
class ClientPacketHeader;
}  // namespace ZefData

namespace Net {

class IZefC2CMessageRouter;

// What a status callback is told about a request. Callers treat 2 and 4 as "not delivered" and
// ignore any other value.
enum RequestStatus : unsigned {
    // Never written (no connection, or the frame could not be built), or written to a
    // connection that went down before the reply came.
    kRequestNotDelivered = 2,
    // No reply within the manager's request timeout.
    kRequestTimedOut = 4,
};

// What connection-status listeners are told.
enum ConnectionStatus : int {
    kConnected = 0,
    // connect() found no server address that took the connection.
    kConnectFailed = 1,
    // The server closed the connection, or reading or writing failed.
    kConnectionLost = 2,
    // The manager dropped the connection because the server broke the framing (a frame over
    // the size cap or with impossible lengths).
    kConnectionDropped = 3,
    // Ready for the login request. This transport never reports it: see ZefNetworkManager.h.
    kReadyForLogin = 4,
};

// Which connection a status is about. Reconnecting follows kMainConnection only, and that is
// the only connection this manager keeps.
enum ConnectionType : int {
    kMainConnection = 0,
};

// (command, reserved (always 0), status, context of the request)
using StatusCallback = boost::function<void(unsigned command, unsigned, RequestStatus status,
                                            unsigned long long context)>;

// (connection id, status, type). The connection id counts the manager's connection attempts
// and is only good for telling log lines apart.
using ConnectionStatusListener = boost::function<void(int connectionId, ConnectionStatus status,
                                                      ConnectionType type)>;
using ConnectionStatusListenerPtr = boost::shared_ptr<ConnectionStatusListener>;

// (reply header, context of the request, reply body, its length, the request body as it was
// sent, its length)
using ReplyHandler = boost::function<void(const ZefData::ClientPacketHeader& header,
                                          unsigned long long context, const char* reply,
                                          unsigned replyLength, const char* request,
                                          unsigned requestLength)>;
using ReplyHandlerPtr = boost::shared_ptr<ReplyHandler>;

// (push header, push body, its length)
using PushHandler = boost::function<void(const ZefData::ClientPacketHeader& header,
                                         const char* body, unsigned length)>;
using PushHandlerPtr = boost::shared_ptr<PushHandler>;

// The host's network manager: carries requests, replies and pushes to and from the servers.
//
// Every reply goes to every reply handler and every push to every push handler; each handler
// picks its commands by the header's command number. Handlers, listeners and status callbacks
// run on the manager's own I/O thread, one at a time, never inside a call of this interface.
// Once a remove* call has returned, the handler it removed is not called again; a handler may
// remove itself or any other handler from inside its own call.
class IZefNetworkManager {
public:
    virtual ~IZefNetworkManager() = default;

    // --- Connection ---------------------------------------------------------------------------
    // The servers to connect to ("host:port", "[v6-address]:port"), tried in this order.
    virtual void setServerAddresses(std::vector<std::string> addresses) = 0;
    // The 16-byte connection key as four 32-bit words (null or all zero: no key).
    virtual void setConnectionKey(const uint32_t* key) = 0;
    // Starts connecting; the outcome reaches the listeners as kConnected or kConnectFailed.
    // True when an attempt was started or the manager is already connecting or connected (then
    // nothing further is reported); requests on the main route sent meanwhile wait for the
    // connection. False when there is no server address (kConnectFailed follows).
    virtual bool connect() = 0;
    // Drops the connection or the attempt under way. Requests waiting for a reply fail with
    // kRequestNotDelivered; the listeners are not told, since the caller asked for it.
    virtual void disconnect() = 0;

    // --- Relay ----------------------------------------------------------------------------------
    // A payload another client relayed to this one.
    virtual void onRelayData(const char* data, unsigned length) = 0;

    // --- Handlers and requests ------------------------------------------------------------------
    virtual void addConnectionStatusListener(ConnectionStatusListenerPtr listener) = 0;
    virtual void removeConnectionStatusListener(ConnectionStatusListenerPtr listener) = 0;
    virtual void addReplyHandler(ReplyHandlerPtr handler) = 0;
    virtual void removeReplyHandler(ReplyHandlerPtr handler) = 0;

    // The Alt route (discussions, relay, heartbeat, statistics): only while connected, see
    // ZefNetworkManager.h. The message is serialised before the call returns. True when the request was
    // handed to the connection; false when it was not (the status callback then also gets
    // kRequestNotDelivered, later, on the I/O thread). The context comes back with the reply and
    // as the last argument of the status callback. The callback may be empty.
    virtual bool sendRequestAlt(const unsigned& command,
                                boost::shared_ptr<google::protobuf::MessageLite> message,
                                StatusCallback callback, unsigned long long context) = 0;
    // The Alt route for a request no reply is expected to: the frame goes out as above, but
    // nothing is kept for it (no waiting record, no timeout, no status callback), so a reply that
    // comes anyway is dropped as unmatched. True when the request was handed to the connection.
    virtual bool sendRequestAltNoReply(const unsigned& command,
                                       boost::shared_ptr<google::protobuf::MessageLite> message) = 0;
    // The same as sendRequestAlt without a body.
    virtual bool sendEmptyRequestAlt(const unsigned& command, StatusCallback callback,
                                     unsigned long long context) = 0;
    // The main route (everything else): as above, and also while connecting.
    virtual bool sendRequest(const unsigned& command,
                             boost::shared_ptr<google::protobuf::MessageLite> message,
                             StatusCallback callback, unsigned long long context) = 0;
    virtual bool sendEmptyRequest(const unsigned& command, StatusCallback callback,
                                  unsigned long long context) = 0;

    virtual void addPushHandler(PushHandlerPtr handler) = 0;
    virtual void removePushHandler(PushHandlerPtr handler) = 0;

    // --- Sign-in --------------------------------------------------------------------------------
    // From now on a new connection carries the sign-in first: until signedIn() has been called
    // for it, requests of the main route wait (they go out once it has, in the order sent, and
    // fail with kRequestNotDelivered when the connection goes first; their time-outs run from
    // the send), the Alt route refuses them as on a connection that is not up, and only
    // sendSignInRequest goes out. Called by the login manager before it connects; not undone.
    virtual void requireSignIn() = 0;
    // The main route for the sign-in exchange itself: never held for the sign-in.
    virtual bool sendSignInRequest(const unsigned& command,
                                   boost::shared_ptr<google::protobuf::MessageLite> message,
                                   StatusCallback callback, unsigned long long context) = 0;
    // The sign-in on the current connection has completed: what waits for it goes out. Applies
    // only to a connection that has answered a sign-in request.
    virtual void signedIn() = 0;

    // --- Client-to-client relay router ----------------------------------------------------------
    virtual void setC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) = 0;
    // Forgets the router, if it is the one given.
    virtual void clearC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) = 0;
};

// True on the thread that delivers the network manager's replies, pushes and statuses: code that
// would wait there for a reply waits for itself.
bool isNetworkDeliveryThread();

}  // namespace Net
