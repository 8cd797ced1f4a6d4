/*
 * Drives the settings manager through loading, saving, server uploads and relayed changes, and
 * checks its store, its signals and the moment it asks the application to quit. Each test builds a
 * manager with makeManager, usually loads it, then edits a copy of its settings through save,
 * which runs on the logic thread. Uploads end up at a loopback peer, and the test plays the server
 * by answering them or by pushing another client's request. Shared recorders collect quits,
 * replies, pushes and signals; several of them keep counting across managers, so tests with case
 * tables compare against counts taken beforehand. A reply or push counts as handled only after its
 * watcher has seen it and the logic thread has been drained.
 */
#include "Manager/account/SettingsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/RegionManager.h"
#include "Manager/account/VersionControlManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/config/ZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/filesystem/PathHelper.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/framework/NamedSigslot.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/load/Registration.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/RequestOutcomes.h"

namespace {

using namespace ZefData::Cmd;
using Packet = ZefTest::LoopbackPeer::Packet;
namespace Ids = Config::Ids;

// A real store, seen through a wrapper that records every write and can refuse chosen ids.
class RecordingConfig : public Config::IZefConfig {
public:
    // The pointer is not owned. The fixture declares the real store before this wrapper, so it is
    // destroyed after it.
    explicit RecordingConfig(Config::IZefConfig* real) : real_(real) {}

    // Returns a copy taken under the lock, because saves run on the logic thread while the test
    // thread reads. The set grows for the whole life of the wrapper and is never cleared, so a
    // test that wants only the later writes must compare with an earlier copy.
    std::set<uint32_t> written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    // From now on setters for this id return false and the real store keeps its old value, which
    // is how a failed write is simulated. Reads are not affected.
    void refuse(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.insert(id);
    }
    void accept(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.erase(id);
    }

    // Region, reads and data files go straight to the real store. In particular setDataFile
    // neither records nor refuses, so the region list the fixture installs does not show up in
    // written().
    void setRegion(const std::string& region) override { real_->setRegion(region); }
    uint32_t getServerTime() const override { return real_->getServerTime(); }
    uint32_t getAppId() const override { return real_->getAppId(); }
    std::string getDataFile(uint32_t id) const override { return real_->getDataFile(id); }
    bool getBool(uint32_t id, bool& out) const override { return real_->getBool(id, out); }
    bool getInt(uint32_t id, int32_t& out) const override { return real_->getInt(id, out); }
    bool getUInt(uint32_t id, uint32_t& out) const override { return real_->getUInt(id, out); }
    bool getUInt64(uint32_t id, uint64_t& out) const override { return real_->getUInt64(id, out); }
    bool getString(uint32_t id, std::string& out) const override { return real_->getString(id, out); }
    bool getIntList(uint32_t id, std::vector<int32_t>& out) const override { return real_->getIntList(id, out); }
    // The && keeps a refused write away from the real store. An admitted id is recorded before the
    // real write, so it counts as written even if the real store then returns false.
    bool setBool(uint32_t id, bool value) override { return admit(id) && real_->setBool(id, value); }
    bool setInt(uint32_t id, int32_t value) override { return admit(id) && real_->setInt(id, value); }
    bool setUInt(uint32_t id, uint32_t value) override { return admit(id) && real_->setUInt(id, value); }
    bool setUInt64(uint32_t id, uint64_t value) override { return admit(id) && real_->setUInt64(id, value); }
    bool setString(uint32_t id, const std::string& value) override { return admit(id) && real_->setString(id, value); }
    bool decodeDataFile(const std::string& data, std::string& text) const override {
        return real_->decodeDataFile(data, text);
    }
    bool setIntList(uint32_t id, const std::vector<int32_t>& value) override {
        return admit(id) && real_->setIntList(id, value);
    }
    bool setDataFile(uint32_t id, const std::string& bytes) override { return real_->setDataFile(id, bytes); }

private:
    // Tests for refusal before recording, so a refused id leaves no trace in written_. The lock is
    // released on return, before the real store is called, so the wrapper holds no lock of its own
    // during the real write.
    bool admit(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refused_.count(id)) return false;
        written_.insert(id);
        return true;
    }

    Config::IZefConfig* real_;
    mutable std::mutex mutex_;
    std::set<uint32_t> written_;
    std::set<uint32_t> refused_;
};

// Registers an existing object under a key. The factory lambda holds a shared pointer, so the
// object lives at least as long as the registration, and the release function is empty because
// that pointer already owns it. Interface should be named explicitly when the object is of a
// derived class: the void pointer is then made from an Interface pointer and can be turned back
// into one.
template <class Interface>
std::shared_ptr<void> provide(const wchar_t* key, std::shared_ptr<Interface> service) {
    return Framework::GetObjBase()->registerClass(
        key, [service]() -> void* { return service.get(); }, [](void*) {});
}

// A key under which no object can be had (release the key's own handle first: releasing a
// handle withdraws whatever its key holds then).
std::shared_ptr<void> provideNothing(const wchar_t* key) {
    return Framework::GetObjBase()->registerClass(key, []() -> void* { return nullptr; }, [](void*) {});
}

// Runs `work` on the logic thread and waits for it.
void onLogicThread(std::function<void()> work) {
    // The event is shared with the task, so it stays valid for the task even when the wait below
    // gives up first.
    auto done = std::make_shared<ZefTest::Event>();
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[work, done] {
             work();
             done->set();
         },
         "SettingsManagerTest::onLogicThread"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    // A fatal assertion leaves only this helper, not the test that called it; the test goes on
    // with the failure recorded.
    ASSERT_TRUE(done->wait());
}

