#pragma once

namespace ZefCore {

// List versions and the login information.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;

    virtual void initFromDatabase() = 0;
    // Sends the login-information request.
    virtual void requestLoginInfo() = 0;
    // The stored version of a plain list kind; 0 when none. Any thread.
    virtual unsigned getListVersion(unsigned kind) = 0;
    // Stores (and persists) the version of a plain list kind, lower ones too. Any thread.
    virtual void setListVersion(unsigned kind, unsigned version) = 0;
};

}  // namespace ZefCore
