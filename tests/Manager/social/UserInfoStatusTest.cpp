// Online and application statuses on a real host: status pushes from a loopback peer, the
// statuses shown next to a buddy, and the buddy pop-ups handed to the tray module.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/MessageInfo.h"
#include "host/datamodel/TrayNotificationInfo.h"
#include "host/datamodel/UserAppStatus.h"
#include "host/framework/SignalManager2.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/tray/TrayNotification.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/Manager/social/UserInfoTestSupport.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"

namespace {

namespace Cmd = ZefData::Cmd;
using UserInfoTest::waitForLog;
using StatusMap = std::map<uint64_t, unsigned>;
using StatusList = std::vector<boost::shared_ptr<Data::UserAppStatus>>;

constexpr uint64_t kMe = 500;
// Lies inside the range 1 to 20 that SetUp saves, so this user is cached like the rest and differs
// only in not being a buddy.
constexpr uint64_t kNonBuddy = 4;
constexpr uint32_t kVoiceApp = 10004;
// Counts as offline for pop-ups, as does kInvisible, so a step from either to kOnline is a user
// coming online. In the log kAway appears as 4609 and kOnline as 4353.
constexpr unsigned kAway = 0x1201;
constexpr unsigned kInvisible = 0x2201;
constexpr unsigned kOnline = 0x1101;
// The event codes tell the two kinds of pop-up apart. One push can cause both, which is why
// popUps() filters by code.
constexpr uint32_t kEventOnline = 0x10001;
constexpr uint32_t kEventAppStart = 0x10005;

// The two properties are the halves of the room key: voiceEntry(5, 6) leads to the room registered
// with setRoom({5, 6}, ...). They are packed by the data class itself, so the manager reads them
// back from the same format.
ZefData::UserAppStatus voiceEntry(uint64_t first, uint64_t second) {
    auto status = Data::UserAppStatus::create(kVoiceApp, 1);
    status->setProperty64(10002, first);
    status->setProperty64(10003, second);
    ZefData::UserAppStatus entry;
    entry.set_app_id(kVoiceApp);
    entry.set_app_data(status->getPropertyData());
    return entry;
}

// Has no application data; only the entry of the voice application needs some.
ZefData::UserAppStatus appEntry(uint32_t appId) {
    ZefData::UserAppStatus entry;
    entry.set_app_id(appId);
    return entry;
}

// One list of a status message. Class 1 holds the PC applications, which also include the voice
// entry, and class 2 the further statuses that are displayed ahead of them.
struct AppList {
    uint32_t appClass;
    std::vector<ZefData::UserAppStatus> entries;
};

// Keeps the order of lists and entries, which matters because a later entry counts as the newer
// one. Without lists the status says that the user runs nothing.
ZefData::UserStatus userStatus(uint64_t uid, unsigned online, const std::vector<AppList>& lists = {}) {
    ZefData::UserStatus status;
    status.set_uid(uid);
    status.set_online_status(online);
    for (const AppList& list : lists) {
        ZefData::UserAppStatusList* added = status.add_app_status_lists();
        added->set_app_class(list.appClass);
        for (const auto& entry : list.entries) *added->add_app_statuses() = entry;
    }
    return status;
}

// Order is preserved, so comparing the result checks the ranking as well as the selection.
std::vector<uint32_t> appIds(const StatusList& list) {
    std::vector<uint32_t> ids;
    for (const auto& s : list) ids.push_back(s->appId);
    return ids;
}

// The event a tray record's message carries; fails the test when it is not a system message
// with a parsable event.
ZefData::EventMessage eventOf(const boost::shared_ptr<Data::TrayNotificationInfo>& record) {
    ZefData::EventMessage event;
    // Does not stop the caller: after a failure an empty event is returned, so a loop over records
    // goes on with the next one.
    EXPECT_TRUE(record && record->message);
    if (record && record->message) {
        EXPECT_TRUE(event.ParseFromString(record->message->data));
    }
    return event;
}

class UserInfoStatusTest : public RouterTest::ConnectedHost {
protected:
    void SetUp() override {
        ConnectedHost::SetUp();
        // Asking for a manager is what creates its fake and fills the matching vector. The size
        // checks that follow guard the [0] accesses in the tests.
        myInfo = getMyInfoManager();
        ASSERT_TRUE(myInfo);
        myInfos[0]->myUid = kMe;
        settings = getSettingsManager();
        ASSERT_EQ(settingsFakes.size(), 1u);
        games = getUserGameInfoManager();
        ASSERT_EQ(gameFakes.size(), 1u);
        sessions = getMessageSessionManager();
        rooms = getTalkRoomManager();
        ASSERT_EQ(sessionFakes.size(), 1u);
        ASSERT_EQ(roomFakes.size(), 1u);
        // From here to the connection state the baseline is set that lets pop-ups through: config
        // switch on, run mode 0 and connection state 3. Tests for suppressed pop-ups alter one of
        // these at a time.
        ASSERT_TRUE(host.config()->setBool(Config::Ids::kNotifyWhenBuddyOnline, true));
        platform()->setRunMode(0);
        platform()->setConnectionState(3);

        // Users 1 to 20 except 4 become buddies. Ids such as 30 and 99 are left out and serve as
        // users the manager does not know.
        for (uint64_t uid = 1; uid <= 20; ++uid) {
            if (uid == kNonBuddy) continue;
            saveUser(uid, true);
        }
        saveUser(kNonBuddy, false);
        // Built only after the own id is set and the users are in the database, because
        // initFromDatabase loads what is there at that moment.
        manager = std::make_unique<ZefCore::UserInfoManager>();
        manager->initFromDatabase();
        // Recording starts after the load, so the signal counts in the tests begin with their own
        // pushes.
        ASSERT_TRUE(recorder.record<NamedSignals::UserStatusesUpdated::Sig>("UserStatusesUpdated"));
        ASSERT_TRUE(recorder.record<NamedSignals::UserAppStatusesUpdated::Sig>("UserAppStatusesUpdated"));
    }
    void TearDown() override {
        // The manager goes before the host it works on; as a plain member it would otherwise
        // outlive the base TearDown.
        manager.reset();
        ConnectedHost::TearDown();
    }

