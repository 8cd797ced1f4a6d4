#pragma once

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// Hands a pop-up to the tray module: builds the record (flag, type, message) and shows it when
// there is a message, the platform object says the tray module is loaded and its object can be
// had. Nothing is shown, and nothing logged, otherwise. True with the tray's pop-up id in `id`
// when it was shown. Any thread; call it with no lock held (the tray module may call back).
bool showTrayNotification(int flag, int type, const boost::shared_ptr<Data::MessageInfo::SysMessageInfo>& message,
                          unsigned* id = nullptr);

}  // namespace ZefCore
