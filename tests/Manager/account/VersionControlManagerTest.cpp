/*
 * Exercises VersionControlManager in two halves. The first writes list versions and version
 * records through the manager and reads them back from memory and from the database, with and
 * without a database manager present. The second scripts a loopback peer to answer command 276 and
 * checks what the resulting fan-out does, using a journal that recording fakes write to, the
 * packets the peer received, the stored config and captured log lines. LoginInfoRig ties those
 * parts together, and its answer method is the synchronisation point that makes a check for an
 * absent call or packet meaningful.
 */
#include "Manager/account/VersionControlManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/ObjectGetters.h"
#include "schema/Commands.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::eventually;

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using ZefCore::VersionControlManager;
using ZefTest::Journal;

// Polls a condition with a generous deadline (the work happens on other threads).
boost::shared_ptr<Data::ListVersionInfo> record(uint64_t id, int kind, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    // The record takes its id before its kind, while the manager's record calls take the kind
    // first, so record(42, 3, 1) goes with setListVersionInfo(3, 42, ...). Counters b and c stay 0
    // unless a test needs to tell them apart.
    return boost::make_shared<Data::ListVersionInfo>(id, kind, a, b, c);
}

// Reads the rows straight from the database and so bypasses the manager's memory, which lets a
// test notice a change that reached only one of the two.
std::vector<Data::ListVersionInfo> storedRecords(Database::DatabaseManager& db) {
    std::vector<Data::ListVersionInfo> out;
    db.getListVersionInfos(out);
    return out;
}

// Managers that are not registered are looked for on disk; the failed look-up stays quiet.
struct QuietLoadFailures {
    // The hook sits on the shared object base and the destructor sets it to null instead of
    // bringing back an earlier one. Two overlapping instances would therefore lose the hook as
    // soon as the first of them is destroyed.
    QuietLoadFailures() { Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {}); }
    ~QuietLoadFailures() { Framework::GetObjBase()->setLoadFailureHook(nullptr); }
};

// --- Key spaces against the real database -----------------------------------------------------

class VersionStoreTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so host_ and the database manager reached
    // through it belong to one test and are gone after it.
    Database::DatabaseManager& db() { return *host_.host().databaseManager(); }
    ZefTest::TestHost host_;
};

// The blocks share one manager and one database and depend on their order. The row counts of 1
// hold only because the kind 1 record is removed before the kind 3 record is written.
TEST_F(VersionStoreTest, KeySpaceEdgeCases) {
    VersionControlManager vc;
    boost::shared_ptr<Data::ListVersionInfo> out = record(5, 5, 5);

    // Nothing set: plain versions read 0, records are not found and `out` stays.
    EXPECT_EQ(vc.getListVersion(1), 0u);
    // The record made above with 5 in its fields acts as a sentinel: a failed look-up must return
    // false and leave the caller's pointer and its contents as they were.
    EXPECT_FALSE(vc.getListVersionInfo(3, 9, out));
    EXPECT_EQ(out->id, 5u);

    // Kind 1 is kept under id 0 whatever id the caller names.
    vc.setListVersionInfo(1, 77, record(77, 1, 4, 5, 6));
    // The record was written with id 77 but comes back with id 0, so the id is rewritten on the
    // way in. Asking for 77, 0 or 3 reaches the same record for kind 1.
    ASSERT_TRUE(vc.getListVersionInfo(1, 77, out));
    EXPECT_EQ(out->id, 0u);
    EXPECT_EQ(out->secondCounter, 5u);
    ASSERT_TRUE(vc.getListVersionInfo(1, 0, out));
    auto rows = storedRecords(db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 0u);
    EXPECT_EQ(rows[0].thirdCounter, 6u);
    // The handed-out copy is the caller's own.
    out->firstCounter = 99;
    // Id 3 was never written, yet the look-up succeeds because kind 1 ignores the id. The counter
    // is still 4 and not 99, which shows that changing an earlier result does not reach the
    // manager's own record.
    ASSERT_TRUE(vc.getListVersionInfo(1, 3, out));
    EXPECT_EQ(out->firstCounter, 4u);
    vc.removeListVersionInfo(1, 77);
    EXPECT_FALSE(vc.getListVersionInfo(1, 0, out));
    EXPECT_TRUE(storedRecords(db()).empty());

    // No comparison: 9 then 5 leaves 5, in memory and in the file.
    vc.setListVersion(1, 9);
    vc.setListVersion(1, 5);
    EXPECT_EQ(vc.getListVersion(1), 5u);
    std::unordered_map<uint32_t, uint32_t> versions;
    ASSERT_TRUE(db().getListVersions(versions));
    // Indexing the map inserts 0 for a missing key, so a version that never reached the database
    // fails here as 0 against 5.
    EXPECT_EQ(versions[1], 5u);

    // A second write of a record replaces its counters.
    vc.setListVersionInfo(3, 42, record(42, 3, 1));
    vc.setListVersionInfo(3, 42, record(42, 3, 2));
    ASSERT_TRUE(vc.getListVersionInfo(3, 42, out));
    EXPECT_EQ(out->firstCounter, 2u);
    rows = storedRecords(db());
    // One row shows that the second write replaced the first instead of adding to it. It also
    // shows that the plain version written under key 1 does not appear among the records.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].firstCounter, 2u);
}

