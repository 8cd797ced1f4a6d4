#pragma once

namespace ZefCore {

// The own user record and its status stack.
class IMyInfoManager {
public:
    virtual ~IMyInfoManager() = default;
};

}  // namespace ZefCore
