#pragma once

namespace ZefGame {

// The host's update-process manager.
class IUpdateProcessManager {
public:
    virtual ~IUpdateProcessManager() = default;
};

}  // namespace ZefGame
