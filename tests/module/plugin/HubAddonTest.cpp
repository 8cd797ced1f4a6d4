/*
 * Drives the plug-in through init, initAfterLogin and uninit against recording managers, and
 * checks what its two stages do, in which order and on which thread. The managers write their
 * creation and calls into one shared journal; a test registers them, makes the plug-in, calls it,
 * lets posted work run with settle() and compares the journal with the expected lists.
 * Registration comes first because the stages fetch managers by key. A derived fixture puts a fake
 * machine behind the hardware report and reads its records and log lines. The last test checks the
 * server time's fallback without the plug-in.
 */
#include "module/plugin/HubAddon.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/appinfo/AppInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/OsInfo.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ServerTime.h"
#include "runtime/load/Registration.h"
#include "tests/module/plugin/ManagerDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace ZefTest;
using ZefCore::HubAddon;
using ZefCore::IHubAddon;

// The host layer, recording managers under the module's keys, and the plug-in object registered
// under its own key (so the typed getters hand it the managers to keep).
class HubAddonTest : public ::testing::Test {
protected:
    // Tests that leave managers out make the plug-in ask for keys nobody registered, so the hook
    // swallows load failures for the length of a test.
    void SetUp() override {
        Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
        pluginHandle = ZefCore::registerModuleClass<IHubAddon, HubAddon>(Keys::kHubAddon);
    }
    // The fixture's plug-in reference goes first, while the managers it may still use are
    // registered; their handles follow.
    void TearDown() override {
        plugin.reset();
        handles.clear();
        Framework::GetObjBase()->setLoadFailureHook(nullptr);
    }

    // Every manager but the ones named in `missing`.
    void registerManagers(const std::vector<std::string>& missing = {}) {
        // True unless the name is listed in `missing`; with the default empty list every double is
        // registered.
        auto want = [&](const std::string& name) {
            return std::find(missing.begin(), missing.end(), name) == missing.end();
        };
        using namespace ZefCore;
// The name does two jobs: `missing` is matched against it, and it begins the journal entries, as
// in "new Tag" and "Tag.initFromDatabase". The expected lists and without() therefore have to use
// the same spelling.
#define ZEF_DOUBLE(Interface, Double, key, name) \
    if (want(name)) handles.push_back(registerDouble<Interface, Double>(key, journal, name));
        ZEF_DOUBLE(IMyInfoManager, MyInfoDouble, Keys::kMyInfoManager, "MyInfo")
        ZEF_DOUBLE(INetworkRouterManager, NetworkRouterDouble, Keys::kNetworkRouterManager, "NetworkRouter")
        ZEF_DOUBLE(ISoundManager, CreatedOnly<ISoundManager>, Keys::kSoundManager, "Sound")
        ZEF_DOUBLE(IRegionManager, CreatedOnly<IRegionManager>, Keys::kRegionManager, "Region")
        ZEF_DOUBLE(IAvatarManager, AvatarDouble, Keys::kAvatarManager, "Avatar")
        ZEF_DOUBLE(ILoginManager, LoginDouble, Keys::kLoginManager, "Login")
        ZEF_DOUBLE(ILoginHistoryManager, LoginHistoryDouble, Keys::kLoginHistoryManager, "LoginHistory")
        ZEF_DOUBLE(IUpdateCheckManager, CreatedOnly<IUpdateCheckManager>, Keys::kUpdateCheckManager, "UpdateCheck")
        ZEF_DOUBLE(IModuleSwitchManager, CreatedOnly<IModuleSwitchManager>, Keys::kModuleSwitchManager, "ModuleSwitch")
        ZEF_DOUBLE(IUserGameInfoManager, DatabaseLoaded<IUserGameInfoManager>, Keys::kUserGameInfoManager, "UserGameInfo")
        ZEF_DOUBLE(ISessionManager, SessionDouble, Keys::kSessionManager, "Session")
        ZEF_DOUBLE(IUserInfoManager, DatabaseLoaded<IUserInfoManager>, Keys::kUserInfoManager, "UserInfo")
        ZEF_DOUBLE(IVersionControlManager, VersionControlDouble, Keys::kVersionControlManager, "VersionControl")
        ZEF_DOUBLE(ISettingsManager, SettingsDouble, Keys::kSettingsManager, "Settings")
        ZEF_DOUBLE(IDiscussionAvatarManager, CreatedOnly<IDiscussionAvatarManager>, Keys::kDiscussionAvatarManager, "DiscussionAvatar")
        ZEF_DOUBLE(ITagManager, DatabaseLoaded<ITagManager>, Keys::kTagManager, "Tag")
        ZEF_DOUBLE(IDiscussionManager, DatabaseLoaded<IDiscussionManager>, Keys::kDiscussionManager, "Discussion")
        ZEF_DOUBLE(IThemeManager, CreatedOnly<IThemeManager>, Keys::kSkinManager, "Theme")
        ZEF_DOUBLE(IAppUpdateManager, CreatedOnly<IAppUpdateManager>, Keys::kAppUpdateManager, "AppUpdate")
        ZEF_DOUBLE(IVoiceEngineManager, VoiceDouble, Keys::kVoiceEngineManager, "VoiceEngine")
        ZEF_DOUBLE(AutoTask::IAutoTaskManager, AutoTaskDouble, Keys::kAutoTaskManager, "AutoTask")
#undef ZEF_DOUBLE
        if (want("Stats")) {
            // Kept out of the macro because this double takes one more argument: the list through
            // which the tests later reach the instance and its records.
            handles.push_back(registerDouble<IStatsManager, StatsDouble>(Keys::kStatsManager, journal, "Stats", &stats));
        }
    }

