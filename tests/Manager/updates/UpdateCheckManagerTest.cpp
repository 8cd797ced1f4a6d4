/*
 * Drives an UpdateCheckManager against a running host and a loopback peer, and checks what it
 * signals, logs, stores in the config and hands out through getUpdateInfo. In most cases the peer
 * is first given a reply or told to drop the link, then the manager sends its request. The reply
 * is handled on the logic thread, so a test waits for a signal or a counter and drains that thread
 * before it looks at results. The fixture needs its signals recorded and its connection up before
 * the first request. The cases outside the fixture run without a host, without a database, on
 * plain file lists, or on the installer path alone.
 */
#include "Manager/updates/UpdateCheckManager.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Manager/updates/UpdateHelper.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/siblings/LoginModuleManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::eventually;

using namespace std::chrono_literals;
using ZefCore::UpdateCheckManager;
using ReplySig = void(unsigned int, bool, bool, bool, std::string);
using ReplyArgs = std::tuple<unsigned int, bool, bool, bool, std::string>;
// The log checks spell this version out as 10000, so kRunning + 1 appears there as ver=10001 and
// kRunning + 5 as fver=10005. Changing the default means changing those literals too.
constexpr unsigned kRunning = ZefHost::HostOptions::kDefaultAppVersion;

// Managers that are not registered are looked for on disk; the failed look-up stays quiet.
struct QuietLoadFailures {
    QuietLoadFailures() { Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {}); }
    // Sets the hook to null instead of restoring an earlier one, so two of these must not overlap:
    // the first to end would switch the other off.
    ~QuietLoadFailures() { Framework::GetObjBase()->setLoadFailureHook(nullptr); }
};

// Sees the context of every 513 reply, as the network manager hands it to the tunnels.
class InitInfoReplyWatcher : public Net::ZefC2STunnelBase<InitInfoReplyWatcher> {
public:
    // Replies are collected from construction to destruction only, so a watcher has to exist
    // before the first request whose context matters.
    InitInfoReplyWatcher() { attachC2STunnel(); }
    ~InitInfoReplyWatcher() { detachC2STunnel(); }
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char*, unsigned,
                    const char*, unsigned) override {
        if (header.cmd() != ZefData::Cmd::kInitInfoGet) return;
        // The reply callback and the test's own contexts() call can run on different threads, so
        // both take the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        contexts_.push_back(context);
    }
    // Returns a copy made under the lock; the caller can walk it while further replies are still
    // being added.
    std::vector<unsigned long long> contexts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return contexts_;
    }

private:
    std::mutex mutex_;
    std::vector<unsigned long long> contexts_;
};

