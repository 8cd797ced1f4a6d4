// Whole sessions of the real module (libhubaddon.so, loaded through the registry) against the
// test server: the sign-in and the second stage load the user's world over the wire; the
// database keeps it, so that a second sign-in fetches no unchanged list; the session rides out
// dropped connections and garbled replies; and with another client of the same account signed
// in beside it, neither loses nor overrides the other's changes. The host is driven as a login
// module drives it.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Manager/account/ILoginManager.h"
#include "Manager/account/ISettingsManager.h"
#include "Manager/account/IVersionControlManager.h"
#include "Manager/social/IDiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/ITagManager.h"
#include "Manager/social/IUserGameInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/DiscussionInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/ReconnectStatus.h"
#include "host/datamodel/SettingsInfo.h"
#include "host/datamodel/TagInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "host/setup/HostSetup.h"
#include "module/plugin/IHubAddon.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "tests/host/loginserver/LoginClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SessionServer.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ZefTest::SessionServer;
using ZefTest::World;

constexpr uint64_t kUid = 1001;
const char* const kAccount = "alice";
const char* const kPassword = "alice-pw-1";
constexpr uint32_t kDisconnected = 0x4;
constexpr uint32_t kAway = 0x2;

unsigned count(const std::map<std::string, unsigned>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

std::unique_ptr<SessionServer> serve(World world, SessionServer::Options options = SessionServer::Options()) {
    options.manualTime = true;
    auto server = std::make_unique<SessionServer>(std::move(world), options);
    ZefTest::LoginServer::Account account;
    account.account = kAccount;
    account.uid = kUid;
    account.password = kPassword;
    std::string error;
    EXPECT_TRUE(server->addAccount(account, error)) << error;
    return server;
}

// The host and the module in a data folder, signed in to the server as a login module does it:
// the first stage, the login, the connection state, the second stage; the run mode follows the
// connection (disconnected while a reconnect runs, connected again once signed in again).
class Client {
public:
    Client(SessionServer& server, const std::string& dataDir) {
        std::string error;
        started_ = host_.start(ZefHost::HostOptions(dataDir, ""), &error);
        EXPECT_TRUE(started_) << error;
        if (!started_) return;
        auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
        for (const auto& value : server.clientConfig()) config->setString(value.first, value.second);
        // A dropped connection is tried again at once.
        config->setIntList(Config::Ids::kReconnectDelayBrackets, {0});
        host_.networkManager()->setServerAddresses({server.address()});
        // Request time-outs run on the test clock, which the waits below drive fast: an answer
        // slowed by a loaded machine is not a lost one here.
        host_.networkManager()->setRequestTimeout(std::chrono::hours(1));
        platform_ = host_.platform();
        platform_->setQuitHook([this](int, int, int, const std::wstring&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++quits_;
        });
        auto signals = SingletonT<Framework::SignalManager2>::getInstance();
        connections_.push_back(signals->connect<NamedSignals::LoginComplete::Sig>(
            NamedSignals::LoginComplete::name,
            [this](boost::shared_ptr<Data::LoginInfo>) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++logins_;
            },
            "SessionTest::login"));
        connections_.push_back(signals->connect<NamedSignals::ReconnectStatusUpdate::Sig>(
            NamedSignals::ReconnectStatusUpdate::name,
            [this](ReconnectStatus status) {
                if (status == kReconnectAttempting) platform_->setRunMode(platform_->getRunMode() | kDisconnected);
            },
            "SessionTest::reconnect"));
        connections_.push_back(signals->connect<NamedSignals::ConnectionReconnect::Sig>(
            NamedSignals::ConnectionReconnect::name,
            [this]() {
                platform_->setRunMode(platform_->getRunMode() & ~kDisconnected);
                std::lock_guard<std::mutex> lock(mutex_);
                ++relogins_;
            },
            "SessionTest::reconnected"));
    }

    ~Client() {
        if (!started_) return;
        if (plugin_) plugin_->uninit();
        plugin_.reset();
        connections_.clear();
        platform_->setQuitHook(nullptr);
        platform_.reset();
        host_.stop();
    }

    // The first stage, the login and the second stage; false when a step did not finish.
    bool signIn() {
        if (!started_) return false;
        plugin_ = Framework::GetObjBase()->getObject<ZefCore::IHubAddon>(Keys::kHubAddon);
        if (!plugin_) return false;
        plugin_->init();
        if (!ZefTest::drainLogicThread()) return false;
        auto login = get<ZefCore::ILoginManager>(Keys::kLoginManager);
        if (!login) return false;
        auto record = boost::make_shared<Data::LoginInfo>();
        record->loginType = 0;
        record->loginMode = 1;
        record->status = Data::LoginInfo::kDefaultStatus;
        record->account = kAccount;
        record->credential = kPassword;
        login->setPreLoginReady(true);
        login->login(record);
        if (!ZefTest::eventually([this] { return logins() == 1; })) return false;
        platform_->setConnectionState(3);
        plugin_->initAfterLogin();
        return ZefTest::drainLogicThread();
    }

    template <class I>
    std::shared_ptr<I> get(const wchar_t* key) {
        return Framework::GetObjBase()->getObject<I>(key);
    }

    int logins() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logins_;
    }
    int relogins() {
        std::lock_guard<std::mutex> lock(mutex_);
        return relogins_;
    }
    int quits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return quits_;
    }
    // The host's run mode gains or loses the away bit, as the desktop reports the user's absence.
    void setAway(bool away) {
        const uint32_t mode = platform_->getRunMode();
        platform_->setRunMode(away ? (mode | kAway) : (mode & ~kAway));
    }

    // The buddies the user-information cache holds, by uid, with their statuses.
    std::map<uint64_t, unsigned> buddies() {
        std::map<uint64_t, unsigned> out;
        auto users = get<ZefCore::IUserInfoManager>(Keys::kUserInfoManager);
        if (!users) return out;
        std::vector<boost::shared_ptr<Data::UserInfo>> list;
        users->getBuddyList(list);
        for (const auto& user : list) out[user->uid] = user->status;
        return out;
    }
    std::map<uint64_t, std::string> tags() {
        std::map<uint64_t, std::string> out;
        auto manager = get<ZefCore::ITagManager>(Keys::kTagManager);
        if (!manager) return out;
        std::vector<boost::shared_ptr<Data::TagInfo>> list;
        manager->getTagList(list, true);
        for (const auto& tag : list) out[tag->id] = tag->name;
        return out;
    }
    std::map<uint64_t, std::set<uint64_t>> discussions() {
        std::map<uint64_t, std::set<uint64_t>> out;
        auto manager = get<ZefCore::IDiscussionManager>(Keys::kDiscussionManager);
        if (!manager) return out;
        std::vector<boost::shared_ptr<Data::DiscussionInfo>> list;
        manager->getDiscussionList(list);
        for (const auto& d : list) out[d->id] = d->members;
        return out;
    }

