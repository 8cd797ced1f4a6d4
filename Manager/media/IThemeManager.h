#pragma once

namespace ZefCore {

// Themes.
class IThemeManager {
public:
    virtual ~IThemeManager() = default;
};

}  // namespace ZefCore