// The host, the network manager connected to a loopback peer, and the manager under test.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Recording starts before the connection and the manager exist, so no early signal is missed.
    // A signal that is not listed here is not recorded for the fixture's tests.
    void SetUp() override {
        signals.record<ReplySig>("InitInfoReplySuccess");
        signals.record<void()>("CheckInstalledDownloaded");
        signals.record<void()>("InitInfoUdpPacketExceedThreshold");
        connectTo(peer);
        manager = std::make_unique<UpdateCheckManager>();
    }
    // Destroys the manager while host, peer and recorder are still alive. It is also the last
    // member declared, so it would go first anyway; keep it last when adding members.
    void TearDown() override { manager.reset(); }

    void connectTo(ZefTest::LoopbackPeer& target) {
        auto network = host.host().networkManager();
        // Replaces the address list with this one peer. The wait below matters because the tests
        // send right after this helper and need the link to be up.
        network->setServerAddresses({target.address()});
        network->connect();
        ASSERT_TRUE(eventually([&] { return network->isConnected(); }));
    }
    std::shared_ptr<Config::IZefConfig> config() { return host.config(); }

    // Answers one request with `reply` and waits until the manager handled it.
    void answer(const ZefData::InitInfoGetReply& reply, uint32_t err = 0) {
        // Both counters are read before the request goes out. They keep growing when a test calls
        // this helper several times, so only a rise above these values shows that the current
        // reply was handled.
        const size_t before = signals.count("InitInfoReplySuccess");
        const unsigned outdatedBefore = host.host().loginModuleManager()->versionOutdatedCalls();
        // The peer must know its reply before the request is sent, or it could receive the request
        // with nothing, or the previous reply, to give back.
        peer.replyTo(ZefData::Cmd::kInitInfoGet, ZefTest::LoopbackPeer::replyWith(reply, err));
        manager->sendInitInfoGetRequest();
        // A reply ends in one of two ways: normally, and also on an error, with the signal; when
        // it demands a newer client, with a call to the login module and no signal. Waiting for
        // the signal alone would time out in the second case. A failed ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_TRUE(eventually([&] {
            return signals.count("InitInfoReplySuccess") > before ||
                   host.host().loginModuleManager()->versionOutdatedCalls() > outdatedBefore;
        }));
        // The counter can move while the logic thread is still busy with the reply, so the thread
        // is drained before the test reads any state.
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // A reply naming a newer client (running + 2) and file 7 at 6, held locally at 5.
    void answerNewerClientAndFile() {
        // The local record has to be saved before the reply arrives, since the comparison uses it.
        // Afterwards the manager holds app version 10002 and the table {7: 5}, which the refusal
        // tests expect to find unchanged.
        host.host().databaseManager()->saveFileVersion(Data::FileVersionInfo(7, 5, "a"));
        ZefData::InitInfoGetReply good;
        good.set_latest_version(kRunning + 2);
        auto* file = good.add_files();
        file->set_file_id(7);
        file->set_version(6);
        answer(good);
    }
    // The tuple holds the result code, app update, file update, installer already downloaded, and
    // the text. With no signal yet it is all zero, false and empty, which equals a reply that
    // offers nothing; call it after answer(), which waits for the signal.
    ReplyArgs lastReply() {
        auto calls = signals.calls<ReplySig>("InitInfoReplySuccess");
        return calls.empty() ? ReplyArgs{} : calls.back();
    }
    void writeInstaller(const std::string& path) {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement and can be found by the next request.
        std::ofstream(path) << "installer";
    }

    // Members are built top to bottom and destroyed in reverse, so the named signals exist before
    // the host and the recorder and outlive both.
    NamedSignalHolder named_ = createNamedSignals();
    ZefTest::TestHost host;
    ZefTest::LoopbackPeer peer;
    ZefTest::SignalRecorder signals;
    std::unique_ptr<UpdateCheckManager> manager;
};

TEST_F(UpdateCheckTest, RequestCarriesModeVersionAndTheLargerFileVersion) {
    ZefTest::LogCapture log;
    manager->sendInitInfoGetRequest();
    // Nothing was configured for the first request, so it falls back to the running version 10000.
    // Here 10005 is the larger of the two and goes into the second request.
    config()->setUInt(Config::Ids::kInstalledFileVersion, kRunning + 5);
    manager->sendInitInfoGetRequest();
    // Both packets must have arrived before packets[0] and packets[1] are indexed below.
    ASSERT_TRUE(peer.waitForCommand(ZefData::Cmd::kInitInfoGet, 2));
    const auto packets = peer.packetsOf(ZefData::Cmd::kInitInfoGet);
    ZefData::InitInfoGetRequest first, second;
    ASSERT_TRUE(first.ParseFromString(packets[0].body));
    ASSERT_TRUE(second.ParseFromString(packets[1].body));
    // Presence is checked apart from the value, because app_mode() would also return 0 for a field
    // that was never set.
    EXPECT_TRUE(first.has_app_mode());
    EXPECT_EQ(first.app_mode(), 0u);
    EXPECT_EQ(first.client_version(), kRunning);
    EXPECT_EQ(first.file_version(), kRunning);
    EXPECT_EQ(second.file_version(), kRunning + 5);
    EXPECT_TRUE(log.contains("send_init_info_get|pver=10000, fver=10005"));
}