// Two managers use the same database one after the other. The inner scope destroys the first, so
// what the second one knows can only have come from initFromDatabase.
TEST_F(VersionStoreTest, ANewManagerReadsEverythingBackAndLoadedKeysKeepTheFirstRecord) {
    {
        VersionControlManager vc;
        vc.setListVersion(4, 12);
        vc.setListVersion(7007, 3);
        vc.setListVersionInfo(1, 0, record(0, 1, 7, 8, 9));
        vc.setListVersionInfo(3, 500, record(500, 3, 2));
        // A negative kind has to survive the trip through the database and back, so the kind must
        // stay signed wherever it is stored.
        vc.setListVersionInfo(-2, 1, record(1, -2, 1));
    }
    VersionControlManager vc;
    // The pointer starts out null, which is why each look-up below is an ASSERT: a failed one must
    // end the test before the pointer is dereferenced.
    boost::shared_ptr<Data::ListVersionInfo> out;
    EXPECT_EQ(vc.getListVersion(4), 0u);  // nothing until loaded
    vc.initFromDatabase();
    EXPECT_EQ(vc.getListVersion(4), 12u);
    EXPECT_EQ(vc.getListVersion(7007), 3u);
    ASSERT_TRUE(vc.getListVersionInfo(1, 0, out));
    EXPECT_EQ(out->thirdCounter, 9u);
    ASSERT_TRUE(vc.getListVersionInfo(3, 500, out));
    EXPECT_EQ(out->firstCounter, 2u);
    ASSERT_TRUE(vc.getListVersionInfo(-2, 1, out));

    // A key that is loaded again keeps the record that came first.
    ASSERT_TRUE(db().saveListVersionInfo(Data::ListVersionInfo(500, 3, 77, 0, 0)));
    // The direct save put 77 under kind 3, id 500 while the manager still holds 2. Loading merges
    // into memory without overwriting, so the key keeps 2 and a repeated load cannot pull in a
    // newer counter from the database.
    vc.initFromDatabase();
    ASSERT_TRUE(vc.getListVersionInfo(3, 500, out));
    EXPECT_EQ(out->firstCounter, 2u);
}

TEST(VersionStoreWithoutDatabase, MemoryStillChanges) {
    QuietLoadFailures quiet;
    ZefTest::TempDir modules;
    // Managers that are not registered are searched for in the module folder. Pointing it at a
    // fresh temporary folder keeps a database manager module from being picked up from elsewhere,
    // which the first assertion in the block below relies on.
    Framework::GetObjBase()->setModuleFolder(modules.path());
    {
        ASSERT_FALSE(getDatabaseManager());
        VersionControlManager vc;
        // Without a database manager the load has nothing to read and must simply return. The set,
        // get and remove calls that follow then work on memory alone.
        vc.initFromDatabase();
        vc.setListVersion(5, 3);
        EXPECT_EQ(vc.getListVersion(5), 3u);
        vc.setListVersionInfo(3, 8, record(8, 3, 1));
        boost::shared_ptr<Data::ListVersionInfo> out;
        EXPECT_TRUE(vc.getListVersionInfo(3, 8, out));
        vc.removeListVersionInfo(3, 8);
        EXPECT_FALSE(vc.getListVersionInfo(3, 8, out));
    }
    Framework::GetObjBase()->setModuleFolder("");
}

