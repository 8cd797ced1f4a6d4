#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// Signs the user in. The operations keep this order: other modules call them by position.
class ILoginManager {
public:
    virtual ~ILoginManager() = default;

    // Whether the client is ready to sign in. Set to true while a record with an account waits,
    // it starts that record.
    virtual void setPreLoginReady(bool ready) = 0;
    // Starts an attempt with a copy of the record; refused (logged) while another attempt runs
    // or after a completed login until cancelLogin. Ends in "LoginComplete", "LoginError",
    // "LoginStatusError", "LoginConnectToNetworkFailed" or "LoginPreLoginNotReady".
    virtual void login(boost::shared_ptr<Data::LoginInfo> record) = 0;
    // Abandons the attempt under way (or the completed login) without sending or emitting
    // anything; its late replies are dropped.
    virtual void cancelLogin() = 0;
    // Fetches a new captcha image ("NewCaptcha").
    virtual void refreshCaptcha() = 0;
    // The current login's user id and status; false, writing nothing, while no user is known.
    virtual bool getLoginUid(uint64_t& uid, uint32_t& status) = 0;
};

}  // namespace ZefCore
