// The user-information cache over a real database in a temporary folder: loading, getters,
// renames, the Kez list and the avatar path.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/Manager/social/UserInfoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TestHost.h"

namespace {

using UserInfoTest::ObservedUserInfoManager;
using UserPtr = boost::shared_ptr<Data::UserInfo>;

// The own uid lies apart from the small uids given to other users, so a hit under 500 can only
// come from the user's own rows.
constexpr uint64_t kMe = 500;

// Normalises "kind:uid uid ..." so that the unspecified walk order does not matter.
std::string sortedQueue(const std::string& entry) {
    // Expects a colon in the entry. "kez:4 1" is split into the prefix "kez:" and the uids 4 and
    // 1, and comes back as "kez:1 4".
    const size_t colon = entry.find(':');
    std::istringstream in(entry.substr(colon + 1));
    std::vector<uint64_t> uids;
    // Extraction fails at the end of the text, so an entry with no uids, such as "zef:", leaves
    // the vector empty and is returned unchanged.
    for (uint64_t uid; in >> uid;) uids.push_back(uid);
    std::sort(uids.begin(), uids.end());
    std::string text = entry.substr(0, colon + 1);
    for (size_t i = 0; i < uids.size(); ++i) text += (i ? " " : "") + std::to_string(uids[i]);
    return text;
}

// Sorts the uids inside each entry but keeps the entries in their order, so a test still checks
// which request was queued first.
std::vector<std::string> sortedQueues(const std::vector<std::string>& entries) {
    std::vector<std::string> result;
    for (const std::string& e : entries) result.push_back(sortedQueue(e));
    return result;
}

// Fixture that seeds rows through the host's database manager before a test builds its own manager
// and loads them. The my-info manager is a fake, whose uid and Kez record the tests set through
// myInfos[0].
class UserInfoCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        myInfo = getMyInfoManager();
        ASSERT_TRUE(myInfo);
        // The tests index myInfos[0] without checking. A fatal failure here keeps the test body
        // from running.
        ASSERT_EQ(myInfos.size(), 1u);
        myInfos[0]->myUid = kMe;
    }

    Database::DatabaseManager& db() { return *host.host().databaseManager(); }
    std::string dbPath() const { return host.dataDir() + "/" + Database::DatabaseManager::kFileName; }

    void saveBasic(uint64_t uid, const std::string& name, const std::string& avatar = "av") {
        Data::UserInfo user;
        user.uid = uid;
        user.name = name;
        user.avatarName = avatar;
        user.complete = true;
        // A failed ASSERT in a helper returns from the helper alone: the test is marked failed,
        // but its body goes on.
        ASSERT_TRUE(db().saveUserBasicInfo(user));
    }
    // Goes through the same save call as saveBasic, with hasFullInfo set instead of complete. The
    // load test runs it on uid 1 after saveBasic and still expects the name "alice", so the empty
    // name here must not overwrite the stored one.
    void saveFull(uint64_t uid, uint32_t profileNumber) {
        Data::UserInfo user;
        user.uid = uid;
        user.profileNumber = profileNumber;
        user.hasFullInfo = true;
        ASSERT_TRUE(db().saveUserBasicInfo(user));
    }
    void saveZef(uint64_t uid, const std::string& signature) {
        Data::UserInfo user;
        user.uid = uid;
        user.signature = signature;
        user.hasZefInfo = true;
        ASSERT_TRUE(db().saveUserZefInfo(user));
    }
    // Writes the buddy part alone. Without a saveBasic for the same uid, the user loads as a buddy
    // whose record is incomplete.
    void saveBuddy(uint64_t uid, const std::string& remark) {
        Data::UserInfo user;
        user.uid = uid;
        user.remarkName = remark;
        user.buddy = true;
        ASSERT_TRUE(db().saveBuddyInfo(user));
    }
    void saveKez(uint64_t uid, uint32_t value3) {
        Data::UserKezInfo kez;
        kez.uid = uid;
        kez.value3 = value3;
        kez.valid = true;
        ASSERT_TRUE(db().saveUserKezInfo(kez));
    }

    // From now on every row written to the Kez table adds its uid to the table kez_writes.
    void recordKezWrites() {
        // Call it after seeding, or the seeded Kez rows are counted too, and once per database,
        // since a second CREATE TABLE would fail. The trigger is part of the database file, so it
        // fires for inserts made over other connections as well.
        std::string error;
        ASSERT_TRUE(ZefTest::execRawSql(dbPath(),
                                        "CREATE TABLE kez_writes(uid INTEGER);"
                                        "CREATE TRIGGER kez_written AFTER INSERT ON user_kez"
                                        " BEGIN INSERT INTO kez_writes VALUES(NEW.uid); END;",
                                        &error))
            << error;
    }

    // The uids of one column of a query, in order.
    std::vector<uint64_t> queryUids(const std::string& sql) {
        // Reads over a separate read-only connection and so sees committed rows only. The checks
        // are non-fatal, so the code reaches the cleanup; if preparing fails, stmt stays null, the
        // loop is skipped and the result is empty.
        std::vector<uint64_t> result;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(dbPath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) result.push_back(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
        // The statement has to be finalized before the close, because sqlite3_close refuses a
        // connection that still has open statements.
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return result;
    }

    // Members are destroyed in reverse order, so the host and its database outlive everything
    // declared below.
    ZefTest::TestHost host;
    NamedSignalHolder signalHolder = createNamedSignals();
    ZefTest::Journal journal;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos;
    // Takes references to journal and myInfos, so both must be declared above it. The returned
    // handle keeps the fake registered; resetting it is how a test takes the my-info manager away.
    std::shared_ptr<void> myInfoClass = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal, "", &myInfos);
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo;
};