private:
    ZefHost::HostSetup host_;
    bool started_ = false;
    std::shared_ptr<Framework::ZefPlatform> platform_;
    std::shared_ptr<ZefCore::IHubAddon> plugin_;
    std::vector<std::shared_ptr<void>> connections_;
    std::mutex mutex_;
    int logins_ = 0;
    int relogins_ = 0;
    int quits_ = 0;
};

// What the world says alice should see.
std::map<uint64_t, unsigned> worldBuddies(const World& world) {
    std::map<uint64_t, unsigned> out;
    for (const auto& buddy : world.accounts.at(kUid).buddies) out[buddy.first] = world.users.at(buddy.first).status;
    return out;
}
std::map<uint64_t, std::string> worldTags(const World& world) { return world.accounts.at(kUid).tags; }
std::map<uint64_t, std::set<uint64_t>> worldDiscussions(const World& world) {
    std::map<uint64_t, std::set<uint64_t>> out;
    for (const auto& d : world.discussions) {
        if (d.second.members.count(kUid) != 0) out[d.first] = d.second.members;
    }
    return out;
}

class SessionTest : public ::testing::Test {
protected:
    // Waits for `condition`, moving the module's clock on a little whenever it does not hold yet
    // (the batched requests and a token wait run on it).
    bool pump(const std::function<bool()>& condition, int steps = 120) {
        for (int i = 0; i < steps; ++i) {
            if (ZefTest::eventually(condition, 200ms)) return true;
            clock.advance(500ms);
        }
        return condition();
    }

