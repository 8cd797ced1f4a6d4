#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/net/FrameCodec.h"
#include "host/net/IZefNetworkManager.h"

namespace Net {

// The host's network manager: one TCP connection to the servers, driven by its own I/O thread.
//
// Wire format, both ways: a frame is the 4-byte big-endian length of what follows it, the
// 4-byte big-endian length of the header, the serialised ZefData::ClientPacketHeader and the
// body. A length over kMaxFrameBytes is refused: an incoming one drops the connection
// (kConnectionDropped), an outgoing one is not sent (kRequestNotDelivered).
//
// How packets are told apart: the manager numbers its requests from 1 up in the header's id.
// A packet from the server with a non-zero id is the reply to the request of that id; one with
// id 0 (or none) is a push. A reply whose id matches no waiting request (it came after its
// request timed out, or was never asked for) is logged and dropped, never passed on as a push.
//
// Routes: sendRequest* (the main route) and sendRequestAlt* (the Alt route) share the
// connection, the packet numbering, the timeout and the delivery. They differ only in what
// happens before the connection is up: the main route is accepted while connect() is still
// connecting and goes out as soon as the connection stands (the login request is sent right
// after connect()); the Alt route is accepted only on a standing connection, since its traffic
// (heartbeat, statistics, discussions, relay) means nothing when sent late.
//
// Connection statuses: kConnected once a server took the connection; kConnectFailed when
// connect() found none (every address tried in order, each with the connect timeout);
// kConnectionLost when the server closed it or reading or writing failed; kConnectionDropped
// when the manager closed it over a framing fault. disconnect() is reported to nobody.
// kReadyForLogin is never reported: requests sent while connecting are held and go out on the
// new connection, so nothing has to be sent again once it stands, and telling the login
// manager to send its login request again would make it log in twice.
//
// Request statuses: kRequestNotDelivered for a request that could not be handed over (the send
// also returns false), and for every request still waiting for its reply when the connection
// goes (lost, dropped, disconnect(), or an attempt that failed while it waited);
// kRequestTimedOut when no reply came within the request timeout, counted from the send on the
// process clock (Clock::steadyNow: a test clock's advance times requests out). Status callbacks
// are called only for these failures, and at most once per request; a request whose reply came
// gets none. So every request that expects a reply ends once: its reply or one status.
//
// Sign-in: once requireSignIn() was called, each new connection carries only sign-in requests
// (sendSignInRequest) until signedIn() (see IZefNetworkManager.h); the rest of the main route
// waits for it, as it waits while connecting, and the Alt route refuses.
//
// Delivery: handlers, listeners and status callbacks run on the I/O thread, never inside a
// call of the interface. An exception thrown by one of them is caught and logged.
//
// The connection key is kept for the connection; this frame format has no place for it, so
// nothing is enciphered with it. It is never logged.
class ZefNetworkManager : public IZefNetworkManager {
public:
    static constexpr uint32_t kMaxFrameBytes = Net::kMaxFrameBytes;
    static constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

    ZefNetworkManager();
    // Stops the I/O thread (see stop()).
    ~ZefNetworkManager() override;
    ZefNetworkManager(const ZefNetworkManager&) = delete;
    ZefNetworkManager& operator=(const ZefNetworkManager&) = delete;

    // For requests sent from now on.
    void setRequestTimeout(std::chrono::milliseconds timeout);
    // For connection attempts started from now on; per address.
    void setConnectTimeout(std::chrono::milliseconds timeout);

    // Closes the connection and stops the I/O thread. Requests still waiting are dropped
    // without callbacks and nothing is delivered any more; later sends return false and later
    // connects fail, quietly. Safe to call more than once and from a handler.
    void stop();

    bool isConnected() const;
    bool hasConnectionKey() const;

    // Where relayed payloads (onRelayData) go on the host side; called on the caller's thread.
    using RelayDataHandler = boost::function<void(const char* data, unsigned length)>;
    void setRelayDataHandler(RelayDataHandler handler);
    // Relays bytes to another user through the router set by the module; false without one.
    bool sendRelayData(unsigned long long targetId, const std::string& data, bool mainRoute);

    // IZefNetworkManager
    void setServerAddresses(std::vector<std::string> addresses) override;
    void setConnectionKey(const uint32_t* key) override;
    bool connect() override;
    void disconnect() override;
    void onRelayData(const char* data, unsigned length) override;
    void addConnectionStatusListener(ConnectionStatusListenerPtr listener) override;
    void removeConnectionStatusListener(ConnectionStatusListenerPtr listener) override;
    void addReplyHandler(ReplyHandlerPtr handler) override;
    void removeReplyHandler(ReplyHandlerPtr handler) override;
    bool sendRequestAlt(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                        StatusCallback callback, unsigned long long context) override;
    bool sendRequestAltNoReply(const unsigned& command,
                               boost::shared_ptr<google::protobuf::MessageLite> message) override;
    bool sendEmptyRequestAlt(const unsigned& command, StatusCallback callback,
                             unsigned long long context) override;
    bool sendRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                     StatusCallback callback, unsigned long long context) override;
    bool sendEmptyRequest(const unsigned& command, StatusCallback callback,
                          unsigned long long context) override;
    void addPushHandler(PushHandlerPtr handler) override;
    void requireSignIn() override;
    bool sendSignInRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                           StatusCallback callback, unsigned long long context) override;
    void signedIn() override;
    void removePushHandler(PushHandlerPtr handler) override;
    void setC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) override;
    void clearC2CMessageRouter(std::shared_ptr<IZefC2CMessageRouter> router) override;

private:
    class Impl;
    // Shared with the I/O thread, so that the manager may be destroyed on that thread too.
    std::shared_ptr<Impl> impl_;
};

}  // namespace Net
