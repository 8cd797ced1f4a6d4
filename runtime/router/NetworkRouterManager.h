#pragma once

#include <memory>

#include "runtime/router/C2CMessageRouter.h"
#include "runtime/router/INetworkRouterManager.h"
#include "runtime/router/RequestSyncRouter.h"

namespace Net {
class IZefNetworkManager;
}  // namespace Net

namespace ZefCore {

// Owns the two routers between the host's network manager and the module's managers: the
// request-sync router, to which the sync nodes register, and the client-to-client relay router,
// which it makes and hands to the network manager for as long as it lives. Made by the registry
// on first demand (the first sync node asks for it); default-constructible and deleted through
// its interface.
class NetworkRouterManager : public INetworkRouterManager {
public:
    NetworkRouterManager();
    ~NetworkRouterManager() override;
    NetworkRouterManager(const NetworkRouterManager&) = delete;
    NetworkRouterManager& operator=(const NetworkRouterManager&) = delete;

    void registerSyncRequestNode(SyncHandlerPtr handler) override;
    void unregisterSyncRequestNode(SyncHandlerPtr handler) override;

private:
    void attachC2CMessageRouter();
    void detachC2CMessageRouter();

    std::shared_ptr<Net::IZefNetworkManager> network_;
    std::shared_ptr<C2CMessageRouter> relayRouter_;
    RequestSyncRouter syncRouter_;
};

}  // namespace ZefCore
