// Online and application statuses of the cached users: the statuses shown next to a buddy, the
// status push, and the buddy pop-ups (came online, started an application).
//
// Nothing here calls another manager, the chat or tray module, or emits a signal while
// cacheMutex_ is held: what is needed is copied or noted under the lock and used after it.
#include <boost/make_shared.hpp>
#include <set>

#include "Manager/account/ISettingsManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/IUserGameInfoManager.h"
#include "Manager/social/UserInfoManager.h"
#include "Manager/social/UserRecordCheck.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/basekit/LoggerControl.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/SettingsInfo.h"
#include "host/datamodel/TrayNotificationInfo.h"
#include "host/datamodel/UserAppStatus.h"
#include "host/platform/IZefPlatform.h"
#include "host/siblings/IMessageSessionManager.h"
#include "host/siblings/ITalkRoomManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/net/TunnelUtil.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "runtime/tray/TrayNotification.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefUserInfo";

// Starting value for the configuration lookup in voiceRoomAppId; it stays in use when there is no
// configuration to ask.
constexpr uint32_t kDefaultVoiceRoomAppId = 10004;
// Properties of a voice-room status: the two halves of the room's key.
constexpr uint32_t kRoomKeyFirst = 10002;
constexpr uint32_t kRoomKeySecond = 10003;
// Session kind 1 (one-to-one); either flag hides the other user's statuses.
constexpr int kOneToOneSession = 1;
constexpr uint32_t kHiddenSessionFlags = 0x1 | 0x100;

// These three values are one group for offlineLike: a move between them does not count as coming
// online. 0x2201 also keeps onUserStatusNotifyRequest from making the user a candidate for a start
// pop-up.
constexpr uint32_t kStatusOffline = 0;
constexpr uint32_t kStatusAway1201 = 0x1201;
constexpr uint32_t kStatusAway2201 = 0x2201;

constexpr uint32_t kEventBuddyOnline = 0x10001;
constexpr uint32_t kEventAppStart = 0x10005;
constexpr int kPopUpFlag = 1;

// A single bit of the run mode, tested with a mask, so other mode bits may be set beside it. The
// connection state below is compared as a whole value instead.
constexpr uint32_t kRunModeNoPopUps = 0x1;
constexpr uint32_t kConnectionSignedIn = 3;
// A start pop-up older than this is not shown any more.
constexpr int64_t kPendingAppStartLifetime = 10000;

// Used on both sides of a status change: the old status must be in this group and the new one
// outside it. From 0x1201 to 1 is a coming online; from 0 to 0x2201 is not.
bool offlineLike(uint32_t status) {
    return status == kStatusOffline || status == kStatusAway1201 || status == kStatusAway2201;
}

uint32_t nowSeconds32() { return static_cast<uint32_t>(Clock::wallSeconds()); }

// Packs the event code and uid into a serialized EventMessage and has the general message factory
// build the message from those bytes, as it would a stored system event. Both pop-up kinds share
// this path and differ only in the event code.
boost::shared_ptr<Data::MessageInfo::SysMessageInfo> createEventMessage(uint64_t uid, uint32_t eventCode) {
    ZefData::EventMessage event;
    event.set_event_type(eventCode);
    event.set_uid(uid);
    const std::string bytes = event.SerializeAsString();
    // The byte count is passed next to the data because serialized protobuf may contain zero
    // bytes, so its length cannot be found by looking for a terminator.
    const boost::shared_ptr<Data::MessageInfo::ZefMessageInfo> message =
        Data::MessageInfo::ZefMessageInfo::createFromDatabase(
            0, uid, Data::MessageInfo::ZefMessageInfo::kTypeSysEvent, 0ULL, 0ULL, 0, nowSeconds32(), std::string(), 0,
            bytes, static_cast<unsigned>(bytes.size()), std::string(), 0);
    // The factory returns the general message type; the cast gives null if what it made is not a
    // SysMessageInfo.
    return boost::dynamic_pointer_cast<Data::MessageInfo::SysMessageInfo>(message);
}

