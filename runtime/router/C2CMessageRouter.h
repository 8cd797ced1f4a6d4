#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "host/net/IZefC2CMessageRouter.h"
#include "host/net/IZefNetworkManager.h"
#include "runtime/net/ZefTunnels.h"

namespace ZefData {
class C2cRelaySendReply;
class C2cRelaySendRequest;
}  // namespace ZefData

namespace ZefCore {

// The network manager's two routes, as the relay entry points use them.
enum class RelayRoute {
    kAlt,   // sendRequestAlt: only on a standing connection
    kMain,  // sendRequest: also while connecting
};

// Which route each relay entry point takes. This is the one place that decides it.
inline constexpr RelayRoute kSendRelayDataRoute = RelayRoute::kAlt;
inline constexpr RelayRoute kSendRelayData2Route = RelayRoute::kMain;

// Carries opaque bytes between the host's network manager and other users' clients, through
// the servers: outgoing bytes go as relay requests (command 497), bytes another client relayed
// here arrive as pushes (command 498) and go back to the network manager's onRelayData, on the
// thread that delivered the push. Made and attached to the network manager by the network
// router manager; owned through a std::shared_ptr. Holds no mutable state.
class C2CMessageRouter : public Net::IZefC2CMessageRouter,
                         public Net::ZefC2STunnelBase<C2CMessageRouter>,
                         public Net::ZefS2CTunnelBase<C2CMessageRouter> {
public:
    C2CMessageRouter();
    ~C2CMessageRouter() override;

    // Relays `length` bytes at `data` (none when null or 0) to the user `targetId`. The status
    // callback and the context go with the request, so a relay that could not be delivered is
    // reported to the caller. The result is the network manager's.
    bool sendRelayData(unsigned long long targetId, const char* data, unsigned length, Net::StatusCallback callback,
                       unsigned long long context) override;
    // The same on the other route.
    bool sendRelayData2(unsigned long long targetId, const char* data, unsigned length,
                        Net::StatusCallback callback, unsigned long long context) override;

    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) override;

    // The outcome of a relay request changes nothing.
    void onC2cRelaySendReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                             boost::shared_ptr<ZefData::C2cRelaySendReply> reply,
                             boost::shared_ptr<ZefData::C2cRelaySendRequest> request);
    // Hands the payload of a relay push to the network manager.
    void deliverRelayData(unsigned command, unsigned result, unsigned serverTime,
                          boost::shared_ptr<ZefData::C2cRelaySendRequest> push);

private:
    bool relay(RelayRoute route, unsigned long long targetId, const char* data, unsigned length,
               Net::StatusCallback callback, unsigned long long context);

    // Where relayed payloads go; the tunnel bases keep their own.
    std::shared_ptr<Net::IZefNetworkManager> network_;
};

}  // namespace ZefCore
