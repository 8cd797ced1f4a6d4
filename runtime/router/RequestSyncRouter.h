#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "host/framework/CallGate.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/INetworkRouterManager.h"

namespace ZefData {
class RequestSyncRequest;
}  // namespace ZefData

namespace ZefCore {

// Hears every server push, takes the synced requests (command 496: a request this user's other
// client sent, with the server's reply to it) and hands the reply's header, the reply bytes and
// the request bytes to every registered sync node, on the thread that delivered the push, in
// ascending order of the nodes' handler addresses. The nodes pick the commands they know.
//
// The nodes are called without the node lock held, so a node may register or unregister nodes
// (itself included) from inside its call. A node unregistered on another thread during a walk
// is not called again, and its unregistration returns only after that walk has ended.
class RequestSyncRouter : public Net::ZefS2CTunnelBase<RequestSyncRouter> {
public:
    RequestSyncRouter();
    ~RequestSyncRouter();

    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;

    void addNode(SyncHandlerPtr handler);
    void removeNode(SyncHandlerPtr handler);
    // Hands one parsed synced request to every node.
    void dispatch(boost::shared_ptr<ZefData::RequestSyncRequest> message);

private:
    // Synced requests are handed on at once, on the network thread: the nodes move themselves.
    void onRequestSyncPush(unsigned command, unsigned result, unsigned serverTime,
                           boost::shared_ptr<ZefData::RequestSyncRequest> message);
    struct Node {
        SyncHandlerPtr handler;
        // Its calls; a removal from inside a walk waits for this node's calls on other threads.
        std::shared_ptr<Framework::CallGate> gate;
    };
    using NodeTable = std::map<const SyncHandler*, Node>;

    std::mutex nodeMutex_;
    NodeTable nodes_;  // under nodeMutex_
    // Every walk runs through it: a removal from outside the walks waits for those begun before.
    Framework::CallGate walks_;
};

}  // namespace ZefCore