TEST_F(VersionStoreTest, TwoWritersLeaveTheDatabaseWithTheMemorysValue) {
    VersionControlManager vc;
    auto writer = [&vc](unsigned base) {
        // The last write overall is the last write of one of the threads, so the final value is
        // 10999 or 20999. Either is accepted, but memory and database must agree, which fails if
        // the two updates of one call can interleave with those of another.
        for (unsigned i = 0; i < 1000; ++i) vc.setListVersion(1, base + i);
    };
    std::thread a(writer, 10000);
    std::thread b(writer, 20000);
    // Both threads must have finished before the comparison, since a write between the two reads
    // would make them differ without any error in the manager.
    a.join();
    b.join();
    std::unordered_map<uint32_t, uint32_t> versions;
    ASSERT_TRUE(db().getListVersions(versions));
    EXPECT_EQ(versions[1], vc.getListVersion(1));
}

// --- The login-information reply over the loopback peer ---------------------------------------

// Sees every reply of command 291 with its context, as the my-info manager would.
class FullInfoReplyWatcher : public Net::ZefC2STunnelBase<FullInfoReplyWatcher> {
public:
    // Attaching in the constructor and detaching in the destructor limits delivery to the
    // watcher's lifetime. A test declares it after the rig, so it detaches before the rig's
    // network goes away.
    FullInfoReplyWatcher() { attachC2STunnel(); }
    ~FullInfoReplyWatcher() { detachC2STunnel(); }
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char*, unsigned,
                    const char*, unsigned) override {
        if (header.cmd() != ZefData::Cmd::kUserFullInfoListGet) return;
        std::lock_guard<std::mutex> lock(mutex_);
        contexts_.push_back(context);
    }
    std::vector<unsigned long long> contexts() {
        // Returns a copy made under the lock, because the test polls this while onC2SReply may be
        // appending from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        return contexts_;
    }

private:
    std::mutex mutex_;
    std::vector<unsigned long long> contexts_;
};

// The host, a connected loopback peer and recording managers under the real keys.
class LoginInfoRig {
    // Declared first, so it is set up before the other members and destroyed after them. Look-ups
    // of unregistered managers stay quiet during the rig's construction and teardown as well.
    QuietLoadFailures quiet_;

public:
    // Names in `missing` are left unregistered, so the getters below find no such manager. The
    // names must match the strings in this constructor exactly, as an unknown one is ignored and
    // all five fakes are registered.
    explicit LoginInfoRig(const Strings& missing = {}) {
        auto want = [&](const std::string& name) {
            return std::find(missing.begin(), missing.end(), name) == missing.end();
        };
        if (want("Settings")) handles_.push_back(ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal));
        if (want("MyInfo")) handles_.push_back(ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal));
        if (want("Tag")) handles_.push_back(ZefTest::registerFake<ZefTest::TagManagerFake>(journal));
        if (want("UserInfo")) handles_.push_back(ZefTest::registerFake<ZefTest::UserInfoManagerFake>(journal));
        if (want("Discussion")) handles_.push_back(ZefTest::registerFake<ZefTest::DiscussionManagerFake>(journal));
        // Made now and kept, so the steps find these very objects.
        kept_ = {getSettingsManager(), getMyInfoManager(), getTagManager(), getUserInfoManager(),
                 getDiscussionManager()};
        // The temporary pointer returned by the getter dies at the end of this line, and kept_ is
        // what keeps the fake alive behind the raw pointer. With MyInfo missing the cast of a null
        // pointer gives null, so such a test must not use myInfo.
        myInfo = dynamic_cast<ZefTest::MyInfoManagerFake*>(getMyInfoManager().get());
        auto network = host.host().networkManager();
        network->setServerAddresses({peer.address()});
        network->connect();
        // GoogleTest's fatal assertions cannot be used in a constructor, so the outcome is stored
        // and each test asserts it before going on.
        connected = eventually([&] { return network->isConnected(); });
        vc = std::make_unique<VersionControlManager>();
        // Drops whatever the fakes recorded during setup, so that tests can compare the whole
        // journal with an exact list.
        journal.clear();
    }
    ~LoginInfoRig() {
        // The manager goes first, while the fakes it calls are still registered. Left to member
        // order it would go last, because handles_ and kept_ are declared after vc and would be
        // destroyed before it.
        vc.reset();
        kept_.clear();
        handles_.clear();
    }

    // Answers 276 with `reply` (result `err`), waits until the fan-out ran to its end, then sends
    // a second 276 as a marker: once it arrived, every request of the fan-out arrived before it.
    void answer(const ZefData::LoginInfoGetReply& reply, uint32_t err = 0, const std::string& lastEntry = "") {
        // The peer's packet list keeps growing, so the waits count from here. Starting at 0, the
        // first wait is for packet 1 and the marker is packet 2.
        const size_t before = sentCount(ZefData::Cmd::kLoginInfoGet);
        peer.replyTo(ZefData::Cmd::kLoginInfoGet, ZefTest::LoopbackPeer::replyWith(reply, err));
        vc->requestLoginInfo();
        // The peer picks the script when the request arrives: the script may change only after that.
        ASSERT_TRUE(peer.waitForCommand(ZefData::Cmd::kLoginInfoGet, before + 1));
        if (!lastEntry.empty()) {
            // Draining alone could run before the reply has arrived and so prove nothing. Seeing a
            // journal entry from the fan-out shows that it has started, and the drain below then
            // lets it finish.
            ASSERT_TRUE(eventually([&] { return contains(lastEntry); })) << lastEntry;
        }
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // The marker request gets no reply at all. Answering it with the same script would start a
        // second fan-out and add its calls and packets to those being checked.
        peer.replyTo(ZefData::Cmd::kLoginInfoGet,
                     [](const ZefTest::LoopbackPeer::Packet&) { return std::vector<ZefTest::LoopbackPeer::Reply>{}; });
        vc->requestLoginInfo();
        ASSERT_TRUE(peer.waitForCommand(ZefData::Cmd::kLoginInfoGet, before + 2));
    }
    // Compares whole entries including their arguments, so a call made with other values does not
    // count as found.
    bool contains(const std::string& entry) const {
        const auto entries = journal.entries();
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    }
    size_t sentCount(unsigned command) const { return peer.packetsOf(command).size(); }

    // Declared ahead of the host, the peer and the registration handles, so it is destroyed after
    // them and outlives the fakes that hold on to it.
    Journal journal;
    ZefTest::TestHost host;
    ZefTest::LoopbackPeer peer;
    ZefTest::MyInfoManagerFake* myInfo = nullptr;
    bool connected = false;
    std::unique_ptr<VersionControlManager> vc;