    bool worldArrived(Client& client, const SessionServer& server) {
        const World world = server.world();
        return client.buddies() == worldBuddies(world) && client.tags() == worldTags(world) &&
               client.discussions() == worldDiscussions(world);
    }

    Clock::TestClock clock;
    ZefTest::LogCapture log;
    ZefTest::TempDir data;
};

TEST_F(SessionTest, AThousandBuddiesArriveAndASecondSignInFetchesNoUnchangedList) {
    auto server = serve(World::generate(1000));
    const World world = server->world();
    const std::vector<std::string> lists = {"buddy_uids", "buddy_info", "tags", "relations", "discussions",
                                            "members", "user_data", "my_full", "zef"};
    std::map<std::string, unsigned> firstRun;
    {
        Client client(*server, data.path());
        ASSERT_TRUE(client.signIn());
        ASSERT_TRUE(pump([&] { return worldArrived(client, *server); }));
        EXPECT_EQ(client.buddies().size(), 1000u);
        size_t online = 0;
        for (const auto& buddy : client.buddies()) online += buddy.second != 0 ? 1 : 0;
        EXPECT_GT(online, 250u) << "their statuses came with them";
        // The batched Zef records of every buddy (asked 2 s after the list came).
        ASSERT_TRUE(pump([&] { return server->stats().sent["zef"] >= 1000; }));

        // Downloads of the session come from the server's HTTP side: a buddy's picture, a game's
        // record.
        auto users = client.get<ZefCore::IUserInfoManager>(Keys::kUserInfoManager);
        std::wstring picture;
        users->getUserAvatarPath(10000001, picture);
        EXPECT_TRUE(pump([&] {
            std::wstring path;
            return users->getUserAvatarPath(10000001, path);
        }));
        auto games = client.get<ZefCore::IUserGameInfoManager>(Keys::kUserGameInfoManager);
        std::string name;
        games->getGameName(3001, name);
        EXPECT_TRUE(pump([&] {
            std::string now;
            games->getGameName(3001, now);
            return now == "Star Rally";
        }));

        auto db = client.get<Database::IDatabaseManager>(Keys::kDatabaseManager);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->flush());
        std::set<uint64_t> stored;
        ASSERT_TRUE(db->getBuddyUidList(stored));
        EXPECT_EQ(stored.size(), 1000u);
        std::map<uint64_t, Data::TagInfo> storedTags;
        ASSERT_TRUE(db->getTagList(storedTags));
        EXPECT_EQ(storedTags.size(), worldTags(world).size());
        std::vector<Data::DiscussionInfo> storedDiscussions;
        ASSERT_TRUE(db->getDiscussionList(storedDiscussions));
        EXPECT_EQ(storedDiscussions.size(), worldDiscussions(world).size());
        for (const std::string& list : lists) firstRun[list] = server->stats().sent[list];
    }
    for (const char* list : {"buddy_uids", "buddy_info", "tags", "relations", "discussions", "members", "my_full"}) {
        EXPECT_GT(firstRun[list], 0u) << list << " went out on the first sign-in";
    }

    // The same database again: the world comes from it, and the server is asked for nothing that
    // did not change.
    const SessionServer::Stats before = server->stats();
    {
        Client client(*server, data.path());
        ASSERT_TRUE(client.signIn());
        ASSERT_TRUE(pump([&] {
            const SessionServer::Stats now = server->stats();
            return count(now.unchanged, "buddy_info") > count(before.unchanged, "buddy_info") &&
                   count(now.unchanged, "zef") >= count(before.unchanged, "zef") + 1000;
        }));
        EXPECT_TRUE(worldArrived(client, *server));
        SessionServer::Stats after = server->stats();
        for (const std::string& list : lists) EXPECT_EQ(after.sent[list], firstRun[list]) << list << " went out again";
        EXPECT_EQ(after.logins, 2u);
        EXPECT_EQ(after.unknownCommands, 0u) << "every command of the session has its answer";
    }
}