// Uid 1 has all the parts, 2 only a basic one, 3 only a Zef one and 4 only a buddy one, so each
// check below can be traced to a single kind of row.
TEST_F(UserInfoCacheTest, InitFromDatabaseBuildsTheCacheFromAllFourKindsOfRows) {
    saveBasic(1, "alice");
    saveFull(1, 7);
    saveZef(1, "sig1");
    saveBuddy(1, "Al");
    saveKez(1, 30);
    saveBasic(2, "bob");
    saveZef(3, "sig3");   // no basic part: incomplete
    saveBuddy(4, "Dee");  // a buddy known by its buddy part only
    saveBasic(kMe, "me");
    saveBuddy(kMe, "myself");
    saveKez(99, 1);  // nobody cached under this uid
    recordKezWrites();

    ObservedUserInfoManager manager;
    ZefTest::SignalRecorder signals;
    ASSERT_TRUE(signals.record<void()>("BuddyListUpdated"));
    ASSERT_TRUE(signals.record<void()>("BuddyKezInfoListUpdated"));
    // Handlers may read the cache: the signals are emitted with the cache lock released.
    size_t buddiesSeenByHandler = 0;
    // Holds the connection. Declared after manager and the counter, it is destroyed before them,
    // so the handler cannot run with dangling references.
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> handlers;
    handlers.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void()>(
        "BuddyListUpdated",
        [&]() {
            std::vector<UserPtr> buddies;
            manager.getBuddyList(buddies);
            buddiesSeenByHandler = buddies.size();
        },
        "UserInfoCacheTest::onBuddyListUpdated"));

    manager.initFromDatabase();

    // The comparison is exact: one emission of each signal, buddies before Kez records.
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"BuddyListUpdated", "BuddyKezInfoListUpdated"}));
    // The three are uids 1, 4 and 500: the buddy list includes the user's own buddy row and an
    // incomplete buddy.
    EXPECT_EQ(buddiesSeenByHandler, 3u);

    UserPtr alice;
    ASSERT_TRUE(manager.getUserInfo(1, alice));
    EXPECT_EQ(alice->name, "alice");
    EXPECT_EQ(alice->profileNumber, 7u);
    EXPECT_EQ(alice->signature, "sig1");
    EXPECT_TRUE(alice->complete && alice->hasFullInfo && alice->hasZefInfo && alice->isBuddy());
    EXPECT_FALSE(alice->zefRefreshed);  // loaded, not refreshed from the server
    std::string display;
    ASSERT_TRUE(manager.getDisplayName(1, display));
    // The remark name from the buddy row takes precedence over the name "alice".
    EXPECT_EQ(display, "Al");

    EXPECT_TRUE(manager.hasUserInfo(2));
    EXPECT_FALSE(manager.isBuddy(2));

    // A cached but incomplete record counts as absent for hasUserInfo, while
    // getUserInfoWithRefresh hands it out and queues a request for the basic part.
    EXPECT_FALSE(manager.hasUserInfo(3));
    UserPtr incomplete;
    ASSERT_TRUE(manager.getUserInfoWithRefresh(3, incomplete));
    EXPECT_EQ(incomplete->signature, "sig3");

    EXPECT_TRUE(manager.isBuddy(4));
    EXPECT_FALSE(manager.hasUserInfo(4));

    // My basic record is the my-info manager's and is left out; my buddy row is taken.
    EXPECT_FALSE(manager.hasUserInfo(kMe));
    EXPECT_TRUE(manager.isBuddy(kMe));
    // Zero is the answer for "not found": the skipped basic row must not reach the name index
    // either.
    EXPECT_EQ(manager.findUidByName("me"), 0u);

    boost::shared_ptr<Data::UserKezInfo> kez;
    ASSERT_TRUE(manager.getUserKezInfo(1, kez));
    EXPECT_EQ(kez->value3, 30u);
    EXPECT_FALSE(manager.hasUserKezInfo(99));
    EXPECT_FALSE(manager.hasUserKezInfo(2));
    // Loading writes the applied Kez record back, and nothing for an uncached uid.
    EXPECT_EQ(queryUids("SELECT uid FROM kez_writes ORDER BY rowid"), (std::vector<uint64_t>{1}));
    // The row of uid 99 is ignored by the cache but stays in the table; loading does not clean it
    // up.
    EXPECT_EQ(queryUids("SELECT uid FROM user_kez ORDER BY uid"), (std::vector<uint64_t>{1, 99}));

    // The single entry comes from the getUserInfoWithRefresh(3) call above. Neither the load nor
    // the other getters queued anything.
    EXPECT_EQ(manager.queued(), (std::vector<std::string>{"basic:3"}));
}