private:
    // shared_ptr<void> lets handles of different types share one vector while each still runs its
    // own deleter. This vector holds the registrations, and kept_ holds the manager objects
    // themselves.
    std::vector<std::shared_ptr<void>> handles_;
    std::vector<std::shared_ptr<void>> kept_;
};

// Sets each part that a fan-out step looks at, with numbers that differ enough to show where a
// value ended up: 11 and 12 reappear in Tag.syncTagList(11,12), and discussion 900 with info
// version 2 reappears as 900:2.
ZefData::LoginInfoGetReply fullReply() {
    ZefData::LoginInfoGetReply reply;
    reply.mutable_server_setting()->set_heartbeat_setting(45);
    reply.set_my_basic_version(3);
    reply.set_my_zef_version(4);
    reply.set_tag_list_version(11);
    reply.set_relation_list_version(12);
    reply.set_uid_list_version(6);
    auto* entry = reply.add_discussion_versions();
    entry->set_list_id(900);
    entry->set_info_version(2);
    entry->set_member_list_version(1);
    reply.set_client_settings_version(13);
    reply.mutable_accounting_info()->set_accounting_value(250);
    reply.set_region("DE");
    reply.mutable_suspicious_login_info()->set_field1(9);
    return reply;
}

TEST(VersionControlLoginInfo, RequestIsCommand276WithoutABody) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    rig.vc->requestLoginInfo();
    // The wait has to succeed before the packet list is indexed, because sending is asynchronous
    // and element 0 may not exist yet.
    ASSERT_TRUE(rig.peer.waitForCommand(ZefData::Cmd::kLoginInfoGet));
    EXPECT_TRUE(rig.peer.packetsOf(ZefData::Cmd::kLoginInfoGet)[0].body.empty());
}

