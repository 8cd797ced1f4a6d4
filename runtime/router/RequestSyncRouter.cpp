#include "runtime/router/RequestSyncRouter.h"

#include <exception>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/basekit/Logger.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/TunnelUtil.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

void logNodeException(const char* what) {
    Logger::LogA(3, "ZefC2STunnel", "sync_node_threw|what=%s", what);
}

}  // namespace

RequestSyncRouter::RequestSyncRouter() { attachS2CTunnel(); }

RequestSyncRouter::~RequestSyncRouter() {
    // Once the push handler is removed no push is in the router any more, so the node table
    // and its lock can go.
    detachS2CTunnel();
}

void RequestSyncRouter::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    if (header.cmd() != ZefData::Cmd::kRequestSync) return;
    Net::dispatchPush<ZefData::Cmd::kRequestSync>(this, &RequestSyncRouter::onRequestSyncPush, header, body, length);
}

void RequestSyncRouter::onRequestSyncPush(unsigned, unsigned, unsigned,
                                          boost::shared_ptr<ZefData::RequestSyncRequest> message) {
    dispatch(std::move(message));
}

void RequestSyncRouter::addNode(SyncHandlerPtr handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(nodeMutex_);
    Node& node = nodes_[handler.get()];
    node.handler = handler;
    if (!node.gate) node.gate = std::make_shared<Framework::CallGate>();
}

void RequestSyncRouter::removeNode(SyncHandlerPtr handler) {
    if (!handler) return;
    Node released;  // the table's references, dropped after the lock
    {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        auto it = nodes_.find(handler.get());
        if (it != nodes_.end()) {
            released = std::move(it->second);
            nodes_.erase(it);
        }
    }
    // Walks already under way may hold the node in their list; later walks do not see it.
    // From a foreign thread: wait until those walks have ended. From inside a walk (a node
    // unregistering itself or another from its call): waiting for walks would deadlock, and the
    // walk looks every node up again before calling it, so wait only while another thread is
    // inside this very node.
    if (walks_.callingOnThisThread()) {
        if (released.gate) released.gate->closeAndWait();
        return;
    }
    if (released.gate) released.gate->close();
    walks_.waitForEarlierCalls();
}

void RequestSyncRouter::dispatch(boost::shared_ptr<ZefData::RequestSyncRequest> message) {
    if (!message) return;
    // Copies of what the nodes get, made before the lock: the message may be shared.
    const std::string request = message->request_body();
    ZefData::ClientPacketHeader header;
    if (message->has_reply_header()) header.CopyFrom(message->reply_header());
    const std::string reply = message->reply_body();
    Logger::LogA(0, "ZefC2STunnel", "recv_c2s_rep_pkt|id=%llu, cmd=%d", static_cast<unsigned long long>(header.id()),
                 static_cast<int>(header.cmd()));

    // The nodes are called outside the lock, so that a node may unregister from its own call;
    // the walk runs through the walk gate so that an unregistration on another thread waits for it.
    Framework::CallGate::Scope walk(walks_);
    std::vector<SyncHandlerPtr> snapshot;
    {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        if (nodes_.empty()) return;
        snapshot.reserve(nodes_.size());
        for (const auto& node : nodes_) snapshot.push_back(node.second.handler);
    }
    for (const SyncHandlerPtr& node : snapshot) {
        std::shared_ptr<Framework::CallGate> gate;
        {
            std::lock_guard<std::mutex> lock(nodeMutex_);
            auto it = nodes_.find(node.get());
            if (it == nodes_.end()) continue;  // unregistered meanwhile
            gate = it->second.gate;
        }
        Framework::CallGate::Scope call(*gate);
        if (!call.entered()) continue;  // unregistered between the look-up and the call
        try {
            (*node)(header, reply.data(), static_cast<unsigned>(reply.size()), request.data(),
                    static_cast<unsigned>(request.size()));
        } catch (const std::exception& e) {
            logNodeException(e.what());
        } catch (...) {
            logNodeException("unknown");
        }
    }
}

}  // namespace ZefCore