// Whether the user game information manager lets a status of `appId` be shown; every status
// may be shown while that manager cannot be had.
bool displayable(const std::shared_ptr<IUserGameInfoManager>& games, uint32_t appId) {
    return !games || games->isGameDisplayable(appId);
}

}  // namespace

// --- Displayed application statuses ---------------------------------------------------------------

uint32_t UserInfoManager::voiceRoomAppId() {
    // The first caller reads the configuration while concurrent callers wait inside call_once. The
    // value then holds for the life of this object, so a later change of the setting has no effect
    // here.
    std::call_once(voiceRoomAppIdRead_, [this] {
        uint32_t appId = kDefaultVoiceRoomAppId;
        if (const std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            config->getUInt(Config::Ids::kVoiceRoomAppId, appId);
        } else {
            ZEF_VERIFY("Failed to get config");
        }
        voiceRoomAppId_ = appId;
    });
    // Reading without a lock is fine: call_once makes the write above visible to every thread that
    // has returned from it.
    return voiceRoomAppId_;
}

// Fills `out` with at most maxCount displayable statuses, those of other classes before the PC
// ones, each list read from its back. A voice-room status is reported through inVoiceRoom, roomKey
// and roomName instead and uses up no place. With maxCount 2, one other status X and PC statuses
// A, voice room, B, all displayable, `out` becomes X, B: A finds no place, yet the room is still
// reported.
bool UserInfoManager::getDisplayUserAppStatusList(uint64_t uid, unsigned maxCount,
                                                  std::vector<boost::shared_ptr<Data::UserAppStatus>>& out,
                                                  bool& inVoiceRoom, TalkRoomKey& roomKey, std::string& roomName) {
    // Asked again while unknown: a call before sign-in must not fix "nobody" for the run. The
    // missing id is logged once, not on every call.
    const uint64_t ownUid = ownUidForMerges();
    if (ownUid == 0 && !myIdMissingLogged_.exchange(true)) ZEF_VERIFY("Failed to get my id");
    const uint32_t voiceAppId = voiceRoomAppId();
    inVoiceRoom = false;

    // The user's own statuses skip both the session and the buddy check. While the own id is
    // unknown it is 0, so any real uid has to pass them.
    if (uid != ownUid) {
        if (const std::shared_ptr<ZefIm::IMessageSessionManager> sessions = getMessageSessionManager()) {
            boost::shared_ptr<ZefIm::MessageSession> session;
            sessions->getMessageSession(kOneToOneSession, uid, session);
            // One of the two bits is enough: flags 0x100 masked with 0x101 give 0x100, so the list
            // is refused. Where no session exists, there is nothing to hide and the buddy check
            // decides.
            if (session && (session->flags & kHiddenSessionFlags) != 0) return false;
        }
        if (!isBuddy(uid)) return false;
    }

    std::vector<boost::shared_ptr<Data::UserAppStatus>> pcStatuses;
    std::vector<boost::shared_ptr<Data::UserAppStatus>> otherStatuses;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        const boost::shared_ptr<User> user = findLocked(uid);
        if (!user) return false;
        // The status objects are never changed once made; sharing them hands out no cache state.
        pcStatuses = user->info.pcAppStatuses;
        otherStatuses = user->info.otherAppStatuses;
    }

    // Cleared only after the last refusal, so a false return leaves the caller's list untouched,
    // although inVoiceRoom has already been set to false.
    out.clear();
    const std::shared_ptr<IUserGameInfoManager> games = getUserGameInfoManager();
    for (auto it = otherStatuses.rbegin(); it != otherStatuses.rend() && out.size() < maxCount; ++it) {
        if (*it && displayable(games, (*it)->appId)) out.push_back(*it);
    }
    // Unlike the loop above, this one does not stop when `out` is full, because a voice-room
    // status may still lie further towards the front.
    for (auto it = pcStatuses.rbegin(); it != pcStatuses.rend(); ++it) {
        const boost::shared_ptr<Data::UserAppStatus>& status = *it;
        if (!status) continue;
        if (status->appId == voiceAppId) {
            inVoiceRoom = status->getProperty(kRoomKeyFirst, &roomKey.first);
            status->getProperty(kRoomKeySecond, &roomKey.second);
            ZefIm::TalkRoomInfo room;
            // Without a room manager `room` keeps its default values, and the name below is chosen
            // from those.
            if (const std::shared_ptr<ZefIm::ITalkRoomManager> rooms = getTalkRoomManager()) {
                rooms->getTalkRoomInfo(roomKey, room);
            }
            // The first text that is not empty wins: display name, then name, then the room number
            // written as digits, so an unnamed room 42 shows as "42".
            roomName = !room.displayName.empty() ? room.displayName
                       : !room.name.empty()      ? room.name
                                                 : std::to_string(room.roomNumber);
        } else if (out.size() < maxCount && displayable(games, status->appId)) {
            out.push_back(status);
        }
    }
    return true;
}

