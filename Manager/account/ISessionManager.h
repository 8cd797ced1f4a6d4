#pragma once

#include <boost/shared_ptr.hpp>

namespace Data {
class TokenInfo;
}  // namespace Data

namespace ZefCore {

// Login and session tokens.
class ISessionManager {
public:
    virtual ~ISessionManager() = default;

    // Reloads the own user's stored login token from the database.
    virtual void initFromDatabase() = 0;
    // Asks the server for a login token and for this client's session token.
    virtual void sendTokenRequests() = 0;
    // The session token of an application (0: this client's own); blocks the calling thread
    // until the token is known or the configured wait has passed. False leaves `out` unchanged.
    // The base answers that no token is known, for stand-ins that never hand one out.
    virtual bool getSessionToken(boost::shared_ptr<Data::TokenInfo>& /*out*/, unsigned /*appId*/) { return false; }
    // Requests a new short-term login token; runs on the calling thread.
    virtual void updateShortTermLoginToken() = 0;
    // Gives up a pending delayed reconnect and, while waiting for one, reconnects at once.
    virtual void reconnectNow() = 0;
};

}  // namespace ZefCore