TEST_F(UserInfoCacheTest, GettersAnswerWhileTheLoadedKezRecordsWaitToBeStored) {
    saveBasic(1, "alice");
    saveBuddy(1, "Al");
    saveKez(1, 30);
    recordKezWrites();
    // Another connection holds the write lock: the store of the loaded Kez records waits for it
    // (the lists are still read: the file is in WAL mode).
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would put it off until the first write
    // and block nobody.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    ObservedUserInfoManager manager;
    // Shared between the two threads, hence atomic. It also ends the polling loop if loading
    // finishes without a Kez record, so the test fails instead of spinning forever.
    std::atomic<bool> loaded{false};
    std::thread loader([&]() {
        manager.initFromDatabase();
        loaded = true;
    });
    // The getter answers while the store waits. Had the store kept the cache locked, the getter
    // would have waited until the store gave up (busy time-out) and nothing would be stored.
    while (!manager.hasUserKezInfo(1) && !loaded) std::this_thread::yield();
    // Non-fatal checks are used while the loader runs: leaving the test early would destroy a
    // joinable std::thread, which terminates the process.
    EXPECT_TRUE(manager.hasUserKezInfo(1));
    EXPECT_TRUE(manager.isBuddy(1));
    // Still empty, which shows that the getters above answered before the store went through and
    // not after it.
    EXPECT_EQ(queryUids("SELECT uid FROM kez_writes"), std::vector<uint64_t>());

    // The lock has to be released before the join, or the loader would sit out its busy time-out
    // and store nothing.
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    loader.join();
    EXPECT_EQ(queryUids("SELECT uid FROM kez_writes ORDER BY rowid"), (std::vector<uint64_t>{1}));
}

TEST_F(UserInfoCacheTest, InitFromDatabaseWithoutAnOwnUidSkipsNothingButUidZero) {
    // An own uid of 0 stands for "not known yet", so the row of uid 500 is loaded like that of
    // another user.
    myInfos[0]->myUid = 0;
    saveBasic(kMe, "me");
    ObservedUserInfoManager manager;
    manager.initFromDatabase();
    EXPECT_TRUE(manager.hasUserInfo(kMe));
    // Asked again at the next load, and kept once known.
    myInfos[0]->myUid = kMe;
    journal.clear();
    manager.initFromDatabase();
    manager.initFromDatabase();
    const std::vector<std::string> entries = journal.entries();
    // The first of the two loads asks and gets 500, the second uses the kept value. Clearing the
    // journal beforehand leaves the earlier load's question out of the count.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "MyInfo.getMyUid"), 1);
}