    std::shared_ptr<Framework::ZefPlatform> platform() { return host.host().platform(); }

    void saveUser(uint64_t uid, bool buddy) {
        Data::UserInfo user;
        user.uid = uid;
        user.name = "user" + std::to_string(uid);
        user.complete = true;
        // The basic record is written for both kinds of user; the buddy record is an additional
        // one, saved after the flag is set.
        ASSERT_TRUE(host.host().databaseManager()->saveUserBasicInfo(user));
        if (!buddy) return;
        user.buddy = true;
        ASSERT_TRUE(host.host().databaseManager()->saveBuddyInfo(user));
    }

    // Registers the tray stand-in and makes the platform load it.
    void loadTray() {
        // Registering only makes the class available; loadPlugin is what creates the instance.
        // Tests that registered the class themselves reset trayClass before coming here.
        trayClass = ZefTest::registerFake<ZefTest::ShelfAddonFake>(journal, "", &trayFakes);
        ASSERT_TRUE(platform()->loadPlugin(Keys::kShelfAddon));
        ASSERT_EQ(trayFakes.size(), 1u);
    }
    std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> shown() const {
        // Without a loaded tray there is no fake to ask, and the answer is an empty list, so tests
        // can call this before loadTray().
        return trayFakes.empty() ? std::vector<boost::shared_ptr<Data::TrayNotificationInfo>>() : trayFakes[0]->shown();
    }
    // The uids of the pop-ups shown with the event code, in order.
    std::vector<uint64_t> popUps(uint32_t eventCode) const {
        // Records with the other event code are skipped, yet each record passes through eventOf,
        // so a malformed one fails the test whatever code was asked for.
        std::vector<uint64_t> uids;
        for (const auto& record : shown()) {
            const ZefData::EventMessage event = eventOf(record);
            if (event.event_type() == eventCode) uids.push_back(event.uid());
        }
        return uids;
    }

