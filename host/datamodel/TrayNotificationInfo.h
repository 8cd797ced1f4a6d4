#pragma once

#include <boost/shared_ptr.hpp>

#include "host/datamodel/MessageInfo.h"

namespace Data {

// What the tray module is handed for one pop-up. The record owns its share of the message.
class TrayNotificationInfo {
public:
    // Pop-up types.
    static constexpr int kTypeBuddy = 5;
    static constexpr int kTypeUpdateReady = 20;

    TrayNotificationInfo(int flag_, int type_, boost::shared_ptr<MessageInfo::SysMessageInfo> message_)
        : flag(flag_), message(std::move(message_)), type(type_) {}

    // The reserved fields carry 0 from every sender here; the tray module reads them.
    int reserved1 = 0;
    int flag = 0;
    int reserved2 = 0;
    boost::shared_ptr<MessageInfo::SysMessageInfo> message;
    int type = 0;
    int reserved3 = 0;
};

}  // namespace Data
