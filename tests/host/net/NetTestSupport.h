/*
 * Turns the manager's callbacks into values that a test can wait for and inspect, and supplies a
 * peer address that never answers. Each factory below returns a callback that holds its recorder
 * by shared pointer, so the recorder lives at least as long as the callback does. Byte buffers are
 * copied into strings inside the callback, so a record does not depend on the buffer afterwards.
 * The big-endian helpers build and read the 32-bit length fields of a frame.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/net/IZefNetworkManager.h"
#include "schema/ZefData.pb.h"
#include "tests/support/EventRecorder.h"

namespace NetTest {

using namespace std::chrono_literals;

template <class T>
using Recorder = ZefTest::EventRecorder<T>;

template <class T>
using RecorderPtr = std::shared_ptr<Recorder<T>>;

template <class T>
RecorderPtr<T> makeRecorder() {
    return std::make_shared<Recorder<T>>();
}

struct StatusEvent {
    int connection;
    Net::ConnectionStatus status;
    Net::ConnectionType type;
    // Id of the thread that delivered the event. Tests compare it with their own to show that
    // delivery did not happen inside the call they made.
    std::thread::id thread;
};

struct ReplyEvent {
    ZefData::ClientPacketHeader header;
    unsigned long long context;
    std::string reply;
    std::string request;
    std::thread::id thread;
};

struct PushEvent {
    ZefData::ClientPacketHeader header;
    std::string body;
};

struct RequestStatusEvent {
    unsigned command;
    unsigned value;
    Net::RequestStatus status;
    unsigned long long context;
    std::thread::id thread;
};

inline Net::ConnectionStatusListenerPtr recordStatuses(RecorderPtr<StatusEvent> out) {
    return boost::make_shared<Net::ConnectionStatusListener>(
        [out](int id, Net::ConnectionStatus status, Net::ConnectionType type) {
            out->add(StatusEvent{id, status, type, std::this_thread::get_id()});
        });
}

inline Net::ReplyHandlerPtr recordReplies(RecorderPtr<ReplyEvent> out) {
    return boost::make_shared<Net::ReplyHandler>(
        [out](const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
               unsigned replyLength, const char* request, unsigned requestLength) {
            // Both strings are built from pointer and length, so a body with zero bytes in it is
            // recorded whole.
            out->add(ReplyEvent{header, context, std::string(reply, replyLength),
                               std::string(request, requestLength), std::this_thread::get_id()});
        });
}

inline Net::PushHandlerPtr recordPushes(RecorderPtr<PushEvent> out) {
    return boost::make_shared<Net::PushHandler>(
        [out](const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
            out->add(PushEvent{header, std::string(body, length)});
        });
}

inline Net::StatusCallback recordRequestStatus(RecorderPtr<RequestStatusEvent> out) {
    return [out](unsigned command, unsigned value, Net::RequestStatus status, unsigned long long context) {
        out->add(RequestStatusEvent{command, value, status, context, std::this_thread::get_id()});
    };
}

// Drops connection, type and thread, so a test can compare the whole sequence of statuses with a
// plain vector.
inline std::vector<Net::ConnectionStatus> statusesOf(const std::vector<StatusEvent>& events) {
    std::vector<Net::ConnectionStatus> out;
    for (const StatusEvent& e : events) out.push_back(e.status);
    return out;
}

// A listening socket on 127.0.0.1 whose accept queue is full: the kernel drops further
// connection attempts without an answer, so a client's connect hangs until its own timeout.
class SilentListener {
public:
    SilentListener() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listenFd_, 0);
        // Binding to port 0 lets the kernel choose a free port, so the real one has to be read
        // back before anything can connect to it.
        socklen_t len = sizeof(addr);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Fill the queue; these are never accepted.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang this
            // constructor. The descriptors are kept open to go on occupying the queue.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            fillers_.push_back(fd);
        }
        // Gives the filler handshakes time to settle before a test makes its own attempt.
        std::this_thread::sleep_for(50ms);
    }
    ~SilentListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listenFd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// The caller must make sure that four bytes exist at the offset. Reading through unsigned char
// keeps a byte such as 0xFF from being sign-extended; the bytes 00 00 01 02 give 258.
inline uint32_t be32At(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The inverse of be32At: 6 becomes 00 00 00 06, whatever the byte order of the machine.
inline std::string be32(uint32_t v) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
    return out;
}

}  // namespace NetTest