TEST_F(SessionTest, AHandWrittenWorldGivesExactlyItsRecords) {
    World world;
    std::string error;
    ASSERT_TRUE(World::parse(R"({
      "users": [
        {"uid": 2001, "name": "bob", "status": 8714, "remark": "Bobby"},
        {"uid": 2002, "name": "carol"},
        {"uid": 2003, "name": "dave", "status": 8707, "apps": [77]}
      ],
      "tags": [{"id": 40, "name": "Raiders", "members": [2001, 2003]}],
      "discussions": [{"id": 900, "name": "Raid night", "members": [2001, 2002]}],
      "games": [{"id": 77, "name": "Star Rally"}]
    })", "world.json", world, error)) << error;
    auto server = serve(world);
    Client client(*server, data.path());
    ASSERT_TRUE(client.signIn());
    ASSERT_TRUE(pump([&] { return worldArrived(client, *server); }));
    EXPECT_EQ(client.buddies(), (std::map<uint64_t, unsigned>{{2001, 8714}, {2002, 0}, {2003, 8707}}));
    EXPECT_EQ(client.tags(), (std::map<uint64_t, std::string>{{40, "Raiders"}}));
    EXPECT_EQ(client.discussions(), (std::map<uint64_t, std::set<uint64_t>>{{900, {kUid, 2001, 2002}}}));
    auto users = client.get<ZefCore::IUserInfoManager>(Keys::kUserInfoManager);
    boost::shared_ptr<Data::UserInfo> bob;
    ASSERT_TRUE(users->getUserInfo(2001, bob));
    EXPECT_EQ(bob->name, "bob");
    EXPECT_EQ(bob->remarkName, "Bobby");
    auto tags = client.get<ZefCore::ITagManager>(Keys::kTagManager);
    EXPECT_TRUE(tags->doesUserHaveTag(2003, 40));
    EXPECT_FALSE(tags->doesUserHaveTag(2002, 40));
}

TEST_F(SessionTest, EveryDropIsFollowedByASignInAgainAndTheWorldStaysRight) {
    SessionServer::Options options;
    options.dropEvery = 1s;
    options.statusPushesPerSecond = 5;
    auto server = serve(World::generate(50), options);
    Client client(*server, data.path());
    ASSERT_TRUE(client.signIn());
    ASSERT_TRUE(pump([&] { return worldArrived(client, *server); }));

    // Ten seconds of the server's time: a drop every second, statuses changing in between.
    for (unsigned second = 1; second <= 10; ++second) {
        SCOPED_TRACE(second);
        const unsigned infos = server->stats().commands[276];
        server->advance(1s);
        ASSERT_EQ(server->stats().drops, second);
        // Signed in again, and the login information asked for again once connected.
        ASSERT_TRUE(pump([&] {
            return client.relogins() == static_cast<int>(second) && server->stats().commands[276] > infos;
        }));
    }
    EXPECT_EQ(server->stats().logins, 11u);
    EXPECT_GE(server->stats().statusChanges, 50u);
    // The statuses pushed while the connection was down come with the buddy list again.
    EXPECT_TRUE(pump([&] { return worldArrived(client, *server); }));
    EXPECT_EQ(client.quits(), 0);
    EXPECT_EQ(server->stats().unknownCommands, 0u);
}

TEST_F(SessionTest, GarbledRepliesEndNoSession) {
    SessionServer::Options options;
    options.garbageEvery = 5;
    auto server = serve(World::generate(30), options);
    {
        Client client(*server, data.path());
        ASSERT_TRUE(client.signIn());
        ASSERT_TRUE(pump([&] { return server->stats().garbage >= 3; }));
        // Twenty more seconds of the module's time: the batches, a token wait that lost its reply,
        // the heartbeat.
        for (int i = 0; i < 40; ++i) clock.advance(500ms);
        EXPECT_TRUE(ZefTest::eventually([&] { return log.contains("parse_pkt_failed"); }));
        EXPECT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(client.quits(), 0);
        EXPECT_EQ(client.logins(), 1);
        EXPECT_EQ(server->login().loggedInConnections().size(), 1u) << "still signed in on its one connection";
    }
    EXPECT_EQ(server->stats().logins, 1u);
}

