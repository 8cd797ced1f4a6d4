#pragma once

namespace ZefTray {

// The tray module's plug-in object.
class IShelfAddon {
public:
    virtual ~IShelfAddon() = default;
};

}  // namespace ZefTray