TEST_F(UserInfoCacheTest, GettersOverUnknownIncompleteCompleteAndNamelessUsers) {
    saveBasic(2, "bob");
    saveZef(3, "sig3");
    saveBasic(6, "");
    ObservedUserInfoManager manager;
    manager.initFromDatabase();
    manager.clearQueued();

    // 77 has no row, 3 has a Zef part only, 2 is complete, and 6 is complete with an empty name,
    // which shows that completeness does not depend on having a name.
    const struct {
        uint64_t uid;
        bool known;
        bool complete;
    } cases[] = {{77, false, false}, {3, true, false}, {2, true, true}, {6, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        manager.clearQueued();
        EXPECT_EQ(manager.hasUserInfo(c.uid), c.complete);

        // A distinct object whose address shows whether a getter replaced the output pointer; on
        // failure the caller's pointer must stay as it was.
        const UserPtr sentinel = boost::make_shared<Data::UserInfo>();
        UserPtr out = sentinel;
        EXPECT_EQ(manager.getUserInfo(c.uid, out), c.complete);
        if (c.complete) {
            ASSERT_NE(out, sentinel);
            EXPECT_EQ(out->uid, c.uid);
        } else {
            EXPECT_EQ(out, sentinel);
        }

        out = sentinel;
        // Succeeds for a known but incomplete user, unlike getUserInfo. Unknown and incomplete
        // users are both queued, as "basic:77" and "basic:3", while complete ones are not.
        EXPECT_EQ(manager.getUserInfoWithRefresh(c.uid, out), c.known);
        EXPECT_EQ(out != sentinel, c.known);
        EXPECT_EQ(manager.queued(),
                  c.complete ? std::vector<std::string>{} : std::vector<std::string>{"basic:" + std::to_string(c.uid)});

        std::string name = "untouched";
        EXPECT_EQ(manager.getDisplayName(c.uid, name), c.known);
        if (!c.known) {
            EXPECT_EQ(name, "untouched");
        }
        unsigned status = 12345;
        EXPECT_EQ(manager.getUserStatus(c.uid, status), c.known);
        // A known user without a status reports 0; for an unknown one the caller's 12345 is left
        // alone.
        EXPECT_EQ(status, c.known ? 0u : 12345u);
        EXPECT_FALSE(manager.isBuddy(c.uid));
        EXPECT_FALSE(manager.isOnline(c.uid));
        boost::shared_ptr<Data::UserKezInfo> kez;
        EXPECT_FALSE(manager.getUserKezInfo(c.uid, kez));
        EXPECT_FALSE(kez);
    }

    // By name: an empty name is never looked up, although two records have one.
    EXPECT_EQ(manager.findUidByName("bob"), 2u);
    EXPECT_EQ(manager.findUidByName(""), 0u);
    EXPECT_EQ(manager.findUidByName("nobody"), 0u);
    // The two lookups report failure differently: findUidByName returns 0, while getUidByName
    // returns false and keeps the caller's value.
    uint64_t uid = 4242;
    EXPECT_FALSE(manager.getUidByName("", uid));
    EXPECT_FALSE(manager.getUidByName("nobody", uid));
    EXPECT_EQ(uid, 4242u);
    EXPECT_TRUE(manager.getUidByName("bob", uid));
    EXPECT_EQ(uid, 2u);
    UserPtr byName;
    EXPECT_FALSE(manager.getUserInfoByName("", byName));
    EXPECT_FALSE(byName);
    ASSERT_TRUE(manager.getUserInfoByName("bob", byName));
    EXPECT_EQ(byName->uid, 2u);

    // Copies: changing one leaves the cache as it was.
    byName->name = "changed";
    UserPtr again;
    ASSERT_TRUE(manager.getUserInfo(2, again));
    EXPECT_EQ(again->name, "bob");
}

TEST_F(UserInfoCacheTest, ListsReplaceOrAppendAsEachPromises) {
    saveBasic(1, "alice");
    saveBuddy(1, "Al");
    saveBasic(2, "bob");
    saveBasic(3, "Bobby");
    saveBuddy(3, "");
    ObservedUserInfoManager manager;
    manager.initFromDatabase();

    // Put into each list beforehand: it vanishes where the method replaces the contents and stays
    // in front where the method appends.
    const UserPtr stale = boost::make_shared<Data::UserInfo>();
    std::vector<UserPtr> list{stale};
    manager.getBuddyList(list);
    std::vector<uint64_t> uids;
    for (const UserPtr& u : list) uids.push_back(u->uid);
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<uint64_t>{1, 3}));

    list = {stale};
    manager.getOnlineBuddyList(list);  // nobody's status says online
    EXPECT_TRUE(list.empty());

    list = {stale};
    manager.getNonBuddyUserList(list);
    // Fatal, because the next two lines index the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], stale);
    EXPECT_EQ(list[1]->uid, 2u);

    std::vector<uint64_t> found{9};
    // Matching ignores case and accepts part of a name: "BOB" finds both "bob" and "Bobby".
    manager.searchUsers("BOB", found, false);
    // Sorting starts after the first element, so the 9 that was there before must still be in
    // front.
    std::sort(found.begin() + 1, found.end());
    EXPECT_EQ(found, (std::vector<uint64_t>{9, 2, 3}));
    found = {9};
    // With the last argument true, only buddies are returned: uid 3 stays and uid 2 drops out.
    manager.searchUsers("bob", found, true);
    EXPECT_EQ(found, (std::vector<uint64_t>{9, 3}));
    found = {9};
    // An empty search text finds nobody, not everybody.
    manager.searchUsers("", found, false);
    EXPECT_EQ(found, (std::vector<uint64_t>{9}));
}