TEST_F(UpdateCheckTest, AnUndeliveredRequestIsRetriedUpToTheLimit) {
    // Without 1071 the limit is 2: context 1 is sent again, context 2 ends in the signal.
    ZefTest::LogCapture log;
    // The peer takes the first request and cuts the connection instead of answering. Attempts are
    // therefore counted by log lines, as the second one never reaches the peer.
    peer.disconnectOn(ZefData::Cmd::kInitInfoGet);
    manager->sendInitInfoGetRequest();
    ASSERT_TRUE(signals.waitFor("InitInfoUdpPacketExceedThreshold", 1));
    // The counts below are exact, so anything still queued has to run first; a send too many or a
    // second signal would otherwise show up only after the check.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("send_init_info_get|"), 2u);
    EXPECT_EQ(signals.count("InitInfoUdpPacketExceedThreshold"), 1u);
    EXPECT_EQ(peer.packetsOf(ZefData::Cmd::kInitInfoGet).size(), 1u);  // the retry found no connection
    EXPECT_EQ(signals.count("InitInfoReplySuccess"), 0u);
}

TEST_F(UpdateCheckTest, TheConfiguredLimitAllowsThreeSends) {
    ZefTest::LogCapture log;
    // The limit counts the first send as well: 3 means one send and two retries, after which the
    // signal comes in place of a fourth send.
    config()->setUInt(Config::Ids::kInitInfoMaxSends, 3);
    peer.disconnectOn(ZefData::Cmd::kInitInfoGet);
    manager->sendInitInfoGetRequest();
    ASSERT_TRUE(signals.waitFor("InitInfoUdpPacketExceedThreshold", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("send_init_info_get|"), 3u);
    EXPECT_EQ(signals.count("InitInfoUdpPacketExceedThreshold"), 1u);
}

TEST_F(UpdateCheckTest, ANewerRequiredVersionOnlyReachesTheLoginModule) {
    // Runs with and without an error code, because the required version is looked at before the
    // error: even with 7 there is no reply signal and no reply log line.
    for (uint32_t err : {0u, 7u}) {
        SCOPED_TRACE(err);
        ZefTest::LogCapture log;
        // The host lives on through both passes, so each pass expects one call more than it
        // started with, not a total of 1.
        const unsigned before = host.host().loginModuleManager()->versionOutdatedCalls();
        ZefData::InitInfoGetReply reply;
        reply.set_min_version(kRunning + 1);
        reply.set_region("FR");
        reply.set_latest_version(kRunning + 3);
        answer(reply, err);
        EXPECT_EQ(host.host().loginModuleManager()->versionOutdatedCalls(), before + 1);
        EXPECT_EQ(signals.count("InitInfoReplySuccess"), 0u);
        EXPECT_FALSE(log.contains("on_init_info_get_rep"));
        std::string region;
        EXPECT_FALSE(config()->getString(Config::Ids::kRealRegion, region));
        // Starting at 9 shows that getUpdateInfo really writes the value. It comes back as 0
        // although the reply offered kRunning + 3, so nothing of such a reply is stored.
        unsigned app = 9, file = 9;
        std::unordered_map<unsigned, unsigned> files;
        manager->getUpdateInfo(app, file, files);
        EXPECT_EQ(app, 0u);
    }
}

TEST_F(UpdateCheckTest, AnEqualRequiredVersionIsHandledInFull) {
    ZefTest::LogCapture log;
    ZefData::InitInfoGetReply reply;
    // Only a required version strictly above the running one counts as outdated. With 10000
    // against 10000 handling goes on, and latest version 10001 then raises the app update flag.
    reply.set_min_version(kRunning);
    reply.set_region("FR");
    reply.set_latest_version(kRunning + 1);
    reply.set_text("hello");
    answer(reply);
    EXPECT_EQ(host.host().loginModuleManager()->versionOutdatedCalls(), 0u);
    EXPECT_EQ(lastReply(), ReplyArgs(0, true, false, false, "hello"));
    std::string region;
    ASSERT_TRUE(config()->getString(Config::Ids::kRealRegion, region));
    EXPECT_EQ(region, "FR");
    EXPECT_TRUE(log.contains("config|rrg=FR"));
    EXPECT_TRUE(log.contains("on_init_info_get_rep|svsz=0, sv=n.a., rrg=FR, ver=10001"));
    EXPECT_TRUE(log.contains("on_init_info_get_rep|upda=1, updf=0, adwn=0"));
}

TEST_F(UpdateCheckTest, AnErrorReplyKeepsThePreviousValues) {
    answerNewerClientAndFile();

    ZefTest::LogCapture log;
    ZefData::InitInfoGetReply bad;
    bad.set_latest_version(kRunning + 9);
    bad.set_region("IT");
    bad.set_text("ignored");
    bad.add_servers("127.0.0.1:1");
    // The reply carries error 7 together with complete data. The code is passed on in the signal,
    // while text, region, servers and versions are dropped: the app version stays 10002 and does
    // not become 10009.
    answer(bad, 7);
    EXPECT_EQ(lastReply(), ReplyArgs(7, false, false, false, ""));
    EXPECT_TRUE(log.contains("on_init_info_get_rep|err=7"));
    EXPECT_TRUE(log.contains("on_init_info_get_rep|upda=0, updf=0, adwn=0"));
    EXPECT_FALSE(log.contains("svsz="));
    std::string region;
    EXPECT_FALSE(config()->getString(Config::Ids::kRealRegion, region));
    unsigned app = 0, highest = 0;
    std::unordered_map<unsigned, unsigned> files;
    manager->getUpdateInfo(app, highest, files);
    EXPECT_EQ(app, kRunning + 2);
    EXPECT_EQ(highest, 5u);
    EXPECT_EQ(files, (std::unordered_map<unsigned, unsigned>{{7, 5}}));
}

TEST_F(UpdateCheckTest, OversizedTextsAreRefusedLikeAnErrorReply) {
    // Set up once for all three cases, so the stored values have to survive three refusals in a
    // row.
    answerNewerClientAndFile();
    // Each entry pushes one field past its size limit and names the start of the reason expected
    // in the log. The text is given 70000 characters, the other two 5000.
    const struct {
        const char* name;
        std::function<void(ZefData::InitInfoGetReply&)> spoil;
        const char* reason;
    } cases[] = {
        {"region", [](ZefData::InitInfoGetReply& r) { r.set_region(std::string(5000, 'R')); }, "reason=region of"},
        {"server", [](ZefData::InitInfoGetReply& r) { r.add_servers(std::string(5000, '1')); }, "reason=server of"},
        {"text", [](ZefData::InitInfoGetReply& r) { r.set_text(std::string(70000, 't')); }, "reason=text of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::LogCapture log;
        ZefData::InitInfoGetReply bad;
        bad.set_latest_version(kRunning + 9);
        bad.set_region("IT");
        bad.add_servers("127.0.0.1:1");
        auto* other = bad.add_files();
        other->set_file_id(8);
        other->set_version(1);
        // Applied last, so it overwrites the valid region or text, or adds a second server behind
        // the valid one. The other fields stay acceptable, which shows that one bad field rejects
        // the whole reply.
        c.spoil(bad);
        answer(bad);
        // The server sent result 0; the code in the signal comes from the client's own check of
        // the record.
        EXPECT_EQ(lastReply(), ReplyArgs(Net::kResultRecordRefused, false, false, false, ""));
        EXPECT_EQ(log.count("record_refused|cmd=513, " + std::string(c.reason)), 1u);
        // Together with the line above this means one refusal per reply, with no further reason
        // logged.
        EXPECT_EQ(log.count("record_refused"), 1u);
        EXPECT_FALSE(log.contains("recv_tcp_peer"));
        std::string region;
        EXPECT_FALSE(config()->getString(Config::Ids::kRealRegion, region));
        unsigned app = 0, highest = 0;
        std::unordered_map<unsigned, unsigned> files;
        manager->getUpdateInfo(app, highest, files);
        EXPECT_EQ(app, kRunning + 2);
        EXPECT_EQ(files, (std::unordered_map<unsigned, unsigned>{{7, 5}}));
        // Refusing the record does not cost the connection, and the next case relies on that to
        // send its request.
        EXPECT_TRUE(host.host().networkManager()->isConnected());
    }
}

TEST_F(UpdateCheckTest, WithoutRegionOrServersNothingIsWrittenAndTheLogSaysSo) {
    // A region from earlier is put in place so that an overwrite would be noticed. The ZZ and n.a.
    // in the log line below are only printed for absent values; the config keeps SE.
    config()->setString(Config::Ids::kRealRegion, "SE");
    ZefTest::LogCapture log;
    answer(ZefData::InitInfoGetReply());
    EXPECT_TRUE(log.contains("on_init_info_get_rep|svsz=0, sv=n.a., rrg=ZZ, ver=0"));
    EXPECT_FALSE(log.contains("recv_tcp_peer"));
    std::string region;
    ASSERT_TRUE(config()->getString(Config::Ids::kRealRegion, region));
    EXPECT_EQ(region, "SE");
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, false, false, ""));
}