    // The object is also kept in `plugin`, so a test that wants to let go of it has to reset that
    // member as well as any reference of its own.
    std::shared_ptr<IHubAddon> makePlugin() {
        plugin = Framework::GetObjBase()->getObject<IHubAddon>(Keys::kHubAddon);
        return plugin;
    }
    // The cast holds because the classes registered under this key are HubAddon or derived from
    // it. Call makePlugin() first, as a null `plugin` would be dereferenced.
    HubAddon& hub() { return *static_cast<HubAddon*>(plugin.get()); }

    // Lets everything the stages posted run, the report's hop through a worker included.
    void settle() {
        // One drain is not enough: work that hops from the logic thread to a worker and back is
        // not queued yet when the first drain ends. The pause gives the worker time to post, and
        // the next round runs what it posted. A failed ASSERT leaves settle() but not the test
        // that called it.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(drainLogicThread());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Gives the entries that remain when the named managers do not exist: both their creation and
    // their calls go. `entries` is taken by value, so the shared lists stay as they are.
    std::vector<std::string> without(std::vector<std::string> entries, const std::vector<std::string>& names) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::string& e) {
                                         for (const auto& n : names) {
                                             // rfind from position 0 is a starts-with test. The
                                             // full match and the dot keep similar names apart:
                                             // "Login" removes "new Login" and "Login.getLoginUid"
                                             // but leaves "new LoginHistory".
                                             if (e == "new " + n || e.rfind(n + ".", 0) == 0) return true;
                                         }
                                         return false;
                                     }),
                      entries.end());
        return entries;
    }

    // Members are destroyed in reverse order: the plug-in reference and the registrations go
    // before the journal the doubles write to, and the host goes last.
    TestHost host;
    Journal journal;
    // Plain pointers that own nothing, so read them while the statistics double is still alive.
    std::vector<StatsDouble*> stats;
    std::vector<std::shared_ptr<void>> handles;
    // Held apart from `handles` so that a test can register another plug-in class under the key
    // without touching the managers.
    std::shared_ptr<void> pluginHandle;
    std::shared_ptr<IHubAddon> plugin;
};

// The first stage shows up as creations alone, and their order is part of what is compared.
const std::vector<std::string> kFirstStage = {
    "new MyInfo", "new NetworkRouter", "new Sound", "new Region", "new Avatar", "new Login",
    "new LoginHistory", "new UpdateCheck", "new ModuleSwitch", "new Stats", "new UserGameInfo",
};

