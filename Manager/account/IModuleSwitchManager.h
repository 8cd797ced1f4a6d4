#pragma once

namespace ZefCore {

// Server rules that enable or block client modules.
class IModuleSwitchManager {
public:
    virtual ~IModuleSwitchManager() = default;
};

}  // namespace ZefCore
