/*
 * Runs the login-history manager against a throwaway host and checks its answers, its log lines
 * and what it leaves in the configuration store and database. Tests plant rows and settings first
 * and create the manager afterwards, because it keeps its first verdict and the lists it has read.
 * The rules on remembering a password and signing in automatically are tested apart from any
 * history, through a subclass with a fixed verdict. Expiry tests replace the wall clock, and
 * removal tests drain the logic thread before they look in the database.
 */
#include "Manager/account/LoginHistoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using Data::LoginHistoryInfo;
using Data::LoginInfo;
using ZefCore::LoginHistoryManager;

// Both constants are in seconds. Planted times are written as kBase plus an offset, so the
// distance between two logins can be read straight from the test.
constexpr uint64_t kDay = 86400;
constexpr uint64_t kBase = 1700000000;

// The verdict of the personal-machine test is fixed and its asks are counted, so the rules can be
// read off without a history behind them.
class FixedVerdict : public LoginHistoryManager {
public:
    explicit FixedVerdict(bool personal) : personal_(personal) {}
    // The rules reach this override through the virtual call, so the real test with its history,
    // log line and stored flag does not run for these objects.
    bool isPersonalPC() override {
        ++asks;
        return personal_;
    }
    // The count is never reset. A test that wants separate counts for two rules needs two objects.
    std::atomic<int> asks{0};

private:
    bool personal_;
};

// The host is declared before the log capture and so outlives it. Managers are locals of the test
// bodies, which means they are gone before either of the two is torn down.
class LoginHistoryManagerTest : public ::testing::Test {
protected:
    Database::DatabaseManager& db() { return *host.host().databaseManager(); }
    Config::IZefConfig& config() { return *host.config(); }

    // The 7 is an arbitrary value that the ordering test reads back. A failed ASSERT_TRUE in a
    // helper returns from the helper only; the test body goes on with the row missing.
    void addHistory(uint64_t uid, uint64_t time) { ASSERT_TRUE(db().addLoginHistory(LoginHistoryInfo(uid, 7, time))); }

    // With the defaults this stores a record without credential, token or expiry, which is enough
    // for tests that care only about the uid and the options.
    void saveLogin(uint64_t uid, uint32_t options, const std::string& credential = std::string(),
                   uint64_t tokenId = 0, int64_t expiry = 0) {
        LoginInfo record;
        record.uid = uid;
        record.account = "acc" + std::to_string(uid);
        record.options = options;
        record.credential = credential;
        record.tokenId = tokenId;
        record.tokenExpiry = expiry;
        // The login type follows the credential: 1 when there is one to store, otherwise 0.
        record.loginType = credential.empty() ? 0 : 1;
        ASSERT_TRUE(db().saveLoginInfo(record));
    }

    // 5017 as stored: absent, false or true.
    std::string storedPersonalFlag() {
        bool value = false;
        // getBool returns false when nothing is stored, which keeps "never written" apart from a
        // written false. The tests rely on that difference.
        if (!config().getBool(Config::Ids::kIsPersonalPc, value)) return "absent";
        return value ? "true" : "false";
    }

    ZefTest::TestHost host;
    ZefTest::LogCapture log;
};

// --- The personal-machine test ----------------------------------------------------------------

