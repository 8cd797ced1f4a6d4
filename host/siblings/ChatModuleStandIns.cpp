/*
 * Answers the chat and tray modules' calls from planted data and records what was asked. Look-ups
 * note a request, found or not, before searching the maps that the setters fill; an entry set
 * again replaces the earlier one. Each object has its own mutex, and the reading methods return
 * copies of the lists, so callers need no lock.
 */
#include "host/siblings/ChatModuleStandIns.h"

#include "host/basekit/Logger.h"

namespace ZefIm {

bool MessageSessionManagerStandIn::getMessageSession(int kind, uint64_t uid, boost::shared_ptr<MessageSession>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(kind, uid);
    auto it = sessions_.find({kind, uid});
    if (it == sessions_.end()) {
        out.reset();
        return false;
    }
    // A new object for each call: changes the caller makes to it do not reach the planted flags,
    // and later planting does not alter it.
    out = boost::shared_ptr<MessageSession>(new MessageSession{it->second});
    return true;
}

void MessageSessionManagerStandIn::setSession(int kind, uint64_t uid, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[{kind, uid}] = flags;
}

std::vector<std::pair<int, uint64_t>> MessageSessionManagerStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool TalkRoomManagerStandIn::getTalkRoomInfo(TalkRoomKey key, TalkRoomInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(key);
    auto it = rooms_.find({key.first, key.second});
    if (it == rooms_.end()) return false;
    out = it->second;
    return true;
}

void TalkRoomManagerStandIn::setRoom(TalkRoomKey key, TalkRoomInfo info) {
    std::lock_guard<std::mutex> lock(mutex_);
    rooms_[{key.first, key.second}] = std::move(info);
}

std::vector<TalkRoomKey> TalkRoomManagerStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

}  // namespace ZefIm

namespace ZefTray {

unsigned ShelfAddonStandIn::showNotification(boost::shared_ptr<Data::TrayNotificationInfo> info) {
    unsigned id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.push_back(std::move(info));
        // Taken after the push and under the same lock, so the first record gets 1 and concurrent
        // calls get different ids.
        id = static_cast<unsigned>(shown_.size());
    }
    Logger::LogA(1, "ZefShelfAddon", "show_notification|id=%u", id);
    return id;
}

std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> ShelfAddonStandIn::shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

}  // namespace ZefTray
