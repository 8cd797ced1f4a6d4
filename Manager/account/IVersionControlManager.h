#pragma once

namespace ZefCore {

// List versions and the login information.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;

    virtual void initFromDatabase() = 0;
    // Sends the login-information request.
    virtual void requestLoginInfo() = 0;
};

}  // namespace ZefCore