// The manager on the real host: a store of its own (behind the recording wrapper), the database, the
// platform object, the region and list-version managers, the network manager connected to a
// loopback peer and the request-sync router. My info, the login history, the module switches
// and the voice engine are the shared fakes.
class SettingsManagerTest : public RouterTest::ConnectedHost {
protected:
    // Builds the environment but no manager, so a test can still change the store or the fakes
    // before makeManager.
    void SetUp() override {
        ConnectedHost::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the set-up would go on with a host that is not ready.
        if (HasFatalFailure()) return;
        std::string error;
        real_ = Config::ZefConfig::open(storeDir_.path() + "/config.db", &error);
        ASSERT_TRUE(real_) << error;
        config = std::make_shared<RecordingConfig>(real_.get());
        configHandle_ = provide<Config::IZefConfig>(Keys::kConfig, config);
        // Confirms that lookups now yield the wrapper; otherwise the manager could write past it
        // and the checks on written() would mean nothing.
        ASSERT_EQ(getConfig().get(), config.get());
        // SG and DE carry a main rank and US carries none, so a loaded manager reports the main
        // regions SG, DE and picks SG as the region of an empty store.
        ASSERT_TRUE(config->setDataFile(Ids::kRegionListFile,
                                        "<regionlist><region code='SG' main='1'/><region code='DE' main='2'/>"
                                        "<region code='US'/></regionlist>"));
        // The objects are fetched once and kept, so the accessors at the end of the fixture can
        // cast them to the fakes and a test can adjust the very instance registered here.
        versionsHold_ = getVersionControlManager();
        myInfoHold_ = getMyInfoManager();
        historyHold_ = getLoginHistoryManager();
        switchesHold_ = getModuleSwitchManager();
        voiceHold_ = getVoiceEngineManager();
        // Turns a quit request into a text event holding its arguments. With an empty extra string
        // the usual one reads "quit(0,1,1,)", and its place in the events list shows whether it
        // came before or after "saved".
        host.host().platform()->setQuitHook([this](int a, int b, int c, const std::wstring& extra) {
            events.add("quit(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                       ZefUtils::WideToUtf8(extra) + ")");
        });
        aboutToQuit_.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void()>(
            NamedSignals::AboutToQuit::name,
            [this] {
                // A handler may read the settings: nothing of the manager is locked now.
                std::string language = "<absent>";
                // The preset text survives when the store has no value for the id, which is why
                // tests expect "stored=<absent>" after a quit that involved no language.
                config->getString(Ids::kLanguage, language);
                if (manager) {
                    events.add("AboutToQuit(stored=" + language + ", settings=" + manager->getSettings()->language +
                               ")");
                }
            },
            "SettingsManagerTest::onAboutToQuit"));
        ASSERT_TRUE(signals.record<void(boost::shared_ptr<Data::SettingsInfo>)>("SettingsUpdated"));
        ASSERT_TRUE(signals.record<void(int)>("SettingsFontZoomChanged"));
        ASSERT_TRUE(signals.record<void()>("SettingsEmojiStyleChanged"));
    }

    // The manager goes first, while the network and the host still exist. The quit hook captures
    // this fixture, so it is taken off before the fixture is destroyed.
    void TearDown() override {
        dropManager();
        aboutToQuit_.release();
        host.host().platform()->setQuitHook(nullptr);
        ConnectedHost::TearDown();
    }

    // Replaces the current manager by a new, unloaded one on the same store, which lets a case
    // table start each row afresh. The old one is destroyed first, so two managers never react to
    // the same reply. The recorders are not reset: replies and pushes go on counting from the
    // start of the test.
    void makeManager() {
        dropManager();
        manager = std::make_unique<ZefCore::SettingsManager>();
        // Added after the manager's own handler: once it has seen a reply, the manager has too.
        replyWatcher_ = boost::make_shared<Net::ReplyHandler>(
            [this](const ZefData::ClientPacketHeader& h, unsigned long long, const char*, unsigned, const char*,
                   unsigned) { replies.add(h.cmd()); });
        pushWatcher_ = boost::make_shared<Net::PushHandler>(
            [this](const ZefData::ClientPacketHeader& h, const char*, unsigned) { pushes.add(h.cmd()); });
        network()->addReplyHandler(replyWatcher_);
        network()->addPushHandler(pushWatcher_);
    }
    // Can be called when nothing has been made yet, as the first makeManager does. The watchers
    // are taken off the network before their pointers are cleared, because removal needs those
    // pointers.
    void dropManager() {
        if (replyWatcher_) network()->removeReplyHandler(replyWatcher_);
        if (pushWatcher_) network()->removePushHandler(pushWatcher_);
        replyWatcher_.reset();
        pushWatcher_.reset();
        manager.reset();
    }

    // Saves an edited copy on the logic thread, as the manager's own callers end up doing.
    void save(const std::function<void(Data::SettingsInfo&)>& edit) {
        auto edited = manager->getSettings();
        edit(*edited);
        onLogicThread([&] {
            manager->saveSettings(edited);
            // Added on the same thread right after saveSettings returns. A quit made inside the
            // save therefore stands before "saved" in the list, and one released later by a reply
            // stands after it.
            events.add("saved");
        });
    }

    // Answers one request the peer received, as the server would.
    void answer(const Packet& request, uint32_t err, const google::protobuf::MessageLite& body) {
        ZefData::ClientPacketHeader header = request.header;
        header.set_err(err);
        ASSERT_TRUE(peer.sendPacket(header, body.SerializeAsString()));
    }
    // The count is the total since the test began, not the number of new replies. The drain
    // afterwards is needed because seeing a reply does not yet mean that the work it queued on the
    // logic thread is done.
    void settleReplies(size_t count) {
        ASSERT_TRUE(replies.waitFor(count)) << "replies seen: " << replies.size();
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Leaves out only the "saved" markers. One complete quit therefore gives two entries, the
    // AboutToQuit text and the quit text, not one.
    std::vector<std::string> quitEvents() {
        std::vector<std::string> out;
        for (const std::string& e : events.items()) {
            if (e != "saved") out.push_back(e);
        }
        return out;
    }
    // Reads the store, not the manager's record, so a test can tell whether a value was really
    // written. For string values only.
    std::string stored(uint32_t id) {
        std::string value = "<absent>";
        config->getString(id, value);
        return value;
    }

    ZefTest::TempDir storeDir_;
    std::shared_ptr<Config::ZefConfig> real_;
    std::shared_ptr<RecordingConfig> config;
    std::unique_ptr<ZefCore::SettingsManager> manager;
    NamedSignalHolder named_ = createNamedSignals();
    // Declared before the fakes, which are given a reference to it when they are registered, so
    // that it outlives them.
    ZefTest::Journal journal;
    ZefTest::EventRecorder<std::string> events;
    ZefTest::EventRecorder<unsigned> replies;
    ZefTest::EventRecorder<unsigned> pushes;
    ZefTest::SignalRecorder signals;

    std::shared_ptr<void> regionClass_ =
        ZefCore::registerModuleClass<ZefCore::IRegionManager, ZefCore::RegionManager>(Keys::kRegionManager);
    std::shared_ptr<void> versionClass_ =
        ZefCore::registerModuleClass<ZefCore::IVersionControlManager, ZefCore::VersionControlManager>(
            Keys::kVersionControlManager);
    std::shared_ptr<void> myInfoFake_ = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal);
    std::shared_ptr<void> historyFake_ = ZefTest::registerFake<ZefTest::LoginHistoryManagerFake>(journal);
    std::shared_ptr<void> switchesFake_ = ZefTest::registerFake<ZefTest::ModuleSwitchManagerFake>(journal);
    std::shared_ptr<void> voiceFake_ = ZefTest::registerFake<ZefTest::VoiceEngineManagerFake>(journal);
    std::shared_ptr<void> configHandle_;
    std::shared_ptr<ZefCore::IVersionControlManager> versionsHold_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfoHold_;
    std::shared_ptr<ZefCore::ILoginHistoryManager> historyHold_;
    std::shared_ptr<ZefCore::IModuleSwitchManager> switchesHold_;
    std::shared_ptr<ZefCore::IVoiceEngineManager> voiceHold_;
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> aboutToQuit_;
    boost::shared_ptr<Net::ReplyHandler> replyWatcher_;
    boost::shared_ptr<Net::PushHandler> pushWatcher_;

    // The cast holds only while the fake is the class registered for this manager. A test that
    // resets the hold must not use the accessor afterwards, since it dereferences the pointer.
    ZefTest::MyInfoManagerFake& myInfo() { return static_cast<ZefTest::MyInfoManagerFake&>(*myInfoHold_); }
    ZefTest::LoginHistoryManagerFake& history() {
        return static_cast<ZefTest::LoginHistoryManagerFake&>(*historyHold_);
    }
    ZefTest::ModuleSwitchManagerFake& switches() {
        return static_cast<ZefTest::ModuleSwitchManagerFake&>(*switchesHold_);
    }
};