// Finds the application nearest the back of the PC list, passing over the voice room: with 7, 9,
// 10004 and the default voice id the answer is 9. An uncached user gives false with appId
// untouched; a user with nothing but the voice room gives false with appId 0. It locks cacheMutex_
// itself, so a caller must not hold that mutex.
bool UserInfoManager::getUserLastStartAppId(uint64_t uid, unsigned& appId) {
    // Fetched before the lock, since the first call may have to read the configuration.
    const uint32_t voiceAppId = voiceRoomAppId();
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(uid);
    if (!user) return false;
    appId = 0;
    const auto& statuses = user->info.pcAppStatuses;
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
        if (*it && (*it)->appId != voiceAppId) {
            appId = (*it)->appId;
            return true;
        }
    }
    return false;
}

// --- The status push ------------------------------------------------------------------------------

void UserInfoManager::queueStatusPush(StatusPush push, const char* body, size_t length) {
    // Held until openStatusPushes_ is settled at the end. handleStatusPushes takes the same mutex
    // first, so a batch that starts running at once cannot be closed before it is marked open,
    // which would let later pushes join a batch already handled.
    std::lock_guard<std::mutex> lock(statusPushMutex_);
    // Nothing this manager was handed after the batch may be overtaken by the push.
    std::shared_ptr<StatusPushBatch> batch;
    // An unchanged post count means that the batch is still this manager's latest post, so joining
    // it changes no order. After any other post, the push goes into a new batch behind it.
    if (openStatusPushes_ && callbacks_.postCount() == openStatusPushesPosts_) {
        batch = openStatusPushes_;
    } else {
        batch = std::make_shared<StatusPushBatch>();
    }
    if (body) {
        // Bodies lie end to end in one string and are found by offset, because a pointer would
        // dangle when append reallocates. Bodies of 40 and 25 bytes get the offsets 0 and 40.
        push.bodyOffset = batch->bodies.size();
        push.bodyLength = length;
        batch->bodies.append(body, length);
    }
    batch->pushes.push_back(std::move(push));
    // The open batch has its post in the queue already; a second post would handle the same pushes
    // twice.
    if (batch == openStatusPushes_) return;

    callbacks_.markOwned();
    // Taken so that the count after the post can be judged. From 7, a result of 8 means only this
    // post was added and the batch can be joined; 9 means another came in as well, and 7 that the
    // post was refused.
    const uint64_t before = callbacks_.postCount();
    static const std::string kNoJobName;
    // The lambda shares ownership of the batch, which keeps it alive until it has run even when
    // openStatusPushes_ no longer points to it.
    Framework::runTrackedTask(
        callbacks_, false, ZefTaskManager::TaskPool::getInstance(), [this, batch] { handleStatusPushes(batch); },
        kNoJobName);
    openStatusPushesPosts_ = callbacks_.postCount();
    // Joinable only when no other post of this manager was taken meanwhile (another thread's
    // post may stand behind the batch in the queue), and not after a refused post (the pool is
    // stopping).
    openStatusPushes_ = openStatusPushesPosts_ == before + 1 ? batch : nullptr;
}

