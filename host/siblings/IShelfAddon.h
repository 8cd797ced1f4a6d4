#pragma once

#include <boost/shared_ptr.hpp>

namespace Data {
class TrayNotificationInfo;
}  // namespace Data

namespace ZefTray {

// The tray module's plug-in object (a sibling module).
class IShelfAddon {
public:
    virtual ~IShelfAddon() = default;
    // Shows a pop-up near the system tray and returns its id; the user's answer comes later
    // with that id in the named signal "NotificationResult".
    virtual unsigned showNotification(boost::shared_ptr<Data::TrayNotificationInfo> info) = 0;
};

}  // namespace ZefTray