TEST_F(UpdateCheckTest, TheRepliedServersAreTheOnesTheNextConnectReaches) {
    ZefTest::LoopbackPeer second;
    // A reply without servers leaves the first peer in place.
    answer(ZefData::InitInfoGetReply());
    auto network = host.host().networkManager();
    network->disconnect();
    network->connect();
    // The count includes the connection made in SetUp, so 2 means that the reconnect went to the
    // same peer again.
    ASSERT_TRUE(peer.waitForConnections(2));

    ZefTest::LogCapture log;
    ZefData::InitInfoGetReply reply;
    reply.add_servers(second.address());
    answer(reply);
    EXPECT_TRUE(log.contains("recv_tcp_peer|sv=" + second.address()));
    EXPECT_TRUE(log.contains("on_init_info_get_rep|svsz=1, sv=" + second.address()));
    // The replied address is used when connecting, so the link is dropped and opened again before
    // the second peer can see anyone.
    network->disconnect();
    network->connect();
    EXPECT_TRUE(second.waitForConnections(1));
}

TEST_F(UpdateCheckTest, AnAlreadyDownloadedInstallerIsReportedInsteadOfAnUpdate) {
    const std::string installer = host.dataDir() + "/installer.bin";
    config()->setString(Config::Ids::kInstallerPath, installer);
    // An installer counts as ready when three things hold: the offered version is above the
    // running one, the downloaded version equals the offered one, and a file exists at the
    // configured path. The steps below break them one at a time.
    config()->setUInt(Config::Ids::kDownloadedInstallerVersion, kRunning + 1);
    ZefData::InitInfoGetReply reply;
    reply.set_latest_version(kRunning + 1);

    // No file at the path: still to be downloaded.
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, true, false, false, ""));
    EXPECT_EQ(signals.count("CheckInstalledDownloaded"), 0u);

    writeInstaller(installer);
    // Clears the first reply's signal so that the sequence below holds this reply's signals alone.
    // It must come before answer(), which takes its starting count from the recorder.
    signals.clear();
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, false, true, ""));
    // The order is part of the contract: the installer signal comes before the reply signal.
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"CheckInstalledDownloaded", "InitInfoReplySuccess"}));

    // Another downloaded version, or no newer version at all, is no ready installer.
    config()->setUInt(Config::Ids::kDownloadedInstallerVersion, kRunning + 2);
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, true, false, false, ""));
    reply.set_latest_version(0);
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, false, false, ""));
    reply.set_latest_version(kRunning);
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, false, false, ""));
    unsigned app = 9, highest = 9;
    std::unordered_map<unsigned, unsigned> files;
    manager->getUpdateInfo(app, highest, files);
    // The latest replied version is stored even when it is no update; here it simply equals the
    // running one.
    EXPECT_EQ(app, kRunning);
}