// Queues the raw bytes, so parsing is left to the logic thread. They are copied into the batch,
// and the caller may reuse its buffer on return. A null body becomes an empty string of length 0,
// so the push still gets its own offset and length.
void UserInfoManager::queueStatusPushBody(const ZefData::ClientPacketHeader& header, const char* body,
                                          unsigned length) {
    queueStatusPush(StatusPush{header.cmd(), header.err(), header.server_time(), nullptr}, body ? body : "",
                    body ? length : 0);
}

void UserInfoManager::handleStatusPushes(const std::shared_ptr<StatusPushBatch>& batch) {
    {
        // Closing the batch first means no other thread can append while the loop below reads it
        // without the lock. The comparison protects a newer batch that may already have taken its
        // place.
        std::lock_guard<std::mutex> lock(statusPushMutex_);
        if (openStatusPushes_ == batch) openStatusPushes_.reset();
    }
    // From here until the reset below, answers about platform, settings, configuration and game
    // manager are asked at most once and then reused. A setting changed in the middle of a batch
    // therefore takes effect with the next one.
    pushLookups_.emplace();
    for (StatusPush& entry : batch->pushes) {
        // An entry holds either a parsed push or a range of bytes in `bodies`; a null pointer
        // selects the bytes.
        boost::shared_ptr<ZefData::UserStatusNotifyRequest> push = std::move(entry.push);
        if (!push) {
            // One message for the whole batch: parsing into it again reuses what the last push
            // allocated. A handler that kept the last push keeps it unchanged.
            if (!statusPushScratch_ || statusPushScratch_.use_count() != 1) {
                // A use count other than 1 means a handler still holds the last message, so a
                // fresh one is made instead of overwriting it.
                statusPushScratch_ = boost::make_shared<ZefData::UserStatusNotifyRequest>();
            }
            // As the network thread's dispatch: a push that does not parse is dropped without a line.
            if (!parsePacket(*statusPushScratch_, batch->bodies.data() + entry.bodyOffset,
                             static_cast<int>(entry.bodyLength))) {
                continue;
            }
            // The handler gets a second reference, which raises the count to 2. If it keeps none,
            // the count is back at 1 for the next entry and the message is reused.
            push = statusPushScratch_;
        }
        onUserStatusNotifyRequest(entry.command, entry.result, entry.field6, std::move(push));
    }
    // Must be dropped before other work runs on this thread, or later calls would go on using this
    // batch's old answers.
    pushLookups_.reset();
    // The biggest push of a burst is not kept for the rest of the run.
    statusPushScratch_.reset();
}

void UserInfoManager::onUserStatusNotifyRequest(unsigned command, unsigned result, unsigned field6,
                                                boost::shared_ptr<ZefData::UserStatusNotifyRequest> push) {
    // A burst of pushes costs one post: they queue up while the logic thread has not got to them.
    if (!ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) {
        // The parsed object itself is queued. The batch calls this method again on the logic
        // thread, where this branch is skipped.
        queueStatusPush(StatusPush{command, result, field6, std::move(push)});
        return;
    }
    Framework::assertOnLogicThread();
    tracePush("onUserStatusNotifyRequest", command, result, field6);
    {
        // The whole message is checked before any record touches the cache, so one bad record
        // drops all of them. The push answers no request, hence no set of expected uids.
        // Afterwards each uid is known to occur once, so the map below loses no entry.
        Net::RecordCheck check(kTag, command);
        checkStatusList(check, push->statuses(), nullptr);
        if (!check.accepted()) return;
    }

    std::map<uint64_t, unsigned> statuses;
    std::vector<uint64_t> pushed;
    std::vector<uint64_t> startCandidates;
    pushed.reserve(static_cast<size_t>(push->statuses_size()));
    for (const ZefData::UserStatus& status : push->statuses()) {
        statuses.emplace(status.uid(), status.online_status());
        pushed.push_back(status.uid());
        // The update must stay on the left of the condition. With the operands swapped, a user in
        // status 0x2201 would be skipped by the short circuit and the application lists would not
        // be updated.
        if (updateUserAppStatusHelper(status) != 0 && status.online_status() != kStatusAway2201) {
            startCandidates.push_back(status.uid());
        }
    }
    Logger::LogA(0, kTag, "usr_app_status_list_updated|size=%u", static_cast<unsigned>(push->statuses_size()));
    // Lists every uid of the push, cached or not, and goes out after the loop so that listeners
    // find the new lists in place.
    emitNamedSignal<NamedSignals::UserAppStatusesUpdated>(pushed);

    // Has to follow the loop above, because it reads the last started application back from the
    // updated cache.
    appStartNotifyHelper(startCandidates);

    // Filled under the lock and used after it: setStatusHelper only notes what changed, and
    // announceStatusChanges emits the signal and the pop-ups once the mutex is free.
    StatusChanges noted;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        setStatusHelper(statuses, true, noted);
    }
    announceStatusChanges(noted);
}

