#pragma once

namespace ZefCore {

// The offer and start of the client installer.
class IAppUpdateManager {
public:
    virtual ~IAppUpdateManager() = default;

    // Starts the downloaded installer.
    virtual void runInstaller() = 0;
    // Stores whether the update pop-up may be shown.
    virtual void setUpdateNotificationEnabled(bool enabled) = 0;
};

}  // namespace ZefCore