// Nine managers are created before the user's id is read, and that id reaches MyInfo before
// anything is loaded from the database. The stored versions are loaded before the login
// information is requested. The voice engine and the periodic tasks come last, so
// "AutoTask.startTask(token_update)" marks a finished stage.
const std::vector<std::string> kSecondStage = {
    "new Session", "new UserInfo", "new VersionControl", "new Settings", "new DiscussionAvatar", "new Tag",
    "new Discussion", "new Theme", "new AppUpdate",
    "Login.getLoginUid",
    "MyInfo.setLoginData(1234567,2)",
    "MyInfo.initFromDatabase",
    "Session.initFromDatabase",
    "Session.sendTokenRequests",
    "VersionControl.initFromDatabase",
    "Settings.loadSettings",
    "UserInfo.initFromDatabase",
    "MyInfo.sendUserAccountInfoGetRequest",
    "Tag.initFromDatabase",
    "Discussion.initFromDatabase",
    "Avatar.loadRecommendedAvatarCategories",
    "UserGameInfo.initFromDatabase",
    "VersionControl.requestLoginInfo",
    "new VoiceEngine",
    "VoiceEngine.initialize",
    "new AutoTask",
    "AutoTask.startTask(heartbeat)",
    "AutoTask.startTask(token_update)",
};

// The first list is copied on the way in, so appending to it leaves the constants unchanged for
// other tests.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both calls come from a thread that is neither the test's nor the logic thread, so a stage that
// ran directly on its caller would show up in offLogicThread().
TEST_F(HubAddonTest, StagesRunOnTheLogicThreadInOrder) {
    registerManagers();
    makePlugin();
    std::vector<std::string> fromCaller;
    std::thread caller([&] {
        plugin->init();
        plugin->initAfterLogin();
        fromCaller = journal.entries();  // both returned before anything was created
    });
    caller.join();
    settle();
    EXPECT_TRUE(fromCaller.size() <= kFirstStage.size());  // the logic thread may have started meanwhile
    EXPECT_EQ(journal.entries(), concat(kFirstStage, kSecondStage));
    EXPECT_TRUE(journal.offLogicThread().empty());
    EXPECT_TRUE(hub().initAfterLoginDone());
    // The app-info manager belongs to the host and writes no journal, so what the stages told it
    // is read from its state.
    EXPECT_EQ(host.host().appInfoManager()->gameModuleKey(), L"playaddon.dll@playaddon");
}

// Without a login manager there is no user to ask for, yet MyInfo must still be given its login
// data, with zeros for both values.
TEST_F(HubAddonTest, UnknownUserGivesZeros) {
    registerManagers({"Login"});
    makePlugin();
    plugin->init();
    plugin->initAfterLogin();
    settle();
    const auto entries = journal.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "MyInfo.setLoginData(0,0)"), entries.end());
}

TEST_F(HubAddonTest, MissingManagersAreSkippedAndTheRestStillRuns) {
    const std::vector<std::string> missing = {"Login", "Session", "Settings", "Tag", "VoiceEngine", "Stats"};
    registerManagers(missing);
    makePlugin();
    plugin->init();
    plugin->initAfterLogin();
    settle();
    std::vector<std::string> expected = without(concat(kFirstStage, kSecondStage), missing);
    // MyInfo is present, so without() keeps its call, but the arguments came from the missing
    // login manager and turn from (1234567,2) into (0,0).
    std::replace(expected.begin(), expected.end(), std::string("MyInfo.setLoginData(1234567,2)"),
                 std::string("MyInfo.setLoginData(0,0)"));
    EXPECT_EQ(journal.entries(), expected);
    EXPECT_TRUE(hub().initAfterLoginDone());
}

TEST_F(HubAddonTest, UninitFollowsItsOrderAndTellsTheAppInfoManager) {
    registerManagers();
    makePlugin();
    plugin->init();
    settle();
    // Drops the first stage's creations, so that the comparison below sees uninit's own calls
    // alone.
    journal.clear();
    plugin->uninit();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Avatar.uninitialize", "Stats.storeUnsentStatsToDB"}));
    // The value is whether the second stage had completed. It is false here because initAfterLogin
    // was not called.
    ASSERT_TRUE(host.host().appInfoManager()->lastUninit().has_value());
    EXPECT_FALSE(*host.host().appInfoManager()->lastUninit());

    // Once the second stage has completed, the app-info manager hears true.
    auto second = Framework::GetObjBase()->getObject<IHubAddon>(Keys::kHubAddon);
    // Both references have to go before makePlugin(); while one is held, the registry could hand
    // back the object that has already been stopped.
    plugin.reset();
    second.reset();
    makePlugin();
    plugin->init();
    plugin->initAfterLogin();
    settle();
    plugin->uninit();
    EXPECT_TRUE(*host.host().appInfoManager()->lastUninit());
}

