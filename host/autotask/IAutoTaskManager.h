#pragma once

namespace AutoTask {

// The host's auto-task manager.
class IAutoTaskManager {
public:
    virtual ~IAutoTaskManager() = default;
};

}  // namespace AutoTask
