#pragma once

namespace ZefCore {

// Routes the request-sync and relay pushes to the module's nodes.
class INetworkRouterManager {
public:
    virtual ~INetworkRouterManager() = default;
};

}  // namespace ZefCore