    // Pushes 294 through the peer and waits until the manager has handled it.
    void push(const std::vector<ZefData::UserStatus>& statuses) {
        ZefData::UserStatusNotifyRequest message;
        for (const auto& s : statuses) *message.add_statuses() = s;
        // The target is relative to what has been logged so far, otherwise the line of an earlier
        // push would satisfy the wait. An empty push writes the line too, with size=0.
        const size_t before = log.count("usr_app_status_list_updated|");
        ASSERT_TRUE(peer.push(Cmd::kUserStatusNotify, message));
        ASSERT_TRUE(waitForLog(log, "usr_app_status_list_updated|", before + 1));
        // The log line alone does not say that handling is over. Draining lets the signals and
        // pop-ups of this push finish before the test looks at them.
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    void emitGameInfo(const std::vector<unsigned>& ids) {
        emitNamedSignal<NamedSignals::GameAppLiteInfoGet>(ids);
        // Makes the emit synchronous for the test: whatever it queued on the logic thread has run
        // on return.
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    std::vector<StatusMap> statusSignals() const {
        std::vector<StatusMap> maps;
        // One map per signal in the order of arrival, so tests can check both how the changes were
        // grouped and their sequence.
        for (const auto& call : recorder.calls<NamedSignals::UserStatusesUpdated::Sig>("UserStatusesUpdated"))
            maps.push_back(std::get<0>(call));
        return maps;
    }

    ZefTest::LogCapture log;
    NamedSignalHolder signalHolder = createNamedSignals();
    ZefTest::SignalRecorder recorder;
    // Members are initialised in the order of declaration. The journal and the vectors must stay
    // above the registrations, which take a reference to the one and the addresses of the others.
    ZefTest::Journal journal;
    // These pointers do not own the fakes; they are a way to reach the objects behind the manager
    // interfaces.
    std::vector<ZefTest::MyInfoManagerFake*> myInfos;
    std::vector<ZefTest::SettingsManagerFake*> settingsFakes;
    std::vector<ZefTest::UserGameInfoManagerFake*> gameFakes;
    std::vector<ZefTest::MessageSessionManagerFake*> sessionFakes;
    std::vector<ZefTest::TalkRoomManagerFake*> roomFakes;
    std::vector<ZefTest::ShelfAddonFake*> trayFakes;
    std::shared_ptr<void> myInfoClass = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal, "", &myInfos);
    std::shared_ptr<void> settingsClass =
        ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal, "", &settingsFakes);
    std::shared_ptr<void> gameClass = ZefTest::registerFake<ZefTest::UserGameInfoManagerFake>(journal, "", &gameFakes);
    std::shared_ptr<void> sessionClass =
        ZefTest::registerFake<ZefTest::MessageSessionManagerFake>(journal, "", &sessionFakes);
    std::shared_ptr<void> roomClass = ZefTest::registerFake<ZefTest::TalkRoomManagerFake>(journal, "", &roomFakes);
    // Starts empty, unlike the registrations above, because several tests depend on the tray being
    // absent at first.
    std::shared_ptr<void> trayClass;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo;
    std::shared_ptr<ZefCore::ISettingsManager> settings;
    std::shared_ptr<ZefCore::IUserGameInfoManager> games;
    std::shared_ptr<ZefIm::IMessageSessionManager> sessions;
    std::shared_ptr<ZefIm::ITalkRoomManager> rooms;
    // Declared last so that, even without TearDown, it would be destroyed before the fakes it
    // uses.
    std::unique_ptr<ZefCore::UserInfoManager> manager;
};

TEST_F(UserInfoStatusTest, DisplayedStatusesAndTheVoiceRoom) {
    // Marks one further status and one PC application as not to be shown. 101 comes up again
    // below, where the last started application is asked for.
    gameFakes[0]->displayableById[201] = false;
    gameFakes[0]->displayableById[101] = false;
    // User 1 has the full mixture. From list 2, read backwards, come 203, 202 and 200, with 201
    // skipped; list 1 then adds only 100, since 101 is hidden and the voice entry is reported as a
    // room.
    push({userStatus(1, kOnline,
                     {{1, {appEntry(100), appEntry(101), voiceEntry(5, 6)}},
                      {2, {appEntry(200), appEntry(201), appEntry(202), appEntry(203)}}}),
          userStatus(2, kOnline, {{1, {voiceEntry(7, 8)}}}), userStatus(3, kOnline, {{1, {voiceEntry(9, 10)}}}),
          userStatus(5, kOnline, {{1, {voiceEntry(11, 12), appEntry(102)}}}),
          userStatus(kNonBuddy, kOnline, {{1, {appEntry(100)}}})});
    // The three rooms step through the fallback for the room name: display name, then name, then
    // number. The key {11, 12} of user 5 is left unregistered and gives "0".
    roomFakes[0]->setRoom({5, 6}, {1, "lounge", "The Lounge"});
    roomFakes[0]->setRoom({7, 8}, {2, "den", ""});
    roomFakes[0]->setRoom({9, 10}, {42, "", ""});
    // Among sessions of kind 1, the flags 0x1 and 0x100 hide the user's statuses, while 0x2 does
    // not.
    sessionFakes[0]->setSession(1, 6, 0x1);
    sessionFakes[0]->setSession(1, 7, 0x100);
    sessionFakes[0]->setSession(1, 8, 0x2);
    sessionFakes[0]->setSession(2, 9, 0x1);  // another kind of session hides nothing

    const struct {
        const char* name;
        uint64_t uid;
        unsigned maxCount;
        bool result;
        std::vector<uint32_t> shown;
        bool inRoom;
        uint64_t keyFirst, keySecond;
        const char* roomName;
    } cases[] = {
        // Further statuses newest first, skipping one that may not be shown; the voice room
        // never takes a place; the PC list fills what is left.
        {"three of many", 1, 3, true, {203, 202, 200}, true, 5, 6, "The Lounge"},
        {"room with nothing shown", 1, 0, true, {}, true, 5, 6, "The Lounge"},
        {"all", 1, 10, true, {203, 202, 200, 100}, true, 5, 6, "The Lounge"},
        {"room name without display name", 2, 5, true, {}, true, 7, 8, "den"},
        {"room number", 3, 5, true, {}, true, 9, 10, "42"},
        {"unknown room", 5, 5, true, {102}, true, 11, 12, "0"},
        {"no statuses", 6 + 10, 5, true, {}, false, 0, 0, "-"},
        {"session flag 0x1", 6, 5, false, {999}, false, 0, 0, "-"},
        {"session flag 0x100", 7, 5, false, {999}, false, 0, 0, "-"},
        {"other session flag", 8, 5, true, {}, false, 0, 0, "-"},
        {"other session kind", 9, 5, true, {}, false, 0, 0, "-"},
        {"not a buddy", kNonBuddy, 5, false, {999}, false, 0, 0, "-"},
        {"not cached", 99, 5, false, {999}, false, 0, 0, "-"},
        {"me, never cached", kMe, 5, false, {999}, false, 0, 0, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 999 entry shows what happens to the output list: a refused call leaves it there,
        // whereas a successful one replaces it, even with an empty list.
        StatusList out{Data::UserAppStatus::create(999, 1)};
        // Starts as true so that a false result is known to have been written, which happens for
        // refused calls as well.
        bool inRoom = true;
        ZefCore::TalkRoomKey key;
        // The dash survives when there is no room to name, and the key then stays 0/0.
        std::string roomName = "-";
        EXPECT_EQ(manager->getDisplayUserAppStatusList(c.uid, c.maxCount, out, inRoom, key, roomName), c.result);
        EXPECT_EQ(appIds(out), c.shown);
        EXPECT_EQ(inRoom, c.inRoom);
        EXPECT_EQ(key.first, c.keyFirst);
        EXPECT_EQ(key.second, c.keySecond);
        EXPECT_EQ(roomName, c.roomName);
    }
    // Neither the session test nor the buddy test runs for me.
    for (const auto& request : sessionFakes[0]->requests()) EXPECT_NE(request.second, kMe);

    // A value that no entry has, to tell "left alone" from "set to 0".
    unsigned appId = 77;
    EXPECT_TRUE(manager->getUserLastStartAppId(1, appId));
    EXPECT_EQ(appId, 101u);  // the newest non-voice PC application, shown or not
    EXPECT_TRUE(manager->getUserLastStartAppId(5, appId));
    EXPECT_EQ(appId, 102u);
    // A cached user without a suitable application gets 0 written and false returned. For the
    // uncached user below the argument is not touched and stays 77.
    EXPECT_FALSE(manager->getUserLastStartAppId(2, appId));  // only the voice room
    EXPECT_EQ(appId, 0u);
    appId = 77;
    EXPECT_FALSE(manager->getUserLastStartAppId(99, appId));
    EXPECT_EQ(appId, 77u);
}

TEST_F(UserInfoStatusTest, AnUnknownOwnIdIsLoggedOnce) {
    // The manager is built anew so that it starts out with own id 0 instead of the 500 set in
    // SetUp.
    manager.reset();
    myInfos[0]->myUid = 0;
    manager = std::make_unique<ZefCore::UserInfoManager>();
    StatusList out;
    bool inRoom = false;
    ZefCore::TalkRoomKey key;
    std::string roomName;
    // Three calls run into the unknown id, but the line must appear once only, not once per query.
    for (int call = 0; call < 3; ++call) manager->getDisplayUserAppStatusList(6, 5, out, inRoom, key, roomName);
    EXPECT_EQ(log.count("Failed to get my id"), 1u);
}

// Pushes that pile up while the logic thread is busy are applied in the order they came, also
// around other work handed to the manager in between (a user it learns of only then); each is
// read whole from its own bytes, and one that does not parse is dropped alone.
TEST_F(UserInfoStatusTest, PushesQueuedBehindABusyLogicThreadKeepTheirOrder) {
    // Outside the saved range 1 to 20, so the manager first hears of this user from the info push
    // in the middle of the queue.
    constexpr uint64_t kNewcomer = 30;
    constexpr int kBurst = 40;
    ZefData::ClientPacketHeader header;
    // Calls the manager directly from the test thread, without peer or network. The body is gone
    // when the lambda returns and the header is reused for the next push, so queued work cannot
    // depend on either of them.
    auto deliver = [&](unsigned command, const google::protobuf::MessageLite& message) {
        header.set_cmd(command);
        const std::string body = message.SerializeAsString();
        manager->onS2CPush(header, body.data(), static_cast<unsigned>(body.size()));
    };
    auto statusPush = [&](uint64_t uid, unsigned online) {
        ZefData::UserStatusNotifyRequest message;
        *message.add_statuses() = userStatus(uid, online);
        deliver(Cmd::kUserStatusNotify, message);
    };
    {
        // While this holds the logic thread, everything handed over below piles up behind it and
        // is handled only after release().
        ZefTest::ThreadBlocker busy(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(busy.waitStarted());
        // Even rounds set kOnline and odd ones kAway. Neighbouring values differ, so each push is
        // a real change and must yield its own signal; a lost or swapped push would break the
        // pattern.
        for (int i = 0; i < kBurst; ++i) statusPush(1, i % 2 ? kAway : kOnline);
        ZefData::UserStatusNotifyRequest withApps;
        *withApps.add_statuses() = userStatus(5, kOnline, {{1, {appEntry(100), appEntry(101)}}});
        *withApps.add_statuses() = userStatus(6, kOnline, {{1, {appEntry(103)}}});
        deliver(Cmd::kUserStatusNotify, withApps);
        header.set_cmd(Cmd::kUserStatusNotify);
        // 0x0a announces a length-delimited field 1, and 0xff is the first byte of a length that
        // needs more bytes than there are, so the message is cut short. The length 2 leaves out
        // the terminating zero.
        const char kUnparsable[] = "\x0a\xff";
        manager->onS2CPush(header, kUnparsable, 2);
        statusPush(5, kAway);  // no application list: user 5 runs nothing now
        statusPush(kNewcomer, kAway);  // not known yet: nothing to set
        ZefData::UserInfoNotifyRequest info;
        info.add_full_infos()->mutable_basic_info()->set_uid(kNewcomer);
        info.mutable_full_infos(0)->mutable_basic_info()->set_user_name("newcomer");
        // Has to take effect between the two status pushes for this user: the one before finds
        // nobody to set, the one after finds the new record.
        deliver(Cmd::kUserInfoNotify, info);
        statusPush(kNewcomer, kOnline);
        statusPush(1, kInvisible);
        busy.release();
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
    unsigned status = 0;
    ASSERT_TRUE(manager->getUserStatus(kNewcomer, status));
    // The earlier kAway was dropped because the user was unknown then. If the info had overtaken
    // it, one more status change would have been applied; if the info had lagged behind, there
    // would be no user here.
    EXPECT_EQ(status, kOnline);
    ASSERT_TRUE(manager->getUserStatus(1, status));
    EXPECT_EQ(status, kInvisible);
    std::vector<unsigned> seen;
    for (const StatusMap& changes : statusSignals()) {
        if (changes.count(1)) seen.push_back(changes.at(1));
    }
    // 40 pushes of the burst plus the final kInvisible make 41 changes for user 1.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kBurst + 1));
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[i], i % 2 ? kAway : kOnline) << i;
    ASSERT_TRUE(manager->getUserStatus(5, status));
    // The second push for user 5 replaces both the status and the application list of the first,
    // so 101 is no longer reported below, while user 6 from the same first push keeps 103.
    EXPECT_EQ(status, kAway);
    unsigned appId = 0;
    EXPECT_FALSE(manager->getUserLastStartAppId(5, appId));
    EXPECT_TRUE(manager->getUserLastStartAppId(6, appId));
    EXPECT_EQ(appId, 103u);
    // Every push that parsed was announced, the unparsable one was not.
    EXPECT_EQ(recorder.count("UserAppStatusesUpdated"), static_cast<size_t>(kBurst + 5));
}

TEST_F(UserInfoStatusTest, WithoutTheChatModuleNobodyIsHiddenAndRoomsAreEmpty) {
    // Both the registrations and the fixture's own pointers are dropped, so that the session and
    // room managers are really gone when the manager asks for them.
    sessionClass.reset();
    roomClass.reset();
    sessions.reset();
    rooms.reset();
    push({userStatus(6, kOnline, {{1, {voiceEntry(5, 6), appEntry(100)}}})});
    StatusList out;
    bool inRoom = false;
    ZefCore::TalkRoomKey key;
    std::string roomName;
    EXPECT_TRUE(manager->getDisplayUserAppStatusList(6, 5, out, inRoom, key, roomName));
    EXPECT_EQ(appIds(out), (std::vector<uint32_t>{100}));
    // The room comes from the pushed voice entry and is reported without the room manager; only
    // its name falls back to "0".
    EXPECT_TRUE(inRoom);
    EXPECT_EQ(roomName, "0");
}

TEST_F(UserInfoStatusTest, ABuddyComingOnlinePopsUpOnceAndIsAnnounced) {
    loadTray();
    // An offline-like status has to come first, as a pop-up depends on the change from old to new
    // status.
    push({userStatus(1, kAway)});
    EXPECT_TRUE(shown().empty());  // 0 to 0x1201: both count as offline
    // User 99 was never saved, so it gets neither a log line nor a pop-up.
    push({userStatus(1, kOnline), userStatus(99, kOnline)});

    EXPECT_EQ(log.count("user_online|uid=1, osta=4609, nsta=4353"), 1u);
    EXPECT_EQ(log.count("user_online|"), 1u);
    const auto records = shown();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->flag, 1);
    EXPECT_EQ(records[0]->type, 5);
    // The bitwise or is 0 only when the three fields are 0.
    EXPECT_EQ(records[0]->reserved1 | records[0]->reserved2 | records[0]->reserved3, 0);
    ASSERT_TRUE(records[0]->message);
    EXPECT_EQ(records[0]->message->uid, 1u);
    EXPECT_EQ(records[0]->message->type, 10u);
    // The event is parsed back from the message bytes, which checks what the tray would receive.
    // The has_ checks tell fields that were set from ones that merely read as a default.
    const ZefData::EventMessage event = eventOf(records[0]);
    EXPECT_TRUE(event.has_event_type() && event.has_uid());
    EXPECT_EQ(event.event_type(), kEventOnline);
    EXPECT_EQ(event.uid(), 1u);
    EXPECT_FALSE(event.has_field2() || event.has_field4() || event.has_field5());

    // The first status of an id wins; an uncached id changes nothing but is counted in the log.
    EXPECT_EQ(statusSignals(), (std::vector<StatusMap>{{{1, kAway}}, {{1, kOnline}}}));
    // size=2 counts the ids in the push, including 99, whereas the signal above names user 1
    // alone.
    EXPECT_EQ(log.count("user_status-list_updated|size=2"), 1u);
    unsigned status = 0;
    EXPECT_TRUE(manager->getUserStatus(1, status));
    EXPECT_EQ(status, kOnline);
    EXPECT_TRUE(manager->isOnline(1));

    // The same status again: no change, no signal, no line.
    log.clear();
    // The status equals the stored one, so nothing counts as changed and the totals of signals and
    // pop-ups stay at 2 and 1.
    push({userStatus(1, kOnline)});
    EXPECT_EQ(statusSignals().size(), 2u);
    EXPECT_EQ(log.count("user_status-list_updated"), 0u);
    EXPECT_EQ(shown().size(), 1u);
}

TEST_F(UserInfoStatusTest, NoBuddyOnlinePopUpUnlessEverythingAllowsIt) {
    // Before the tray is loaded: not registered at all, then registered but never loaded.
    push({userStatus(1, kAway), userStatus(2, kAway)});
    push({userStatus(1, kOnline)});
    // Now the class is known but nobody calls loadPlugin. A notification must not create the tray
    // as a side effect, which the empty vector below confirms.
    trayClass = ZefTest::registerFake<ZefTest::ShelfAddonFake>(journal, "", &trayFakes);
    push({userStatus(2, kOnline)});
    EXPECT_TRUE(trayFakes.empty());
    EXPECT_EQ(log.count("user_online|"), 2u);  // the statuses were fine, the tray was missing
    // Takes back the registration so that loadTray() can make its own.
    trayClass.reset();
    loadTray();

    // In each case the user is put into status from, arrange removes one permission, and then the
    // change to status to is pushed. The status change itself must still go through.
    const struct {
        const char* name;
        uint64_t uid;
        unsigned from, to;
        std::function<void()> arrange;
    } cases[] = {
        {"both offline-like", 3, kInvisible, 0, [] {}},
        {"run-mode bit 0x1", 5, kAway, kOnline, [this] { platform()->setRunMode(0x1); }},
        {"not signed in", 6, kAway, kOnline, [this] { platform()->setConnectionState(2); }},
        {"setting off", 7, kAway, kOnline, [this] { settingsFakes[0]->settings.notifyWhenBuddyOnline = false; }},
        {"7013 off", 8, kAway, kOnline,
         [this] { ASSERT_TRUE(host.config()->setBool(Config::Ids::kNotifyWhenBuddyOnline, false)); }},
        {"not a buddy", kNonBuddy, kAway, kOnline, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push({userStatus(c.uid, c.from)});
        c.arrange();
        const size_t signalsBefore = statusSignals().size();
        const size_t shownBefore = shown().size();
        push({userStatus(c.uid, c.to)});
        EXPECT_EQ(shown().size(), shownBefore);
        // Suppressing the pop-up must not suppress the signal: exactly one more, with just this
        // user in it.
        ASSERT_EQ(statusSignals().size(), signalsBefore + 1);
        EXPECT_EQ(statusSignals().back(), (StatusMap{{c.uid, c.to}}));
        // Back to what allows pop-ups, which the next push sees.
        platform()->setRunMode(0);
        platform()->setConnectionState(3);
        settingsFakes[0]->settings.notifyWhenBuddyOnline = true;
        ASSERT_TRUE(host.config()->setBool(Config::Ids::kNotifyWhenBuddyOnline, true));
        // User 11 is the counter-check. Under restored conditions the same step does pop up, so
        // the silence before was due to the arranged condition. Setting it to kAway first makes
        // this work again in later rounds.
        push({userStatus(11, kAway)});
        push({userStatus(11, kOnline)});
        ASSERT_EQ(shown().size(), shownBefore + 1);
        EXPECT_EQ(popUps(kEventOnline).back(), 11u);
    }
    // Without a settings manager the statuses still change, with the check line.
    settingsClass.reset();
    settings.reset();
    const size_t shownBefore = shown().size();
    push({userStatus(10, kAway)});
    push({userStatus(10, kOnline)});
    EXPECT_EQ(shown().size(), shownBefore);
    EXPECT_TRUE(log.contains("ZefCore::UserInfoManager::setStatusHelper@"));
    EXPECT_TRUE(log.contains("Failed to get setting manager"));
    EXPECT_EQ(statusSignals().back(), (StatusMap{{10, kOnline}}));
}

TEST_F(UserInfoStatusTest, AppStartPopUpsWaitForTheirGameInformation) {
    loadTray();
    Clock::TestClock clock;
    clock.setWallSeconds(1'000'000);
    auto& gamesFake = *gameFakes[0];
    // Applications 7, 8 and 9 need their information fetched first and so lead to pending entries.
    // 10 and 11 are known at once, and 11 may not be shown.
    gamesFake.expiredIds = {7, 8, 9};
    gamesFake.displayableById[11] = false;

    // Invisible with a new application: not a candidate.
    push({userStatus(1, kInvisible, {{1, {appEntry(7)}}})});
    // No refresh in the journal means that the invisible user was dropped before any game
    // information was asked for.
    for (const auto& entry : journal.entries()) EXPECT_EQ(entry.find("refreshGameInfoIfExpired"), std::string::npos);

    // Started while the game information is fetched: pending, then shown once it arrives in time.
    push({userStatus(2, kOnline, {{1, {appEntry(7)}}})});
    EXPECT_EQ(log.count("pending_notification|uid=2, appid=7"), 1u);
    // The user came online with the same push, so an online pop-up may exist; only those for an
    // application start are looked at here.
    EXPECT_TRUE(popUps(kEventAppStart).empty());
    // 10,000 seconds after the entry was made at 1,000,000, which is still accepted.
    clock.setWallSeconds(1'010'000);
    emitGameInfo({7});
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{2}));
    EXPECT_EQ(log.count("game_info_update|app=7, info=1"), 1u);
    // The table is empty now: a second signal looks at nothing.
    emitGameInfo({7});
    EXPECT_EQ(log.count("game_info_update|"), 1u);

    // One second too late: dropped without a pop-up.
    push({userStatus(3, kOnline, {{1, {appEntry(7)}}})});
    // The entry dates from 1,010,000, so it is now 10,001 seconds old and just over the limit that
    // the case above met exactly.
    clock.setWallSeconds(1'020'001);
    emitGameInfo({7});
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{2}));

    // The list's later applications count too; an application not in it keeps waiting.
    push({userStatus(5, kOnline, {{1, {appEntry(8)}}}), userStatus(6, kOnline, {{1, {appEntry(9)}}})});
    // Counted since the start of the test: users 2, 3, 5 and 6.
    EXPECT_EQ(log.count("pending_notification|"), 4u);
    // 8 stands second in the list, so a check of the first id alone would miss user 5. User 6
    // waits for 9 and must survive this signal.
    emitGameInfo({7, 8});
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{2, 5}));
    emitGameInfo({9});
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{2, 5, 6}));

    // Known games: shown at once when they may be shown, never otherwise.
    push({userStatus(7, kOnline, {{1, {appEntry(10)}}}), userStatus(8, kOnline, {{1, {appEntry(11)}}})});
    // 10 is shown without waiting for a signal. 11 is equally known but not displayable, so user 8
    // gets no pop-up and no pending entry is needed.
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{2, 5, 6, 7}));
    // An application already running is no start.
    push({userStatus(7, kOnline, {{1, {appEntry(10)}}})});
    EXPECT_EQ(popUps(kEventAppStart).size(), 4u);

    // A pending entry is too old by the time another application's information comes.
    push({userStatus(9, kOnline, {{1, {appEntry(8)}}})});
    // The entry of user 9 was made at 1,020,001 and is now 19,999 seconds old.
    clock.setWallSeconds(1'040'000);
    log.clear();
    // No entry waits for 12, yet the signal still goes through the table and removes what has
    // expired.
    emitGameInfo({12});
    EXPECT_EQ(log.count("game_info_update|app=12, info=1"), 1u);
    emitGameInfo({8});
    EXPECT_EQ(log.count("game_info_update|app=8"), 0u);  // the signal before emptied the table
    EXPECT_EQ(popUps(kEventAppStart).size(), 4u);
}