// Each case on a host of its own: the verdict and the stored flag are per machine.
TEST(PersonalMachineTest, Verdicts) {
    struct Entry {
        uint64_t uid;
        uint64_t time;
    };
    struct Case {
        const char* name;
        std::vector<Entry> history;
        bool switchOn;    // 3011
        bool storedFlag;  // 5017 before the test
        bool personal;
        // A fragment of the expected log line, which must occur exactly once.
        const char* line;
        const char* flagAfter;  // 5017 after the test
    };
    auto oneAccount = [](size_t count, uint64_t span) {
        std::vector<Entry> out;
        // All logins but the last are one second apart, and the last sits at the full span.
        // oneAccount(5, kDay + 1) gives offsets 0, 1, 2, 3 and 86401, so the distance from first
        // to last is the 86401 expected in the log.
        for (size_t i = 0; i < count; ++i) out.push_back({42, kBase + (i + 1 == count ? span : i)});
        return out;
    };
    // `count` logins cycling over `accounts` uids, most of them within an hour; uid 1 also logs in
    // `span` seconds before its latest login.
    auto manyAccounts = [](size_t count, uint64_t accounts, uint64_t span) {
        std::vector<Entry> out;
        // Times run backwards from kBase + span. For manyAccounts(20, 5, kDay + 1), i = 0 is uid 1
        // at offset 86401 and i = 18 is uid 4 at offset 86383. The row added after the loop puts
        // uid 1 at offset 0, so only uid 1 covers more than a day.
        for (size_t i = 0; i + 1 < count; ++i) out.push_back({1 + i % accounts, kBase + span - i});
        out.push_back({1, kBase});
        return out;
    };
    // The rows sit on both sides of each limit: 4 and 5 logins, 86400 and 86401 seconds, 19 and 20
    // logins, 5 and 6 accounts. With nineteen logins the line says acc=0 although three accounts
    // were planted. A negative verdict stores nothing, so the flag stays absent instead of
    // becoming false, and the start-up switch leaves no flag either.
    const Case cases[] = {
        {"four logins", oneAccount(4, 3 * kDay), false, false, false, "not_personal_pc|his=4", "absent"},
        {"one account over more than a day", oneAccount(5, kDay + 1), false, false, true, "personal_pc|timest=86401",
         "true"},
        {"one account over exactly a day", oneAccount(5, kDay), false, false, false, "not_personal_pc|acc=0",
         "absent"},
        {"nineteen logins", manyAccounts(19, 3, 2 * kDay), false, false, false, "not_personal_pc|acc=0", "absent"},
        {"five accounts, one over more than a day", manyAccounts(20, 5, kDay + 1), false, false, true,
         "personal_pc|acc=5", "true"},
        {"five accounts, none over more than a day", manyAccounts(20, 5, kDay), false, false, false,
         "not_personal_pc|acc=5", "absent"},
        {"six accounts", manyAccounts(20, 6, 2 * kDay), false, false, false, "not_personal_pc|acc=6", "absent"},
        {"start-up switch", {}, true, false, true, "personal_pc_arg", "absent"},
        {"earlier verdict", {}, false, true, true, "personal_pc_conf", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new data folder and a new manager: nothing of the case before carries over.
        ZefTest::TestHost fresh;
        ZefTest::LogCapture lines;
        // History and settings go in before the manager exists, so its first question already
        // finds them.
        for (const Entry& e : c.history) {
            ASSERT_TRUE(fresh.host().databaseManager()->addLoginHistory(LoginHistoryInfo(e.uid, 0, e.time)));
        }
        if (c.switchOn) fresh.config()->setBool(Config::Ids::kTreatAsPersonalPc, true);
        if (c.storedFlag) fresh.config()->setBool(Config::Ids::kIsPersonalPc, true);

        LoginHistoryManager manager;
        EXPECT_EQ(manager.isPersonalPC(), c.personal);
        EXPECT_EQ(lines.count(c.line), 1u);
        // Counts verdict lines of either kind, because "not_personal_pc" and "personal_pc_arg"
        // both contain "personal_pc". One question must give one line, even where a case could
        // match several rules.
        size_t verdictLines = 0;
        for (const auto& line : lines.lines()) {
            if (line.tag == "ZefLogin" && line.message.find("personal_pc") != std::string::npos) {
                ++verdictLines;
                EXPECT_EQ(line.level, 1);
            }
        }
        EXPECT_EQ(verdictLines, 1u);
        bool flag = false;
        std::string after = "absent";
        if (fresh.config()->getBool(Config::Ids::kIsPersonalPc, flag)) after = flag ? "true" : "false";
        EXPECT_EQ(after, c.flagAfter);
    }
}

TEST_F(LoginHistoryManagerTest, LimitsComeFromTheConfigurationStore) {
    // Three logins of one account over two days qualify once the single-account rule looks at
    // three; the span must then exceed the configured one.
    for (uint64_t t : {kBase, kBase + kDay, kBase + 2 * kDay}) addHistory(9, t);
    // The single-account rule wants five logins by default, as the verdict table shows, so three
    // would not be enough without this setting.
    config().setInt(Config::Ids::kSingleAccountHistorySize, 3);
    // The configured span is 172799 seconds and the planted one 172800, so it exceeds the limit by
    // a single second.
    config().setInt(Config::Ids::kSingleAccountMinSpan, static_cast<int32_t>(2 * kDay - 1));
    LoginHistoryManager manager;
    EXPECT_TRUE(manager.isPersonalPC());
    EXPECT_EQ(log.count("personal_pc|timest=172800"), 1u);
}

TEST_F(LoginHistoryManagerTest, VerdictIsKeptByTheManagerAndANewManagerDecidesAgain) {
    // One login is too short a history for either rule, so the first verdict is negative.
    addHistory(1, kBase);
    LoginHistoryManager first;
    EXPECT_FALSE(first.isPersonalPC());
    // A switch turned on later does not change the verdict of the manager that decided ...
    config().setBool(Config::Ids::kTreatAsPersonalPc, true);
    // Clearing here makes the count below speak only for calls made after the switch was turned
    // on.
    log.clear();
    EXPECT_FALSE(first.isPersonalPC());
    // With no options set, automatic login follows the machine verdict alone, so this false shows
    // that the rule uses the kept verdict too.
    EXPECT_FALSE(first.canAutoLogin(0));
    EXPECT_EQ(log.count("personal_pc_arg"), 0u);
    // ... but the manager of the next host start decides for itself.
    LoginHistoryManager second;
    EXPECT_TRUE(second.isPersonalPC());
    EXPECT_EQ(log.count("personal_pc_arg"), 1u);
    // A verdict that comes from the switch is not written to the store. Turning the switch off
    // again therefore leaves no trace for a later manager.
    EXPECT_EQ(storedPersonalFlag(), "absent");
}

// --- Rules -------------------------------------------------------------------------------------

TEST_F(LoginHistoryManagerTest, RememberAndAutoLoginRules) {
    struct Case {
        unsigned options;
        bool personal;
        bool remember;
        // How often the rule may ask for the machine verdict. Zero means that the options alone
        // must settle the answer.
        int rememberAsks;
        bool autoLogin;
        int autoAsks;
    };
    // Remembering needs bit 0x1; 0x4 then drops the machine question but grants nothing by itself.
    // Automatic login is refused by 0x2, granted by 0x8 and otherwise follows the machine, with
    // 0x2 winning in 0xA. For 0xD on a shared machine, 0x1 with 0x4 allows remembering and 0x8
    // allows automatic login, so neither rule asks.
    const Case cases[] = {
        // options   personal remember asks  auto  asks
        {0x0, true, false, 0, true, 1},
        {0x0, false, false, 0, false, 1},
        {0x1, true, true, 1, true, 1},
        {0x1, false, false, 1, false, 1},
        {0x5, false, true, 0, false, 1},
        {0x4, true, false, 0, true, 1},
        {0x2, true, false, 0, false, 0},
        {0x3, true, true, 1, false, 0},
        {0x8, false, false, 0, true, 0},
        {0xA, true, false, 0, false, 0},
        {0xD, false, true, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("options " + std::to_string(c.options) + (c.personal ? " personal" : " shared"));
        FixedVerdict remember(c.personal);
        EXPECT_EQ(remember.canRememberPassword(c.options), c.remember);
        EXPECT_EQ(remember.asks.load(), c.rememberAsks);
        FixedVerdict autoLogin(c.personal);
        EXPECT_EQ(autoLogin.canAutoLogin(c.options), c.autoLogin);
        EXPECT_EQ(autoLogin.asks.load(), c.autoAsks);
    }
}

TEST_F(LoginHistoryManagerTest, BehaviourSlotsReadTheStoredOptions) {
    saveLogin(11, LoginInfo::kOptionRememberPassword);
    saveLogin(12, LoginInfo::kOptionAutoLoginOff | LoginInfo::kOptionRememberPassword |
                      LoginInfo::kOptionRememberOnAnyPC);
    saveLogin(13, LoginInfo::kOptionAutoLoginOnAnyPC);
    struct Case {
        uint64_t uid;
        bool personal;
        bool remember;
        bool autoLogin;
    } cases[] = {
        {11, true, true, true},  {11, false, false, false}, {12, false, true, false},
        {13, false, false, true}, {99, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid));
        FixedVerdict manager(c.personal);
        EXPECT_EQ(manager.rememberPasswordBehaviour(c.uid), c.remember);
        EXPECT_EQ(manager.autoLoginBehaviour(c.uid), c.autoLogin);
    }
}

TEST_F(LoginHistoryManagerTest, ExpiryComparesAsUnsignedAgainstTheWallClock) {
    Clock::TestClock clock;
    // Pins the current time, so the comparisons one second either side of it are exact.
    clock.setWallSeconds(static_cast<int64_t>(kBase));
    LoginHistoryManager manager;
    EXPECT_TRUE(manager.isExpired(static_cast<int64_t>(kBase) - 1));
    // An expiry equal to the current second still counts as valid; only a smaller one is expired.
    EXPECT_FALSE(manager.isExpired(static_cast<int64_t>(kBase)));
    EXPECT_FALSE(manager.isExpired(static_cast<int64_t>(kBase) + 1));
    // Zero is simply a very early time here. The first load of the login list spares records with
    // expiry 0, so that exemption is not made by this function.
    EXPECT_TRUE(manager.isExpired(0));
    // Read as unsigned, -1 becomes the largest 64-bit value and lies after the current time. A
    // signed comparison would report it as expired.
    EXPECT_FALSE(manager.isExpired(-1));
}

// --- Lists -------------------------------------------------------------------------------------

TEST_F(LoginHistoryManagerTest, HistoryComesMostRecentFirstAndIsReadOnce) {
    // The rows go in neither in time order nor in reverse, so the expected order 2, 3, 1 can come
    // only from sorting by time.
    addHistory(1, kBase + 10);
    addHistory(2, kBase + 30);
    addHistory(3, kBase + 20);
    LoginHistoryManager manager;
    std::vector<boost::shared_ptr<LoginHistoryInfo>> out;
    // An entry already in the vector, to show that the call keeps what the caller had and adds
    // after it.
    out.push_back(boost::make_shared<LoginHistoryInfo>(77, 0, 0));
    manager.getLoginHistoryInfoList(out);
    ASSERT_EQ(out.size(), 4u);  // appended to
    EXPECT_EQ(out[1]->uid, 2u);
    EXPECT_EQ(out[2]->uid, 3u);
    EXPECT_EQ(out[3]->uid, 1u);
    EXPECT_EQ(out[3]->value, 7u);
    // Copies: changing one changes nothing held.
    out[1]->uid = 500;
    // Written after the first read. The second list still has three entries because the manager
    // does not go back to the database.
    addHistory(4, kBase + 40);
    std::vector<boost::shared_ptr<LoginHistoryInfo>> again;
    manager.getLoginHistoryInfoList(again);
    ASSERT_EQ(again.size(), 3u);
    // Still 2 and not 500: the change above touched only the caller's copy.
    EXPECT_EQ(again[0]->uid, 2u);
}

// A host started again (on another data folder, or the same) gets a new manager from the
// registry, and each manager reads the lists of the folder it runs on.
TEST(LoginHistoryHostsTest, EveryManagerReadsTheListsOfItsOwnDataFolder) {
    // Each uid gets its own host and data folder. If the lists were shared between managers, the
    // second host would still be shown uid 51.
    for (uint64_t uid : {51u, 52u}) {
        SCOPED_TRACE(uid);
        ZefTest::TestHost host;
        LoginInfo record;
        record.uid = uid;
        record.account = "acc" + std::to_string(uid);
        ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(record));
        ASSERT_TRUE(host.host().databaseManager()->addLoginHistory(LoginHistoryInfo(uid, 0, kBase)));
        // The second round makes another manager on the same folder, which must read the rows
        // again and find one of each, not none and not two.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            LoginHistoryManager manager;
            std::vector<boost::shared_ptr<LoginInfo>> logins;
            manager.getLoginInfoList(logins);
            ASSERT_EQ(logins.size(), 1u);
            EXPECT_EQ(logins[0]->uid, uid);
            std::vector<boost::shared_ptr<LoginHistoryInfo>> history;
            manager.getLoginHistoryInfoList(history);
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0]->uid, uid);
        }
    }
}