// Replaces the user's application statuses class by class. The result is 0 when the user is not
// cached or the record has no lists; a non-zero one lets the caller consider a start pop-up.
unsigned UserInfoManager::updateUserAppStatusHelper(const ZefData::UserStatus& status) {
    // The objects are made before the lock: parsing their data needs none.
    std::vector<std::pair<uint32_t, std::vector<boost::shared_ptr<Data::UserAppStatus>>>> lists;
    lists.reserve(static_cast<size_t>(status.app_status_lists_size()));
    for (const ZefData::UserAppStatusList& list : status.app_status_lists()) {
        std::vector<boost::shared_ptr<Data::UserAppStatus>> made;
        made.reserve(static_cast<size_t>(list.app_statuses_size()));
        for (const ZefData::UserAppStatus& entry : list.app_statuses()) {
            // The class comes from the enclosing list, as the single entries are only asked for
            // their application id here.
            boost::shared_ptr<Data::UserAppStatus> appStatus = Data::UserAppStatus::create(entry.app_id(), list.app_class());
            appStatus->setInfo(entry);
            made.push_back(std::move(appStatus));
        }
        lists.emplace_back(list.app_class(), std::move(made));
    }

    std::lock_guard<std::mutex> lock(cacheMutex_);
    const boost::shared_ptr<User> user = findLocked(status.uid());
    // A push does not create users: statuses of an uncached uid are dropped.
    if (!user) return 0;
    unsigned result = 0;
    std::set<uint32_t> seenClasses;
    for (const auto& list : lists) {
        result = user->info.updateUserAppStatus(list.first, list.second);
        seenClasses.insert(list.first);
        Logger::LogA(0, kTag, "app_udpated|uid=%llu, class=%u, size=%u",
                     static_cast<unsigned long long>(status.uid()), list.first,
                     static_cast<unsigned>(list.second.size()));
    }
    // Runs after the loop because it needs the full set of classes in this push. A record without
    // lists hands over an empty set.
    user->info.cleanUserAppStatusList(seenClasses);
    return result;
}

// --- Online statuses ------------------------------------------------------------------------------

bool UserInfoManager::popUpsPossible() const {
    if (pushLookups_ && pushLookups_->popUps) return *pushLookups_->popUps;
    const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    // The null test comes first and guards both calls. Run mode 0x3 still forbids pop-ups, since
    // masking with 0x1 leaves 1; otherwise the connection state must be exactly 3.
    const bool possible = platform && (platform->getRunMode() & kRunModeNoPopUps) == 0 &&
                          platform->getConnectionState() == kConnectionSignedIn;
    if (pushLookups_) pushLookups_->popUps = possible;
    return possible;
}

// Takes the caller's name so that a missing settings manager is logged under the method that
// needed it. Outside a batch the settings are read on each call.
bool UserInfoManager::notifySettingOn(const char* function) const {
    if (!pushLookups_ || !pushLookups_->notifySetting) {
        const std::shared_ptr<ISettingsManager> settings = getSettingsManager();
        bool on = false;
        if (settings) {
            const boost::shared_ptr<Data::SettingsInfo> snapshot = settings->getSettings();
            // No snapshot counts as switched off.
            on = snapshot && snapshot->notifyWhenBuddyOnline;
        }
        if (!pushLookups_) {
            if (!settings) Logger::verify(function, __FILE__, __LINE__, "Failed to get setting manager");
            return on;
        }
        // The first half records whether the manager was there, the second the setting. Both are
        // kept because "off" and "no manager" return the same value but are logged differently.
        pushLookups_->notifySetting = std::make_pair(settings != nullptr, on);
    }
    // The missing manager is reported by every caller, as without the batch.
    if (!pushLookups_->notifySetting->first) {
        Logger::verify(function, __FILE__, __LINE__, "Failed to get setting manager");
        return false;
    }
    return pushLookups_->notifySetting->second;
}

