#pragma once

namespace ZefGame {

// The host's update-process manager: runs the check for a new version of the application.
class IUpdateProcessManager {
public:
    virtual ~IUpdateProcessManager() = default;

    // Asks for an update check. Callable from any thread (the "app_update" auto task calls it
    // from the auto-task manager's thread); returns at once and never throws. True when a
    // check was started; callers are free to ignore the result.
    virtual bool startUpdateCheck() = 0;
};

}  // namespace ZefGame