TEST_F(UpdateCheckTest, OutdatedAndMissingFilesFillTheUpdateTable) {
    auto db = host.host().databaseManager();
    ASSERT_TRUE(db->saveFileVersion(Data::FileVersionInfo(7, 5, "seven")));
    ASSERT_TRUE(db->saveFileVersion(Data::FileVersionInfo(8, 9, "eight")));
    ZefTest::LogCapture log;
    ZefData::InitInfoGetReply reply;
    // Id 7 is offered twice and its first entry counts, so three files remain. File 7 is older
    // locally (5 < 7) and enters the table with its local version 5; file 8 is equal and stays
    // out; file 9 is missing and enters with 0, although 0 is also the version offered.
    for (auto [id, version] : std::vector<std::pair<unsigned, unsigned>>{{7, 7}, {8, 9}, {9, 0}, {7, 1}}) {
        auto* file = reply.add_files();
        file->set_file_id(id);
        file->set_version(version);
    }
    answer(reply);
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, true, false, ""));
    unsigned app = 0, highest = 0;
    std::unordered_map<unsigned, unsigned> files;
    manager->getUpdateInfo(app, highest, files);
    EXPECT_EQ(files, (std::unordered_map<unsigned, unsigned>{{7, 5}, {9, 0}}));
    // The highest version is taken from the local versions in the table, 5 and 0. Neither the
    // offered 7 nor the 9 of the up-to-date file 8 counts.
    EXPECT_EQ(highest, 5u);
    EXPECT_TRUE(log.contains("input_file_list|num=3"));
    EXPECT_TRUE(log.contains("file_list|num=2"));
    EXPECT_TRUE(log.contains("file_need_update|id=7, ver=5"));
    EXPECT_TRUE(log.contains("file_not_found|id=9"));

    // An empty list clears nothing it does not replace, and reports no file update.
    answer(ZefData::InitInfoGetReply());
    EXPECT_EQ(lastReply(), ReplyArgs(0, false, false, false, ""));
    // The map still holds the entries of the previous call; getUpdateInfo replaces its content
    // instead of adding to it.
    manager->getUpdateInfo(app, highest, files);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(highest, 0u);
}

