#pragma once

namespace ZefCore {

// The user's settings.
class ISettingsManager {
public:
    virtual ~ISettingsManager() = default;

    // Loads the settings snapshot from the configuration store and announces it.
    virtual void loadSettings() = 0;
};

}  // namespace ZefCore