TEST_F(HubAddonTest, UninitBeforeInitStillStops) {
    registerManagers();
    makePlugin();
    plugin->uninit();
    // The avatar manager is made only to be told to stop.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"new Avatar", "Avatar.uninitialize"}));
    // Without a first stage the app-info manager is not told at all, which differs from being told
    // false.
    EXPECT_FALSE(host.host().appInfoManager()->lastUninit().has_value());
}

TEST_F(HubAddonTest, PostedStagesThatHaveNotRunNeverRunAfterUninit) {
    registerManagers();
    makePlugin();
    {
        // Holds the logic thread so that both stages stay queued while uninit runs. uninit has to
        // return during that time, because release() comes after it; waiting there for the queue
        // would hang the test.
        ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        plugin->init();
        plugin->initAfterLogin();
        plugin->uninit();
        blocker.release();
    }
    // The queued tasks get their turn now, and the journal must not grow from them.
    settle();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"new Avatar", "Avatar.uninitialize"}));
    EXPECT_FALSE(hub().initAfterLoginDone());
}

// The two threads race, so the test accepts either winner: the second stage ran completely before
// the stop, or not at all. A stage cut in half is what it rules out.
TEST_F(HubAddonTest, UninitWaitsForAStageRunningOnTheLogicThread) {
    registerManagers();
    makePlugin();
    plugin->init();
    settle();
    // uninit from another thread while the second stage runs: neither may see the other's half.
    std::thread stage([&] { plugin->initAfterLogin(); });
    plugin->uninit();
    stage.join();
    settle();
    const auto entries = journal.entries();
    // Storing the statistics is uninit's last journal entry, so a stage entry found behind it
    // would have run after the stop.
    const auto stop = std::find(entries.begin(), entries.end(), "Stats.storeUnsentStatsToDB");
    ASSERT_NE(stop, entries.end());
    // Whatever ran of the second stage ran wholly before the stop.
    const auto lastStart = std::find(entries.begin(), entries.end(), "AutoTask.startTask(token_update)");
    if (lastStart != entries.end()) {
        EXPECT_LT(lastStart, stop);
    }
    // "new Session" opens the second stage and the token task closes it, so both must be present
    // or both absent.
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "new Session") == entries.end(), lastStart == entries.end());
}

// Where the plug-in and a manager it keeps were destroyed, and a pause while the plug-in is
// handed the user-info manager to keep, so that the host can let go in the middle of a stage.
struct LifetimeProbe {
    // Address of the manager whose handover is to pause; it is compared and not dereferenced.
    const void* pauseOn = nullptr;
    Event entered;
    Event resume;
    // A default thread id stands for no thread, so a destructor that did not run cannot match the
    // host thread's id.
    std::thread::id pluginGoneOn;
    std::thread::id userInfoGoneOn;
};
// The registry creates the plug-in without arguments, so the probe reaches it through this global.
// It must be set before the plug-in is made and stay valid until both noting destructors have run,
// since they use it unchecked.
LifetimeProbe* g_probe = nullptr;

class PausingHubAddon : public HubAddon {
public:
    ~PausingHubAddon() override { g_probe->pluginGoneOn = std::this_thread::get_id(); }
    // Called while a stage runs, when a typed getter hands over a manager. The stage's thread
    // stops here until the test sets `resume`, and the manager is passed on to be kept only
    // afterwards.
    void registerObj(std::shared_ptr<void> obj) override {
        if (obj.get() == g_probe->pauseOn) {
            g_probe->entered.set();
            g_probe->resume.wait();
        }
        HubAddon::registerObj(std::move(obj));
    }
};

class NotingUserInfo : public UserInfoManagerFake {
public:
    using UserInfoManagerFake::UserInfoManagerFake;
    ~NotingUserInfo() override { g_probe->userInfoGoneOn = std::this_thread::get_id(); }
};