// --- Loading --------------------------------------------------------------------------------------

TEST_F(SettingsManagerTest, LoadingAnEmptyStoreWritesOnlyTheWrittenBackSwitches) {
    makeManager();
    // Before loading: the record's initial values.
    EXPECT_EQ(manager->getSettings()->dampenerPercentage, 40u);
    EXPECT_FALSE(manager->getSettings()->disableCefProxy);

    manager->loadSettings();
    // The sets must be equal, so this also shows which defaults are not stored. The language is
    // one: the record says "en" while the store still has no language, and later tests rely on
    // that.
    EXPECT_EQ(config->written(), (std::set<uint32_t>{Ids::kKeepMessageHistory, Ids::kAcceptMessagesFromStrangers,
                                                     Ids::kAcceptRequestsFromStrangers, Ids::kEnableSound,
                                                     Ids::kReceiveNudges, Ids::kEnableScreenshotCapture,
                                                     Ids::kHideWhenGameStart, Ids::kNotifyWhenBuddyOnline,
                                                     Ids::kPromptBeforeSavingFile, Ids::kSelectedRegion}));
    // The variable starts with the opposite of the expected value, here and for the prompt below,
    // so a read that left it untouched could not pass.
    bool notify = false;
    EXPECT_TRUE(config->getBool(Ids::kNotifyWhenBuddyOnline, notify));
    EXPECT_TRUE(notify);
    bool prompt = true;
    EXPECT_TRUE(config->getBool(Ids::kPromptBeforeSavingFile, prompt));
    EXPECT_FALSE(prompt);
    EXPECT_EQ(signals.count("SettingsUpdated"), 1u);
    const auto announced = signals.calls<void(boost::shared_ptr<Data::SettingsInfo>)>("SettingsUpdated");
    // A null record would crash the checks that follow, hence the fatal assertion.
    ASSERT_TRUE(std::get<0>(announced[0]));
    EXPECT_EQ(std::get<0>(announced[0])->language, "en");
    EXPECT_EQ(std::get<0>(announced[0])->region, "SG");
    EXPECT_EQ(std::get<0>(announced[0])->mainRegionList, (std::vector<std::string>{"SG", "DE"}));
    const char* home = std::getenv("HOME");
    // The expected folder is derived from HOME, so without that variable there is nothing to
    // compare with and the check is skipped.
    if (home && *home) {
        EXPECT_EQ(std::get<0>(announced[0])->defaultFileSaveDir, std::string(home) + "/Downloads");
    }
    EXPECT_EQ(std::get<0>(announced[0])->appInstallRootPath,
              (fshelper::PathHelper::getProgramDataFolder() / "apps").string());
}