TEST_F(LoginHistoryManagerTest, FirstLoadEmptiesExpiredCredentialsInMemoryOnly) {
    Clock::TestClock clock;
    clock.setWallSeconds(static_cast<int64_t>(kBase));
    // The three expiries cover one second past, 100 seconds ahead and none at all. Only the first
    // may lose its credential.
    saveLogin(21, 1, "expired-token", 5, static_cast<int64_t>(kBase) - 1);
    saveLogin(22, 1, "fresh-token", 6, static_cast<int64_t>(kBase) + 100);
    saveLogin(23, 1, "no-expiry-token", 7, 0);

    LoginHistoryManager manager;
    std::vector<boost::shared_ptr<LoginInfo>> out;
    manager.getLoginInfoList(out);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& record : out) {
        SCOPED_TRACE(record->uid);
        const bool expired = record->uid == 21;
        EXPECT_EQ(record->credential.empty(), expired);
        // The token id is cleared together with the credential, so no id is left pointing at a
        // token that is gone.
        EXPECT_EQ(record->tokenId == 0, expired);
    }
    EXPECT_EQ(log.count("token_expired|expiry=" + std::to_string(kBase - 1)), 1u);

    // The database keeps its copy.
    LoginInfo stored;
    ASSERT_TRUE(db().getLoginInfo(21, stored));
    EXPECT_EQ(stored.credential, "expired-token");
    EXPECT_EQ(stored.tokenId, 5u);

    // Later calls hand the records out as they are, not testing or reading again.
    clock.setWallSeconds(static_cast<int64_t>(kBase) + 1000);
    // Stored after the load, so it must not show up in the next list.
    saveLogin(24, 1);
    std::vector<boost::shared_ptr<LoginInfo>> again;
    manager.getLoginInfoList(again);
    ASSERT_EQ(again.size(), 3u);
    for (const auto& record : again) {
        if (record->uid == 22) {
            EXPECT_EQ(record->credential, "fresh-token");
        }
    }
    // Still the single line from the first load; a repeated expiry test would have added one for
    // uid 22.
    EXPECT_EQ(log.count("token_expired"), 1u);
}

TEST_F(LoginHistoryManagerTest, RemoveDeletesInMemoryAndInTheDatabase) {
    saveLogin(31, 1);
    saveLogin(32, 1);
    LoginHistoryManager manager;
    // Before the list is loaded nothing matches in memory; the stored record goes all the same.
    manager.removeLoginInfo(31);
    // The deletion from the database is finished only once the logic thread has run its tasks;
    // reading earlier could still find the row.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    LoginInfo stored;
    EXPECT_FALSE(db().getLoginInfo(31, stored));

    std::vector<boost::shared_ptr<LoginInfo>> out;
    manager.getLoginInfoList(out);
    // The list is loaded for the first time here, after the removal, so uid 31 is missing because
    // its row is gone.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->uid, 32u);
    manager.removeLoginInfo(32);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Emptied so that the result below shows what this call returned, not what was left from the
    // one before.
    out.clear();
    manager.getLoginInfoList(out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(db().getLoginInfo(32, stored));
}

}  // namespace
