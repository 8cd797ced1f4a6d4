#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>
#include <utility>

namespace ZefData {
class BaseHttpPacket;
}

namespace Net {

// Request parameters (name, value), sent in the order in which they were added.
using HttpParams = std::list<std::pair<std::string, std::string>>;

// Called for every HTTP reply with the API name of its request, the HTTP status (0 when no
// response arrived: refused connection, timeout, body over the size cap), the request packet
// that was sent and the reply's raw body (empty when the status is 0).
using HttpReplyHandler =
    boost::function<void(const std::string& apiName, unsigned status,
                         boost::shared_ptr<ZefData::BaseHttpPacket> request, const std::string& body)>;
using HttpReplyHandlerPtr = boost::shared_ptr<HttpReplyHandler>;

// The host's HTTP manager. Requests go out as GET: the address, then the parameters and the
// request packet's serialised query. Replies reach every registered handler on the manager's
// own thread, never from inside a send.
class IZefHttpNetManager {
public:
    virtual ~IZefHttpNetManager() = default;

    // False when the request cannot be sent at all (not an http or https address); a request
    // that was taken always ends in exactly one reply to the handlers.
    virtual bool sendHttpRequest(const std::string& url, const std::string& apiName,
                                 boost::shared_ptr<ZefData::BaseHttpPacket> request) = 0;
    // As sendHttpRequest, with the parameters URL-encoded into the query.
    virtual bool sendHttpRequestWithParams(const std::string& url, const HttpParams& params,
                                           const std::string& apiName,
                                           boost::shared_ptr<ZefData::BaseHttpPacket> request) = 0;

    // Handlers are told apart by pointer; adding one twice keeps one registration.
    virtual void addReplyHandler(const HttpReplyHandlerPtr& handler) = 0;
    // Once this returns the handler is never called again: when a reply is being handed to it
    // on another thread, this waits for that call to end. Removing from inside a handler
    // (any handler) does not wait.
    virtual void removeReplyHandler(const HttpReplyHandlerPtr& handler) = 0;
};

}  // namespace Net
