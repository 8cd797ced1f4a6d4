#pragma once

namespace Net {

// The host's network manager: carries requests, replies and pushes to and from the servers.
class IZefNetworkManager {
public:
    virtual ~IZefNetworkManager() = default;
};

}  // namespace Net
