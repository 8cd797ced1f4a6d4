#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace ZefIm {

// A conversation of the chat module, as far as this module reads it.
struct MessageSession {
    // Bits 0x1 and 0x100 hide the other user's statuses from this user.
    uint32_t flags = 0;
};

// The chat module's message-session manager (a sibling module).
class IMessageSessionManager {
public:
    virtual ~IMessageSessionManager() = default;
    // The session of a kind (1: one-to-one) with a user; `out` is emptied when there is none.
    // True when a session was found.
    virtual bool getMessageSession(int kind, uint64_t uid, boost::shared_ptr<MessageSession>& out) = 0;
};

}  // namespace ZefIm