std::shared_ptr<IUserGameInfoManager> UserInfoManager::userGameInfoManager() const {
    if (!pushLookups_) return getUserGameInfoManager();
    // An empty optional means not asked yet, while a null pointer inside it means asked and not
    // found. A missing manager is therefore not looked up again within the batch.
    if (!pushLookups_->games) pushLookups_->games = getUserGameInfoManager();
    return *pushLookups_->games;
}

// The caller must hold cacheMutex_, as findLocked relies on it. Nothing is announced from here;
// all results go into `noted`.
void UserInfoManager::setStatusHelper(const std::map<uint64_t, unsigned>& statuses, bool notify,
                                      StatusChanges& noted) {
    noted.given = statuses.size();
    noted.notify = notify;
    const bool popUps = notify && popUpsPossible();
    for (const auto& entry : statuses) {
        const boost::shared_ptr<User> user = findLocked(entry.first);
        // Users who are not cached or whose status stays the same are left out, so the signal
        // carries real changes only.
        if (!user || user->info.status == entry.second) continue;
        // Must come before the new status is stored, because isBuddyComingOnline takes the old one
        // from the record.
        if (popUps && isBuddyComingOnline(user->info, entry.second)) {
            Logger::LogA(1, kTag, "user_online|uid=%llu, osta=%u, nsta=%u",
                         static_cast<unsigned long long>(entry.first), user->info.status, entry.second);
            noted.comingOnline.push_back(entry.first);
        }
        user->info.status = entry.second;
        noted.changes.emplace(entry.first, entry.second);
    }
}

// To be called without cacheMutex_, since it emits a signal and may show pop-ups. The signal goes
// out whatever the setting says; the setting only holds back the pop-ups. The logged size counts
// the statuses given, not the changed ones.
void UserInfoManager::announceStatusChanges(const StatusChanges& noted) {
    if (!noted.changes.empty()) {
        Logger::LogA(0, kTag, "user_status-list_updated|size=%u", static_cast<unsigned>(noted.given));
        emitNamedSignal<NamedSignals::UserStatusesUpdated>(noted.changes);
    }
    if (!notifySettingOn("ZefCore::UserInfoManager::setStatusHelper")) return;
    if (noted.notify && !noted.comingOnline.empty()) buddyOnlineNotifyHelper(noted.comingOnline);
}

// The tests on the record come first, so most calls end without a look at the configuration. This
// switch is separate from the user's setting tested in announceStatusChanges: a pop-up needs both.
bool UserInfoManager::isBuddyComingOnline(const Data::UserInfo& record, unsigned newStatus) const {
    if (!record.isBuddy() || !offlineLike(record.status) || offlineLike(newStatus)) return false;
    if (pushLookups_ && pushLookups_->notifyConfig) return *pushLookups_->notifyConfig;
    bool notifyOn = false;
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    // The key must be found and be true; a missing configuration or key counts as off.
    const bool on = config && config->getBool(Config::Ids::kNotifyWhenBuddyOnline, notifyOn) && notifyOn;
    if (pushLookups_) pushLookups_->notifyConfig = on;
    return on;
}

// --- Pop-ups --------------------------------------------------------------------------------------

boost::shared_ptr<Data::MessageInfo::SysMessageInfo> UserInfoManager::createBuddyOnlineMessage(uint64_t uid) {
    return createEventMessage(uid, kEventBuddyOnline);
}

boost::shared_ptr<Data::MessageInfo::SysMessageInfo> UserInfoManager::createAppStartMessage(uint64_t uid) {
    return createEventMessage(uid, kEventAppStart);
}