// --- Two clients of one account ------------------------------------------------------------------

// Another client of alice's, on another machine: it speaks the protocol itself, and what it
// changes reaches the module's client only as the server relays it (push 496).
class OtherClient {
public:
    explicit OtherClient(SessionServer& server) : net_(server.address()) {}

    bool signIn() {
        if (!net_.connect()) return false;
        LoginTest::PrepareArgs args;
        args.account = kAccount;
        return net_.signIn(args, kPassword).uid() == kUid;
    }
    // Sends and waits for the answer: its result code (0xFFFFFFFF when none came).
    uint32_t send(unsigned command, boost::shared_ptr<google::protobuf::MessageLite> message) {
        const LoginTest::Answer answer = net_.call(command, std::move(message));
        return answer.arrived ? answer.header.err() : 0xFFFFFFFFu;
    }

private:
    LoginTest::Client net_;
};

// Runs `work` on the module's logic thread and waits for it: what the module's client receives
// meanwhile is handled only after it.
bool onLogicThread(const std::function<void()>& work) {
    auto done = boost::make_shared<ZefTest::Event>();
    ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[work, done] {
             work();
             done->set();
         },
         "SessionTest::onLogicThread"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    return done->wait();
}

// The user chooses "busy" on the other client while this one is away; coming back, this client
// keeps that choice instead of uploading its own older one over it for every client.
TEST_F(SessionTest, AStatusChosenOnAnotherClientSurvivesComingBackFromAway) {
    constexpr uint32_t kBusy = 0x2202;
    auto server = serve(World::generate(5));
    Client client(*server, data.path());
    ASSERT_TRUE(client.signIn());
    auto myInfo = client.get<ZefCore::IMyInfoManager>(Keys::kMyInfoManager);
    ASSERT_TRUE(myInfo);
    // My record has come: the status stack starts from it.
    ASSERT_TRUE(pump([&] {
        boost::shared_ptr<Data::UserInfo> mine;
        return worldArrived(client, *server) && myInfo->getMyUserInfo(mine) && mine->hasFullInfo;
    }));
    const unsigned uploads = server->stats().commands[293];

    client.setAway(true);
    ASSERT_TRUE(pump([&] { return server->stats().commands[293] == uploads + 1; }));
    OtherClient other(*server);
    ASSERT_TRUE(other.signIn());
    auto busy = boost::make_shared<ZefData::UserStatusUpdateRequest>();
    busy->mutable_status()->set_uid(kUid);
    busy->mutable_status()->set_online_status(kBusy);
    busy->mutable_status()->add_app_status_lists()->set_app_class(1);
    ASSERT_EQ(other.send(293, busy), 0u);
    ASSERT_TRUE(pump([&] {
        unsigned status = 0;
        return myInfo->getMyStatus(status) && status == kBusy;
    }));

    client.setAway(false);
    // Whatever coming back sent went out on the logic thread; a request sent behind it on the same
    // connection is answered only after it.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const unsigned markers = server->stats().commands[ZefData::Cmd::kUserAccountInfoGet];
    ASSERT_TRUE(myInfo->sendUserAccountInfoGetRequest());
    ASSERT_TRUE(pump([&] { return server->stats().commands[ZefData::Cmd::kUserAccountInfoGet] > markers; }));
    EXPECT_EQ(server->stats().commands[293], uploads + 2) << "nothing uploaded over the other client's choice";
    EXPECT_EQ(server->world().users.at(kUid).status, kBusy);
    unsigned status = 0;
    EXPECT_TRUE(myInfo->getMyStatus(status));
    EXPECT_EQ(status, kBusy);
}