TEST(VersionControlLoginInfo, AFullReplyRunsTheTenStepsInOrderOnTheLogicThread) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    ZefTest::LogCapture log;
    // No own record is set, so the step falls back from getMyUserInfo to getMyUid and needs a uid
    // here. Without one, the full-info request counted below would not be sent.
    rig.myInfo->myUid = 31;
    rig.answer(fullReply(), 0, "MyInfo.setSuspiciousLoginInfo");
    EXPECT_EQ(rig.journal.entries(), (Strings{
                                         "Settings.reloadRegion",
                                         "MyInfo.setMyAccountingInfo",
                                         "Tag.syncTagList(11,12)",
                                         "MyInfo.getMyUserInfo",
                                         "MyInfo.getMyUid",
                                         "UserInfo.sendBuddyInfoListGetRequest",
                                         "UserInfo.updateAllBuddyZefInfo",
                                         "Settings.requestServerSettings",
                                         "Settings.requestClientSettings(0)",
                                         "Discussion.queueDiscussionUidListGetRequest(900)",
                                         "Discussion.syncDiscussionIdList(900:2)",
                                         "MyInfo.setSuspiciousLoginInfo",
                                     }));
    // The journal notes which thread each call came from, so an empty list here means that all the
    // entries above were recorded on the logic thread.
    EXPECT_TRUE(rig.journal.offLogicThread().empty());
    std::string region;
    ASSERT_TRUE(rig.host.config()->getString(Config::Ids::kRealRegion, region));
    EXPECT_EQ(region, "DE");
    EXPECT_TRUE(log.contains("update_region|rrg=DE"));
    // The heartbeat value reached the host's auto-task manager (it logs what it was given).
    EXPECT_TRUE(log.contains("configure_task|name=heartbeat|interval=45"));
    EXPECT_EQ(rig.myInfo->accountingInfo.accounting_value(), 250u);
    ASSERT_TRUE(rig.myInfo->suspiciousLoginInfo);
    EXPECT_EQ(rig.myInfo->suspiciousLoginInfo->field1(), 9u);
    // These requests go straight to the network and leave no journal entry, so they are counted at
    // the peer. The count is final because answer has already seen its marker arrive behind them.
    EXPECT_EQ(rig.sentCount(ZefData::Cmd::kUserFullInfoListGet), 1u);
    EXPECT_EQ(rig.sentCount(ZefData::Cmd::kBuddyUidListGet), 1u);
}

