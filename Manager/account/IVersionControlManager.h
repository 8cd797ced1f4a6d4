#pragma once

namespace ZefCore {

// List versions and the login information.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;
};

}  // namespace ZefCore
