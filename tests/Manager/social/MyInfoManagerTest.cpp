/*
 * Drives a MyInfoManager through a real connection to a loopback peer and checks what reaches the
 * peer, the database, the log and the signals. Each test builds a manager through the fixture,
 * gives it a login, and then scripts peer replies, pushes packets or changes the platform's state.
 * The work ends up on the logic thread, so tests wait for a recorded signal or a marker request
 * before they read any state. The fixture owns the manager, the signal recorder and the fakes that
 * the manager looks up. The peer's packet list grows through a whole test, so tests with several
 * cases compare only what was added since a count they took earlier.
 */
#include "Manager/social/MyInfoManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/platform/IZefPlatform.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ThreadNames.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/RequestOutcomes.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::MyInfoManager;
using ZefTest::LoopbackPeer;
namespace Cmd = ZefData::Cmd;

constexpr uint64_t kMe = 7001;
constexpr uint64_t kOther = 7002;
// The seeded record carries the old avatar and most replies carry the new one, so the avatar found
// later tells whether a reply was merged.
const std::string kAvatarOld(32, 'a');
const std::string kAvatarNew(32, 'b');

using InfoUpdated = void(unsigned int, boost::shared_ptr<Data::UserInfo>, unsigned int);
using StatusUpdated = void(unsigned int, unsigned int);
using AppSignal = void(unsigned int, unsigned int, unsigned int);
using RoomJoined = void(bool, boost::shared_ptr<Data::VoxhallRoomInfo>);
using RoomLeft = void(unsigned int, uint64_t, bool);

Framework::SignalManager2& signalManager() { return *SingletonT<Framework::SignalManager2>::getInstance(); }

// Name, profile text 1 and profile number equal those of seedRecord(), so a merge onto the seeded
// record differs only in what a test passes or sets afterwards. The text parameter doubles as a
// tag for which of several records was taken. No signature part is set; tests that need one add it
// themselves.
ZefData::UserFullInfo fullInfo(uint64_t uid, const std::string& avatar, const std::string& text2) {
    ZefData::UserFullInfo full;
    full.mutable_basic_info()->set_uid(uid);
    full.mutable_basic_info()->set_user_name("me");
    full.mutable_basic_info()->set_profile_text1("p1");
    full.mutable_basic_info()->set_avatar(avatar);
    full.set_profile_number(3);
    full.set_profile_text2(text2);
    return full;
}

// One upload as the peer saw it.
struct Upload {
    uint64_t uid = 0;
    unsigned status = 0;
    // Application ids and their data, filled in step: appData[i] belongs to apps[i]. Both stay
    // empty when the upload has no list or an empty one.
    std::vector<uint32_t> apps;
    std::vector<std::string> appData;
    int lists = 0;
};

// Uses EXPECT because the function returns a value, and gtest's ASSERT macros only compile in
// functions returning void. Only the first list is unpacked, while the number of lists is kept so
// that a test can check it.
Upload decodeUpload(const LoopbackPeer::Packet& packet) {
    ZefData::UserStatusUpdateRequest request;
    EXPECT_TRUE(request.ParseFromString(packet.body));
    Upload up;
    up.uid = request.status().uid();
    up.status = request.status().online_status();
    up.lists = request.status().app_status_lists_size();
    if (up.lists > 0) {
        EXPECT_EQ(request.status().app_status_lists(0).app_class(), 1u);
        for (const auto& app : request.status().app_status_lists(0).app_statuses()) {
            up.apps.push_back(app.app_id());
            up.appData.push_back(app.app_data());
        }
    }
    return up;
}

// The host with its network connected to a loopback peer and the router manager registered;
// session, avatar and statistics fakes under their keys; the module's signals created.
class MyInfoManagerTest : public RouterTest::ConnectedHost {
protected:
    // The host comes first because the login row needs its database. The login is stored without
    // an avatar, which is the state in which loading a record may fill one in. The journal is
    // emptied last, so that what starting up wrote into it does not count in a test.
    void SetUp() override {
        ConnectedHost::SetUp();
        seedLogin(kMe, "");
        journal.clear();
    }
    // The manager goes first, while the host, its network and its database are still up.
    void TearDown() override {
        manager.reset();
        ConnectedHost::TearDown();
    }

    // The old manager is destroyed before the new one is built. Assigning alone would construct
    // the second while the first still exists, and both would then hear the same signals and
    // packets. References returned by an earlier call are dangling after this one.
    MyInfoManager& make() {
        manager.reset();
        manager = std::make_unique<MyInfoManager>();
        return *manager;
    }
    // A manager signed in as kMe with `status`, its stack started from my stored record.
    MyInfoManager& signedIn(unsigned status, bool storeRecord = true) {
        // The login has to be set before the load, which looks up the record of the uid that is
        // signed in. The load is run on the logic thread and waited for, so on return the manager
        // is ready. Pass false for storeRecord to leave the database as it is.
        if (storeRecord) seedRecord();
        MyInfoManager& m = make();
        m.setLoginData(kMe, status);
        onLogic([&] { m.initFromDatabase(); });
        return m;
    }
    void seedRecord() {
        Data::UserInfo info;
        info.uid = kMe;
        info.name = "me";
        info.profileText1 = "p1";
        info.avatarName = kAvatarOld;
        info.complete = true;
        info.signature = "sig";
        info.hasZefInfo = true;
        info.profileNumber = 3;
        info.profileText2 = "p2";
        info.hasFullInfo = true;
        // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
        // test runs on. The same holds for the other void helpers here.
        ASSERT_TRUE(db()->saveUserInfo(info));
    }
    void seedLogin(uint64_t uid, const std::string& avatar) {
        Data::LoginInfo login;
        login.uid = uid;
        login.account = "me@test";
        login.avatarName = avatar;
        ASSERT_TRUE(db()->saveLoginInfo(login));
    }
    // Reads the row anew on each call, so it shows what was written to the database and not what
    // the manager holds in memory.
    std::string storedLoginAvatar() {
        Data::LoginInfo login;
        EXPECT_TRUE(db()->getLoginInfo(kMe, login));
        return login.avatarName;
    }
    std::shared_ptr<Database::DatabaseManager> db() { return host.host().databaseManager(); }

    // The function is copied into the task and the event is shared with it, so a task that runs
    // only after the wait has given up still finds both alive. The caller blocks until the
    // function has returned, which is why tests may pass lambdas that write to their own locals.
    void onLogic(std::function<void()> fn) {
        auto done = boost::make_shared<ZefTest::Event>();
        ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
            {[fn, done] {
                 fn();
                 done->set();
             },
             "MyInfoManagerTest"},
            true, ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(done->wait());
    }

    // Everything the manager did so far has reached the peer: the logic thread is drained and a
    // marker request sent behind it has arrived.
    void settle() {
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // The count is taken before sending, because earlier calls left their markers in the
        // peer's list: with 2 there already, the wait is for the third. Arrival at the peer is all
        // this proves; the marker's own reply may still be on its way. Tests that script replies
        // for this command must expect these extra requests.
        const size_t markers = peer.packetsOf(Cmd::kUserAccountInfoGet).size();
        ASSERT_TRUE(network()->sendEmptyRequest(Cmd::kUserAccountInfoGet, Net::StatusCallback(), 99));
        ASSERT_TRUE(peer.waitForCommand(Cmd::kUserAccountInfoGet, markers + 1));
    }

    // Decodes each upload the peer has received so far, in order of arrival, including those of
    // earlier cases in the same test.
    std::vector<Upload> uploads() const {
        std::vector<Upload> out;
        for (const auto& packet : peer.packetsOf(Cmd::kUserStatusUpdate)) out.push_back(decodeUpload(packet));
        return out;
    }
    std::vector<unsigned> uploadedStatuses() const {
        std::vector<unsigned> out;
        for (const Upload& up : uploads()) out.push_back(up.status);
        return out;
    }
    // Every upload is answered with success, so my status follows the stack.
    void answerUploads() { peer.replyTo(Cmd::kUserStatusUpdate, LoopbackPeer::Reply{}); }
    // Waits until `n` uploads in all were answered and handled.
    void waitStatusReplies(size_t n) {
        // The count runs from the last signals.clear(), not from the previous call, so callers
        // pass 1, 2, 3 and so on. Relayed uploads raise the same signal and count too. The drain
        // behind the wait lets queued logic-thread work finish before the test reads state.
        ASSERT_TRUE(signals.waitFor("MyUserStatusUpdated", n));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }

    unsigned status() {
        // A start value that no test expects, so a getter that returns without writing shows up in
        // the comparison.
        unsigned s = 0xdead;
        EXPECT_TRUE(manager->getMyStatus(s));
        return s;
    }
    std::shared_ptr<Framework::ZefPlatform> platform() { return host.host().platform(); }

    // The unchecked cast holds only because the fixture itself registered the fake under the key
    // this pointer was looked up with. The same goes for stats().
    ZefTest::AvatarManagerFake& avatar() { return *static_cast<ZefTest::AvatarManagerFake*>(avatarKept.get()); }
    ZefTest::StatsManagerFake& stats() { return *static_cast<ZefTest::StatsManagerFake*>(statsKept.get()); }

    // Members are built in the order they are declared and destroyed in reverse. The journal comes
    // before the fakes that are given it, and the signals come before the recorder's connections
    // to them, so reordering these fields would break the set-up.
    ZefTest::Journal journal;
    NamedSignalHolder holder = createNamedSignals();
    // The signals other modules create and the manager hears.
    std::shared_ptr<void> appLaunched = signalManager().createSignal<AppSignal>(NamedSignals::kAppLaunched);
    std::shared_ptr<void> appQuit = signalManager().createSignal<AppSignal>(NamedSignals::kAppQuit);
    std::shared_ptr<void> roomJoined = signalManager().createSignal<RoomJoined>(NamedSignals::kVoxhallRoomJoined);
    std::shared_ptr<void> roomLeft = signalManager().createSignal<RoomLeft>(NamedSignals::kTalkRoomLeft);
    std::shared_ptr<void> sessionFake = ZefTest::registerFake<ZefTest::SessionManagerFake>(journal);
    std::shared_ptr<void> avatarFake = ZefTest::registerFake<ZefTest::AvatarManagerFake>(journal);
    std::shared_ptr<void> statsFake = ZefTest::registerFake<ZefTest::StatsManagerFake>(journal);
    // Kept for the whole test, so that the manager's look-ups find these same objects.
    std::shared_ptr<ZefCore::ISessionManager> sessionKept =
        Framework::GetObjBase()->getObject<ZefCore::ISessionManager>(Keys::kSessionManager);
    std::shared_ptr<ZefCore::IAvatarManager> avatarKept =
        Framework::GetObjBase()->getObject<ZefCore::IAvatarManager>(Keys::kAvatarManager);
    std::shared_ptr<ZefCore::IStatsManager> statsKept =
        Framework::GetObjBase()->getObject<ZefCore::IStatsManager>(Keys::kStatsManager);
    ZefTest::SignalRecorder signals;
    // Empty until a test calls make() or signedIn(), so a test can change the database or
    // configuration before the manager exists.
    std::unique_ptr<MyInfoManager> manager;

    // The chain stops at the first signal that cannot be recorded, leaving the later ones
    // unrecorded too. Tests that wait for signals therefore assert this flag first, which fails at
    // once instead of running into a wait.
    bool recording = signals.record<InfoUpdated>("MyUserInfoUpdated") &&
                     signals.record<StatusUpdated>("MyUserStatusUpdated") &&
                     signals.record<void(boost::shared_ptr<Data::UserKezInfo>)>("MyUserKezUnfoUpdated") &&
                     signals.record<void(boost::shared_ptr<Data::UserAccountingInfo>)>("MyUserAccountingInfoUpdated") &&
                     signals.record<void(std::vector<uint64_t>)>("UserAppStatusesUpdated");
};

// --- My record ---------------------------------------------------------------------------------

TEST_F(MyInfoManagerTest, FullInfoReplyMergesMyEntriesOnlyForItsOwnContextAndIsReloadedWhole) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = make();
    m.setLoginData(kMe, 0x220A);
    boost::shared_ptr<Data::UserInfo> none;
    EXPECT_FALSE(m.getMyUserInfo(none));

    // The handler runs on the emitting thread and reads the getters.
    std::vector<std::string> seenByHandler;
    // Holds the connection of the handler below, which refers to the manager and to locals of this
    // test. It is released before make() replaces that manager.
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> connections;
    connections.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<InfoUpdated>(
        "MyUserInfoUpdated",
        [&](unsigned, boost::shared_ptr<Data::UserInfo>, unsigned) {
            boost::shared_ptr<Data::UserInfo> info;
            uint64_t uid = 0;
            // An entry is added only if both getters succeed inside the handler. That requires the
            // merged record to be in place before the signal goes out, and the emitting thread not
            // to be holding a lock the getters need.
            if (m.getMyUserInfo(info) && m.getMyUid(uid)) seenByHandler.push_back(info->avatarName + "@" + std::to_string(uid));
        },
        "MyInfoManagerTest::handler"));

    int asked = 0;
    peer.replyTo(Cmd::kUserFullInfoListGet, [&asked](const LoopbackPeer::Packet&) {
        ZefData::UserFullInfoListGetReply reply;
        // Replies follow the order of the requests: the first, sent with context 4, gets the old
        // avatar and a signature, and the second, sent with context 5, gets the new avatar and
        // none. Had the first been merged as well, there would be a second signal or the signature
        // "from-cache".
        if (asked++ == 0) {
            // For the user-information cache: mine too, with a signature.
            ZefData::UserFullInfo full = fullInfo(kMe, kAvatarOld, "cache");
            full.mutable_zef_info()->set_signature("from-cache");
            *reply.add_full_infos() = full;
        } else {
            *reply.add_full_infos() = fullInfo(kMe, kAvatarNew, "second");
        }
        return std::vector<LoopbackPeer::Reply>{LoopbackPeer::replyWith(reply)};
    });
    auto request = boost::make_shared<ZefData::UserFullInfoListGetRequest>();
    request->add_uids(kMe);
    ASSERT_TRUE(network()->sendRequest(Cmd::kUserFullInfoListGet, request, Net::StatusCallback(), 4));
    ASSERT_TRUE(network()->sendRequest(Cmd::kUserFullInfoListGet, request, Net::StatusCallback(), 5));
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 1));
    // The wait ends at the first signal. Draining lets a wrongly raised second one arrive before
    // the calls are counted.
    ASSERT_TRUE(ZefTest::drainLogicThread());

    auto calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<0>(calls[0]), 0u);
    // All bits set stands for the whole record, as opposed to the single bits that a profile
    // change reports.
    EXPECT_EQ(std::get<2>(calls[0]), 0xffffu);
    ASSERT_TRUE(std::get<1>(calls[0]));
    EXPECT_EQ(std::get<1>(calls[0])->avatarName, kAvatarNew);
    EXPECT_EQ(std::get<1>(calls[0])->profileText2, "second");
    EXPECT_EQ(std::get<1>(calls[0])->signature, "");  // the cache's reply was not merged
    EXPECT_EQ(seenByHandler, (std::vector<std::string>{kAvatarNew + "@" + std::to_string(kMe)}));
    connections.release();

    // Stored: the record after the second entry, and the remembered login's avatar.
    Data::UserInfo stored;
    ASSERT_TRUE(db()->getUserInfo(kMe, stored));
    EXPECT_EQ(stored.avatarName, kAvatarNew);
    EXPECT_EQ(stored.profileText2, "second");
    EXPECT_EQ(storedLoginAvatar(), kAvatarNew);

    // A fresh manager reloads it whole.
    signals.clear();
    MyInfoManager& fresh = make();
    fresh.setLoginData(kMe, 0x2201);
    onLogic([&] { fresh.initFromDatabase(); });
    calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<2>(calls[0]), 0xffffu);
    boost::shared_ptr<Data::UserInfo> reloaded;
    ASSERT_TRUE(fresh.getMyUserInfo(reloaded));
    EXPECT_EQ(reloaded->avatarName, kAvatarNew);
    EXPECT_EQ(reloaded->profileText2, "second");
    // The status comes from the login data given to this manager, not from the stored record.
    EXPECT_EQ(reloaded->status, 0x2201u);
}