TEST_F(UserInfoStatusTest, HandlersAndTheTrayMayCallBackIntoTheManager) {
    loadTray();
    std::atomic<int> calls{0};
    // Runs inside the manager's own notifications and calls its queries again. If the manager kept
    // a lock of its own while notifying, these calls could hang.
    auto callBack = [this, &calls] {
        boost::shared_ptr<Data::UserInfo> user;
        manager->getUserInfo(1, user);
        StatusList out;
        bool inRoom = false;
        ZefCore::TalkRoomKey key;
        std::string name;
        manager->getDisplayUserAppStatusList(1, 3, out, inRoom, key, name);
        unsigned appId = 0;
        manager->getUserLastStartAppId(1, appId);
        manager->isOnline(1);
        ++calls;
    };
    auto& signals = *SingletonT<Framework::SignalManager2>::getInstance();
    // The connected handlers refer to callBack and calls, which are locals of this test, so the
    // connections must not outlast it.
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> connections;
    connections.add(signals.connect<NamedSignals::UserStatusesUpdated::Sig>(
        "UserStatusesUpdated", [&](StatusMap) { callBack(); }, "Test::statuses"));
    connections.add(signals.connect<NamedSignals::UserAppStatusesUpdated::Sig>(
        "UserAppStatusesUpdated", [&](std::vector<uint64_t>) { callBack(); }, "Test::appStatuses"));
    trayFakes[0]->onShow = callBack;

    push({userStatus(1, kAway)});
    push({userStatus(1, kOnline, {{1, {appEntry(10)}}})});
    EXPECT_EQ(popUps(kEventOnline), (std::vector<uint64_t>{1}));
    EXPECT_EQ(popUps(kEventAppStart), (std::vector<uint64_t>{1}));
    // Two pushes with one status signal and one application signal each make four calls; the
    // online and the application start pop-ups add two.
    EXPECT_EQ(calls.load(), 2 + 2 + 2);

    // An empty push is logged and announced too.
    push({});
    EXPECT_EQ(log.count("usr_app_status_list_updated|size=0"), 1u);
    const auto appSignals = recorder.calls<NamedSignals::UserAppStatusesUpdated::Sig>("UserAppStatusesUpdated");
    // The empty push adds a third application signal with no ids in it, so listeners must cope
    // with an empty list.
    ASSERT_EQ(appSignals.size(), 3u);
    EXPECT_TRUE(std::get<0>(appSignals.back()).empty());
    connections.release();
}

