#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/siblings/IMessageSessionManager.h"
#include "host/siblings/IShelfAddon.h"
#include "host/siblings/ITalkRoomManager.h"

// Minimal stand-ins of the chat and tray modules, which do not run here. Tests register them
// under the modules' keys, plant what the module should find, and read what it was asked for.
// Every call may come from any thread.
namespace ZefIm {

class MessageSessionManagerStandIn : public IMessageSessionManager {
public:
    bool getMessageSession(int kind, uint64_t uid, boost::shared_ptr<MessageSession>& out) override;

    // Plants a session (flags) of a kind with a user.
    void setSession(int kind, uint64_t uid, uint32_t flags);
    // Every (kind, uid) asked for, in order.
    std::vector<std::pair<int, uint64_t>> requests() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<int, uint64_t>, uint32_t> sessions_;
    std::vector<std::pair<int, uint64_t>> requests_;
};

class TalkRoomManagerStandIn : public ITalkRoomManager {
public:
    bool getTalkRoomInfo(TalkRoomKey key, TalkRoomInfo& out) override;

    void setRoom(TalkRoomKey key, TalkRoomInfo info);
    std::vector<TalkRoomKey> requests() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<uint64_t, uint64_t>, TalkRoomInfo> rooms_;
    std::vector<TalkRoomKey> requests_;
};

}  // namespace ZefIm

namespace ZefTray {

// Records every pop-up and answers ids 1, 2, 3 and so on.
class ShelfAddonStandIn : public IShelfAddon {
public:
    unsigned showNotification(boost::shared_ptr<Data::TrayNotificationInfo> info) override;

    // The records shown, in order, with the id each got (the first id is 1).
    std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> shown_;
};

}  // namespace ZefTray