TEST_F(MyInfoManagerTest, MalformedRecordsChangeNothingAndAnnounceNoSuccess) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    // A Kez record is put in place first, so that the cases have a value to leave unchanged.
    ZefData::UserKezInfoNotifyRequest kez;
    kez.mutable_kez_info()->set_uid(kMe);
    kez.mutable_kez_info()->set_level(3);
    ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, kez));
    ASSERT_TRUE(signals.waitFor("MyUserKezUnfoUpdated", 1));
    // Joins the record in memory, the stored row, the Kez value and my status into one string, so
    // that a single comparison covers them all. At the start it ends in "|3|8714": Kez level 3 and
    // status 0x220A in decimal.
    auto state = [&] {
        boost::shared_ptr<Data::UserInfo> mine;
        EXPECT_TRUE(m.getMyUserInfo(mine));
        Data::UserInfo stored;
        EXPECT_TRUE(db()->getUserInfo(kMe, stored));
        boost::shared_ptr<Data::UserKezInfo> myKez;
        EXPECT_TRUE(m.getMyKezInfo(myKez));
        return mine->avatarName + "/" + mine->profileText2 + "/" + mine->signature + "|" + stored.avatarName + "/" +
               stored.profileText2 + "/" + stored.signature + "|" + std::to_string(myKez->value3) + "|" +
               std::to_string(status());
    };
    // The request names only my uid, so a record of anyone else in the reply is one that was not
    // asked for.
    auto fullReply = [&](const std::vector<ZefData::UserFullInfo>& records) {
        ZefData::UserFullInfoListGetReply reply;
        for (const auto& record : records) *reply.add_full_infos() = record;
        peer.replyTo(Cmd::kUserFullInfoListGet, LoopbackPeer::replyWith(reply));
        auto request = boost::make_shared<ZefData::UserFullInfoListGetRequest>();
        request->add_uids(kMe);
        ASSERT_TRUE(network()->sendRequest(Cmd::kUserFullInfoListGet, request, Net::StatusCallback(),
                                           MyInfoManager::kMyFullInfoContext));
    };
    // Wraps a request and its reply the way the server passes on what another client of the same
    // user did. The header carries the command, which tells the manager how to read the two
    // bodies.
    auto relay = [&](unsigned command, const google::protobuf::MessageLite& request,
                     const google::protobuf::MessageLite& reply) {
        ZefData::RequestSyncRequest sync;
        sync.mutable_reply_header()->set_id(1);
        sync.mutable_reply_header()->set_cmd(command);
        sync.set_reply_body(reply.SerializeAsString());
        sync.set_request_body(request.SerializeAsString());
        ASSERT_TRUE(peer.push(Cmd::kRequestSync, sync));
    };
    ZefData::UserFullInfo oversized = fullInfo(kMe, kAvatarNew, "changed");
    oversized.mutable_zef_info()->set_uid(kMe);
    oversized.mutable_zef_info()->set_signature(std::string(70000, 's'));
    // Basic part of user 7001 and signature part of user 7002 in one record. Checking only the
    // basic uid would let someone else's signature into my record.
    ZefData::UserFullInfo twoUsers = fullInfo(kMe, kAvatarNew, "changed");
    twoUsers.mutable_zef_info()->set_uid(kOther);
    twoUsers.mutable_zef_info()->set_signature("someone else's");
    // The request below names me while this reply describes another user, so the refusal has to
    // come from looking into the reply.
    ZefData::UserInfoUpdateReply othersUpdate;
    *othersUpdate.mutable_full_info() = fullInfo(kOther, kAvatarNew, "changed");
    ZefData::UserInfoUpdateRequest updateRequest;
    updateRequest.set_uid(kMe);
    ZefData::UserStatusUpdateRequest othersStatus;
    othersStatus.mutable_status()->set_uid(kOther);
    othersStatus.mutable_status()->set_online_status(0x2202);
    struct Case {
        const char* name;
        std::function<void()> deliver;
    };
    // Where a reply holds two records their texts differ, "a" and "b", and both differ from the
    // stored "p2". Merging either one, or one after the other, would therefore show in the state.
    const Case cases[] = {
        {"my record twice", [&] { fullReply({fullInfo(kMe, kAvatarNew, "a"), fullInfo(kMe, kAvatarNew, "b")}); }},
        {"a record not asked for", [&] { fullReply({fullInfo(kMe, kAvatarNew, "a"), fullInfo(kOther, "x", "b")}); }},
        {"an oversized signature", [&] { fullReply({oversized}); }},
        {"parts of two users", [&] { fullReply({twoUsers}); }},
        {"relayed profile change of another user",
         [&] { relay(Cmd::kUserInfoUpdate, updateRequest, othersUpdate); }},
        {"relayed status upload of another user",
         [&] { relay(Cmd::kUserStatusUpdate, othersStatus, ZefData::EmptyPacket()); }},
        {"Kez record of another user",
         [&] {
             ZefData::UserKezInfoNotifyRequest other = kez;
             other.mutable_kez_info()->set_uid(kOther);
             other.mutable_kez_info()->set_level(9);
             ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, other));
         }},
        {"Kez push without record",
         [&] { ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, ZefData::UserKezInfoNotifyRequest())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Effects of the previous case must be finished before the state is taken and the signals
        // are cleared, or they would be blamed on this one.
        settle();
        const std::string before = state();
        signals.clear();
        ZefTest::LogCapture log;
        c.deliver();
        // The refusal raises no signal, so the log line is what tells that the packet was handled.
        // Settling once more gives a wrong merge or a second refusal time to show before the
        // comparisons.
        ASSERT_TRUE(ZefTest::eventually([&] { return log.count("record_refused|cmd=") != 0; }, 10s));
        settle();
        EXPECT_EQ(state(), before);
        EXPECT_EQ(log.count("record_refused|cmd="), 1u);
        EXPECT_TRUE(signals.sequence().empty());
        // Removes this case's scripted reply, so that the next case is answered by its own.
        peer.clearScript();
    }
}

// A record without a basic part reads as uid 0, and a manager without a login has no uid either.
// Comparing the two without asking whether mine is known would make this record mine, and it would
// be stored under uid 0.
TEST_F(MyInfoManagerTest, NoEntryIsMineWhileMyUidIsUnknown) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = make();
    ZefData::UserFullInfoListGetReply reply;
    reply.add_full_infos()->set_profile_text2("no basic record");  // uid 0 by default
    peer.replyTo(Cmd::kUserFullInfoListGet, LoopbackPeer::replyWith(reply));
    ASSERT_TRUE(network()->sendRequest(Cmd::kUserFullInfoListGet,
                                       boost::make_shared<ZefData::UserFullInfoListGetRequest>(),
                                       Net::StatusCallback(), 5));
    ASSERT_TRUE(peer.waitForCommand(Cmd::kUserFullInfoListGet));
    settle();
    // The reply came before the marker's; wait for the marker's reply to be sure.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(signals.count("MyUserInfoUpdated"), 0u);
    boost::shared_ptr<Data::UserInfo> info;
    EXPECT_FALSE(m.getMyUserInfo(info));
    uint64_t uid = 0;
    EXPECT_FALSE(m.getMyUid(uid));
    Data::UserInfo stored;
    EXPECT_FALSE(db()->getUserInfo(0, stored));
}

TEST_F(MyInfoManagerTest, LoadShowsTheStoredAvatarOnTheRememberedLoginOnlyWhenItHasNone) {
    seedRecord();
    MyInfoManager& m = make();
    // A login with uid 0 is ignored as a whole, so the getter below still has no uid to give.
    m.setLoginData(0, 5);  // changes nothing
    uint64_t uid = 0;
    EXPECT_FALSE(m.getMyUid(uid));
    // SetUp() stored the login with an empty avatar, so this first load writes the record's avatar
    // into it. The second load, further down, finds "already" there and leaves it.
    m.setLoginData(kMe, 0x220A);
    onLogic([&] { m.initFromDatabase(); });
    EXPECT_EQ(storedLoginAvatar(), kAvatarOld);
    std::string name = "kept";
    m.getMyDisplayName(name);
    EXPECT_EQ(name, "me");

    seedLogin(kMe, "already");
    onLogic([&] { m.initFromDatabase(); });
    EXPECT_EQ(storedLoginAvatar(), "already");
}

