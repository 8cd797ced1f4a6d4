#pragma once

namespace ZefCore {

// The user's settings.
class ISettingsManager {
public:
    virtual ~ISettingsManager() = default;
};

}  // namespace ZefCore
