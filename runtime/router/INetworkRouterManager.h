#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace ZefData {
class ClientPacketHeader;
}  // namespace ZefData

namespace ZefCore {

// What a sync node hears of a synced request: (header of the server's reply, reply bytes, their
// length, bytes of the request as the client sent it, their length). The header and the bytes
// are valid only for the duration of the call.
using SyncHandler = boost::function<void(const ZefData::ClientPacketHeader& header, const char* reply,
                                         unsigned int replyLength, const char* request,
                                         unsigned int requestLength)>;
// A handler is known by the address of the function object it owns: register and unregister
// with the same pointer.
using SyncHandlerPtr = boost::shared_ptr<SyncHandler>;

// Stands between the host's network manager and the module's managers: hands every synced
// request (push 496) to the registered sync nodes and carries client-to-client relay data.
class INetworkRouterManager {
public:
    virtual ~INetworkRouterManager() = default;
    // The handler is called for every synced request from now on, until it is unregistered.
    // An empty handler is ignored; registering the same one again keeps one entry.
    virtual void registerSyncRequestNode(SyncHandlerPtr handler) = 0;
    // Once this returns the handler is not called again. Called on another thread while the
    // nodes are being called, it returns only after that walk has ended; called from inside a
    // node's own call, it returns at once.
    virtual void unregisterSyncRequestNode(SyncHandlerPtr handler) = 0;
};

}  // namespace ZefCore
