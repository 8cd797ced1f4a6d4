#pragma once

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// Login, session, single-sign-on and OAuth tokens of the signed-in session, reconnecting, and
// logging out. The operations keep this order: other modules call them by position.
class ISessionManager {
public:
    virtual ~ISessionManager() = default;

    // Reloads the own user's stored login token from the database.
    virtual void initFromDatabase() = 0;
    // Asks the server for a login token when one is due and for this client's session token;
    // blocks until that token is known or the configured wait has passed.
    virtual void sendTokenRequests() = 0;
    virtual bool getLaunchFlag() = 0;
    // The blocking getters: a usable kept token at once, otherwise they ask the server and wait
    // for its reply, at most the configured number of seconds. Called on the network manager's
    // delivering thread they only ask and fail at once. False leaves `out` unchanged.
    virtual bool getSsoKey(boost::shared_ptr<Data::TokenInfo>& out) = 0;
    // The session token of an application (0: this client's own).
    virtual bool getSessionToken(boost::shared_ptr<Data::TokenInfo>& out, unsigned appId) = 0;
    // Requests a new short-term login token when the current one is about to expire; runs on
    // the calling thread.
    virtual void updateShortTermLoginToken() = 0;
    // On failure `out` gets the entry as it stands and "OauthError" is emitted.
    virtual bool getOAuthToken(boost::shared_ptr<Data::OAuthTokenInfo>& out, unsigned appId, unsigned context) = 0;
    // Gives up a pending delayed reconnect and, while waiting for one, reconnects at once.
    virtual void reconnectNow() = 0;
    // 0 waiting, 1 attempting, 3 signing in again.
    virtual unsigned getReconnectState() = 0;
    // Tells the server and ends the application on its reply or after the configured wait (at
    // once when not connected). The flag is handed to the platform's quit.
    virtual void logout(bool flag) = 0;
    // Concurrent users, as the last heartbeat reply gave it.
    virtual unsigned getCcu() = 0;
};

}  // namespace ZefCore
