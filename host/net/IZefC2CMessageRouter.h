#pragma once

#include "host/net/IZefNetworkManager.h"

namespace Net {

// Carries opaque bytes from this client to another user's client through the servers. The
// module makes one and hands it to the network manager (setC2CMessageRouter); the network
// manager calls it when it has bytes to relay.
class IZefC2CMessageRouter {
public:
    virtual ~IZefC2CMessageRouter() = default;
    // Relays `length` bytes at `data` to the user `targetId` on the first route.
    virtual bool sendRelayData(unsigned long long targetId, const char* data, unsigned length,
                               StatusCallback callback, unsigned long long context) = 0;
    // The same on the second route.
    virtual bool sendRelayData2(unsigned long long targetId, const char* data, unsigned length,
                                StatusCallback callback, unsigned long long context) = 0;
};

}  // namespace Net