void UserInfoManager::buddyOnlineNotifyHelper(const std::vector<uint64_t>& uids) {
    for (const uint64_t uid : uids) {
        showTrayNotification(kPopUpFlag, Data::TrayNotificationInfo::kTypeBuddy, createBuddyOnlineMessage(uid));
    }
}

void UserInfoManager::showAppStartNotification(uint64_t uid) {
    showTrayNotification(kPopUpFlag, Data::TrayNotificationInfo::kTypeBuddy, createAppStartMessage(uid));
}

// Shows a start pop-up at once when the application's information is at hand, or parks it in
// pendingAppStarts_ until onGameAppLiteInfoGet brings the answer.
void UserInfoManager::appStartNotifyHelper(const std::vector<uint64_t>& uids) {
    if (uids.empty() || !popUpsPossible()) return;
    if (!notifySettingOn("ZefCore::UserInfoManager::appStartNotifyHelper")) return;

    const std::shared_ptr<IUserGameInfoManager> games = userGameInfoManager();
    for (const uint64_t uid : uids) {
        unsigned appId = 0;
        // Passes over users who are no longer cached or have nothing running but the voice room.
        if (!getUserLastStartAppId(uid, appId)) continue;
        // Asked before the lock: the game information manager is another manager.
        const bool fetching = games && games->refreshGameInfoIfExpired(appId, false);
        const bool show = !fetching && displayable(games, appId);
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            // An older waiting entry goes even if nothing replaces it; otherwise a pop-up for the
            // earlier application could still appear after the newer start.
            pendingAppStarts_.erase(uid);
            if (fetching) {
                pendingAppStarts_[uid] = PendingAppStart{appId, nowSeconds32()};
                Logger::LogA(1, kTag, "pending_notification|uid=%llu, appid=%u", static_cast<unsigned long long>(uid),
                             appId);
            }
        }
        // Outside the lock, because the tray is another module.
        if (show) showAppStartNotification(uid);
    }
}

void UserInfoManager::onGameAppLiteInfoGet(std::vector<unsigned> appIds) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onGameAppLiteInfoGet, appIds)) return;
    Framework::assertOnLogicThread();
    Logger::LogA(Logger::kTrace, kTag, "typed_signal|handler=onGameAppLiteInfoGet, count=%zu", appIds.size());
    {
        // A short look under the lock saves asking about each application when no pop-up is
        // waiting.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (pendingAppStarts_.empty()) return;
    }

    // The answers are asked before the lock; the table only changes on this thread.
    const std::shared_ptr<IUserGameInfoManager> games = getUserGameInfoManager();
    // If an application id is listed twice, emplace keeps the first answer.
    std::map<uint32_t, bool> answers;
    for (const unsigned appId : appIds) {
        const bool answer = displayable(games, appId);
        Logger::LogA(1, kTag, "game_info_update|app=%u, info=%u", appId, answer ? 1u : 0u);
        answers.emplace(appId, answer);
    }
    // Widened to a signed type so that a clock set back gives a negative age, which counts as
    // fresh, and not a huge unsigned one.
    const int64_t now = static_cast<int64_t>(nowSeconds32());

    // Every entry of a listed application is settled (shown when displayable and fresh); entries
    // too old to show go as well; the others wait for their own application's information.
    std::vector<uint64_t> toShow;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (auto it = pendingAppStarts_.begin(); it != pendingAppStarts_.end();) {
            // The limit itself still counts as fresh: an entry noted at 1000 is shown at 11000 but
            // dropped at 11001.
            const bool fresh = now - static_cast<int64_t>(it->second.time) <= kPendingAppStartLifetime;
            const auto answer = answers.find(it->second.appId);
            if (answer != answers.end()) {
                if (answer->second && fresh) toShow.push_back(it->first);
                // erase returns the next entry, so only the branch that keeps an entry advances
                // the iterator itself.
                it = pendingAppStarts_.erase(it);
            } else if (!fresh) {
                it = pendingAppStarts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const uint64_t uid : toShow) showAppStartNotification(uid);
}

}  // namespace ZefCore