// --- Kez, accounting, account information -------------------------------------------------------

TEST_F(MyInfoManagerTest, CoolDownFollowsTheKezValue) {
    ASSERT_TRUE(recording);
    // Fixes the current time at 1000000, so the absolute change time can be checked exactly: level
    // 2 gives 1000000 + 3750 = 1003750.
    Clock::TestClock clock(Clock::TestClock::Start{{}, 1000000, {}, {}, {}});
    MyInfoManager& m = make();
    EXPECT_EQ(m.getNextChangeTime(), 0);
    m.setLoginData(kMe, 0x220A);
    struct Case {
        uint32_t kez;
        int64_t coolDown;
    };
    // The rows fit 750 * (k - 1) * (k + 3), held between 600 and 432000. Level 3 gives 750 * 2 * 6
    // = 9000 and level 23 gives 750 * 22 * 26 = 429000. Level 24 would give 465750 and is cut to
    // the upper bound, while levels 0 and 1 give nothing positive and are raised to the lower one.
    // For the last row the product exceeds 64 bits, yet the result must still be the upper bound.
    const Case cases[] = {{0, 600}, {1, 600}, {2, 3750}, {3, 9000}, {23, 429000}, {24, 432000}, {4294967295u, 432000}};
    size_t pushes = 0;
    for (const Case& c : cases) {
        ZefData::UserKezInfoNotifyRequest push;
        push.mutable_kez_info()->set_uid(kMe);
        push.mutable_kez_info()->set_level(c.kez);
        ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, push));
        // Signals are not cleared between cases, so the expected count goes up by one with each
        // push.
        ASSERT_TRUE(signals.waitFor("MyUserKezUnfoUpdated", ++pushes));
        EXPECT_EQ(m.getNextChangeTime(), 1000000 + c.coolDown) << c.kez;
    }
}

TEST_F(MyInfoManagerTest, KezRecordOfUidZeroIsNobodysAndGivesNoChangeTime) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = make();  // my uid not known yet
    ZefTest::LogCapture log;
    ZefData::UserKezInfoNotifyRequest push;
    push.mutable_kez_info()->set_uid(0);
    push.mutable_kez_info()->set_level(5);
    ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, push));
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("record_refused|cmd=338, reason=uid 0"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(signals.count("MyUserKezUnfoUpdated"), 0u);
    boost::shared_ptr<Data::UserKezInfo> kez;
    // Accepts a getter that fails as well as one that hands out an empty or invalid record; only a
    // valid Kez record would be wrong here.
    EXPECT_FALSE(m.getMyKezInfo(kez) && kez && kez->valid);
    EXPECT_EQ(m.getNextChangeTime(), 0);
}

TEST_F(MyInfoManagerTest, StickerThresholdIsReadOnceAndOtherUsersKezIsIgnored) {
    ASSERT_TRUE(recording);
    // Has to be set before the first canUploadSticker(), because that call reads the threshold and
    // keeps it. Raising it to 6 further down therefore changes nothing for this manager, and level
    // 5 still passes.
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kStickerUploadMinKez, 5));
    MyInfoManager& m = make();
    m.setLoginData(kMe, 0x220A);
    EXPECT_FALSE(m.canUploadSticker());  // no Kez record yet; the threshold is read now

    auto pushKez = [&](uint64_t uid, uint32_t level) {
        ZefData::UserKezInfoNotifyRequest push;
        push.mutable_kez_info()->set_uid(uid);
        push.mutable_kez_info()->set_level(level);
        ASSERT_TRUE(peer.push(Cmd::kUserKezInfoNotify, push));
    };
    pushKez(kMe, 4);
    ASSERT_TRUE(signals.waitFor("MyUserKezUnfoUpdated", 1));
    EXPECT_FALSE(m.canUploadSticker());
    // A level equal to the threshold is enough: 4 is refused and 5 is accepted.
    pushKez(kMe, 5);
    ASSERT_TRUE(signals.waitFor("MyUserKezUnfoUpdated", 2));
    EXPECT_TRUE(m.canUploadSticker());
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kStickerUploadMinKez, 6));
    EXPECT_TRUE(m.canUploadSticker());

    // Another user's record, then an accounting push behind it as a marker.
    pushKez(kOther, 1);
    ZefData::UserAccountingInfoNotifyRequest accounting;
    accounting.mutable_accounting_info()->set_accounting_value(77);
    ASSERT_TRUE(peer.push(Cmd::kUserAccountingInfoNotify, accounting));
    // Pushes are handled in the order they were sent, so once the accounting record is announced
    // the other user's Kez record has been dealt with. The Kez signal count must then still be 2.
    ASSERT_TRUE(signals.waitFor("MyUserAccountingInfoUpdated", 1));
    EXPECT_EQ(signals.count("MyUserKezUnfoUpdated"), 2u);
    boost::shared_ptr<Data::UserKezInfo> kez;
    ASSERT_TRUE(m.getMyKezInfo(kez));
    EXPECT_EQ(kez->uid, kMe);
    EXPECT_EQ(kez->value3, 5u);
    boost::shared_ptr<Data::UserAccountingInfo> acc;
    ASSERT_TRUE(m.getMyAccountingInfo(acc));
    EXPECT_EQ(acc->value, 77u);
}

TEST_F(MyInfoManagerTest, AccountInfoFlagFollowsSuccessfulRepliesOnly) {
    MyInfoManager& m = make();
    EXPECT_TRUE(m.getAccountInfoFlag());
    struct Case {
        bool f5, f7;
        uint32_t err;
        bool expected;
    };
    // Each case starts from the previous one's flag.
    const Case cases[] = {{false, false, 0, false}, {true, false, 0, true},  {false, false, 3, true},
                          {false, false, 0, false}, {false, true, 0, true}, {true, true, 0, true}};
    size_t n = 0;
    for (const Case& c : cases) {
        ZefData::UserAccountInfoGetReply reply;
        reply.set_field5(c.f5);
        reply.set_field7(c.f7);
        reply.set_field4(true);
        reply.set_field6(true);
        peer.clearScript();
        peer.replyTo(Cmd::kUserAccountInfoGet, LoopbackPeer::replyWith(reply, c.err));
        ASSERT_TRUE(m.sendUserAccountInfoGetRequest());
        ASSERT_TRUE(peer.waitForCommand(Cmd::kUserAccountInfoGet, ++n));
        // A second request behind it: once its reply is handled, so was the first.
        settle();
        // The marker uses the same command as the request under test, so the count is read again
        // instead of assumed. The marker gets the same scripted reply, which leads to the same
        // flag.
        n = peer.packetsOf(Cmd::kUserAccountInfoGet).size();
        ASSERT_TRUE(ZefTest::drainLogicThread());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // No signal is awaited for this flag, so it is polled for up to 5 seconds. The check after
        // the loop decides, whether the flag arrived or the time ran out.
        while (m.getAccountInfoFlag() != c.expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(m.getAccountInfoFlag(), c.expected) << c.f5 << c.f7 << c.err;
    }
}

// --- Status ------------------------------------------------------------------------------------

TEST_F(MyInfoManagerTest, PushStatusUploadsWhatBecameCurrent) {
    // In these rows type 1 is a status the user chose, 2 comes with being away and 3 with an
    // application. The uploads go unanswered, so my status stays as it was, except that status 0
    // takes effect without waiting for the peer.
    struct Case {
        const char* name;
        unsigned myStatus;
        unsigned status;
        int type;
        unsigned app;
        std::vector<unsigned> uploads;
        bool reconnect;
        unsigned myStatusAfter;
    };
    // Status 0x2201 is pinned: going away uploads nothing, and an application causes an upload
    // that still says 0x2201 rather than 0x2203. From status 0, choosing 0x220A reconnects first,
    // while choosing 0x2202 uploads without reconnecting.
    const Case cases[] = {
        {"away", 0x220A, 0x2100, 2, 0, {0x2100}, false, 0x220A},
        {"same choice", 0x220A, 0x220A, 1, 0, {}, false, 0x220A},
        {"pinned keeps run mode", 0x2201, 0x2100, 2, 0, {}, false, 0x2201},
        {"pinned app still uploads", 0x2201, 0x2203, 3, 7, {0x2201}, false, 0x2201},
        {"app", 0x220A, 0x2203, 3, 7, {0x2203}, false, 0x220A},
        {"offline activity", 0x220A, 0, 3, 0, {0}, false, 0},
        {"resume from offline reconnects first", 0, 0x220A, 1, 0, {0x220A}, true, 0},
        {"other choice from offline", 0, 0x2202, 1, 0, {0x2202}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MyInfoManager& m = signedIn(c.myStatus);
        journal.clear();
        peer.clearScript();
        const size_t before = peer.packetsOf(Cmd::kUserStatusUpdate).size();
        bool reconnectedBeforeUpload = false;
        // Runs when the upload reaches the peer, so the journal read here shows whether the
        // reconnect had already been asked for by then. Reading it only after the test step could
        // not tell the order. The empty list sends no answer.
        peer.replyTo(Cmd::kUserStatusUpdate, [&](const LoopbackPeer::Packet&) {
            const auto entries = journal.entries();
            reconnectedBeforeUpload = std::find(entries.begin(), entries.end(), "Session.reconnectNow") != entries.end();
            return std::vector<LoopbackPeer::Reply>{};
        });
        onLogic([&] { m.pushStatus(c.status, c.type, c.app); });
        settle();
        std::vector<Upload> all = uploads();
        std::vector<unsigned> got;
        for (size_t i = before; i < all.size(); ++i) {
            got.push_back(all[i].status);
            EXPECT_EQ(all[i].uid, kMe);
            EXPECT_EQ(all[i].lists, 1);
        }
        EXPECT_EQ(got, c.uploads);
        const auto entries = journal.entries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "Session.reconnectNow"), c.reconnect ? 1 : 0);
        if (c.reconnect) {
            EXPECT_TRUE(reconnectedBeforeUpload);
        }
        EXPECT_EQ(status(), c.myStatusAfter);
        if (c.status == 0) {
            // Going offline remembers the status held until then, here 0x220A.
            EXPECT_EQ(m.getStatusBeforeOffline(), c.myStatus);
        }
    }
    peer.clearScript();
}

