#pragma once

namespace ZefCore {

// The offer and start of the client installer.
class IAppUpdateManager {
public:
    virtual ~IAppUpdateManager() = default;
};

}  // namespace ZefCore