TEST_F(UpdateCheckTest, LaunchUpdaterLoadsTheUpdaterAndPassesThePermission) {
    ZefTest::Journal journal;
    std::vector<ZefTest::AppUpdateManagerFake*> fakes;
    auto key = ZefTest::registerFake<ZefTest::AppUpdateManagerFake>(journal, "", &fakes);
    std::atomic<int> created{0};
    int updater = 0;
    // The factory hands out the address of a local int, and the last callback leaves it alone
    // since nothing was allocated. `created` and `updater` are captured by reference and declared
    // first, so they outlive the registration.
    auto registration = Framework::GetObjBase()->registerClass(
        L"renewaddon.dll@renewaddon", [&]() -> void* { ++created; return &updater; }, [](void*) {});
    ZefTest::LogCapture log;
    EXPECT_TRUE(manager->launchUpdater(true));
    EXPECT_TRUE(log.contains("launch_upd_plugin|pnot=1"));
    EXPECT_EQ(created.load(), 1);
    // The journal keeps the order: the update manager is created on demand, and then receives the
    // permission given to launchUpdater.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"new AppUpdate", "AppUpdate.setUpdateNotificationEnabled(true)"}));
}

TEST_F(UpdateCheckTest, SendsFromFourThreadsGetDistinctContexts) {
    InitInfoReplyWatcher watcher;
    peer.replyTo(ZefData::Cmd::kInitInfoGet, ZefTest::LoopbackPeer::replyWith(ZefData::InitInfoGetReply()));
    std::atomic<bool> stop{false};
    // Reads the update info without pause while replies are being handled, so that reads and
    // writes overlap. The values are not checked, as they depend on timing.
    std::thread reader([&] {
        while (!stop) {
            unsigned app = 0, highest = 0;
            std::unordered_map<unsigned, unsigned> files;
            manager->getUpdateInfo(app, highest, files);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 10; ++i) manager->sendInitInfoGetRequest();
        });
    }
    for (auto& s : senders) s.join();
    // Four threads with ten sends each make 40 replies; the longer time limit leaves room for all
    // of them.
    ASSERT_TRUE(signals.waitFor("InitInfoReplySuccess", 40, 30s));
    stop = true;
    reader.join();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const auto contexts = watcher.contexts();
    const std::set<unsigned long long> distinct(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts.size(), 40u);
    // Forty different whole numbers with 1 as the smallest and 40 as the largest can only be 1 to
    // 40 without a gap. Two threads drawing the same context would leave fewer than 40 in the set.
    EXPECT_EQ(distinct.size(), 40u);
    EXPECT_EQ(*distinct.begin(), 1u);
    EXPECT_EQ(*distinct.rbegin(), 40u);
}