TEST_F(MyInfoManagerTest, RefusedChoicesAndAFailedUploadRestoreTheSavedEntry) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    EXPECT_EQ(m.getStatusBeforeOffline(), 0x220Au);
    // None of these four values is accepted as the user's choice, so nothing may reach the peer.
    for (unsigned refused : {0u, 0x1200u, 0x1100u, 0x2101u}) m.setMyStatus(refused);
    settle();
    EXPECT_TRUE(uploads().empty());

    // An application's entry is popped, the upload of what is current then fails: the popped
    // entry comes back and the next event uploads from it.
    answerUploads();
    m.onAppLaunched(7, 0, 1);
    waitStatusReplies(1);
    EXPECT_EQ(status(), 0x2203u);
    peer.clearScript();
    peer.replyTo(Cmd::kUserStatusUpdate, LoopbackPeer::Reply{5, "", 0, 0ms, false});
    // The quit pops 0x2203 and uploads 0x220A, which the peer answers with error 5. The popped
    // entry is put back and my status, which follows accepted uploads only, has not moved, so both
    // are 0x2203 again. The signal carries the error and status 0.
    m.onAppQuit(7, 0, 1);
    waitStatusReplies(2);
    auto calls = signals.calls<StatusUpdated>("MyUserStatusUpdated");
    EXPECT_EQ(calls.back(), std::make_tuple(5u, 0u));
    EXPECT_EQ(status(), 0x2203u);
    m.onAppLaunched(8, 0, 2);  // not a PC application: nothing
    m.setMyStatus(0x2203);     // equal to the restored current entry and to my status: nothing
    settle();
    EXPECT_EQ(uploadedStatuses(), (std::vector<unsigned>{0x2203, 0x220A}));
    // The quit's upload carried no applications any more.
    EXPECT_TRUE(uploads().back().apps.empty());
}

// A status upload ends once, whatever becomes of it: the accepted one makes my status, every
// other end puts the entry it popped back ("MyUserStatusUpdated" with the failure either way).
TEST_F(MyInfoManagerTest, EveryStatusUploadEndsOnceWhateverBecomesOfIt) {
    ASSERT_TRUE(recording);
    // Time is moved by hand, so the time-out row needs no real 30 seconds of waiting.
    Clock::TestClock clock;
    network()->setRequestTimeout(30s);
    using namespace ZefTest;
    using Row = RequestOutcomeRow;
    const auto& rows = kRequestOutcomes;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that lost or closed the connection leaves it down, and the next row needs it for
        // its set-up.
        if (!network()->isConnected()) {
            ASSERT_TRUE(network()->connect());
            ASSERT_TRUE(waitConnected());
        }
        peer.clearScript();
        signals.clear();
        MyInfoManager& m = signedIn(0x220A);
        answerUploads();
        m.onAppLaunched(7, 0, 1);
        waitStatusReplies(1);
        ASSERT_EQ(status(), 0x2203u);

        peer.clearScript();
        LoopbackPeer::Reply answer;
        if (row.outcome == kError) answer.err = row.result;
        // The bytes announce a field of length 5 but only 2 bytes follow, so parsing must fail.
        // The literal is in two pieces because a hex escape takes in all hex digits after it, and
        // "a" and "b" would have been read as part of \x05.
        if (row.outcome == kUnparsable) answer.body = std::string("\x0a\x05" "ab", 4);
        if (row.outcome == kReply || row.outcome == kError || row.outcome == kUnparsable) {
            peer.replyTo(Cmd::kUserStatusUpdate, answer);
        }
        if (row.outcome == kLost) peer.disconnectOn(Cmd::kUserStatusUpdate);
        // With the connection closed beforehand the request cannot be sent, so this row must not
        // wait for it at the peer further down.
        if (row.outcome == kRefused) network()->disconnect();
        const size_t sent = peer.packetsOf(Cmd::kUserStatusUpdate).size();
        m.onAppQuit(7, 0, 1);  // pops the application's entry and uploads what is current then
        if (row.outcome != kRefused) {
            // The upload has to be on its way before the clock moves; otherwise the 30 seconds
            // could pass before the request exists and it would not time out.
            ASSERT_TRUE(peer.waitForCommand(Cmd::kUserStatusUpdate, sent + 1));
        }
        if (row.outcome == kTimeOut) clock.advance(30s);
        waitStatusReplies(2);
        const auto calls = signals.calls<StatusUpdated>("MyUserStatusUpdated");
        ASSERT_EQ(calls.size(), 2u);
        // A status is reported only with success. For each other end it is 0, and my status
        // remains that of the application whose entry was put back.
        EXPECT_EQ(calls.back(), std::make_tuple(row.result, row.outcome == kReply ? 0x220Au : 0u));
        EXPECT_EQ(status(), row.outcome == kReply ? 0x220Au : 0x2203u);
    }
}

TEST_F(MyInfoManagerTest, RunModeChangesPushAndPopTheirEntries) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    answerUploads();
    size_t replies = 0;

    // Away pushes 0x2100 above the chosen 0x220A, and leaving it pops that entry, so the choice
    // becomes current and is uploaded again.
    platform()->setRunMode(Framework::kRunModeAway);  // 0 -> 0x2
    waitStatusReplies(++replies);
    EXPECT_EQ(status(), 0x2100u);
    platform()->setRunMode(0);  // 0x2 -> 0
    waitStatusReplies(++replies);
    EXPECT_EQ(status(), 0x220Au);

    platform()->setRunMode(Framework::kRunModeDisconnected);  // 0 -> 0x4: no upload
    // No upload is expected and so no signal to wait for; settling proves that none was sent.
    settle();
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(m.getStatusBeforeOffline(), 0x220Au);
    EXPECT_EQ(uploads().size(), replies);
    journal.clear();
    platform()->setRunMode(0);  // 0x4 -> 0: reconnect, upload what is current again
    waitStatusReplies(++replies);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Session.reconnectNow"}));
    EXPECT_EQ(status(), 0x220Au);

    // Both bits at once: only the run-mode entry moves; the offline entry stays current.
    journal.clear();
    platform()->setRunMode(Framework::kRunModeDisconnected);
    platform()->setRunMode(Framework::kRunModeDisconnected | Framework::kRunModeAway);
    // The mode went 0, 0x4, 0x6, 0. Since the away bit changed together with the other one in this
    // last step, there is no reconnect and no upload, and my status stays 0.
    platform()->setRunMode(0);  // 0x6 -> 0
    settle();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(uploadedStatuses(), (std::vector<unsigned>{0x2100, 0x220A, 0x220A}));
}

