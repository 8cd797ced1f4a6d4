#pragma once

namespace ZefCore {

// Login and session tokens.
class ISessionManager {
public:
    virtual ~ISessionManager() = default;
};

}  // namespace ZefCore