TEST_F(UserInfoCacheTest, RenameReKeysTheNameIndex) {
    saveBasic(2, "bob");
    ObservedUserInfoManager manager;
    manager.initFromDatabase();
    // Proves that the old name was indexed, since its absence later would otherwise mean nothing.
    ASSERT_EQ(manager.findUidByName("bob"), 2u);

    saveBasic(2, "robert");
    // Loads again into the same manager, so the cached record of uid 2 is updated and its old name
    // has to leave the index.
    manager.initFromDatabase();
    uint64_t uid = 0;
    EXPECT_FALSE(manager.getUidByName("bob", uid));
    EXPECT_EQ(manager.findUidByName("bob"), 0u);
    EXPECT_EQ(manager.findUidByName("robert"), 2u);
    UserPtr user;
    ASSERT_TRUE(manager.getUserInfoByName("robert", user));
    EXPECT_EQ(user->uid, 2u);
}

TEST_F(UserInfoCacheTest, UpdateAllBuddyZefInfoQueuesEveryBuddyEvenNone) {
    ObservedUserInfoManager manager;
    // Called on an empty cache, this still queues a request, with an empty uid list. It is the
    // "zef:" entry expected first below.
    manager.updateAllBuddyZefInfo();
    saveBasic(1, "alice");
    saveBuddy(1, "Al");
    saveBuddy(4, "Dee");
    saveBasic(2, "bob");
    manager.initFromDatabase();
    manager.updateAllBuddyZefInfo();
    // Uid 4 is queued although its record is incomplete; uid 2 is no buddy and is left out.
    EXPECT_EQ(sortedQueues(manager.queued()), (std::vector<std::string>{"zef:", "zef:1 4"}));
}

