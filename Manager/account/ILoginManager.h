#pragma once

namespace ZefCore {

// Signs the user in.
class ILoginManager {
public:
    virtual ~ILoginManager() = default;
};

}  // namespace ZefCore
