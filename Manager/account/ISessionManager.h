#pragma once

namespace ZefCore {

// Login and session tokens.
class ISessionManager {
public:
    virtual ~ISessionManager() = default;

    // Reloads the own user's stored login token from the database.
    virtual void initFromDatabase() = 0;
    // Asks the server for a login token and for this client's session token.
    virtual void sendTokenRequests() = 0;
    // Requests a new short-term login token; runs on the calling thread.
    virtual void updateShortTermLoginToken() = 0;
    // Gives up a pending delayed reconnect and, while waiting for one, reconnects at once.
    virtual void reconnectNow() = 0;
};

}  // namespace ZefCore