// --- Another client of the same user -------------------------------------------------------------

// Another client's status upload as the server relays it (push 496): the request with its result.
void relayStatusUpload(LoopbackPeer& peer, unsigned status, unsigned result) {
    // The status travels in the relayed request and the reply body is empty, so the manager has to
    // take the new status from the request. The result goes into the header's err field.
    ZefData::UserStatusUpdateRequest request;
    request.mutable_status()->set_uid(kMe);
    request.mutable_status()->set_online_status(status);
    ZefData::RequestSyncRequest sync;
    sync.mutable_reply_header()->set_id(1);
    sync.mutable_reply_header()->set_cmd(Cmd::kUserStatusUpdate);
    sync.mutable_reply_header()->set_err(result);
    sync.set_reply_body("");
    sync.set_request_body(request.SerializeAsString());
    ASSERT_TRUE(peer.push(Cmd::kRequestSync, sync));
}

// The other client's failed upload is its own: here the application's entry that was popped
// stays popped, and the next event uploads what is current here, not a game that ended.
TEST_F(MyInfoManagerTest, AnotherClientsFailedUploadChangesNothingHere) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    answerUploads();
    m.onAppLaunched(7, 0, 1);
    waitStatusReplies(1);
    m.onAppQuit(7, 0, 1);  // pops the application's entry (and keeps it as the saved entry)
    waitStatusReplies(2);
    ASSERT_EQ(status(), 0x220Au);

    ZefTest::LogCapture log;
    relayStatusUpload(peer, 0x2202, 5);
    // A failed upload of another client raises no signal here, so the log line shows when the
    // relay was handled.
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("on_usr_status_upd_rep|err=5"); }));
    settle();
    EXPECT_EQ(signals.count("MyUserStatusUpdated"), 2u) << "no upload of mine ended";
    EXPECT_EQ(status(), 0x220Au);

    platform()->setRunMode(Framework::kRunModeAway);
    waitStatusReplies(3);
    // Had the relayed failure put the popped entry back, the application's 0x2203 could turn up
    // again. Going away must upload 0x2100 from the entries as they are here.
    EXPECT_EQ(uploadedStatuses(), (std::vector<unsigned>{0x2203, 0x220A, 0x2100}));
    EXPECT_EQ(status(), 0x2100u);
}

// A status the user chose on another client replaces the choice here, so coming back from away
// uploads nothing older over it; the other client's automatic and activity statuses do not.
TEST_F(MyInfoManagerTest, AChoiceRelayedFromAnotherClientIsTheChoiceHere) {
    ASSERT_TRUE(recording);
    struct Case {
        const char* name;
        unsigned relayed;
        std::vector<unsigned> uploadsOnReturn;
        unsigned statusAfter;
    };
    // When away ends, the choice is compared with my status. After a relayed 0x2202 both are
    // 0x2202 and nothing is uploaded. After a relayed 0x2100 or 0x2203 the choice is still 0x220A,
    // differs from my status and is uploaded.
    const Case cases[] = {
        {"busy chosen there", 0x2202, {}, 0x2202},
        {"pinned chosen there", 0x2201, {}, 0x2201},
        {"away there is not a choice", 0x2100, {0x220A}, 0x220A},
        {"in a game there is not a choice", 0x2203, {0x220A}, 0x220A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clearScript();
        signals.clear();
        signedIn(0x220A);
        answerUploads();
        platform()->setRunMode(Framework::kRunModeAway);
        waitStatusReplies(1);
        relayStatusUpload(peer, c.relayed, 0);
        // The relay raises the same signal as an upload of this client, so it is the second after
        // the one for going away.
        waitStatusReplies(2);
        EXPECT_EQ(status(), c.relayed);

        const size_t before = uploads().size();
        platform()->setRunMode(0);
        // Waiting for a third signal makes sense only where an upload is expected; in the other
        // rows settling has to do.
        if (!c.uploadsOnReturn.empty()) waitStatusReplies(3);
        settle();
        const std::vector<unsigned> all = uploadedStatuses();
        EXPECT_EQ(std::vector<unsigned>(all.begin() + static_cast<long>(before), all.end()), c.uploadsOnReturn);
        EXPECT_EQ(status(), c.statusAfter);
    }
}

TEST_F(MyInfoManagerTest, SigningInResumesTheStoredStatusAndRecordsTheLogin) {
    // A fixed time, because it appears in the statistics record expected below.
    Clock::TestClock clock(Clock::TestClock::Start{{}, 1700000000, {}, {}, {}});
    struct Case {
        const char* name;
        bool stored;
        uint32_t value;
        unsigned resumed;
    };
    // The absent row must come first: the value is kept in the configuration and nothing here
    // removes it again. Zero and 0x2101 are no usable choice and fall back to 0x220A, while 0x2201
    // is taken as stored.
    const Case cases[] = {{"absent", false, 0, 0x220A},
                          {"zero", true, 0, 0x220A},
                          {"refused", true, 0x2101, 0x220A},
                          {"usable", true, 0x2201, 0x2201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            ASSERT_TRUE(host.config()->setUInt(Config::Ids::kSavedPresenceStatus, c.value));
        }
        // The login status differs from each of the values to be resumed, so resuming shows up as
        // an upload in each row.
        signedIn(0x2202);
        stats().expectedCategory = "Login";
        stats().expectedAction = "Info";
        const size_t before = uploads().size();
        const size_t records = stats().records().size();
        // 1 -> 3 and 3 -> 2 do nothing; 2 -> 3 resumes.
        platform()->setAppState(Zef::kAppStateRunning);
        platform()->setAppState(Zef::kAppStateSigningIn);
        platform()->setAppState(Zef::kAppStateRunning);
        settle();
        std::vector<unsigned> got = uploadedStatuses();
        // Earlier rows' uploads are still in the peer's list and are cut off; the statistics
        // records below are handled the same way.
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        EXPECT_EQ(got, (std::vector<unsigned>{c.resumed}));
        std::vector<std::string> recs = stats().records();
        recs.erase(recs.begin(), recs.begin() + static_cast<long>(records));
        EXPECT_EQ(recs, (std::vector<std::string>{"13:string:@1700000000"}));
        // Returns to the first state, so that the next row goes through the same three steps.
        platform()->setAppState(Zef::kAppStateStarting);
    }
}

// --- Profile -----------------------------------------------------------------------------------

TEST_F(MyInfoManagerTest, ProfileEditsSendOnlyWhatChangedAndFailuresCarryTheMask) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    boost::shared_ptr<Data::UserInfo> mine;
    ASSERT_TRUE(m.getMyUserInfo(mine));
    signals.clear();
    // Each update is answered with error 9, so my record does not change and all cases are
    // compared against the same one.
    peer.replyTo(Cmd::kUserInfoUpdate, LoopbackPeer::replyWith(ZefData::UserInfoUpdateReply(), 9));

    struct Case {
        const char* name;
        std::function<void(Data::UserInfo&)> edit;
        unsigned mask;  // 0: nothing is sent
    };
    // The mask has 0x1 for profile text 1, 0x2 for the avatar, 0x4 for the profile number, 0x8 for
    // profile text 2 and 0x10 for the signature. Signature and profile text 2 can be emptied, but
    // an emptied avatar or profile text 1 counts as no change. A new avatar and signature together
    // give 0x2 + 0x10 = 0x12.
    const Case cases[] = {
        {"equal", [](Data::UserInfo&) {}, 0},
        {"emptied avatar", [](Data::UserInfo& i) { i.avatarName.clear(); }, 0},
        {"emptied profile text 1", [](Data::UserInfo& i) { i.profileText1.clear(); }, 0},
        {"emptied signature", [](Data::UserInfo& i) { i.signature.clear(); }, 0x10},
        {"emptied profile text 2", [](Data::UserInfo& i) { i.profileText2.clear(); }, 0x8},
        {"avatar and signature", [](Data::UserInfo& i) {
             i.avatarName = kAvatarNew;
             i.signature = "new sig";
         }, 0x12},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Edits a copy, because the pointer from the getter may lead to a record that others hold
        // as well, and the update is worked out as a difference from mine.
        auto edited = boost::make_shared<Data::UserInfo>(*mine);
        c.edit(*edited);
        m.updateMyUserInfo(edited);
        settle();
        const auto packets = peer.packetsOf(Cmd::kUserInfoUpdate);
        if (c.mask == 0) {
            EXPECT_EQ(packets.size(), sent);
            continue;
        }
        ASSERT_EQ(packets.size(), ++sent);
        ZefData::UserInfoUpdateRequest request;
        ASSERT_TRUE(request.ParseFromString(packets.back().body));
        EXPECT_EQ(request.uid(), kMe);
        EXPECT_EQ(request.has_profile_text1(), (c.mask & 0x1) != 0);
        EXPECT_EQ(request.has_avatar(), (c.mask & 0x2) != 0);
        EXPECT_EQ(request.has_profile_number(), (c.mask & 0x4) != 0);
        EXPECT_EQ(request.has_profile_text2(), (c.mask & 0x8) != 0);
        EXPECT_EQ(request.has_signature(), (c.mask & 0x10) != 0);
        if (c.mask & 0x10) {
            EXPECT_EQ(request.signature(), edited->signature);
        }
        ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", sent));
        auto calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
        EXPECT_EQ(std::get<0>(calls.back()), 9u);
        // A failure brings no record; the mask tells the handler which fields were not saved.
        EXPECT_FALSE(std::get<1>(calls.back()));
        EXPECT_EQ(std::get<2>(calls.back()), c.mask);
    }
    // My record is untouched by requests and failures.
    boost::shared_ptr<Data::UserInfo> after;
    ASSERT_TRUE(m.getMyUserInfo(after));
    EXPECT_EQ(after->signature, "sig");

    // An empty record: nothing is sent.
    ZefTest::LogCapture log;
    m.updateMyUserInfo(boost::shared_ptr<Data::UserInfo>());
    settle();
    EXPECT_EQ(peer.packetsOf(Cmd::kUserInfoUpdate).size(), sent);
    EXPECT_TRUE(log.contains("[VERIFY]") || log.count("Empty user info") == 1u);
}