TEST_F(HubAddonTest, AHostLettingGoDuringAStageDestroysThePlugInAndItsManagersOnTheHostThread) {
    LifetimeProbe probe;
    g_probe = &probe;
    registerManagers({"UserInfo"});
    handles.push_back(Framework::GetObjBase()->registerClass(
        Keys::kUserInfoManager,
        [this, &probe]() -> void* {
            // Typed as the interface so that the void pointer holds the interface's address: the
            // deleter below casts back to exactly that type, and `pauseOn` is compared with the
            // same address.
            ZefCore::IUserInfoManager* made = new NotingUserInfo(journal, "UserInfo");
            probe.pauseOn = made;
            return made;
        },
        [](void* p) { delete static_cast<ZefCore::IUserInfoManager*>(p); }));
    // The ordinary plug-in's registration is dropped before the pausing class takes the same key.
    pluginHandle.reset();
    pluginHandle = ZefCore::registerModuleClass<IHubAddon, PausingHubAddon>(Keys::kHubAddon);
    makePlugin();
    plugin->init();
    settle();

    plugin->initAfterLogin();
    // From here on the logic thread stands inside registerObj, in the middle of the second stage.
    ASSERT_TRUE(probe.entered.wait());
    // Another host thread lets go of the only host reference while the stage is paused.
    std::thread::id hostThread;
    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
        hostThread = std::this_thread::get_id();
        // This reset may block until the stage ends, which is why it has a thread of its own; the
        // test thread must stay free to set `resume`.
        plugin.reset();
        dropped = true;
    });
    // The plug-in is out of the registry once the host's reference was the last one; if
    // something else still holds it, the drop returns at once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dropped && Framework::GetObjBase()->findObject<void>(Keys::kHubAddon) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The stage goes on after the wait for the host's reference to go, so its remaining steps run
    // while the host is letting go.
    probe.resume.set();
    dropper.join();
    // Lets the stage's last steps finish before the recorded thread ids are read.
    ASSERT_TRUE(drainLogicThread());
    EXPECT_EQ(probe.pluginGoneOn, hostThread);
    EXPECT_EQ(probe.userInfoGoneOn, hostThread);
    EXPECT_FALSE(Framework::GetObjBase()->findObject<void>(Keys::kHubAddon));
    g_probe = nullptr;
}

// Bit 0x4 decides: a request is due when it was set and is now clear. 0x5 to 0x1 and 0x4 to 0x8
// ask; 0x1 to 0x8 never had it, 0x1 to 0x5 gains it, and 0x4 to 0xC keeps it. The plug-in reacts
// without init() having been called.
TEST_F(HubAddonTest, LeavingTheDisconnectedModeAsksForTheLoginInformationOnce) {
    registerManagers();
    makePlugin();
    auto platform = host.host().platform();
    struct Case {
        uint32_t from, to;
        bool asks;
    } cases[] = {
        {0x1 | 0x4, 0x1, true},
        {0x4, 0x8, true},
        {0x1, 0x8, false},
        {0x1, 0x1 | 0x4, false},
        {0x4, 0x4 | 0x8, false},
    };
    for (const Case& c : cases) {
        platform->setRunMode(c.from);
        settle();
        // Clears the previous case's request; otherwise the second case would count two.
        journal.clear();
        platform->setRunMode(c.to);
        settle();
        const auto entries = journal.entries();
        const auto asks = std::count(entries.begin(), entries.end(), "VersionControl.requestLoginInfo");
        EXPECT_EQ(asks, c.asks ? 1 : 0) << std::hex << c.from << " -> " << c.to;
    }
}

// Needs neither managers nor init(): the notifications work on a plug-in that has just been made.
TEST_F(HubAddonTest, NotificationsEmitTheirSignalsOnTheCallingThread) {
    makePlugin();
    auto manager = SingletonT<Framework::SignalManager2>::getInstance();
    auto a = manager->createSignal<void()>("MainUiReady");
    auto b = manager->createSignal<void(int, int, int, int, int)>("AnimateShowMainUi");
    auto c = manager->createSignal<void()>("MainWindowReadyToShow");
    SignalRecorder recorder;
    recorder.record<void()>("MainUiReady");
    recorder.record<void(int, int, int, int, int)>("AnimateShowMainUi");
    recorder.record<void()>("MainWindowReadyToShow");
    plugin->notifyMainUiReady();
    plugin->animateShowMainUi(1, 2, 3, 4, 5);
    plugin->notifyMainWindowReadyToShow();
    // Nothing is drained before this check, so a signal that was posted instead of emitted
    // directly could be missed.
    EXPECT_EQ(recorder.sequence(), (std::vector<std::string>{"MainUiReady", "AnimateShowMainUi", "MainWindowReadyToShow"}));
    auto calls = recorder.calls<void(int, int, int, int, int)>("AnimateShowMainUi");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(1, 2, 3, 4, 5));
}