// The rows share one store and one set of fakes, so they build on each other: the server's
// dampener value stays set for the later rows. The row that removes the module switch manager has
// to be last, because nothing puts it back.
TEST_F(SettingsManagerTest, DefaultsOfAbsentValues) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void(const Data::SettingsInfo&)> check;
    };
    ZefTest::LogCapture log;
    const Case cases[] = {
        {"no dampener values at all", [] {},
         [](const Data::SettingsInfo& s) { EXPECT_EQ(s.dampenerPercentage, 40u); }},
        {"the server's dampener value", [&] { ASSERT_TRUE(config->setUInt(Ids::kServerDampenerPercentage, 30)); },
         [&](const Data::SettingsInfo& s) {
             EXPECT_EQ(s.dampenerPercentage, 30u);
             // The server's 30 is used for the record but is not copied to the user's own id, so a
             // later change of the server's value would not be hidden by it.
             uint32_t own = 0;
             EXPECT_FALSE(config->getUInt(Ids::kDampenerPercentage, own));
         }},
        {"no capture volume or boost", [] {},
         [](const Data::SettingsInfo& s) {
             EXPECT_EQ(s.capturerVolume, 100u);
             EXPECT_EQ(s.micBoostValue, -1);
         }},
        {"the overlay rule blocks", [&] { switches().blocked = {"voice_overlay_defon"}; },
         [](const Data::SettingsInfo& s) { EXPECT_FALSE(s.enableIngameVoiceOverlay); }},
        {"no overlay rule", [&] { switches().blocked.clear(); },
         [](const Data::SettingsInfo& s) { EXPECT_TRUE(s.enableIngameVoiceOverlay); }},
        {"no module switch manager",
         [&] {
             // The order is required. The hold goes first, then the old registration, and only
             // then is the empty one made. Assigning directly would register the new entry first
             // and then release the old handle, which would withdraw the new entry again.
             switchesHold_.reset();
             switchesFake_.reset();
             switchesFake_ = provideNothing(Keys::kModuleSwitchManager);
         },
         [&](const Data::SettingsInfo& s) {
             EXPECT_FALSE(s.enableIngameVoiceOverlay);
             EXPECT_TRUE(log.contains("get_module_switch_failed"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        makeManager();
        manager->loadSettings();
        c.check(*manager->getSettings());
    }
    // Checked after all rows: a default that was only derived must not be written, or it would
    // look like the user's own choice at the next load.
    for (uint32_t id :
         {Ids::kDampenerPercentage, Ids::kCapturerVolume, Ids::kMicBoostValue, Ids::kEnableIngameVoiceOverlay}) {
        EXPECT_EQ(config->written().count(id), 0u) << id;
    }
}

TEST_F(SettingsManagerTest, LoginOptionsComeFromMyLoginRecord) {
    Data::LoginInfo record;
    record.uid = 5;
    record.account = "ann";
    // With only the auto-login-off option set, all three login switches come out false:
    // rememberPassword does not stay on when auto login is off.
    record.options = Data::LoginInfo::kOptionAutoLoginOff;
    ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(record));
    myInfo().myUid = 5;
    makeManager();
    manager->loadSettings();
    auto settings = manager->getSettings();
    EXPECT_FALSE(settings->autoLogin);
    EXPECT_FALSE(settings->rememberPassword);
    EXPECT_FALSE(settings->autoLoginOnAnyPC);

    ZefTest::LogCapture log;
    // Turning auto login on clears the off option, the only one set, so the stored options become
    // 0. The next save then sets the any-PC option on top of that 0, giving 8 in the log.
    save([](Data::SettingsInfo& s) { s.autoLogin = true; });
    Data::LoginInfo reread;
    ASSERT_TRUE(host.host().databaseManager()->getLoginInfo(5, reread));
    EXPECT_EQ(reread.options, 0u);
    EXPECT_TRUE(log.contains("updated_login_info|id=5, opt=0"));
    EXPECT_TRUE(manager->getSettings()->autoLogin);

    save([](Data::SettingsInfo& s) { s.autoLoginOnAnyPC = true; });
    ASSERT_TRUE(host.host().databaseManager()->getLoginInfo(5, reread));
    EXPECT_EQ(reread.options, Data::LoginInfo::kOptionAutoLoginOnAnyPC);
    EXPECT_TRUE(log.contains("login_info_updated|uid=5, opt=8"));

    // Without my uid nothing is read or changed.
    myInfo().myUid = 0;
    save([](Data::SettingsInfo& s) { s.autoLogin = false; });
    ASSERT_TRUE(host.host().databaseManager()->getLoginInfo(5, reread));
    EXPECT_EQ(reread.options, Data::LoginInfo::kOptionAutoLoginOnAnyPC);
    EXPECT_TRUE(manager->getSettings()->autoLogin);
}

// --- Saving -----------------------------------------------------------------------------------------

TEST_F(SettingsManagerTest, SavingWritesChangedLocalValuesAndSendsNothingForThem) {
    makeManager();
    manager->loadSettings();
    signals.clear();
    ZefTest::LogCapture log;
    // Loading has already written several ids, so "nothing was written" can only be judged against
    // this snapshot.
    const std::set<uint32_t> before = config->written();

    // An empty pointer and an unchanged copy do nothing at all.
    onLogicThread([&] { manager->saveSettings(nullptr); });
    save([](Data::SettingsInfo&) {});
    EXPECT_EQ(config->written(), before);

    save([](Data::SettingsInfo& s) {
        s.hideWhenGameStart = false;
        s.dampenerPercentage = 70;
        s.micBoostValue = 40;
        s.enableAutoAdjustCaptureVolume = false;
        s.defaultFileSaveDir = "/home/ann/downloads";
        s.emojiStyle = 2;
    });
    bool hide = true;
    EXPECT_TRUE(config->getBool(Ids::kHideWhenGameStart, hide));
    EXPECT_FALSE(hide);
    uint32_t dampener = 0;
    EXPECT_TRUE(config->getUInt(Ids::kDampenerPercentage, dampener));
    EXPECT_EQ(dampener, 70u);
    int32_t boost = 0;
    EXPECT_TRUE(config->getInt(Ids::kMicBoostValue, boost));
    EXPECT_EQ(boost, 40);
    EXPECT_EQ(stored(Ids::kDefaultFileSaveDir), "/home/ann/downloads");
    EXPECT_TRUE(log.contains("auto_adj_updated|val=0"));
    const auto calls = journal.entries();
    // Exactly one call is expected: the voice engine is told when the value changes, and neither
    // loading nor the empty save has passed this value to it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VoiceEngine.setAutoAdjustCaptureVolume(false)"), 1);
    // The whole sequence is compared, so this also shows that local changes do not raise
    // SettingsUpdated; of the values saved here only the emoji style has a signal among the
    // recorded ones.
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"SettingsEmojiStyleChanged"}));
    EXPECT_TRUE(quitEvents().empty());

    // The folder now in force is the saved one; one differing only in letter case is another.
    std::string dir;
    // The folder comes back through the argument whatever the result is. The result is false here,
    // while promptBeforeSavingFile is off, and true after the next save has turned it on.
    EXPECT_FALSE(manager->getDefaultFileSaveDir(dir));
    EXPECT_EQ(dir, "/home/ann/downloads");
    save([](Data::SettingsInfo& s) {
        s.defaultFileSaveDir = "/home/ann/Downloads";
        s.promptBeforeSavingFile = true;
    });
    EXPECT_TRUE(manager->getDefaultFileSaveDir(dir));
    EXPECT_EQ(dir, "/home/ann/Downloads");
    // The path helper is a second way to the same folder, so a save has to reach it too and not
    // just the manager's record.
    EXPECT_EQ(ZefUtils::WideToUtf8(ZefFile::ZefPathHelper::getDefaultFileSavePath()), "/home/ann/Downloads");

    // None of these reached the server.
    EXPECT_TRUE(peer.packetsOf(kUserSettingSet).empty());
    EXPECT_TRUE(peer.packetsOf(kUserDataSet).empty());
}

