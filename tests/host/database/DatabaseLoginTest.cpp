/*
 * Checks how login records, login history and list versions are stored, by writing them through
 * the database manager, reopening the file and reading them back. Most tests start from
 * fullLogin(), change a few members and compare the result with expectStoredMembers(), which also
 * knows which members must come back empty. Partial writes need an existing record and are tested
 * both with and without one. List reads append to the caller's vector, while the version map is
 * merged by kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/host/database/DatabaseTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using ZefTest::fullLogin;

class DatabaseLoginTest : public ZefTest::DatabaseFixture {};

// The second argument is the record as it was saved, with its derived key and captcha still filled
// in. Those three are therefore checked for being empty in the result and not compared with the
// saved ones.
void expectStoredMembers(const Data::LoginInfo& got, const Data::LoginInfo& saved) {
    EXPECT_EQ(got.loginType, saved.loginType);
    EXPECT_EQ(got.loginParam1, saved.loginParam1);
    EXPECT_EQ(got.loginParam2, saved.loginParam2);
    EXPECT_EQ(got.tokenId, saved.tokenId);
    EXPECT_EQ(got.uid, saved.uid);
    // Texts are compared as booleans so that a mismatch does not print a megabyte of output.
    EXPECT_TRUE(got.account == saved.account);
    EXPECT_TRUE(got.credential == saved.credential);
    EXPECT_EQ(got.loginTime, saved.loginTime);
    EXPECT_EQ(got.tokenExpiry, saved.tokenExpiry);
    EXPECT_EQ(got.options, saved.options);
    EXPECT_TRUE(got.avatarName == saved.avatarName);
    EXPECT_EQ(got.loginMode, saved.loginMode);
    EXPECT_EQ(got.status, saved.status);
    // Never stored: what the exchange derives and the captcha of the moment.
    EXPECT_TRUE(got.derivedKey.empty());
    EXPECT_TRUE(got.captchaKey.empty());
    EXPECT_TRUE(got.captchaAnswer.empty());
}

TEST_F(DatabaseLoginTest, EveryStoredMemberSurvivesReopenAndHostileTextsComeBackByteExact) {
    const auto texts = ZefTest::hostileTexts();
    std::vector<Data::LoginInfo> saved;
    for (size_t i = 0; i < texts.size(); ++i) {
        Data::LoginInfo info = fullLogin(100 + i);
        // The texts rotate through three columns, so after eight rounds each column has held each
        // text. Round 0 stores texts 0, 1 and 2; round 7 stores texts 7, 0 and 1.
        info.account = texts[i];
        info.credential = texts[(i + 1) % texts.size()];
        info.avatarName = texts[(i + 2) % texts.size()];
        info.loginTime = i;
        ASSERT_TRUE(db_->saveLoginInfo(info));
        saved.push_back(info);
    }
    // The highest uid: the largest unsigned value survives the signed column.
    Data::LoginInfo high = fullLogin(~0ULL);
    ASSERT_TRUE(db_->saveLoginInfo(high));
    reopen();

    for (const Data::LoginInfo& s : saved) {
        SCOPED_TRACE(s.uid);
        Data::LoginInfo got;
        ASSERT_TRUE(db_->getLoginInfo(s.uid, got));
        expectStoredMembers(got, s);
    }
    Data::LoginInfo got;
    ASSERT_TRUE(db_->getLoginInfo(~0ULL, got));
    expectStoredMembers(got, high);
    // Reads the version over a second, read-only connection while the manager still has the file
    // open.
    EXPECT_TRUE(ZefTest::userVersionOf(dbPath()) >= 1);
}

TEST_F(DatabaseLoginTest, PartialWritesChangeOnlyTheirColumnsOfAStoredRecord) {
    const Data::LoginInfo base = fullLogin(7);
    // Pairs a write with the change it should make to the expected record. Members that expect
    // leaves alone must still equal the base, which is how a write that touches too many columns
    // is caught.
    struct Case {
        const char* name;
        std::function<bool(Database::DatabaseManager&)> write;
        std::function<void(Data::LoginInfo&)> expect;
    } cases[] = {
        {"token keeps options and avatar",
         [](Database::DatabaseManager& db) { return db.saveLoginToken(7, Data::TokenInfo(99, "tok-new", 1234)); },
         [](Data::LoginInfo& want) {
             want.tokenId = 99;
             want.credential = "tok-new";
             want.tokenExpiry = 1234;
         }},
        {"empty token text",
         [](Database::DatabaseManager& db) { return db.saveLoginToken(7, Data::TokenInfo(5, "", 0)); },
         [](Data::LoginInfo& want) {
             // An empty token text is a real value: it must replace the stored credential, not be
             // skipped as if absent.
             want.tokenId = 5;
             want.credential.clear();
             want.tokenExpiry = 0;
         }},
        {"options keep the token",
         [](Database::DatabaseManager& db) { return db.saveLoginOptions(7, 0x9); },
         [](Data::LoginInfo& want) { want.options = 0x9; }},
        {"avatar from the user's record",
         [](Database::DatabaseManager& db) { return db.updateLoginInfoFromUser(7, "new'avatar"); },
         [](Data::LoginInfo& want) { want.avatarName = "new'avatar"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving the full base again undoes the previous case, so the cases do not build on each
        // other and can be reordered.
        ASSERT_TRUE(db_->saveLoginInfo(base));
        ASSERT_TRUE(c.write(*db_));
        reopen();
        // The expectation starts as a copy of the base and gets just this case's changes.
        Data::LoginInfo want = base;
        c.expect(want);
        Data::LoginInfo got;
        ASSERT_TRUE(db_->getLoginInfo(7, got));
        expectStoredMembers(got, want);
    }
}

TEST_F(DatabaseLoginTest, PartialWritesForAUidWithoutARecordStoreNothing) {
    ZefTest::LogCapture log;
    EXPECT_FALSE(db_->saveLoginToken(8, Data::TokenInfo(1, "tok", 5)));
    EXPECT_FALSE(db_->saveLoginOptions(8, 1));
    EXPECT_FALSE(db_->updateLoginInfoFromUser(8, "avatar"));
    // One log line for each of the three refused writes. The capture has to exist before the first
    // of them.
    EXPECT_EQ(log.count("db_no_login_record|uid=8"), 3u);
    reopen();
    Data::LoginInfo untouched;
    untouched.account = "caller's";
    // A failed lookup must not clear or partly fill the output record.
    EXPECT_FALSE(db_->getLoginInfo(8, untouched));
    EXPECT_EQ(untouched.account, "caller's");
    std::vector<Data::LoginInfo> list;
    // An empty table is a successful read with no entries, not a failure, and it also shows that
    // the refused writes created no row.
    EXPECT_TRUE(db_->getLoginInfoList(list));
    EXPECT_TRUE(list.empty());
}

TEST_F(DatabaseLoginTest, DeleteRemovesOnlyThatRecord) {
    ASSERT_TRUE(db_->saveLoginInfo(fullLogin(1)));
    ASSERT_TRUE(db_->saveLoginInfo(fullLogin(2)));
    ASSERT_TRUE(db_->deleteLoginInfo(1));
    ASSERT_TRUE(db_->deleteLoginInfo(3));  // nothing stored: no harm
    reopen();
    Data::LoginInfo got;
    // A failed lookup leaves got usable for the next call.
    EXPECT_FALSE(db_->getLoginInfo(1, got));
    EXPECT_TRUE(db_->getLoginInfo(2, got));
    EXPECT_EQ(got.uid, 2u);
}

TEST_F(DatabaseLoginTest, ListsAppendMostRecentFirst) {
    for (uint64_t uid : {1, 2, 3}) {
        Data::LoginInfo info = fullLogin(uid);
        // Login times are 10, 300 and 30 for uids 1, 2 and 3, so the expected order 2, 3, 1
        // matches neither the order of saving nor the order of uids.
        info.loginTime = uid == 2 ? 300 : uid * 10;
        ASSERT_TRUE(db_->saveLoginInfo(info));
    }
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(1, 11, 100)));
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(2, 22, 300)));
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(3, 33, 200)));
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(4, 44, 300)));  // same time: the later one first
    reopen();

    // An entry that is already in the vector must stay in front: results are appended and sorted
    // among themselves, not merged with it.
    std::vector<Data::LoginInfo> logins(1);
    logins[0].uid = 999;
    ASSERT_TRUE(db_->getLoginInfoList(logins));
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[0].uid, 999u);
    EXPECT_EQ(logins[1].uid, 2u);
    EXPECT_EQ(logins[2].uid, 3u);
    EXPECT_EQ(logins[3].uid, 1u);
    EXPECT_EQ(logins[1].credential, "credential-2");

    std::vector<Data::LoginHistoryInfo> history(1, Data::LoginHistoryInfo(999, 0, 0));
    ASSERT_TRUE(db_->getLoginHistoryInfoList(history));
    ASSERT_EQ(history.size(), 5u);
    // Times 300, 300, 200 and 100 after the caller's entry. Uids 2 and 4 share 300, and 4 was
    // added later, so it comes first.
    const uint64_t wantUids[] = {999, 4, 2, 3, 1};
    for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].uid, wantUids[i]) << i;
    EXPECT_EQ(history[1].value, 44u);
    EXPECT_EQ(history[1].time, 300u);
}

TEST_F(DatabaseLoginTest, ListVersionsByKindAndRecordsByKindAndId) {
    ASSERT_TRUE(db_->saveListVersion(1, 9));
    ASSERT_TRUE(db_->saveListVersion(1, 5));  // lower is stored as well
    ASSERT_TRUE(db_->saveListVersion(7004, 0xFFFFFFFFu));
    // The constructor takes the id first and the kind second: this is id 0, kind 1. The find
    // helper below takes them the other way round.
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(0, 1, 10, 20, 30)));
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(55, 3, 1, 0, 0)));
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(55, 3, 2, 0, 0)));  // same key: replaced
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(55, -1, 4, 5, 6)));  // same id, other kind
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(~0ULL, 3, 7, 8, 9)));
    reopen();

    std::unordered_map<uint32_t, uint32_t> versions{{1, 100}, {3, 33}};
    ASSERT_TRUE(db_->getListVersions(versions));
    // Kinds 1 and 7004 from the table, plus kind 3, which only the caller had.
    EXPECT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[1], 5u);   // a stored kind replaces the caller's
    EXPECT_EQ(versions[3], 33u);  // the caller's other kinds stay
    EXPECT_EQ(versions[7004], 0xFFFFFFFFu);

    // Scans the whole list without stopping at a match, so that a key stored twice fails the count
    // check. The pointer it returns goes stale once the list is cleared or refilled.
    auto find = [](const std::vector<Data::ListVersionInfo>& list, int32_t kind, uint64_t id) {
        const Data::ListVersionInfo* found = nullptr;
        int count = 0;
        for (const auto& info : list) {
            if (info.kind == kind && info.id == id) {
                found = &info;
                ++count;
            }
        }
        EXPECT_LE(count, 1);
        return found;
    };
    std::vector<Data::ListVersionInfo> infos;
    ASSERT_TRUE(db_->getListVersionInfos(infos));
    // Five saves, but the second one for id 55 and kind 3 replaced the first.
    EXPECT_EQ(infos.size(), 4u);
    const auto* buddies = find(infos, 1, 0);
    ASSERT_TRUE(buddies);
    EXPECT_EQ(buddies->firstCounter, 10u);
    EXPECT_EQ(buddies->secondCounter, 20u);
    EXPECT_EQ(buddies->thirdCounter, 30u);
    ASSERT_TRUE(find(infos, 3, 55));
    EXPECT_EQ(find(infos, 3, 55)->firstCounter, 2u);
    ASSERT_TRUE(find(infos, -1, 55));
    EXPECT_EQ(find(infos, -1, 55)->thirdCounter, 6u);
    ASSERT_TRUE(find(infos, 3, ~0ULL));

    // The key is the pair of id and kind, so the record with id 55 and kind -1 has to survive
    // this.
    ASSERT_TRUE(db_->deleteListVersionInfo(55, 3));
    reopen();
    infos.clear();
    ASSERT_TRUE(db_->getListVersionInfos(infos));
    EXPECT_EQ(infos.size(), 3u);
    EXPECT_FALSE(find(infos, 3, 55));
    EXPECT_TRUE(find(infos, -1, 55));
}

}  // namespace