TEST_F(MyInfoManagerTest, ProfileRepliesStoreMyRecordAndOnlyAnAvatarChangeTouchesTheLogin) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    // Sets the login's avatar to a known value, so that a write by the first reply below would be
    // noticed.
    seedLogin(kMe, kAvatarOld);
    boost::shared_ptr<Data::UserInfo> mine;
    ASSERT_TRUE(m.getMyUserInfo(mine));
    signals.clear();

    // Profile text 2 only: the servers' answer happens to carry another avatar.
    ZefData::UserInfoUpdateReply reply;
    *reply.mutable_full_info() = fullInfo(kMe, kAvatarNew, "changed");
    peer.replyTo(Cmd::kUserInfoUpdate, LoopbackPeer::replyWith(reply));
    auto edited = boost::make_shared<Data::UserInfo>(*mine);
    edited->profileText2 = "changed";
    m.updateMyUserInfo(edited);
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 1));
    auto calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
    EXPECT_EQ(std::get<2>(calls[0]), 0x8u);
    ASSERT_TRUE(std::get<1>(calls[0]));
    EXPECT_EQ(std::get<1>(calls[0])->profileText2, "changed");
    Data::UserInfo stored;
    ASSERT_TRUE(db()->getUserInfo(kMe, stored));
    EXPECT_EQ(stored.profileText2, "changed");
    // The login is updated according to what was asked for, mask 0x8, not according to the
    // different avatar in the answer.
    EXPECT_EQ(storedLoginAvatar(), kAvatarOld);

    // The avatar: the remembered login follows.
    *reply.mutable_full_info() = fullInfo(kMe, kAvatarOld, "changed");
    peer.clearScript();
    peer.replyTo(Cmd::kUserInfoUpdate, LoopbackPeer::replyWith(reply));
    // Starts from the merged record, which now holds the new avatar. Going back to the old one is
    // therefore a change, and the mask is 0x2.
    edited = boost::make_shared<Data::UserInfo>(*std::get<1>(calls[0]));
    edited->avatarName = kAvatarOld;
    m.updateMyUserInfo(edited);
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 2));
    EXPECT_EQ(std::get<2>(signals.calls<InfoUpdated>("MyUserInfoUpdated")[1]), 0x2u);
    seedLogin(kMe, "");  // the update below must write it again
    *reply.mutable_full_info() = fullInfo(kMe, kAvatarNew, "changed");
    peer.clearScript();
    peer.replyTo(Cmd::kUserInfoUpdate, LoopbackPeer::replyWith(reply));
    edited->avatarName = kAvatarNew;
    m.updateMyUserInfo(edited);
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 3));
    EXPECT_EQ(storedLoginAvatar(), kAvatarNew);

    // A reply for another user merges nothing, and says that the change is not known to be made.
    *reply.mutable_full_info() = fullInfo(kOther, kAvatarOld, "someone else");
    peer.clearScript();
    peer.replyTo(Cmd::kUserInfoUpdate, LoopbackPeer::replyWith(reply));
    edited->signature = "x";
    m.updateMyUserInfo(edited);
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 4));
    calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
    // The server reported no error, but its record belongs to another user. The signal therefore
    // carries a result of the client's own, no record and the mask 0x10 of the attempted signature
    // change.
    EXPECT_EQ(std::get<0>(calls[3]), Net::kResultRecordRefused);
    EXPECT_FALSE(std::get<1>(calls[3]));
    EXPECT_EQ(std::get<2>(calls[3]), 0x10u);
    ASSERT_TRUE(m.getMyUserInfo(mine));
    EXPECT_EQ(mine->profileText2, "changed");
}

TEST_F(MyInfoManagerTest, RelayedProfileChangeComputesItsMask) {
    ASSERT_TRUE(recording);
    signedIn(0x220A);
    signals.clear();
    // Another client of mine changed the signature and the profile number.
    ZefData::UserInfoUpdateReply reply;
    *reply.mutable_full_info() = fullInfo(kMe, kAvatarOld, "p2");
    reply.mutable_full_info()->set_profile_number(4);
    reply.mutable_full_info()->mutable_zef_info()->set_signature("other client");
    ZefData::UserInfoUpdateRequest request;
    // The request names no changed field, so the mask has to come from comparing the reply with my
    // record. The signature went from "sig" to "other client" and the profile number from 3 to 4:
    // 0x10 + 0x4 = 0x14. The other fields equal the seeded ones.
    request.set_uid(kMe);
    ZefData::RequestSyncRequest sync;
    sync.mutable_reply_header()->set_id(1);
    sync.mutable_reply_header()->set_cmd(Cmd::kUserInfoUpdate);
    sync.set_reply_body(reply.SerializeAsString());
    sync.set_request_body(request.SerializeAsString());
    ASSERT_TRUE(peer.push(Cmd::kRequestSync, sync));
    ASSERT_TRUE(signals.waitFor("MyUserInfoUpdated", 1));
    auto calls = signals.calls<InfoUpdated>("MyUserInfoUpdated");
    EXPECT_EQ(std::get<0>(calls[0]), 0u);
    EXPECT_EQ(std::get<2>(calls[0]), 0x14u);
    ASSERT_TRUE(std::get<1>(calls[0]));
    EXPECT_EQ(std::get<1>(calls[0])->signature, "other client");
    Data::UserInfo stored;
    ASSERT_TRUE(db()->getUserInfo(kMe, stored));
    EXPECT_EQ(stored.signature, "other client");
    EXPECT_EQ(stored.profileNumber, 4u);

    // A relayed status upload of mine sets my status.
    ZefData::UserStatusUpdateRequest statusRequest;
    statusRequest.mutable_status()->set_uid(kMe);
    statusRequest.mutable_status()->set_online_status(0x2202);
    sync.mutable_reply_header()->set_cmd(Cmd::kUserStatusUpdate);
    sync.set_reply_body("");
    sync.set_request_body(statusRequest.SerializeAsString());
    ASSERT_TRUE(peer.push(Cmd::kRequestSync, sync));
    waitStatusReplies(1);
    EXPECT_EQ(status(), 0x2202u);
}

