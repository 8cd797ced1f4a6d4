/*
 * Relays opaque bytes between the network manager and other clients. Both send entry points meet
 * in relay, which wraps the bytes in one request type and picks the route. Replies and pushes
 * arrive on the network manager's thread, are filtered by command and parsed by the dispatch
 * helpers; a push then ends in deliverRelayData, which gives its payload back to the network
 * manager.
 */
#include "runtime/router/C2CMessageRouter.h"

#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

// network_ is set before the tunnels attach, since a push may arrive on another thread at once and
// deliverRelayData reads it without a lock.
C2CMessageRouter::C2CMessageRouter() : network_(getNetworkManager()) {
    attachC2STunnel();
    attachS2CTunnel();
}

C2CMessageRouter::~C2CMessageRouter() {
    // Nothing may reach deliverRelayData while network_ goes.
    detachS2CTunnel();
    // Left to the base destructors, this would come too late: members such as network_ are
    // destroyed before the bases.
    detachC2STunnel();
}

bool C2CMessageRouter::sendRelayData(unsigned long long targetId, const char* data, unsigned length,
                                     Net::StatusCallback callback, unsigned long long context) {
    return relay(kSendRelayDataRoute, targetId, data, length, std::move(callback), context);
}

bool C2CMessageRouter::sendRelayData2(unsigned long long targetId, const char* data, unsigned length,
                                      Net::StatusCallback callback, unsigned long long context) {
    return relay(kSendRelayData2Route, targetId, data, length, std::move(callback), context);
}

bool C2CMessageRouter::relay(RelayRoute route, unsigned long long targetId, const char* data, unsigned length,
                             Net::StatusCallback callback, unsigned long long context) {
    auto request = boost::make_shared<ZefData::C2cRelaySendRequest>();
    request->set_target(targetId);
    request->add_field2(0);
    request->add_field2(1);
    // With null data or length 0 the request still goes out, just without a payload.
    if (data && length != 0) request->set_payload(data, length);
    const unsigned command = ZefData::Cmd::kC2cRelaySend;
    // Passing the command as an argument picks the untracked overload, so the caller's own
    // callback goes along with the request.
    if (route == RelayRoute::kAlt) return sendRequestAlt(command, request, context, std::move(callback));
    return sendRequest(command, request, context, std::move(callback));
}

void C2CMessageRouter::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                  const char* reply, unsigned replyLength, const char* request,
                                  unsigned requestLength) {
    // The tunnel hands over replies to every request, including those other objects sent, so
    // foreign commands are dropped before any parsing.
    if (header.cmd() != ZefData::Cmd::kC2cRelaySend) return;
    Net::dispatchReply<ZefData::Cmd::kC2cRelaySend>(
        this, &C2CMessageRouter::onC2cRelaySendReply, header, context, reply, replyLength, request, requestLength);
}

void C2CMessageRouter::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    if (header.cmd() != ZefData::Cmd::kC2cRelayNotify) return;
    Net::dispatchPush<ZefData::Cmd::kC2cRelayNotify>(this, &C2CMessageRouter::deliverRelayData, header, body, length);
}

void C2CMessageRouter::onC2cRelaySendReply(unsigned, unsigned, unsigned, unsigned long long,
                                           boost::shared_ptr<ZefData::C2cRelaySendReply>,
                                           boost::shared_ptr<ZefData::C2cRelaySendRequest>) {}

void C2CMessageRouter::deliverRelayData(unsigned, unsigned, unsigned,
                                        boost::shared_ptr<ZefData::C2cRelaySendRequest> push) {
    // The pointer given to onRelayData points into this local copy and is valid only until this
    // method returns.
    const std::string payload = push->payload();
    if (network_) network_->onRelayData(payload.data(), static_cast<unsigned>(payload.size()));
}

}  // namespace ZefCore