// The machine as the report's tests want it.
class FakeOs : public OsInfo::Provider {
public:
    bool getCpuInfo(bool& is64, unsigned& count, std::string& name) override {
        is64 = true;
        count = 8;
        name = "Test CPU";
        return true;
    }
    bool getMemorySize(uint64_t& bytes) override {
        // 16 GiB is 17179869184 bytes, the figure the log shows; the record holds it in MiB,
        // 16384.
        bytes = 16ULL * 1024 * 1024 * 1024;
        return true;
    }
    // Stands for a fact that cannot be read; the report then writes no "hw_info|dx=" line.
    bool getDirectXVersion(unsigned&) override { return false; }
    OsInfo::VersionInfo getOsVersion() override { return {6, 1, 0, 18}; }
    bool getScreenInfo(std::vector<std::pair<int32_t, int32_t>>& s) override {
        s = {{1920, 1080}, {1280, 1024}};
        return true;
    }
    bool getGraphicAdapterInfo(std::vector<std::wstring>& a) override {
        a = {L"GPU A", L"GPU \u00c9", L"GPU C"};
        return true;
    }
    bool getDedicatedGPUMemory(int64_t& bytes) override {
        bytes = gpuMemory;
        return true;
    }
    // Zero counts as unknown even though the call succeeds: the report then leaves out record 15
    // and the "gpuz" line. Set it before init().
    int64_t gpuMemory = 0;
};

class HardwareReportTest : public HubAddonTest {
protected:
    void SetUp() override {
        HubAddonTest::SetUp();
        os = std::make_shared<FakeOs>();
        OsInfo::setProvider(os);
    }
    void TearDown() override {
        // The fake is taken out before the base class tears down, the reverse of SetUp.
        OsInfo::setProvider(nullptr);
        HubAddonTest::TearDown();
    }
    std::shared_ptr<FakeOs> os;
};

TEST_F(HardwareReportTest, RecordsComeInOrderWithTheMachinesFacts) {
    registerManagers();
    host.host().appInfoManager()->setInstalledApp(7, 0);
    host.host().appInfoManager()->setInstalledApp(42, 0);
    auto config = host.config();
    config->setString(Config::Ids::kRealRegion, "EU");
    config->setString(Config::Ids::kSelectedRegion, "NA");
    config->setBool(Config::Ids::kFirstLaunch, true);
    // 6 GiB is 6442450944 bytes in the log and 6144 MiB in record 15.
    os->gpuMemory = 6LL * 1024 * 1024 * 1024;
    LogCapture log;
    makePlugin();
    plugin->init();
    settle();

    ASSERT_EQ(stats.size(), 1u);
    std::vector<std::string> records = stats[0]->records();
    ASSERT_EQ(records.size(), 12u);
    // A record reads as its number, its kind and its value. The number is not the position: record
    // 15 comes seventh, ahead of record 8.
    EXPECT_EQ(records[0], "1:string:7,42@0");
    EXPECT_EQ(records[1], "2:json:bool=true;int=8;string=Test CPU;");
    EXPECT_EQ(records[2], "3:int:16384");  // MiB, so that more than 4 GiB fits
    EXPECT_EQ(records[3], "5:string:6.1.0.18@0");
    EXPECT_EQ(records[4], "6:json:int=2;string=1920*1080,1280*1024;");
    EXPECT_EQ(records[5], "7:string:GPU A,GPU \xc3\x89,GPU C@0");
    EXPECT_EQ(records[6], "15:int:6144");
    // Matched by its beginning alone, like the timestamp in record 14, because the rest is not
    // fixed by this test.
    EXPECT_EQ(records[7].rfind("8:string:/", 0), 0u) << records[7];
    EXPECT_EQ(records[8], "9:bool:true");
    EXPECT_EQ(records[9], "10:int:0");
    EXPECT_EQ(records[10], "11:string:EU/NA@0");
    EXPECT_EQ(records[11].rfind("14:timestamp:", 0), 0u) << records[11];

    // The size of 4 fits the length of the text "7,42", not the two installed apps.
    for (const char* line : {"collecting_hw_info", "installed_apps|size=4", "hw_info|x64=1, cnum=8, name=Test CPU",
                             "hw_info|mem=17179869184", "hw_info|os=6.1.0.18", "hw_info|scrn=(1920x1080)",
                             "hw_info|scrn=(1280x1024)", "hw_info|gpu=GPU A", "hw_info|gpu=GPU C",
                             "hw_info|gpuz=6442450944", "hw_info|hpc=1", "hw_info|jup=0", "info|rg=EU/NA",
                             "first_time_launch_vud"}) {
        EXPECT_EQ(log.count(line), 1u) << line;
    }
    // The equals sign keeps the "gpuz=" line out of this count, which leaves one line for each of
    // the three adapters.
    EXPECT_EQ(log.count("hw_info|gpu="), 3u);
    EXPECT_FALSE(log.contains("hw_info|dx="));
    // Starts as true, so the check below passes only if the stored flag was read back as false.
    bool firstLaunch = true;
    ASSERT_TRUE(config->getBool(Config::Ids::kFirstLaunch, firstLaunch));
    EXPECT_FALSE(firstLaunch);
}

