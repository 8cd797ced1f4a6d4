/*
 * Shows one tray pop-up through a chain of checks that gives up at the first failure, so the
 * record is built only once the tray object is in hand.
 */
#include "runtime/tray/TrayNotification.h"

#include <boost/make_shared.hpp>

#include "host/datamodel/TrayNotificationInfo.h"
#include "host/linkhub/Keys.h"
#include "host/platform/IZefPlatform.h"
#include "host/siblings/IShelfAddon.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

bool showTrayNotification(int flag, int type, const boost::shared_ptr<Data::MessageInfo::SysMessageInfo>& message,
                          unsigned* id) {
    if (!message) return false;
    const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (!platform || !platform->isPluginLoaded(Keys::kShelfAddon)) return false;
    const std::shared_ptr<ZefTray::IShelfAddon> tray = getShelfAddon();
    if (!tray) return false;
    const unsigned shownId =
        tray->showNotification(boost::make_shared<Data::TrayNotificationInfo>(flag, type, message));
    // Written on this path alone: after a false return the caller's variable keeps its old value.
    if (id) *id = shownId;
    return true;
}

}  // namespace ZefCore