TEST_F(UserInfoStatusTest, TheTrayRoadShowsOnlyWithMessagePlatformAndLoadedTray) {
    // The cast gives null unless the factory has built a system message, and the ASSERT then stops
    // the test before the message is used.
    auto message = boost::dynamic_pointer_cast<Data::MessageInfo::SysMessageInfo>(
        Data::MessageInfo::ZefMessageInfo::createFromDatabase(0, 0, 12, 0, 0, 0, 1, "", 0, "", 0, "", 0));
    ASSERT_TRUE(message);
    // A marker for the refused calls: they must leave the id as it is.
    unsigned id = 99;
    EXPECT_FALSE(ZefCore::showTrayNotification(0, 20, message, &id));  // nothing registered
    trayClass = ZefTest::registerFake<ZefTest::ShelfAddonFake>(journal, "", &trayFakes);
    EXPECT_FALSE(ZefCore::showTrayNotification(0, 20, message, &id));  // registered, not loaded
    EXPECT_TRUE(trayFakes.empty());
    EXPECT_EQ(id, 99u);
    trayClass.reset();
    loadTray();
    // Platform and tray are in place now, so the null message is the only reason left for the
    // refusal.
    EXPECT_FALSE(ZefCore::showTrayNotification(0, 20, nullptr, &id));
    EXPECT_TRUE(ZefCore::showTrayNotification(0, 20, message, &id));
    // The first notification that is shown gets id 1 in place of the marker.
    EXPECT_EQ(id, 1u);
    // The id argument may be omitted by callers that do not need it.
    EXPECT_TRUE(ZefCore::showTrayNotification(1, 5, message));
    const auto records = shown();
    // Only the two successful calls left a record; the null message never got as far as the tray.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->flag, 0);
    EXPECT_EQ(records[0]->type, 20);
    // Compares pointers, so the tray must have received the very same message object, not an equal
    // copy.
    EXPECT_EQ(records[0]->message, message);
    EXPECT_EQ(records[1]->flag, 1);
}

}  // namespace