// --- Sound forms -------------------------------------------------------------------------------

TEST_F(MyInfoManagerTest, AvatarPathAsksTheAvatarManagerWithoutHoldingTheLock) {
    MyInfoManager& m = signedIn(0x220A);
    std::wstring path;
    uint64_t seenUid = 0;
    std::string seenName;
    // A stand-in that asks for my uid, as the avatar manager does on the logic thread.
    avatar().avatarPathHook = [&](uint64_t, const std::string& name, std::wstring& out) {
        // This getter needs the manager's state while getMyAvatarPath() is still running on the
        // same thread. It can return only if that call let go of the lock before asking the avatar
        // manager.
        EXPECT_TRUE(m.getMyUid(seenUid));
        seenName = name;
        out = L"/avatars/mine";
        return true;
    };
    bool answered = false;
    onLogic([&] { answered = m.getMyAvatarPath(path); });
    EXPECT_TRUE(answered);
    EXPECT_EQ(seenUid, kMe);
    EXPECT_EQ(seenName, kAvatarOld);
    EXPECT_EQ(path, L"/avatars/mine");

    // The hook refers to the manager that make() is about to destroy, so it is removed first.
    avatar().avatarPathHook = nullptr;
    MyInfoManager& before = make();
    EXPECT_FALSE(before.getMyAvatarPath(path));
}

TEST_F(MyInfoManagerTest, NothingIsUploadedBeforeLogin) {
    MyInfoManager& m = make();
    emitNamedSignal<AppSignal>(NamedSignals::kAppLaunched, 7u, 0u, 1u);
    platform()->setRunMode(Framework::kRunModeAway);
    m.setMyStatus(0x2202);
    settle();
    EXPECT_TRUE(uploads().empty());

    // Signed in, the same launch is announced.
    seedRecord();
    m.setLoginData(kMe, 0x220A);
    onLogic([&] { m.initFromDatabase(); });
    emitNamedSignal<AppSignal>(NamedSignals::kAppLaunched, 8u, 0u, 1u);
    settle();
    // Exactly one: loading the record uploads nothing by itself, and the three events before login
    // are not sent later.
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].status, 0x2203u);
    // The launch before login is still listed: the record kept it.
    EXPECT_EQ(uploads()[0].apps, (std::vector<uint32_t>{7, 8}));
}

TEST_F(MyInfoManagerTest, VoiceRoomJoinedDuringAnUploadLeavesNoStaleEntry) {
    ASSERT_TRUE(recording);
    signedIn(0x220A);
    answerUploads();
    platform()->setRunMode(Framework::kRunModeAway);
    waitStatusReplies(1);
    ASSERT_EQ(status(), 0x2100u);

    // The room is joined before the application's upload is answered.
    auto room = boost::make_shared<Data::VoxhallRoomInfo>();
    room->firstKey = 11;
    room->secondKey = 22;
    {
        // Holds up the logic thread while both events are raised, so that they queue one behind
        // the other and no answer can be handled between them. Leaving the block lets the thread
        // go on.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        emitNamedSignal<AppSignal>(NamedSignals::kAppLaunched, 7u, 0u, 1u);
        emitNamedSignal<RoomJoined>(NamedSignals::kVoxhallRoomJoined, true,
                                                                              room);
    }
    // One upload for going away, one for the application and one for the room.
    waitStatusReplies(3);
    ASSERT_TRUE(signals.waitFor("UserAppStatusesUpdated", 1));
    EXPECT_EQ(std::get<0>(signals.calls<void(std::vector<uint64_t>)>("UserAppStatusesUpdated")[0]),
              std::vector<uint64_t>{kMe});
    emitNamedSignal<AppSignal>(NamedSignals::kAppQuit, 7u, 0u, 1u);
    waitStatusReplies(4);
    platform()->setRunMode(0);
    waitStatusReplies(5);

    // Joining the room repeats 0x2203, now with the room listed, and must not leave an entry of
    // its own with that status. The quit then goes back to 0x2100, and the end of away to 0x220A.
    // A stale entry would keep 0x2203 current after the quit.
    EXPECT_EQ(uploadedStatuses(), (std::vector<unsigned>{0x2100, 0x2203, 0x2203, 0x2100, 0x220A}));
    const Upload last = uploads().back();
    ASSERT_EQ(last.apps, std::vector<uint32_t>{10004});  // the voice room stays announced
    Data::UserAppStatus voice;
    // The room's data is read back from the uploaded text: properties 10002 and 10003 hold the
    // first and second key set above, 11 and 22.
    ASSERT_TRUE(voice.setPropertyData(last.appData[0]));
    uint64_t first = 0, second = 0;
    EXPECT_TRUE(voice.getProperty(10002, &first));
    EXPECT_TRUE(voice.getProperty(10003, &second));
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(second, 22u);
    EXPECT_EQ(uploads()[2].apps, (std::vector<uint32_t>{7, 10004}));

    // Leaving uploads the same status without the room.
    emitNamedSignal<RoomLeft>(NamedSignals::kTalkRoomLeft, 1u, uint64_t{2}, false);
    waitStatusReplies(6);
    EXPECT_EQ(uploads().back().status, 0x220Au);
    EXPECT_TRUE(uploads().back().apps.empty());
    EXPECT_EQ(signals.count("UserAppStatusesUpdated"), 2u);

    // A room without record: a line only.
    ZefTest::LogCapture log;
    emitNamedSignal<RoomJoined>(NamedSignals::kVoxhallRoomJoined, true,
                                                                          boost::shared_ptr<Data::VoxhallRoomInfo>());
    settle();
    // Still the six uploads from before, so the empty room caused none.
    EXPECT_EQ(uploads().size(), 6u);
    EXPECT_EQ(log.count("Empty voice room"), 1u);
}

// --- Threads -----------------------------------------------------------------------------------

TEST_F(MyInfoManagerTest, GettersRunBesideStatusChangesAndReplies) {
    ASSERT_TRUE(recording);
    MyInfoManager& m = signedIn(0x220A);
    answerUploads();
    std::atomic<bool> stop{false};
    // From here to the join nothing may leave the test body early: destroying a thread that was
    // not joined ends the whole program. An ASSERT placed directly in this stretch would do just
    // that.
    std::thread reader([&] {
        while (!stop.load()) {
            unsigned s = 0;
            uint64_t uid = 0;
            std::string name;
            boost::shared_ptr<Data::UserInfo> info;
            std::wstring path;
            // Results are ignored, since the values change all the time. The point is that the
            // getters, two of which also reach other managers or the configuration, can run beside
            // the writers without blocking for good.
            m.getMyStatus(s);
            m.getMyUid(uid);
            m.getMyDisplayName(name);
            m.getMyUserInfo(info);
            m.getMyAvatarPath(path);
            m.getNextChangeTime();
            m.canUploadSticker();
            m.getStatusBeforeOffline();
        }
    });
    for (int i = 0; i < 10; ++i) {
        platform()->setRunMode(Framework::kRunModeAway);
        platform()->setRunMode(0);
        m.onAppLaunched(100 + static_cast<unsigned>(i), 0, 1);
        m.onAppQuit(100 + static_cast<unsigned>(i), 0, 1);
    }
    settle();
    // After settling no more uploads are coming, so their number is final, and each of them has to
    // end with one signal.
    waitStatusReplies(uploads().size());
    stop = true;
    reader.join();
    // Each away mode and each application was undone in its round, so only the signed-in choice is
    // left.
    EXPECT_EQ(status(), 0x220Au);
}

}  // namespace