TEST_F(UserInfoCacheTest, BuddyKezInfoList) {
    Clock::TestClock clock(Clock::TestClock::Start{std::nullopt, int64_t{1000000}, std::nullopt, std::nullopt, std::nullopt});
    auto mine = boost::make_shared<Data::UserKezInfo>();
    mine->uid = kMe;
    mine->value3 = 77;
    mine->valid = true;
    myInfos[0]->myKez = mine;
    std::vector<boost::shared_ptr<Data::UserKezInfo>> out;

    // No buddy at all: only my record, and the (empty) buddy list is due.
    {
        ObservedUserInfoManager manager;
        EXPECT_TRUE(manager.getBuddyKezInfoList(out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->value3, 77u);
        // With nobody to wait for, the call succeeds on the user's own record alone, yet a request
        // without uids is still queued.
        EXPECT_EQ(manager.queued(), (std::vector<std::string>{"kez:"}));
    }

    // Buddies, none with a Kez record: false, all of them queued, my record left out.
    saveBasic(1, "alice");
    saveBuddy(1, "Al");
    saveBuddy(4, "Dee");
    {
        ObservedUserInfoManager manager;
        manager.initFromDatabase();
        // Drops what loading logged, so the count below covers the list call alone.
        journal.clear();
        out.clear();
        EXPECT_FALSE(manager.getBuddyKezInfoList(out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(sortedQueues(manager.queued()), (std::vector<std::string>{"kez:1 4"}));
        const std::vector<std::string> entries = journal.entries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "MyInfo.getMyKezInfo"), 0);
    }

    // One buddy with a record: the records and mine; queued only once the stored time has passed.
    saveKez(1, 30);
    const std::shared_ptr<Config::IZefConfig> config = host.config();
    // The due time lies 100 seconds after the clock's start of 1000000: the first call below comes
    // too early, the one at 1000101 is late enough.
    ASSERT_TRUE(config->setUInt64(Config::Ids::kBuddyKezDueTime, 1000100));
    {
        ObservedUserInfoManager manager;
        manager.initFromDatabase();
        out.clear();
        EXPECT_TRUE(manager.getBuddyKezInfoList(out));
        // Buddy 4 has no Kez record and adds no entry. The user's own record comes after the
        // buddies'.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0]->uid, 1u);
        EXPECT_EQ(out[1]->uid, kMe);
        EXPECT_TRUE(manager.queued().empty());

        clock.setWallSeconds(1000101);
        out.clear();
        EXPECT_TRUE(manager.getBuddyKezInfoList(out));
        // The request names all buddies, including uid 4, which has no record yet.
        EXPECT_EQ(sortedQueues(manager.queued()), (std::vector<std::string>{"kez:1 4"}));
    }

    // Without a my-info manager: said so, and my record is left out.
    myInfo.reset();
    // The held instance is dropped above and the registration here, so the next manager can obtain
    // neither.
    myInfoClass.reset();
    {
        ObservedUserInfoManager manager;
        manager.initFromDatabase();
        // Capturing starts after the load, so the message has to come from the list call itself.
        ZefTest::LogCapture log;
        out.clear();
        EXPECT_TRUE(manager.getBuddyKezInfoList(out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->uid, 1u);
        EXPECT_TRUE(log.contains("Failed to get my info manager"));
    }
}

TEST_F(UserInfoCacheTest, AvatarPathGoesThroughTheAvatarManager) {
    saveBasic(2, "bob", "avatar-2");
    ObservedUserInfoManager manager;
    manager.initFromDatabase();

    std::wstring path = L"untouched";
    {
        std::vector<ZefTest::AvatarManagerFake*> avatars;
        // Registered for this block only; when the block ends, the rest of the test runs without
        // an avatar manager.
        auto avatarClass = ZefTest::registerFake<ZefTest::AvatarManagerFake>(journal, "", &avatars);
        // Fetching the manager here creates the fake, so its answers can be set before the cache
        // asks for it.
        auto avatarManager = getAvatarManager();
        ASSERT_EQ(avatars.size(), 1u);
        avatars[0]->avatarFound = false;  // the default avatar's file comes back
        avatars[0]->avatarPath = L"/cache/default.jpg";
        journal.clear();

        EXPECT_FALSE(manager.getUserAvatarPath(77, path));
        EXPECT_EQ(path, L"untouched");
        // True means that a path was delivered, not that the user's own avatar exists: the default
        // file counts as well.
        EXPECT_TRUE(manager.getUserAvatarPath(2, path));
        EXPECT_EQ(path, L"/cache/default.jpg");
        // The avatar name comes from the cached record. There is no entry for uid 77, so an
        // unknown user is turned down before the avatar manager is asked.
        EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Avatar.getUserAvatarPath(2,avatar-2)"}));
    }

    ZefTest::LogCapture log;
    path = L"untouched";
    // Uid 2 is still cached, so the failure is due to the absent avatar manager alone, and the
    // path must again stay untouched.
    EXPECT_FALSE(manager.getUserAvatarPath(2, path));
    EXPECT_EQ(path, L"untouched");
    EXPECT_TRUE(log.contains("Failed to get avatar manager"));
}

}  // namespace
