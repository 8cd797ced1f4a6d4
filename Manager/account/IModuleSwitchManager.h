#pragma once

#include <string>

namespace ZefCore {

// Server rules that enable or block client modules.
class IModuleSwitchManager {
public:
    virtual ~IModuleSwitchManager() = default;

    // True when the servers allow the named module on this machine. Callable from any thread;
    // takes only the process-wide rule lock and calls nothing back.
    virtual bool isModuleEnabled(const std::string& module) = 0;
};

}  // namespace ZefCore
