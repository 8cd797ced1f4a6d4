/*
 * Exercises the login database through its files on disk: what bytes and permission bits they
 * carry, and how opening reacts to a spoiled, older or newer file. Most fixture tests write rows
 * through db_, close it, change the file or key with raw SQL or file writes, then open again and
 * compare both the values and the captured log. Closing first matters, because the outside change
 * must meet no open connection. The host tests reach the same database through the object
 * registry, and the last test covers the machine id bytes, which are either derived from an id
 * file or random and kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/basekit/MachineId.h"
#include "host/database/DatabaseSeal.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/host/database/DatabaseTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::fullLogin;
using ZefTest::readFileBytes;

class DatabaseFileTest : public ZefTest::DatabaseFixture {
protected:
    std::string keyPath() const { return dir_.file(Database::DatabaseSeal::kKeyFileName); }
    void sql(const std::string& statement) {
        std::string error;
        // A fatal assertion returns only from this helper, so after a failed statement the calling
        // test is marked failed but still runs on.
        ASSERT_TRUE(ZefTest::execRawSql(dbPath(), statement, &error)) << error;
    }
};

// Gives only the nine permission bits, without the file type. A missing file yields 0, so
// comparing the result with 0600 also proves that the file exists.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST_F(DatabaseFileTest, SecretsAreSealedInTheFileItsJournalAndTheKeyIsOwnerOnly) {
    Data::LoginInfo info = fullLogin(5);
    info.credential = "pw-SECRET-456";
    ASSERT_TRUE(db_->saveLoginInfo(info));
    Data::LoginInfo other = fullLogin(6);
    other.credential = "pw-SECRET-456";
    ASSERT_TRUE(db_->saveLoginInfo(other));
    // The token takes the place of uid 5's password as its credential, while uid 6 keeps the
    // password, so both kinds of secret have been written before the files are searched.
    ASSERT_TRUE(db_->saveLoginToken(5, Data::TokenInfo(31, "tok-SECRET-123", 99)));

    const std::vector<std::string> files = {dbPath(), dbPath() + "-wal", dbPath() + "-shm", keyPath()};
    // Runs once with the database open, when each of the four files must exist, and once after
    // closing, when a file may be gone and is passed over.
    auto checkFiles = [&](bool open) {
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) {
                // The journal files exist only while the file is open.
                EXPECT_FALSE(open);
                continue;
            }
            EXPECT_EQ(modeOf(f), 0600u);
            const std::string bytes = readFileBytes(f);
            EXPECT_EQ(bytes.find("tok-SECRET-123"), std::string::npos);
            EXPECT_EQ(bytes.find("pw-SECRET-456"), std::string::npos);
        }
    };
    // Proves that a journal is present before the search; otherwise the recent writes might not be
    // looked at where they first land.
    ASSERT_EQ(modeOf(dbPath() + "-wal"), 0600u);
    checkFiles(true);
    // SQLite moves the journal's content into the main file when the last connection closes, so
    // the second pass searches the main file with the rows in it.
    db_.reset();
    checkFiles(false);
    EXPECT_EQ(readFileBytes(keyPath()).size(), Database::DatabaseSeal::kKeyBytes);

    // A database file left readable to others by an older run is tightened; a key file that
    // others may read is no secret any more, and is refused with its path and the reason.
    ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
    // One group-read bit is enough for the refusal. The mode must go back to 0600 before the
    // reopen below, or that would fail in the same way.
    ASSERT_EQ(::chmod(keyPath().c_str(), 0640), 0);
    std::string error;
    EXPECT_FALSE(Database::DatabaseManager::open(dir_.path(), &error));
    EXPECT_NE(error.find(keyPath() + " may be read or written by group or others (mode 0640)"), std::string::npos)
        << error;
    ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);
    reopen();
    // The main file was set to 0644 above and nothing in the test put it back, so the open itself
    // narrowed it.
    EXPECT_EQ(modeOf(dbPath()), 0600u);
    Data::LoginInfo got;
    ASSERT_TRUE(db_->getLoginInfo(5, got));
    EXPECT_EQ(got.credential, "tok-SECRET-123");
    EXPECT_EQ(got.tokenId, 31u);
    ASSERT_TRUE(db_->getLoginInfo(6, got));
    EXPECT_EQ(got.credential, "pw-SECRET-456");
}

TEST_F(DatabaseFileTest, AValueThatDoesNotOpenReadsAsEmptyCredentialAndNoToken) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"replaced key file",
         [this]() {
             // The replacement has the proper length, so what is tested is a wrong key and not a
             // short one.
             ZefTest::writeFileBytes(keyPath(), std::string(Database::DatabaseSeal::kKeyBytes, 'R'));
         }},
        {"one flipped byte",
         [this]() {
             // Keeps bytes 1 to 19 and everything from 21 on, and sets byte 20 to 0x42 if it was
             // 0x41, else to 0x41. The byte therefore changes whatever the sealed value holds, and
             // the length stays the same. The cast is needed because || yields text, while the
             // column must still hold a blob.
             sql("UPDATE login_info SET credential = CAST(substr(credential, 1, 19) ||"
                 " CASE WHEN substr(credential, 20, 1) = X'41' THEN X'42' ELSE X'41' END ||"
                 " substr(credential, 21) AS BLOB) WHERE uid = 5");
         }},
        {"sealed value moved to another row",
         [this]() {
             // The copied value is undamaged and was sealed under the key still in use, so it can
             // fail to open only if sealing ties a value to its own row.
             sql("UPDATE login_info SET credential = (SELECT credential FROM login_info WHERE uid = 6) WHERE uid = 5");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new database and a new key; without removing both files, the key
        // replaced in the first case would carry over into the next ones.
        db_.reset();
        ::unlink(dbPath().c_str());
        ::unlink(keyPath().c_str());
        db_ = open();
        ASSERT_TRUE(db_);
        ASSERT_TRUE(db_->saveLoginInfo(fullLogin(5)));
        ASSERT_TRUE(db_->saveLoginInfo(fullLogin(6)));
        ASSERT_TRUE(db_->saveLoginToken(5, Data::TokenInfo(31, "tok-SECRET-123", 99)));
        db_.reset();
        c.spoil();

        // Capture begins after the spoiling, so the count of one below covers just this open and
        // the single read.
        ZefTest::LogCapture log;
        db_ = open();
        ASSERT_TRUE(db_);
        Data::LoginInfo got;
        // The lookup still succeeds: a credential that cannot be opened costs the credential and
        // the token id, not the record.
        ASSERT_TRUE(db_->getLoginInfo(5, got));
        EXPECT_TRUE(got.credential.empty());
        EXPECT_EQ(got.tokenId, 0u);
        // The rest of the record is still there.
        EXPECT_EQ(got.account, "account-5");
        // The expiry comes from the saved token, so it outlives the token id, which reads as 0
        // although 31 was stored.
        EXPECT_EQ(got.tokenExpiry, 99);
        EXPECT_EQ(log.count("db_unseal_failed|uid=5"), 1u);
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("SECRET"), std::string::npos);
    }
}

TEST_F(DatabaseFileTest, FreshFileGetsTheCurrentVersionAndABadRowIsSkipped) {
    EXPECT_EQ(ZefTest::userVersionOf(dbPath()), Database::DatabaseManager::kSchemaVersion);
    ASSERT_TRUE(db_->saveLoginInfo(fullLogin(1)));
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(1, 0, 10)));
    ASSERT_TRUE(db_->saveListVersion(4, 12));
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(9, 3, 1, 2, 3)));
    // The four good rows are in place and the file is closed before raw SQL adds one bad row
    // beside each. Among the bad values are 4294967296, one more than 32 unsigned bits can hold, a
    // history value of -1, and the word 'two' where the good row has a number.
    db_.reset();
    sql("INSERT INTO login_info VALUES(2, 'text', 0, 0, 0, X'', X'', 0, 0, 0, X'', 0, 0);"
        "INSERT INTO login_history(uid, value, time) VALUES(2, -1, 20);"
        "INSERT INTO list_versions VALUES(5, 4294967296);"
        "INSERT INTO list_version_infos VALUES(3, 10, 1, 'two', 3);");

    ZefTest::LogCapture log;
    reopen();
    std::vector<Data::LoginInfo> logins;
    ASSERT_TRUE(db_->getLoginInfoList(logins));
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].uid, 1u);
    Data::LoginInfo got;
    // Asking for the bad row by its uid reports no record, rather than a partly filled one.
    EXPECT_FALSE(db_->getLoginInfo(2, got));
    std::vector<Data::LoginHistoryInfo> history;
    ASSERT_TRUE(db_->getLoginHistoryInfoList(history));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].uid, 1u);
    std::unordered_map<uint32_t, uint32_t> versions;
    ASSERT_TRUE(db_->getListVersions(versions));
    EXPECT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[4], 12u);
    std::vector<Data::ListVersionInfo> infos;
    ASSERT_TRUE(db_->getListVersionInfos(infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].id, 9u);
    // Two reads meet the bad login row, the list and the lookup by uid, and each logs it. The
    // other tables are read once.
    EXPECT_EQ(log.count("db_bad_row|table=login_info"), 2u);
    EXPECT_EQ(log.count("db_bad_row|table=login_history"), 1u);
    EXPECT_EQ(log.count("db_bad_row|table=list_versions"), 1u);
    EXPECT_EQ(log.count("db_bad_row|table=list_version_infos"), 1u);
}

TEST_F(DatabaseFileTest, AVersionOneFileUpgradesAndKeepsEveryRow) {
    ASSERT_TRUE(db_->saveLoginInfo(fullLogin(1)));
    ASSERT_TRUE(db_->saveLoginInfo(fullLogin(2)));
    ASSERT_TRUE(db_->saveLoginToken(2, Data::TokenInfo(8, "tok-2", 77)));
    ASSERT_TRUE(db_->addLoginHistory(Data::LoginHistoryInfo(1, 5, 10)));
    ASSERT_TRUE(db_->saveListVersion(4, 12));
    ASSERT_TRUE(db_->saveListVersionInfo(Data::ListVersionInfo(9, 3, 1, 2, 3)));
    db_.reset();
    // What the first schema had: its four tables, version 1.
    sql("DROP TABLE user_basic; DROP TABLE user_zef; DROP TABLE user_full; DROP TABLE buddies;"
        "DROP TABLE user_kez; DROP TABLE discussions; DROP TABLE discussion_members; DROP TABLE tags;"
        "DROP TABLE tag_relations; DROP TABLE game_data; DROP TABLE user_game_info;"
        "DROP TABLE user_recent_games; DROP TABLE user_recent_times; DROP TABLE voice_overlay;"
        "DROP TABLE file_versions; PRAGMA user_version=1;");
    // Checks that the script really turned the file back into version 1; otherwise the reopen
    // would have nothing to upgrade.
    ASSERT_EQ(ZefTest::userVersionOf(dbPath()), 1);

    ZefTest::LogCapture log;
    reopen();
    // The literal 2 matches the "to=2" in the log line below, so both have to change together when
    // the schema version rises.
    EXPECT_EQ(ZefTest::userVersionOf(dbPath()), 2);
    EXPECT_TRUE(log.contains("db_schema_upgraded|from=1, to=2"));
    std::vector<Data::LoginInfo> logins;
    ASSERT_TRUE(db_->getLoginInfoList(logins));
    ASSERT_EQ(logins.size(), 2u);
    Data::LoginInfo got;
    ASSERT_TRUE(db_->getLoginInfo(2, got));
    // Sealed values must still open after the upgrade: uid 2 has its token, and uid 1 the
    // credential it was first saved with.
    EXPECT_EQ(got.credential, "tok-2");
    EXPECT_EQ(got.tokenId, 8u);
    ASSERT_TRUE(db_->getLoginInfo(1, got));
    EXPECT_EQ(got.credential, "credential-1");
    std::vector<Data::LoginHistoryInfo> history;
    ASSERT_TRUE(db_->getLoginHistoryInfoList(history));
    EXPECT_EQ(history.size(), 1u);
    std::unordered_map<uint32_t, uint32_t> versions;
    ASSERT_TRUE(db_->getListVersions(versions));
    EXPECT_EQ(versions[4], 12u);
    std::vector<Data::ListVersionInfo> infos;
    ASSERT_TRUE(db_->getListVersionInfos(infos));
    EXPECT_EQ(infos.size(), 1u);
    // The new tables are there.
    ASSERT_TRUE(db_->saveTagInfo(Data::TagInfo(1, "tag", 0)));
    std::map<uint64_t, Data::TagInfo> tags;
    ASSERT_TRUE(db_->getTagList(tags));
    EXPECT_EQ(tags.size(), 1u);
}

TEST(DatabaseHostTest, HostRegistersTheDatabaseInItsDataFolder) {
    ZefTest::TestHost host;
    auto db = Framework::GetObjBase()->getObject<Database::IDatabaseManager>(Keys::kDatabaseManager);
    ASSERT_TRUE(db);
    // The registry must hand out the very object the host owns, not a second manager on the same
    // file. The cast brings the host's pointer to the interface type for the comparison.
    EXPECT_EQ(db.get(), static_cast<Database::IDatabaseManager*>(host.host().databaseManager().get()));
    ASSERT_TRUE(db->saveListVersion(1, 3));
    std::unordered_map<uint32_t, uint32_t> versions;
    ASSERT_TRUE(db->getListVersions(versions));
    EXPECT_EQ(versions[1], 3u);
    EXPECT_EQ(modeOf(host.dataDir() + "/" + Database::DatabaseManager::kFileName), 0600u);
}

TEST(DatabaseHostTest, AFileOfANewerSchemaIsLeftByteIdenticalAndNothingIsRegistered) {
    ZefTest::TempDir dir;
    const std::string path = dir.file(Database::DatabaseManager::kFileName);
    std::string error;
    ASSERT_TRUE(ZefTest::execRawSql(path, "CREATE TABLE future(x); INSERT INTO future VALUES(1);"
                                          "PRAGMA user_version=99;", &error)) << error;
    // A mode that a normal open would narrow to 0600, so the check at the end shows that even the
    // permissions of a refused file are left alone.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string before = readFileBytes(path);

    ZefTest::LogCapture log;
    {
        // The host lives in this inner block so that it is shut down before the bytes are
        // compared; a write during shutdown would show up too.
        ZefTest::TestHost host(dir.path());
        EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kDatabaseManager));
        EXPECT_FALSE(host.host().databaseManager());
        // Said once, at start; a look-up of the missing service after that says nothing.
        const auto report = host.host().report();
        // rfind with position 0 matches only at the start of the line, so this counts report lines
        // with that prefix.
        EXPECT_EQ(std::count_if(report.begin(), report.end(),
                                [](const std::string& line) { return line.rfind("database: not used (", 0) == 0; }),
                  1);
        EXPECT_TRUE(log.contains("db_open_failed|"));
        // Drops the messages from start-up, so that the emptiness check below judges the look-up
        // alone.
        log.clear();
        EXPECT_FALSE(Framework::GetObjBase()->getObject<Database::IDatabaseManager>(Keys::kDatabaseManager));
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(readFileBytes(path), before);
    EXPECT_EQ(modeOf(path), 0644u);
    // No key may be left behind for a database that was refused.
    EXPECT_FALSE(ZefTest::readFileBytes(dir.file(Database::DatabaseSeal::kKeyFileName)).size());
}

TEST(MachineIdTest, KeyedHashOfTheMachineIdElseAKeptRandomId) {
    ZefTest::TempDir dir;
    const std::string idFile = dir.file("machine-id");
    ZefTest::writeFileBytes(idFile, "0123456789abcdef0123456789abcdef\n");
    const std::string hashed = MachineId::idBytesFrom(idFile, dir.path());
    EXPECT_EQ(hashed.size(), MachineId::kBytes);
    // The id itself must not appear in the result, not even its first sixteen characters, which
    // here are also its last sixteen.
    EXPECT_EQ(hashed.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(MachineId::idBytesFrom(idFile, dir.path()), hashed);
    ZefTest::writeFileBytes(idFile, "fedcba9876543210fedcba9876543210\n");
    // Same folder but another id gives other bytes, so the result follows the file's content and
    // is not a value remembered from the first call.
    EXPECT_NE(MachineId::idBytesFrom(idFile, dir.path()), hashed);

    // Without the file: random bytes, kept owner-only and read back the next time.
    const std::string missing = dir.file("no-such-file");
    const std::string kept = MachineId::idBytesFrom(missing, dir.path());
    EXPECT_EQ(kept.size(), MachineId::kBytes);
    EXPECT_EQ(modeOf(dir.file("machine.id")), 0600u);
    EXPECT_EQ(MachineId::idBytesFrom(missing, dir.path()), kept);
    ZefTest::TempDir other;
    // The same missing path with another folder gives different bytes, which shows that the
    // fallback is neither a constant nor derived from the path of the id file.
    EXPECT_NE(MachineId::idBytesFrom(missing, other.path()), kept);
}

}  // namespace