TEST_F(SettingsManagerTest, FontZoomIsAnnouncedOnlyOnceStored) {
    makeManager();
    manager->loadSettings();
    // Atomic because the handler may run on the logic thread while the test thread reads the
    // value.
    std::atomic<int> zoomSeenByHandler{0};
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> zoomHandler;
    zoomHandler.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void(int)>(
        NamedSignals::SettingsFontZoomChanged::name,
        [&](int) { zoomSeenByHandler = manager->getSettings()->chatFontZoom; }, "SettingsManagerTest::onZoom"));

    config->refuse(Ids::kChatFontZoom);
    save([](Data::SettingsInfo& s) { s.chatFontZoom = 120; });
    // A refused write leaves the record at 100, which keeps record and store in step. It also
    // means that saving 120 again further down is still a change; had the record moved to 120, the
    // second save would have found nothing to do.
    EXPECT_EQ(manager->getSettings()->chatFontZoom, 100);
    EXPECT_EQ(signals.count("SettingsFontZoomChanged"), 0u);

    config->accept(Ids::kChatFontZoom);
    save([](Data::SettingsInfo& s) { s.chatFontZoom = 120; });
    const auto zooms = signals.calls<void(int)>("SettingsFontZoomChanged");
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(std::get<0>(zooms[0]), 120);
    // The handler read the settings during the signal and got 120, so the record is updated before
    // the signal is sent and is not locked while handlers run.
    EXPECT_EQ(zoomSeenByHandler.load(), 120);
    zoomHandler.release();
}

TEST_F(SettingsManagerTest, AutoUpdateAppsBehaviour) {
    makeManager();
    struct Case {
        bool autoUpdate;
        bool userAction;
        bool personal;
        bool expected;
        bool asksHistory;
    };
    // The result is autoUpdate && (userAction || personal), evaluated from the left. The login
    // history is asked only when the first is true and the second false: row two (true, false,
    // personal) asks once and gives true, while the last row has auto update off and does not ask
    // although the machine is personal.
    const Case cases[] = {
        {true, true, false, true, false},  {true, false, true, true, true},  {true, false, false, false, true},
        {false, true, true, false, false}, {false, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.autoUpdate) + std::to_string(c.userAction) + std::to_string(c.personal));
        save([&](Data::SettingsInfo& s) {
            s.autoUpdateApp = c.autoUpdate;
            s.userActionForAutoUpdateApp = c.userAction;
        });
        // Set after the save, so that the count below covers only the call under test.
        history().personal = c.personal;
        history().personalAsked = 0;
        EXPECT_EQ(manager->autoUpdateAppsBehaviour(), c.expected);
        EXPECT_EQ(history().personalAsked.load(), c.asksHistory ? 1 : 0);
    }
    // Without a login history manager the personal-machine answer is false.
    historyHold_.reset();
    historyFake_.reset();
    historyFake_ = provideNothing(Keys::kLoginHistoryManager);
    save([](Data::SettingsInfo& s) {
        s.autoUpdateApp = true;
        s.userActionForAutoUpdateApp = false;
    });
    ZefTest::LogCapture log;
    EXPECT_FALSE(manager->autoUpdateAppsBehaviour());
    EXPECT_TRUE(log.contains("Failed to get login history manager"));
}

TEST_F(SettingsManagerTest, ReloadRegionAnnouncesEvenWithoutChange) {
    makeManager();
    manager->loadSettings();
    // Loading has already announced once; clearing makes the count below belong to the reload
    // alone.
    signals.clear();
    manager->reloadRegion();
    EXPECT_EQ(signals.count("SettingsUpdated"), 1u);
    EXPECT_EQ(manager->getSettings()->region, "SG");
}

// --- The quit after a language or web proxy change --------------------------------------------------

TEST_F(SettingsManagerTest, WebProxyChangeQuitsBeforeTheSaveReturns) {
    makeManager();
    manager->loadSettings();
    ZefTest::LogCapture log;
    save([](Data::SettingsInfo& s) { s.disableCefProxy = true; });
    bool proxy = false;
    EXPECT_TRUE(config->getBool(Ids::kDisableCefProxy, proxy));
    EXPECT_TRUE(proxy);
    EXPECT_TRUE(log.contains("disable_cef_proxy|val=1"));
    // The exact order matters. Nothing was uploaded, so no reply has to be awaited, and both the
    // announcement and the quit take place inside saveSettings, before "saved". The language is
    // absent from the store because only the proxy switch was written.
    EXPECT_EQ(events.items(), (std::vector<std::string>{"AboutToQuit(stored=<absent>, settings=en)", "quit(0,1,1,)", "saved"}));
}

TEST_F(SettingsManagerTest, RefusedWebProxyWriteDoesNotQuit) {
    config->refuse(Ids::kDisableCefProxy);
    makeManager();
    manager->loadSettings();
    save([](Data::SettingsInfo& s) { s.disableCefProxy = true; });
    // An unrelated save follows to show that the failed one left no quit request behind that the
    // next save would carry out.
    save([](Data::SettingsInfo& s) { s.hideWhenGameStart = false; });
    EXPECT_TRUE(quitEvents().empty());
    EXPECT_FALSE(host.host().platform()->quitRequested());
}

TEST_F(SettingsManagerTest, LanguageChangeQuitsOnceBothUploadsAreAnswered) {
    makeManager();
    manager->loadSettings();
    // The two edits travel in different requests: the language as a user setting, the sound switch
    // as user data. Both are therefore outstanding at once, which is what the test needs.
    save([](Data::SettingsInfo& s) {
        s.language = "de";
        s.enableSound = false;
    });
    ASSERT_TRUE(peer.waitForCommand(kUserSettingSet));
    ASSERT_TRUE(peer.waitForCommand(kUserDataSet));
    EXPECT_TRUE(quitEvents().empty());

    ZefData::UserSettingSetReply settingReply;
    settingReply.set_list_version(4);
    answer(peer.packetsOf(kUserSettingSet)[0], 0, settingReply);
    settleReplies(1);
    // The language is stored when its own upload is accepted, not at the save. The quit still
    // waits, because the sound upload of the same save has no answer yet.
    EXPECT_EQ(stored(Ids::kLanguage), "de");
    EXPECT_TRUE(quitEvents().empty());

    answer(peer.packetsOf(kUserDataSet)[0], 0, ZefData::UserDataSetReply());
    settleReplies(2);
    EXPECT_EQ(quitEvents(), (std::vector<std::string>{"AboutToQuit(stored=de, settings=de)", "quit(0,1,1,)"}));
    // List 3 takes its version from the setting reply, here 4. User data has a separate list,
    // number 4, which is not to be confused with that version.
    EXPECT_EQ(versionsHold_->getListVersion(3), 4u);
}

