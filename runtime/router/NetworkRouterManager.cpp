#include "runtime/router/NetworkRouterManager.h"

#include <utility>

#include "host/basekit/Logger.h"
#include "host/net/IZefNetworkManager.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

namespace {
const char* const kTag = "NetworkRouterManager";
}  // namespace

NetworkRouterManager::NetworkRouterManager() : network_(getNetworkManager()) { attachC2CMessageRouter(); }

NetworkRouterManager::~NetworkRouterManager() {
    detachC2CMessageRouter();
    // Then the request-sync router goes (it removes its push handler first), then the relay
    // router and the network manager are released.
}

void NetworkRouterManager::registerSyncRequestNode(SyncHandlerPtr handler) { syncRouter_.addNode(std::move(handler)); }

void NetworkRouterManager::unregisterSyncRequestNode(SyncHandlerPtr handler) {
    syncRouter_.removeNode(std::move(handler));
}

void NetworkRouterManager::attachC2CMessageRouter() {
    if (!network_) {
        Logger::LogA(3, kTag, "invalid_network_mgr");
        return;
    }
    relayRouter_ = std::make_shared<C2CMessageRouter>();
    network_->setC2CMessageRouter(relayRouter_);
}

void NetworkRouterManager::detachC2CMessageRouter() {
    if (!network_) {
        Logger::LogA(3, kTag, "invalid_network_mgr");
        return;
    }
    network_->clearC2CMessageRouter(relayRouter_);
}

}  // namespace ZefCore