// --- Without host services ------------------------------------------------------------------

TEST(UpdateCheckWithoutHost, EveryStepEndsQuietlyAndLaunchFails) {
    QuietLoadFailures quiet;
    ZefTest::TempDir modules;
    // Points the look-up at an empty folder, so no module can be found on disk. The setting
    // outlives this test unless it is put back, which the last line does.
    Framework::GetObjBase()->setModuleFolder(modules.path());
    {
        ZefTest::LogCapture log;
        UpdateCheckManager manager;
        manager.sendInitInfoGetRequest();
        // The request stops at the missing app version, before the point where a send is logged.
        EXPECT_TRUE(log.contains("failed to get app version"));
        EXPECT_FALSE(log.contains("send_init_info_get"));
        EXPECT_FALSE(manager.launchUpdater(true));
        EXPECT_TRUE(log.contains("launch_upd_plugin|pnot=1"));
        EXPECT_EQ(ZefUpdate::getInstallerPath(), std::wstring());
        unsigned app = 1, highest = 1;
        std::unordered_map<unsigned, unsigned> files{{1, 1}};
        // Succeeds even though no reply ever came: the arguments are overwritten with 0 and the
        // map is emptied, so old content of the caller does not survive.
        EXPECT_TRUE(manager.getUpdateInfo(app, highest, files));
        EXPECT_EQ(app, 0u);
        EXPECT_TRUE(files.empty());
    }
    Framework::GetObjBase()->setModuleFolder("");
}

TEST(UpdateCheckWithoutDatabase, OfferedFilesAreNoFileUpdate) {
    ZefTest::TempDir data, modules;
    // A database of a newer schema: the host leaves it alone and registers no database manager.
    std::string sqlError;
    // The file has to be there before the host starts, which is why this case builds its own
    // HostSetup and does not use the fixture.
    ASSERT_TRUE(ZefTest::execRawSql(data.path() + "/" + Database::DatabaseManager::kFileName,
                                    "PRAGMA user_version=99", &sqlError))
        << sqlError;
    ZefHost::HostSetup host;
    std::string error;
    ZefHost::HostOptions options(data.path(), modules.path());
    options.voiceBackend = ZefVoice::VoiceBackend::Simulated;  // never the tester's sound server
    ASSERT_TRUE(host.start(options, &error)) << error;
    // Confirms the precondition; with a database manager present the rest would check something
    // else.
    ASSERT_FALSE(host.databaseManager());
    NamedSignalHolder named = createNamedSignals();
    ZefTest::SignalRecorder signals;
    signals.record<ReplySig>("InitInfoReplySuccess");
    ZefTest::LoopbackPeer peer;
    host.networkManager()->setServerAddresses({peer.address()});
    host.networkManager()->connect();
    ASSERT_TRUE(eventually([&] { return host.networkManager()->isConnected(); }));
    {
        // The inner block ends the manager's life before host.stop(), while the services it uses
        // are still running.
        UpdateCheckManager manager;
        ZefData::InitInfoGetReply reply;
        auto* file = reply.add_files();
        file->set_file_id(3);
        file->set_version(1);
        peer.replyTo(ZefData::Cmd::kInitInfoGet, ZefTest::LoopbackPeer::replyWith(reply));
        manager.sendInitInfoGetRequest();
        ASSERT_TRUE(signals.waitFor("InitInfoReplySuccess", 1, 30s));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // File 3 has no local record, yet it is not reported as missing the way file 9 is when a
        // database exists: without a database no comparison takes place.
        EXPECT_EQ(signals.calls<ReplySig>("InitInfoReplySuccess").back(), ReplyArgs(0, false, false, false, ""));
        unsigned app = 0, highest = 0;
        std::unordered_map<unsigned, unsigned> files;
        manager.getUpdateInfo(app, highest, files);
        EXPECT_TRUE(files.empty());
    }
    host.stop();
}