TEST_F(SettingsManagerTest, FailedUploadNeverQuits) {
    makeManager();
    manager->loadSettings();
    ZefTest::LogCapture log;
    save([](Data::SettingsInfo& s) { s.language = "de"; });
    ASSERT_TRUE(peer.waitForCommand(kUserSettingSet));
    answer(peer.packetsOf(kUserSettingSet)[0], 7, ZefData::UserSettingSetReply());
    settleReplies(1);
    EXPECT_TRUE(log.contains("on_user_setting_set_rep|err=7"));
    // A refusal by the server leaves the old language in the record and nothing in the store. The
    // harmless save below then shows that the wish to quit was dropped with it and not merely
    // postponed.
    EXPECT_EQ(stored(Ids::kLanguage), "<absent>");
    save([](Data::SettingsInfo& s) { s.hideWhenGameStart = false; });
    EXPECT_TRUE(quitEvents().empty());
    EXPECT_EQ(manager->getSettings()->language, "en");
}

TEST_F(SettingsManagerTest, AnotherClientsSyncedUploadDoesNotReleaseTheQuit) {
    makeManager();
    manager->loadSettings();
    signals.clear();
    // The proxy switch wants a quit at once, but the upload of the same save is pending.
    save([](Data::SettingsInfo& s) {
        s.disableCefProxy = true;
        s.acceptMessagesFromStrangers = false;
    });
    ASSERT_TRUE(peer.waitForCommand(kUserSettingSet));
    EXPECT_TRUE(quitEvents().empty());

    // Another client of the user turned nudges off.
    ZefData::UserSettingSetRequest theirs;
    auto* setting = theirs.add_settings();
    setting->set_setting_type(1);
    setting->set_setting_value(0x3);
    ZefData::RequestSyncRequest sync;
    sync.mutable_reply_header()->set_cmd(kUserSettingSet);
    sync.set_request_body(theirs.SerializeAsString());
    sync.set_reply_body(ZefData::UserSettingSetReply().SerializeAsString());
    ASSERT_TRUE(peer.push(kRequestSync, sync));
    ASSERT_TRUE(pushes.waitFor(1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The relayed value is applied and announced once, yet the quit stays held: only the reply to
    // this client's own upload may release it.
    EXPECT_FALSE(manager->getSettings()->receiveNudges);
    EXPECT_EQ(signals.count("SettingsUpdated"), 1u);
    EXPECT_TRUE(quitEvents().empty());

    answer(peer.packetsOf(kUserSettingSet)[0], 0, ZefData::UserSettingSetReply());
    settleReplies(1);
    EXPECT_EQ(quitEvents(), (std::vector<std::string>{"AboutToQuit(stored=<absent>, settings=en)", "quit(0,1,1,)"}));
    // The own value still takes effect when its reply arrives, although a relayed change of the
    // same kind was applied in between.
    EXPECT_FALSE(manager->getSettings()->acceptMessagesFromStrangers);
}

// The language the user chose here restarts the application once it is stored, also when
// another client's relayed upload of it came before this client's own reply; a language changed
// only on the other client restarts nothing here.
TEST_F(SettingsManagerTest, AChosenLanguageRestartsOnceStoredWhoeverStoredIt) {
    struct Case {
        const char* name;
        std::string chosen;   // the language saved here first ("": none)
        // The number holds four letters, the highest byte first: 0x64 0x65 is "de" and 0x53 0x47
        // is "SG", so one setting carries both language and region.
        uint32_t relayed;     // the other client's type-3 setting, relayed before the own reply
        std::string storedAfter;
        bool quits;
    };
    // In the first row the relay has already stored "de", so the own reply changes nothing and
    // must still restart. In the second the relay stores "fr" and the own reply, coming later,
    // wins with "de". In the third there is no own choice and so no restart.
    const Case cases[] = {
        {"the same language relayed first", "de", 0x64655347 /* de SG */, "de", true},
        {"another language relayed first", "de", 0x66725347 /* fr SG */, "de", true},
        {"changed on the other client only", "", 0x64655347, "de", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the language an earlier row changed, before the new manager reads it;
        // otherwise choosing "de" would be no change and nothing would be uploaded.
        ASSERT_TRUE(config->setString(Ids::kLanguage, "en"));
        makeManager();
        manager->loadSettings();
        // Events pile up over the rows, so each row looks only at those added after this point.
        const size_t quitsBefore = quitEvents().size();
        auto quitsNow = [&] {
            const std::vector<std::string> all = quitEvents();
            return std::vector<std::string>(all.begin() + static_cast<long>(quitsBefore), all.end());
        };
        // The peer also keeps the packets of earlier rows, hence the wait for one more than before
        // and the use of the last packet for the answer.
        const size_t asked = peer.packetsOf(kUserSettingSet).size();
        const size_t seenReplies = replies.size();
        if (!c.chosen.empty()) {
            save([&](Data::SettingsInfo& s) { s.language = c.chosen; });
            ASSERT_TRUE(peer.waitForCommand(kUserSettingSet, asked + 1));
        }

        ZefData::UserSettingSetRequest theirs;
        auto* setting = theirs.add_settings();
        setting->set_setting_type(3);
        setting->set_setting_value(c.relayed);
        ZefData::UserSettingSetReply theirReply;
        theirReply.set_list_version(6);
        ZefData::RequestSyncRequest sync;
        sync.mutable_reply_header()->set_cmd(kUserSettingSet);
        sync.set_request_body(theirs.SerializeAsString());
        sync.set_reply_body(theirReply.SerializeAsString());
        const size_t seenPushes = pushes.size();
        ASSERT_TRUE(peer.push(kRequestSync, sync));
        ASSERT_TRUE(pushes.waitFor(seenPushes + 1));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_TRUE(quitsNow().empty()) << "not while the own upload is unanswered";

        if (!c.chosen.empty()) {
            ZefData::UserSettingSetReply own;
            own.set_list_version(7);
            answer(peer.packetsOf(kUserSettingSet).back(), 0, own);
            settleReplies(seenReplies + 1);
        }
        EXPECT_EQ(stored(Ids::kLanguage), c.storedAfter);
        if (c.quits) {
            EXPECT_EQ(quitsNow(), (std::vector<std::string>{"AboutToQuit(stored=" + c.storedAfter +
                                                                 ", settings=" + c.storedAfter + ")",
                                                             "quit(0,1,1,)"}));
        } else {
            EXPECT_TRUE(quitsNow().empty());
        }
    }
}

// A save reply raises the stored version of the client settings only when it is the next one:
// a greater step means another client changed the list in between (while this one was away),
// and the next login information must still find the stored version older and fetch the list.
TEST_F(SettingsManagerTest, ASaveReplyRaisesTheClientSettingsVersionOnlyToTheNextOne) {
    struct Case {
        const char* name;
        bool relayed;     // another client's save, relayed; else this client's own
        uint32_t version;  // the reply's list version; 5 is stored
        uint32_t storedAfter;
    };
    // With 5 stored, only 6 is the next version. A reply of 8 means that 6 and 7 were not both
    // seen here, so 5 is kept and the list will be fetched; a reply of 4 is older and must not
    // lower it.
    const Case cases[] = {
        {"own, the next one", false, 6, 6},
        {"own, a change in between", false, 8, 5},
        {"own, older", false, 4, 5},
        {"relayed, the next one", true, 6, 6},
        {"relayed, a change in between", true, 9, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways of changing the sound switch turn it off, so it has to be on at the start of
        // each row or there would be nothing to upload or take over.
        ASSERT_TRUE(config->setBool(Ids::kEnableSound, true));
        // The first argument is the list, number 4 for the user data, and the second its version,
        // 5. It is set again in each row because the rows with version 6 raise it.
        versionsHold_->setListVersion(4, 5);
        makeManager();
        manager->loadSettings();
        ZefData::UserDataSetReply reply;
        reply.set_list_version(c.version);
        if (c.relayed) {
            ZefData::UserDataSetRequest theirs;
            auto* item = theirs.add_items();
            item->set_key(Ids::kEnableSound);
            item->set_value("0");
            ZefData::RequestSyncRequest sync;
            sync.mutable_reply_header()->set_cmd(kUserDataSet);
            sync.set_request_body(theirs.SerializeAsString());
            sync.set_reply_body(reply.SerializeAsString());
            const size_t seenPushes = pushes.size();
            ASSERT_TRUE(peer.push(kRequestSync, sync));
            ASSERT_TRUE(pushes.waitFor(seenPushes + 1));
            ASSERT_TRUE(ZefTest::drainLogicThread());
        } else {
            const size_t asked = peer.packetsOf(kUserDataSet).size();
            const size_t seenReplies = replies.size();
            save([](Data::SettingsInfo& s) { s.enableSound = false; });
            ASSERT_TRUE(peer.waitForCommand(kUserDataSet, asked + 1));
            answer(peer.packetsOf(kUserDataSet).back(), 0, reply);
            settleReplies(seenReplies + 1);
        }
        EXPECT_FALSE(manager->getSettings()->enableSound) << "the value is taken over either way";
        EXPECT_EQ(versionsHold_->getListVersion(4), c.storedAfter);
    }
}

// Every upload ends once, whatever becomes of it, so a restart is never held by one that is
// gone. One that got no answer (unparsable reply, time-out, refused send, lost connection) counts
// as answered: the new language is kept here and the restart goes ahead; the server's refusal
// keeps the old language. Either way a later save that wants a restart gets it at once.
TEST_F(SettingsManagerTest, EveryUploadEndsOnceAndALostOneCountsAsAnswered) {
    // Lets the time-out row pass its 30 seconds by moving the clock, so the advance further down
    // has to be at least as long as the request time-out set here.
    Clock::TestClock clock;
    network()->setRequestTimeout(std::chrono::seconds(30));
    using namespace ZefTest;
    using Row = RequestOutcomeRow;
    const auto& rows = kRequestOutcomes;
    auto quits = [this] {
        size_t n = 0;
        // Counts only texts that begin with "quit(", so the AboutToQuit entry that goes with each
        // quit is not counted as a second one.
        for (const std::string& e : quitEvents()) n += e.rfind("quit(", 0) == 0 ? 1 : 0;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only an error answer leaves the old value: the new language is stored and the restart follows.
        const bool kept = row.outcome != kError;
        ASSERT_TRUE(config->setString(Ids::kLanguage, "en"));
        ASSERT_TRUE(config->setBool(Ids::kEnableSound, true));
        // The rows for a lost connection and a refused send leave the network disconnected, so the
        // next row has to connect again before it can upload.
        if (!network()->isConnected()) {
            ASSERT_TRUE(network()->connect());
            ASSERT_TRUE(waitConnected());
        }
        // Replies scripted by an earlier row would otherwise answer the uploads in the rows that
        // need silence, such as the time-out.
        peer.clearScript();
        makeManager();
        manager->loadSettings();
        const size_t quitsBefore = quits();
        const size_t repliesBefore = replies.size();
        const size_t uploadsBefore = peer.packetsOf(kUserSettingSet).size() + peer.packetsOf(kUserDataSet).size();
        ZefTest::LoopbackPeer::Reply answer;
        if (row.outcome == kError) answer.err = 7;
        // The four bytes announce a field of 5 bytes and then hold only 2, so parsing must fail.
        // The literal is split because "a" and "b" are hex digits and would otherwise be read as
        // part of the \x05 escape.
        if (row.outcome == kUnparsable) answer.body = std::string("\x0a\x05" "ab", 4);
        if (row.outcome == kReply || row.outcome == kError || row.outcome == kUnparsable) {
            peer.replyTo(kUserSettingSet, answer);
            peer.replyTo(kUserDataSet, answer);
        }
        if (row.outcome == kLost) peer.disconnectOn(kUserDataSet);
        // Disconnected before the save, so neither upload leaves this client and the peer has no
        // packets to wait for.
        if (row.outcome == kRefused) network()->disconnect();

        // Two uploads: the language (299) and the sound switch (301).
        save([](Data::SettingsInfo& s) {
            s.language = "de";
            s.enableSound = false;
        });
        // Waits until both uploads are at the peer. Without this the clock could be advanced
        // before the second request exists, and that one would never time out.
        if (row.outcome != kRefused) {
            ASSERT_TRUE(ZefTest::eventually([&] {
                return peer.packetsOf(kUserSettingSet).size() + peer.packetsOf(kUserDataSet).size() == uploadsBefore + 2;
            }));
        }
        if (row.outcome == kTimeOut) clock.advance(std::chrono::seconds(30));
        // Where a quit is due, it is the sign that both uploads have ended. After an error no quit
        // comes, so the two error replies are waited for instead.
        if (kept) {
            ASSERT_TRUE(ZefTest::eventually([&] { return quits() == quitsBefore + 1; }));
        } else {
            settleReplies(repliesBefore + 2);
        }
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // Checked again after the drain, since the wait above would not notice a second quit
        // arriving late.
        EXPECT_EQ(quits(), quitsBefore + (kept ? 1 : 0));
        EXPECT_EQ(stored(Ids::kLanguage), kept ? "de" : "en");
        EXPECT_EQ(manager->getSettings()->language, kept ? "de" : "en");
        // The sound switch follows the same rule as the language: off when the upload counts as
        // answered, still on when the server refused it.
        EXPECT_EQ(manager->getSettings()->enableSound, !kept);

        // Nothing is pending any more: a save that wants a restart gets it before it returns.
        save([](Data::SettingsInfo& s) { s.disableCefProxy = !s.disableCefProxy; });
        // No waiting here: a quit still held by a forgotten upload would be absent when the save
        // returns. The total is 2 where the language already caused one, and 1 after an error.
        EXPECT_EQ(quits(), quitsBefore + (kept ? 2 : 1));
    }
}

// --- Malformed server lists ------------------------------------------------------------------------

TEST_F(SettingsManagerTest, MalformedSettingListsChangeNothing) {
    auto setting = [](uint32_t type, uint32_t value) {
        ZefData::UserSetting item;
        item.set_setting_type(type);
        item.set_setting_value(value);
        return item;
    };
    auto item = [](uint32_t key, const std::string& value) {
        ZefData::UserData data;
        data.set_key(key);
        data.set_value(value);
        data.set_version(9);
        return data;
    };
    const uint32_t history = Ids::kKeepMessageHistory;
    const uint32_t sound = Ids::kEnableSound;
    // The same lists can reach the manager in four ways: as the reply to its own request for
    // settings or for user data, or inside another client's relayed upload of either kind.
    enum Route { kListReply, kDataListReply, kRelayedSet, kRelayedDataSet };
    struct Case {
        const char* name;
        Route route;
        std::vector<ZefData::UserSetting> settings;
        std::vector<ZefData::UserData> items;
    };
    const Case cases[] = {
        {"setting list with one type twice", kListReply, {setting(1, 0), setting(1, 7), setting(3, 0x64655553)}, {}},
        {"relayed upload with one type twice", kRelayedSet, {setting(3, 0x64655553), setting(3, 0x66724652)}, {}},
        {"user data with key 0", kDataListReply, {}, {item(history, "0"), item(0, "0")}},
        {"user data with a repeated key", kDataListReply, {}, {item(sound, "0"), item(sound, "1")}},
        {"relayed user data with an oversized value", kRelayedDataSet, {}, {item(history, std::string(70000, '0'))}},
    };
    // Running totals over the rows, because the reply and push recorders are not cleared when a
    // new manager is made.
    size_t replySeen = 0;
    size_t pushSeen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager();
        manager->loadSettings();
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // Taken after loading and draining, so that changes made by the load itself are not blamed
        // on the list.
        const auto before = manager->getSettings();
        const size_t uploads = peer.packetsOf(kUserSettingSet).size() + peer.packetsOf(kUserDataSet).size();
        const unsigned settingVersion = versionsHold_->getListVersion(3);
        const unsigned dataVersion = versionsHold_->getListVersion(4);
        // Loading has announced the settings, so the signals are cleared for the zero count below
        // to hold.
        signals.clear();
        ZefTest::LogCapture log;

        if (c.route == kListReply || c.route == kDataListReply) {
            const unsigned command = c.route == kListReply ? kUserSettingListGet : kUserDataListGet;
            const size_t asked = peer.packetsOf(command).size();
            if (c.route == kListReply) {
                manager->requestServerSettings();
            } else {
                manager->requestClientSettings(0);
            }
            ASSERT_TRUE(peer.waitForCommand(command, asked + 1));
            if (c.route == kListReply) {
                ZefData::UserSettingListGetReply reply;
                // The version in the reply is plausible in itself. It must still not be stored,
                // because a client that kept it would believe it has the list and would not fetch
                // it again.
                reply.set_list_version(5);
                for (const auto& entry : c.settings) *reply.add_settings() = entry;
                answer(peer.packetsOf(command).back(), 0, reply);
            } else {
                ZefData::UserDataListGetReply reply;
                reply.set_list_version(5);
                for (const auto& entry : c.items) *reply.add_items() = entry;
                answer(peer.packetsOf(command).back(), 0, reply);
            }
            settleReplies(++replySeen);
        } else {
            ZefData::RequestSyncRequest sync;
            if (c.route == kRelayedSet) {
                ZefData::UserSettingSetRequest theirs;
                for (const auto& entry : c.settings) *theirs.add_settings() = entry;
                sync.mutable_reply_header()->set_cmd(kUserSettingSet);
                sync.set_request_body(theirs.SerializeAsString());
                sync.set_reply_body(ZefData::UserSettingSetReply().SerializeAsString());
            } else {
                ZefData::UserDataSetRequest theirs;
                for (const auto& entry : c.items) *theirs.add_items() = entry;
                sync.mutable_reply_header()->set_cmd(kUserDataSet);
                sync.set_request_body(theirs.SerializeAsString());
                sync.set_reply_body(ZefData::UserDataSetReply().SerializeAsString());
            }
            ASSERT_TRUE(peer.push(kRequestSync, sync));
            ASSERT_TRUE(pushes.waitFor(++pushSeen));
            ASSERT_TRUE(ZefTest::drainLogicThread());
        }

        const auto after = manager->getSettings();
        EXPECT_EQ(after->acceptMessagesFromStrangers, before->acceptMessagesFromStrangers);
        EXPECT_EQ(after->receiveNudges, before->receiveNudges);
        EXPECT_EQ(after->language, before->language);
        EXPECT_EQ(after->region, before->region);
        EXPECT_EQ(after->keepMessageHistory, before->keepMessageHistory);
        EXPECT_EQ(after->enableSound, before->enableSound);
        EXPECT_EQ(signals.count("SettingsUpdated"), 0u);
        // A refused list must not make the manager upload values of its own either, so the number
        // of uploads stays as it was.
        EXPECT_EQ(peer.packetsOf(kUserSettingSet).size() + peer.packetsOf(kUserDataSet).size(), uploads);
        EXPECT_EQ(versionsHold_->getListVersion(3), settingVersion);
        EXPECT_EQ(versionsHold_->getListVersion(4), dataVersion);
        // One refusal per list, not one per bad entry: the list is turned down as a whole. The
        // capture is new in each row, so the count starts from zero.
        EXPECT_EQ(log.count("record_refused|cmd="), 1u);
    }
}

}  // namespace
