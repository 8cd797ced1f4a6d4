#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "schema/ZefData.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace ZefTest {

// A server on 127.0.0.1 (a free port) that speaks the network manager's framing: the 4-byte
// big-endian length of what follows, the 4-byte big-endian header length, the serialised
// ZefData::ClientPacketHeader and the body. It records every packet it receives and answers as
// the test scripts it: replies by command (result code, body, header field 6, delay), pushes,
// raw bytes and disconnects. Its own framing code is written apart from the manager's, so a
// fault on one side is not mirrored on the other.
//
// Every member may be called from any thread, also from inside a responder. Replies, pushes and
// disconnects are carried out on the peer's own thread, in the order they were asked for.
class LoopbackPeer {
public:
    struct Packet {
        ZefData::ClientPacketHeader header;
        std::string body;
        std::string frame;   // the whole frame as it arrived, length prefix included
        int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
    };

    struct Reply {
        uint32_t err = 0;         // header field 5
        std::string body;
        uint32_t serverTime = 0;  // header field 6, set when not 0
        std::chrono::milliseconds delay{0};
        bool disconnectAfter = false;  // close the connection once the reply is written
    };

    // A reply carrying a serialised message.
    static Reply replyWith(const google::protobuf::MessageLite& message, uint32_t err = 0);

    // Decides the answer to one request: the replies to send (none, one or several). It runs on
    // the peer's thread and may itself push or disconnect through the peer.
    using Responder = std::function<std::vector<Reply>(const Packet& request)>;

    LoopbackPeer();
    // Listens on 127.0.0.1:`port` (0: a free port). Throws when the port cannot be bound.
    explicit LoopbackPeer(uint16_t port);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as the network manager takes it.
    std::string address() const;

    // --- Script (for requests that arrive from now on; unscripted commands get no answer) -----
    void replyTo(unsigned command, Reply reply);
    void replyTo(unsigned command, Responder responder);
    // A request of this command makes the peer close the connection (after `delay`), unanswered.
    void disconnectOn(unsigned command, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Answers the requests of every command that has no script of its own (empty: none).
    void replyToUnscripted(Responder responder);
    // Sees, and may change, every reply a responder made before it goes out (delay, body, ...).
    using ReplyFilter = std::function<void(const Packet& request, Reply& reply)>;
    void setReplyFilter(ReplyFilter filter);
    void clearScript();
    // Whether arriving packets are kept for packets() and the waits on them (default: kept). A
    // long-running server turns it off; the counts of connections stay.
    void setRecording(bool on);

    // --- Actions on the newest open connection; false when there is none ------------------------
    bool push(unsigned command, const std::string& body, uint32_t err = 0, uint32_t serverTime = 0);
    bool push(unsigned command, const google::protobuf::MessageLite& message);
    bool sendPacket(const ZefData::ClientPacketHeader& header, const std::string& body);
    // Bytes exactly as given (broken or oversized frames).
    bool sendRaw(std::string bytes);
    // Closes every open connection.
    void disconnect();

    // --- Actions on one connection (Packet::connection); false when it is not open -------------
    bool pushTo(int connection, unsigned command, const std::string& body, uint32_t err = 0,
                uint32_t serverTime = 0);
    bool disconnect(int connection);
    bool isOpen(int connection) const;
    // Closes the listening socket: later connection attempts are refused.
    void stopListening();
    // Closes everything and ends the peer's thread: no responder runs after it returns. Not from
    // the peer's own thread.
    void stop();

    // --- What happened --------------------------------------------------------------------------
    std::vector<Packet> packets() const;
    // The packets of one command, in the order they arrived.
    std::vector<Packet> packetsOf(unsigned command) const;
    size_t packetCount() const;
    // True once at least `count` packets have arrived in total.
    bool waitForPackets(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once at least `count` packets of `command` have arrived.
    bool waitForCommand(unsigned command, size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int connectionsAccepted() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int openConnections() const;
    // True once no connection is open any more (the client closed it, or the peer did).
    bool waitForNoOpenConnection(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Frames the peer could not read (it closes the connection on each).
    int framingErrors() const;

    // One frame as the peer writes it.
    static std::string encodeFrame(const ZefData::ClientPacketHeader& header, const std::string& body);

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace ZefTest