// Two of the twelve records go: 15 because the GPU memory is zero, and 14 because the first-launch
// flag cannot be read. The other ten keep their order.
TEST_F(HardwareReportTest, MissingFactsAndServicesLeaveOutOnlyTheirRecords) {
    registerManagers();
    // No configuration store: a creator that gives nothing stands for one that cannot be had.
    handles.push_back(Framework::GetObjBase()->registerClass(
        Keys::kConfig, []() -> void* { return nullptr; }, [](void*) {}));
    os->gpuMemory = 0;
    LogCapture log;
    makePlugin();
    plugin->init();
    settle();

    ASSERT_EQ(stats.size(), 1u);
    std::vector<std::string> records = stats[0]->records();
    std::vector<std::string> indexes;
    // Keeps the text before the first colon, so "11:string:/@0" gives "11".
    for (const auto& r : records) indexes.push_back(r.substr(0, r.find(':')));
    EXPECT_EQ(indexes, (std::vector<std::string>{"1", "2", "3", "5", "6", "7", "8", "9", "10", "11"}));
    // With neither region known, the slash still stands between two empty names.
    EXPECT_EQ(records[9], "11:string:/@0");
    EXPECT_FALSE(log.contains("hw_info|gpuz"));
    EXPECT_FALSE(log.contains("first_time_launch_vud"));
    // The text stops at the colon before the source line number, so moving code in that file does
    // not break the check.
    EXPECT_EQ(log.count("ZefCore::HubAddon::collectHardwareInfo@HubAddon.cpp:"), 3u);
    EXPECT_EQ(log.count("Failed to get config"), 3u);
}

TEST_F(HardwareReportTest, WithoutStatisticsManagerOnlyTheRecordsAreLost) {
    registerManagers({"Stats"});
    LogCapture log;
    makePlugin();
    plugin->init();
    settle();
    // Ten and not twelve: the GPU memory is zero and no first launch is set here, so records 15
    // and 14 are not made.
    EXPECT_EQ(log.count("invalid_stat_mgr"), 10u);  // one per record made
    EXPECT_EQ(log.count("hw_info|gpu="), 3u);
    EXPECT_TRUE(log.contains("info|rg=/"));
}

TEST(ServerTime, FallsBackToTheLocalClockWithoutTheStore) {
    ZefTest::TempDir noModules;
    // An empty folder gives the registry no module to load the configuration store from. This test
    // has no fixture, so it sets up the process-wide registry itself and has to restore it at the
    // end.
    Framework::GetObjBase()->setModuleFolder(noModules.path());
    Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    ZefTest::LogCapture log;
    ::Clock::TestClock clock;
    clock.setWallSeconds(1600000000);
    EXPECT_EQ(getServerTime(), 1600000000u);
    EXPECT_TRUE(log.contains("get_config_manager_failed"));
    Framework::GetObjBase()->setLoadFailureHook(nullptr);
    Framework::GetObjBase()->setModuleFolder("");
}

}  // namespace