// The start-up file list is handled in time linear in its length: 100,000 offered files (and
// 10,000 repeats) against 100,000 local records take a small fraction of a second of this thread's
// processor time; a scan per entry (10^10 comparisons) takes far more than the bound.
TEST(UpdateCheckFileLists, HundredThousandEntriesInLinearTime) {
    constexpr unsigned kFiles = 100000;
    ZefData::InitInfoGetReply reply;
    for (unsigned id = 1; id <= kFiles + 10000; ++id) {
        auto* file = reply.add_files();
        // Ids 100001 to 110000 map back to 1 to 10000 and carry version 99, which would show up in
        // the result if a repeat replaced the first entry's 10.
        file->set_file_id(id <= kFiles ? id : id - kFiles);  // the last 10,000 repeat earlier ids
        file->set_version(id <= kFiles ? 10 : 99);
    }
    std::vector<Data::FileVersionInfo> local;
    // Counts down so that the local records are not in the order of the offered list. The unsigned
    // counter stops at 0 and does not wrap.
    for (unsigned id = kFiles; id >= 1; --id) {
        if (id % 4 == 0) continue;  // a quarter the client does not have
        local.emplace_back(id, id % 2 == 0 ? 9u : 10u, "f");  // odd ids current, even ones older
    }
    // The first record of id 2 has version 9 and makes it outdated. If this one counted, 1000
    // would be newer than 10 and the table would lose an entry.
    local.emplace_back(2, 1000, "a later record of id 2 does not count");

    auto cpuSeconds = [] {
        // Measures the processor time of this thread alone, so a busy machine or a waiting process
        // does not stretch the result.
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    const double start = cpuSeconds();
    // Both steps are static and work on plain lists, so neither host nor database is needed.
    const UpdateCheckManager::FileTable offered = UpdateCheckManager::offeredFiles(reply);
    std::unordered_map<unsigned, unsigned> updates;
    UpdateCheckManager::compareFileLists(offered, local, updates);
    const double spent = cpuSeconds() - start;

    ASSERT_EQ(offered.size(), kFiles);
    EXPECT_EQ(offered.front(), std::make_pair(1u, 10u));
    EXPECT_EQ(offered.back(), std::make_pair(kFiles, 10u));  // the repeats changed no version
    // 25,000 multiples of 4 are missing and 25,000 other even ids are at 9 against 10, which makes
    // 50,000. Odd ids are equal at 10 and stay out.
    EXPECT_EQ(updates.size(), kFiles / 2);  // every id divisible by 2: missing (4n) or older
    EXPECT_EQ(updates.at(4), 0u);
    EXPECT_EQ(updates.at(2), 9u);
    EXPECT_EQ(updates.count(3), 0u);
    EXPECT_LT(spent, 3.0) << "processor seconds";
}

TEST(UpdateHelper, TheVersionModeChoosesTheInstallerPath) {
    // Each mode gets its own host and empty folders, so no path configured in one pass is seen by
    // the next.
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        ZefTest::TempDir data, modules;
        ZefHost::HostOptions options(data.path(), modules.path());
        options.versionMode = mode;
        options.voiceBackend = ZefVoice::VoiceBackend::Simulated;
        ZefHost::HostSetup host;
        std::string error;
        ASSERT_TRUE(host.start(options, &error)) << error;
        auto config = getConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ(ZefUpdate::getInstallerPath(), std::wstring());  // nothing configured
        config->setString(Config::Ids::kInstallerPath, "/opt/ä/setup");
        config->setString(Config::Ids::kInstallerPathVersionMode1, "/opt/mode1/setup");
        // Mode 1 alone reads its own key; 0 and 2 share the general one. The path with ä also
        // shows that the UTF-8 text from the config is converted to wide characters, not copied
        // byte by byte.
        EXPECT_EQ(ZefUpdate::getInstallerPath(), mode == 1 ? L"/opt/mode1/setup" : L"/opt/\u00e4/setup");
        // Overwrites only the key that the current mode reads. The other key keeps its path and is
        // not used as a fallback.
        config->setString(mode == 1 ? Config::Ids::kInstallerPathVersionMode1 : Config::Ids::kInstallerPath, "");
        EXPECT_EQ(ZefUpdate::getInstallerPath(), std::wstring());
        host.stop();
    }
}

}  // namespace