TEST(VersionControlLoginInfo, AnErrorResultIsLoggedAndAppliesNothing) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    ZefTest::LogCapture log;
    // The body is a full, valid reply, so if the error result were ignored the journal and the
    // config would show it. No last entry is given because none is expected.
    rig.answer(fullReply(), 7);
    // With no journal entry to wait for, this log line is the proof that the reply was handled.
    // Only after it and the drain do the checks for absence mean anything.
    ASSERT_TRUE(eventually([&] { return log.contains("on_login_info_get_rep|err=7"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(rig.journal.entries().empty());
    std::string region;
    EXPECT_FALSE(rig.host.config()->getString(Config::Ids::kRealRegion, region));
    EXPECT_EQ(rig.sentCount(ZefData::Cmd::kBuddyUidListGet), 0u);
}

TEST(VersionControlLoginInfo, AnUnparsableReplyIsLogged) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    ZefTest::LogCapture log;
    ZefTest::LoopbackPeer::Reply broken;
    broken.body = std::string("\x0a\xff\xff", 3);  // a length running past the end
    // Scripted by hand because answer takes a message object, which would serialise into a body
    // that parses.
    rig.peer.replyTo(ZefData::Cmd::kLoginInfoGet, broken);
    rig.vc->requestLoginInfo();
    ASSERT_TRUE(eventually([&] { return log.contains("parse_pkt_failed|cmd=276"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(rig.journal.entries().empty());
}

// --- The conditional steps --------------------------------------------------------------------

TEST(VersionControlLoginInfo, RegionStepOnlyWithField14) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    ZefTest::LogCapture log;
    ZefData::LoginInfoGetReply reply = fullReply();
    // Clearing removes the field from the message altogether, which is the condition the step
    // tests. The server settings request further down the fan-out must still happen.
    reply.clear_region();
    rig.answer(reply, 0, "MyInfo.setSuspiciousLoginInfo");
    EXPECT_FALSE(rig.contains("Settings.reloadRegion"));
    EXPECT_TRUE(rig.contains("Settings.requestServerSettings"));
    std::string region;
    EXPECT_FALSE(rig.host.config()->getString(Config::Ids::kRealRegion, region));
    EXPECT_FALSE(log.contains("update_region"));
}

// The uid list is requested when there is no record or its first counter is 0, and otherwise only
// when field 6 is greater than the counter. With 5 stored, 6 sends while 5, 4 and an absent field
// do not. With 0 stored, even an equal 0 sends.
TEST(VersionControlLoginInfo, BuddyListDecisionTable) {
    struct Case {
        const char* what;
        bool stored;
        uint32_t firstCounter;
        bool hasField6;
        uint32_t field6;
        bool sent;
    };
    const Case cases[] = {
        {"no record, no field 6", false, 0, false, 0, true},
        {"first counter 0", true, 0, true, 0, true},
        {"field 6 greater", true, 5, true, 6, true},
        {"field 6 equal", true, 5, true, 5, false},
        {"field 6 smaller", true, 5, true, 4, false},
        {"field 6 absent", true, 5, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginInfoRig rig;
        ASSERT_TRUE(rig.connected);
        if (c.stored) rig.vc->setListVersionInfo(1, 0, record(0, 1, c.firstCounter));
        ZefData::LoginInfoGetReply reply;
        if (c.hasField6) reply.set_uid_list_version(c.field6);
        // This reply has no suspicious-login part, so the discussion sync with an empty list is
        // the last journal entry and marks the end of the fan-out.
        rig.answer(reply, 0, "Discussion.syncDiscussionIdList()");
        const auto sent = rig.peer.packetsOf(ZefData::Cmd::kBuddyUidListGet);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_TRUE(sent[0].body.empty());
        }
        // These two calls do not depend on the decision in the table and must appear in the rows
        // that send nothing too.
        EXPECT_TRUE(rig.contains("UserInfo.sendBuddyInfoListGetRequest"));
        EXPECT_TRUE(rig.contains("UserInfo.updateAllBuddyZefInfo"));
    }
}

// The network stand-in tells the two send routes apart, which the wire does not.
TEST(VersionControlLoginInfo, BuddyUidListGoesOnTheAltRoute) {
    QuietLoadFailures quiet;
    Journal journal;
    ZefTest::TestHost host;
    auto networkHandle = ZefTest::registerFake<ZefTest::ZefNetworkManagerFake>(journal);
    // Holds the fake for the whole test, since the raw pointer below does not keep it alive.
    std::shared_ptr<Net::IZefNetworkManager> held = getNetworkManager();
    auto* network = dynamic_cast<ZefTest::ZefNetworkManagerFake*>(held.get());
    ASSERT_NE(network, nullptr);
    {
        VersionControlManager vc;
        // Hands the reply in directly, with no peer involved. With no stored record the buddy list
        // is due, and as no other fakes are registered the steps that need them are skipped, which
        // leaves exactly one packet.
        network->deliverReply(ZefData::Cmd::kLoginInfoGet, 0, 0, ZefData::LoginInfoGetReply().SerializeAsString(),
                              std::string());
        ASSERT_TRUE(ZefTest::drainLogicThread());
        const auto sent = network->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, ZefData::Cmd::kBuddyUidListGet);
        EXPECT_TRUE(sent[0].alt);
        EXPECT_EQ(sent[0].context, 0u);
    }
    held.reset();
}

// A stored version of 0 leads to a request whatever field 10 says. Otherwise field 10 must be
// greater: against 12, a 13 requests while a 12 or an absent field does not. The argument of the
// call is the stored version, not the one from the reply.
TEST(VersionControlLoginInfo, ClientSettingsDecisionTable) {
    struct Case {
        uint32_t stored;
        int field10;  // -1: absent
        bool requested;
    };
    const Case cases[] = {
        {0, -1, true}, {0, 12, true}, {0, 13, true}, {12, -1, false}, {12, 12, false}, {12, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " against " + std::to_string(c.field10));
        LoginInfoRig rig;
        ASSERT_TRUE(rig.connected);
        if (c.stored) rig.vc->setListVersion(4, c.stored);
        ZefData::LoginInfoGetReply reply;
        if (c.field10 >= 0) reply.set_client_settings_version(static_cast<uint32_t>(c.field10));
        rig.answer(reply, 0, "Discussion.syncDiscussionIdList()");
        const std::string call = "Settings.requestClientSettings(" + std::to_string(c.stored) + ")";
        EXPECT_EQ(rig.contains(call), c.requested);
        const auto entries = rig.journal.entries();
        // The exact look-up above cannot notice a call with a different argument. Counting by
        // prefix makes sure that a row without a request has no such call at all and that the
        // others have just one.
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [](const std::string& e) { return e.rfind("Settings.requestClientSettings", 0) == 0; }),
                  c.requested ? 1 : 0);
    }
}

// The record carries uid 31 and getMyUid gives 77, so the uid in the request tells which source
// was used. Field 2 is compared with the stored basic version 3: an equal 3 sends nothing and 4
// sends a request for 31.
TEST(VersionControlLoginInfo, MyFullInfoDecisionTable) {
    struct Case {
        const char* what;
        bool haveRecord;
        uint32_t field2;
        size_t sent;
        uint64_t uid;
    };
    const Case cases[] = {
        {"complete, equal versions", true, 3, 0, 0},
        {"field 2 one higher", true, 4, 1, 31},
        {"no record: getMyUid", false, 3, 1, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginInfoRig rig;
        ASSERT_TRUE(rig.connected);
        FullInfoReplyWatcher watcher;
        ZefData::UserFullInfoListGetReply fullInfo;
        // The peer has to answer this command, even with an empty message, because the request's
        // context becomes visible only when a reply brings it back to the watcher.
        rig.peer.replyTo(ZefData::Cmd::kUserFullInfoListGet, ZefTest::LoopbackPeer::replyWith(fullInfo));
        rig.myInfo->myUid = 77;
        if (c.haveRecord) {
            auto mine = boost::make_shared<Data::UserInfo>();
            mine->uid = 31;
            mine->complete = true;
            mine->hasZefInfo = true;
            mine->basicVersion = 3;
            mine->zefVersion = 4;
            rig.myInfo->myRecord = mine;
        }
        ZefData::LoginInfoGetReply reply;
        reply.set_my_basic_version(c.field2);
        reply.set_my_zef_version(4);
        rig.answer(reply, 0, "Discussion.syncDiscussionIdList()");
        const auto sent = rig.peer.packetsOf(ZefData::Cmd::kUserFullInfoListGet);
        ASSERT_EQ(sent.size(), c.sent);
        if (c.sent == 0) continue;
        ZefData::UserFullInfoListGetRequest request;
        ASSERT_TRUE(request.ParseFromString(sent[0].body));
        EXPECT_EQ(std::vector<uint64_t>(request.uids().begin(), request.uids().end()), std::vector<uint64_t>{c.uid});
        // Answer waits for requests to arrive, not for this reply, so the watcher has to be polled
        // before its contexts are compared.
        ASSERT_TRUE(eventually([&] { return !watcher.contexts().empty(); }));
        EXPECT_EQ(watcher.contexts(), std::vector<unsigned long long>{5});
    }
}

TEST(VersionControlLoginInfo, MyFullInfoSkippedWithoutAUid) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    rig.answer(ZefData::LoginInfoGetReply(), 0, "Discussion.syncDiscussionIdList()");
    // Shows that the step ran as far as asking for the uid, so the missing packet comes from the
    // lack of a uid and not from a step that was never reached.
    EXPECT_TRUE(rig.contains("MyInfo.getMyUid"));
    EXPECT_EQ(rig.sentCount(ZefData::Cmd::kUserFullInfoListGet), 0u);
}

TEST(VersionControlLoginInfo, DiscussionsKeepTheFirstVersionAndQueueStaleMemberLists) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    rig.vc->setListVersionInfo(3, 1, record(1, 3, 4));  // up to date against 4
    rig.vc->setListVersionInfo(3, 2, record(2, 3, 4));  // older than 5
    rig.vc->setListVersionInfo(3, 3, record(3, 3, 0));  // counter 0
    ZefData::LoginInfoGetReply reply;
    // A negative member count leaves the field unset, which differs from sending 0.
    auto add = [&](uint64_t id, uint32_t info, int members) {
        auto* entry = reply.add_discussion_versions();
        entry->set_list_id(id);
        entry->set_info_version(info);
        if (members >= 0) entry->set_member_list_version(static_cast<uint32_t>(members));
    };
    add(1, 10, 4);
    add(2, 20, 5);
    add(3, 30, -1);
    add(4, 40, -1);  // not stored
    rig.answer(reply, 0, "Discussion.syncDiscussionIdList(1:10,2:20,3:30,4:40)");
    // Discussion 1 has 4 stored against 4 and is not queued. Discussion 2 has 4 against 5, 3 has a
    // stored counter of 0 and 4 has no record, so these are queued in reply order. The final sync
    // lists all four with their info versions, whether queued or not.
    EXPECT_EQ(rig.journal.entries(), (Strings{
                                         "Tag.syncTagList(0,0)",
                                         "MyInfo.getMyUserInfo",
                                         "MyInfo.getMyUid",
                                         "UserInfo.sendBuddyInfoListGetRequest",
                                         "UserInfo.updateAllBuddyZefInfo",
                                         "Settings.requestServerSettings",
                                         "Settings.requestClientSettings(0)",
                                         "Discussion.queueDiscussionUidListGetRequest(2)",
                                         "Discussion.queueDiscussionUidListGetRequest(3)",
                                         "Discussion.queueDiscussionUidListGetRequest(4)",
                                         "Discussion.syncDiscussionIdList(1:10,2:20,3:30,4:40)",
                                     }));
}

// Each row spoils one part of an otherwise full reply. The step that uses the part must be dropped
// as a whole, with one refusal logged, while the steps before and after it still run.
TEST(VersionControlLoginInfo, AMalformedPartSkipsOnlyItsOwnStep) {
    struct Case {
        const char* name;
        std::function<void(ZefData::LoginInfoGetReply&)> spoil;
        const char* skipped;  // the journal entry of the step that no longer runs
        const char* reason;
    };
    const Case cases[] = {
        {"discussion named twice",
         [](ZefData::LoginInfoGetReply& r) {
             // The second entry for 900 carries version 3. The sync is refused instead of one of
             // the two being picked, so not even the valid 900:2 is passed on.
             auto* again = r.add_discussion_versions();
             again->set_list_id(900);
             again->set_info_version(3);
         },
         "Discussion.syncDiscussionIdList(900:2)", "list_id 900 repeated"},
        {"discussion id 0", [](ZefData::LoginInfoGetReply& r) { r.add_discussion_versions()->set_info_version(1); },
         "Discussion.syncDiscussionIdList(900:2)", "list_id 0"},
        {"oversized region", [](ZefData::LoginInfoGetReply& r) { r.set_region(std::string(5000, 'R')); },
         "Settings.reloadRegion", "region of 5000"},
        {"oversized detection text",
         [](ZefData::LoginInfoGetReply& r) {
             r.mutable_suspicious_login_info()->add_detections()->set_field2(std::string(70000, 'd'));
         },
         "MyInfo.setSuspiciousLoginInfo", "field2 of 70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginInfoRig rig;
        ASSERT_TRUE(rig.connected);
        ZefTest::LogCapture log;
        rig.myInfo->myUid = 31;
        ZefData::LoginInfoGetReply reply = fullReply();
        c.spoil(reply);
        // Waits for an entry that all four rows still produce, since the usual last one is missing
        // in some of them. The drain inside answer then covers the steps that follow it.
        rig.answer(reply, 0, "UserInfo.updateAllBuddyZefInfo");
        EXPECT_FALSE(rig.contains(c.skipped));
        EXPECT_TRUE(rig.contains("Tag.syncTagList(11,12)"));
        EXPECT_TRUE(rig.contains("Settings.requestServerSettings"));
        EXPECT_EQ(log.count("record_refused|cmd=276, reason=" + std::string(c.reason)), 1u);
        // The line above checks for the expected reason, and this total makes sure that no other
        // part of the reply was refused along with it.
        EXPECT_EQ(log.count("record_refused"), 1u);
        std::string region;
        // The region is stored in each row except the one that spoils it, so the expected result
        // is worked out from the row's name. Renaming that row means changing the string here too.
        EXPECT_EQ(rig.host.config()->getString(Config::Ids::kRealRegion, region),
                  std::string(c.name) != "oversized region");
    }
}

TEST(VersionControlLoginInfo, EmptyField8StillSyncsAnEmptyList) {
    LoginInfoRig rig;
    ASSERT_TRUE(rig.connected);
    // Having no discussions is passed on as an empty list instead of the call being left out, so
    // the discussion manager still hears about it.
    rig.answer(ZefData::LoginInfoGetReply(), 0, "Discussion.syncDiscussionIdList()");
    EXPECT_TRUE(rig.contains("Discussion.syncDiscussionIdList()"));
}

TEST(VersionControlLoginInfo, AMissingManagerSkipsOnlyItsOwnStep) {
    const Strings managers = {"Settings", "MyInfo", "Tag", "UserInfo", "Discussion"};
    for (const std::string& missing : managers) {
        SCOPED_TRACE(missing);
        LoginInfoRig rig({missing});
        ASSERT_TRUE(rig.connected);
        rig.myInfo = nullptr;
        // The entry to wait for must come from a manager that is present. With Discussion missing
        // the wait falls back to the client settings request, and the drain in answer covers what
        // comes later.
        rig.answer(fullReply(), 0, missing == "MyInfo" ? "Discussion.syncDiscussionIdList(900:2)"
                                                       : (missing == "Discussion" ? "Settings.requestClientSettings(0)"
                                                                                  : "Discussion.syncDiscussionIdList(900:2)"));
        const auto entries = rig.journal.entries();
        for (const std::string& name : managers) {
            // The match is anchored at the start and includes the dot, so only calls of exactly
            // that manager count. Each manager that is present must have recorded at least one
            // call, and the missing one none.
            const bool called = std::any_of(entries.begin(), entries.end(),
                                            [&](const std::string& e) { return e.rfind(name + ".", 0) == 0; });
            EXPECT_EQ(called, name != missing) << name;
        }
        // The requests of the tunnel go out whatever is missing.
        EXPECT_EQ(rig.sentCount(ZefData::Cmd::kBuddyUidListGet), 1u);
    }
}

}  // namespace