// A client setting changed on the other client while this one was signed out reaches it at its
// next sign-in, also when this client saves a setting of its own before its login information
// is answered: the reply to that save must not make the stored list look current.
TEST_F(SessionTest, ASettingChangedOnAnotherClientIsFetchedDespiteAnEarlySave) {
    auto server = serve(World::generate(5));
    {
        Client client(*server, data.path());
        ASSERT_TRUE(client.signIn());
        // The client settings' list is stored with its version.
        auto versions = client.get<ZefCore::IVersionControlManager>(Keys::kVersionControlManager);
        ASSERT_TRUE(versions);
        ASSERT_TRUE(pump([&] { return worldArrived(client, *server) && versions->getListVersion(4) > 0; }));
        ASSERT_TRUE(client.get<ZefCore::ISettingsManager>(Keys::kSettingsManager)->getSettings()->keepMessageHistory);
    }

    OtherClient other(*server);
    ASSERT_TRUE(other.signIn());
    auto history = boost::make_shared<ZefData::UserDataSetRequest>();
    auto* item = history->add_items();
    item->set_key(Config::Ids::kKeepMessageHistory);
    item->set_value("0");
    ASSERT_EQ(other.send(301, history), 0u);

    // Signed in again: the sound is switched off as soon as the settings are shown, before the
    // login information comes.
    Client client(*server, data.path());
    std::atomic<bool> saved{false};
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    std::shared_ptr<void> early = signals->connect<NamedSignals::SettingsUpdated::Sig>(
        NamedSignals::SettingsUpdated::name,
        [&saved](boost::shared_ptr<Data::SettingsInfo> shown) {
            if (!shown || saved.exchange(true)) return;
            auto edited = boost::make_shared<Data::SettingsInfo>(*shown);
            edited->enableSound = false;
            Framework::GetObjBase()->getObject<ZefCore::ISettingsManager>(Keys::kSettingsManager)->saveSettings(edited);
        },
        "SessionTest::earlySave");
    const unsigned infos = server->stats().commands[276];
    ASSERT_TRUE(client.signIn());
    ASSERT_TRUE(saved.load());
    auto settings = client.get<ZefCore::ISettingsManager>(Keys::kSettingsManager);
    ASSERT_TRUE(pump([&] { return server->stats().commands[276] > infos && !settings->getSettings()->enableSound; }));
    EXPECT_TRUE(pump([&] { return !settings->getSettings()->keepMessageHistory; }, 20));
    early.reset();
}

// The user switches the language here while the other client makes the same change, and the
// server relays that change before it answers this client's own: the application restarts into
// the new language all the same, once.
TEST_F(SessionTest, ALanguageChosenHereRestartsAlsoWhenTheOtherClientsCopyCameFirst) {
    auto server = serve(World::generate(5));
    Client client(*server, data.path());
    ASSERT_TRUE(client.signIn());
    // The sign-in hands the machine's language to the server (the account has none yet).
    ASSERT_TRUE(pump([&] { return worldArrived(client, *server) && server->stats().commands[299] > 0; }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    auto settings = client.get<ZefCore::ISettingsManager>(Keys::kSettingsManager);
    ASSERT_TRUE(settings);
    auto edited = settings->getSettings();
    ASSERT_EQ(edited->language, "en");
    edited->language = "de";
    ASSERT_EQ(edited->region.size(), 2u);
    const std::string codes = "de" + edited->region;
    uint32_t value = 0;
    for (char c : codes) value = (value << 8) | static_cast<unsigned char>(c);

    OtherClient other(*server);
    ASSERT_TRUE(other.signIn());
    auto theirs = boost::make_shared<ZefData::UserSettingSetRequest>();
    auto* setting = theirs->add_settings();
    setting->set_setting_type(3);
    setting->set_setting_value(value);
    const unsigned uploads = server->stats().commands[299];
    uint32_t theirResult = 0xFFFFFFFFu;
    // Both on the logic thread: the relayed copy is handled only after this client's own upload
    // went out, so it arrives between that upload and its reply.
    ASSERT_TRUE(onLogicThread([&] {
        theirResult = other.send(299, theirs);
        settings->saveSettings(edited);
    }));
    ASSERT_EQ(theirResult, 0u);
    ASSERT_TRUE(pump([&] { return server->stats().commands[299] == uploads + 2; }));
    EXPECT_TRUE(pump([&] { return client.quits() == 1; }, 20));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(client.quits(), 1);
    EXPECT_EQ(settings->getSettings()->language, "de");
}

}  // namespace
