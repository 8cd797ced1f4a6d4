/*
 * Keeps remembered logins, login history and list versions in one SQLite file, and creates the
 * tables for the other kinds of data. open() builds the object and lets openDatabase() check the
 * schema version, tighten the file mode, switch the journal, migrate and load the seal key; a
 * caller gets a manager only when that whole chain succeeded. After that, the read and write
 * methods pass their body to locked(), which holds mutex_ while the body uses the shared
 * connection and statement cache. Writes end in runWrite() or updateExisting(), which turn a
 * failed statement into a log line and false. Login secrets go through seal_ on the way in and
 * out, tied to the uid of their row.
 */
#include "host/database/DatabaseManager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "host/basekit/Logger.h"
#include "host/basekit/MachineId.h"
#include "host/database/SqlStatement.h"
#include "host/database/SqliteFile.h"

namespace Database {

namespace {

const char* const kTag = "ZefDatabase";

// Schema version 1: remembered logins, login history, list versions.
const char* const kSchemaV1 =
    "CREATE TABLE IF NOT EXISTS login_info("
    "  uid INTEGER PRIMARY KEY, login_type INTEGER NOT NULL, login_param1 INTEGER NOT NULL,"
    "  login_param2 INTEGER NOT NULL, token_id INTEGER NOT NULL, account BLOB NOT NULL,"
    "  credential BLOB NOT NULL, login_time INTEGER NOT NULL, token_expiry INTEGER NOT NULL,"
    "  options INTEGER NOT NULL, avatar_name BLOB NOT NULL, login_mode INTEGER NOT NULL,"
    "  status INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS login_history("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL, value INTEGER NOT NULL,"
    "  time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS list_versions(kind INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS list_version_infos("
    "  kind INTEGER NOT NULL, id INTEGER NOT NULL, first_counter INTEGER NOT NULL,"
    "  second_counter INTEGER NOT NULL, third_counter INTEGER NOT NULL, PRIMARY KEY(kind, id));";

// Schema version 2: users in four parts, Kez records, discussions, tags, games, voice overlay
// texts and the client's files.
const char* const kSchemaV2 =
    "CREATE TABLE IF NOT EXISTS user_basic("
    "  uid INTEGER PRIMARY KEY, name BLOB NOT NULL, profile_text1 BLOB NOT NULL, avatar_name BLOB NOT NULL,"
    "  basic_version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_zef("
    "  uid INTEGER PRIMARY KEY, signature BLOB NOT NULL, zef_version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_full("
    "  uid INTEGER PRIMARY KEY, profile_number INTEGER NOT NULL, profile_text2 BLOB NOT NULL,"
    "  profile_text3 BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS buddies("
    "  uid INTEGER PRIMARY KEY, remark_name BLOB NOT NULL, buddy_value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_kez("
    "  uid INTEGER PRIMARY KEY, value2 INTEGER NOT NULL, value3 INTEGER NOT NULL, value4 INTEGER NOT NULL,"
    "  value5 INTEGER NOT NULL, value6 INTEGER NOT NULL, value7 INTEGER NOT NULL, value8 INTEGER NOT NULL,"
    "  valid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS discussions("
    "  id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, name BLOB NOT NULL, member_limit INTEGER NOT NULL,"
    "  flags INTEGER NOT NULL, info_version INTEGER NOT NULL, deleted INTEGER NOT NULL,"
    "  local_value INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS discussion_members("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT, discussion_id INTEGER NOT NULL, uid INTEGER NOT NULL,"
    "  UNIQUE(discussion_id, uid));"
    "CREATE TABLE IF NOT EXISTS tags(id INTEGER PRIMARY KEY, name BLOB NOT NULL, buddy_count INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tag_relations("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT, tag_id INTEGER NOT NULL, uid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS game_data("
    "  id INTEGER PRIMARY KEY, name BLOB NOT NULL, icon_path BLOB NOT NULL, flag INTEGER NOT NULL,"
    "  expire_time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_game_info("
    "  uid INTEGER NOT NULL, game_id INTEGER NOT NULL, field4 BLOB NOT NULL, field3 BLOB NOT NULL,"
    "  field5 INTEGER NOT NULL, update_time INTEGER NOT NULL, PRIMARY KEY(uid, game_id));"
    "CREATE TABLE IF NOT EXISTS user_recent_games("
    "  uid INTEGER NOT NULL, position INTEGER NOT NULL, game_id INTEGER NOT NULL, icon_path BLOB NOT NULL,"
    "  log_time INTEGER NOT NULL, PRIMARY KEY(uid, position));"
    "CREATE TABLE IF NOT EXISTS user_recent_times(uid INTEGER PRIMARY KEY, receive_time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_overlay(app_id INTEGER PRIMARY KEY, config BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS file_versions("
    "  file_id INTEGER PRIMARY KEY, version INTEGER NOT NULL, name BLOB NOT NULL);";

// readLoginRow() reads these columns by position, 0 for uid up to 12 for status, so a column
// added, removed or moved here needs the same change there.
const char* const kLoginColumns =
    "uid, login_type, login_param1, login_param2, token_id, account, credential, login_time,"
    " token_expiry, options, avatar_name, login_mode, status";

// The place a sealed login secret belongs to: a value moved to another row does not open.
std::string loginAssociated(uint64_t uid) { return "login_info|" + std::to_string(uid); }

// Runs SQL that needs no bound values and whose rows, if there are any, are not wanted; one string
// may hold several statements, as the schema scripts do. `why` may be null and is written only on
// failure.
bool execSql(sqlite3* db, const char* sql, std::string* why) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK;
    // SQLite can fail without handing back a message, for instance when memory is short, so the
    // connection's last error stands in. Freeing a null message below does nothing.
    if (!ok && why) *why = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return ok;
}

// Tightens a file an older run left readable to others, and its journal files (SQLite gives
// those the mode of the file).
bool tighten(const std::string& path, std::string& why) {
    // O_NOFOLLOW makes a symbolic link at this path an error, so the mode of some other file is
    // never changed through it. A file that cannot be opened for reading and writing fails here
    // too, and with it the whole open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // The mode is changed through the descriptor, so it lands on the very file just opened. A
    // refusal is only logged: the database stays usable on a file system that does not support
    // modes.
    if (::fchmod(fd, 0600) != 0) {
        Logger::LogA(2, kTag, "db_chmod_failed|path=%s, err=%s", path.c_str(), std::strerror(errno));
    }
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        const int sideFd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // A missing side file is normal, since the journal files exist only while WAL is in use.
        if (sideFd < 0) continue;
        ::fchmod(sideFd, 0600);
        ::close(sideFd);
    }
    return true;
}

}  // namespace

// Touches no file. The statement cache is made here and not after the open, because the destructor
// clears it without a null check even when the open failed.
DatabaseManager::DatabaseManager(std::string path)
    : path_(std::move(path)), statements_(std::make_unique<StatementCache>()) {}

DatabaseManager::~DatabaseManager() {
    {
        // The cached statements have to go before the connection: with any of them left,
        // sqlite3_close_v2 only puts off the real close, and the final checkpoint with it.
        std::lock_guard<std::mutex> lock(mutex_);
        statements_->clear();
    }
    // Closing the last connection checkpoints the WAL back into the file.
    if (db_) sqlite3_close_v2(db_);
}

// Every failure ends in an empty pointer. If openDatabase() fails or throws, the half-built
// manager goes out of scope here and its destructor closes whatever connection it had.
std::shared_ptr<DatabaseManager> DatabaseManager::open(const std::string& dataFolder, std::string* error) {
    try {
        // The constructor is private, so std::make_shared cannot reach it.
        std::shared_ptr<DatabaseManager> manager(new DatabaseManager(dataFolder + "/" + kFileName));
        if (!manager->openDatabase(dataFolder, error)) return std::shared_ptr<DatabaseManager>();
        Logger::LogA(1, kTag, "db_opened|path=%s, ver=%d", manager->path_.c_str(), kSchemaVersion);
        return manager;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "db_exception|op=open, what=%s", e.what());
        if (error) *error = std::string("cannot open database: ") + e.what();
    }
    return std::shared_ptr<DatabaseManager>();
}

bool DatabaseManager::openDatabase(const std::string& dataFolder, std::string* error) {
    // Logs the failure, fills `error` if the caller gave one, and answers false so that a step can
    // leave with `return fail(...)`. A file at version 3 gives "<path>: newer_schema: user_version
    // 3"; with an empty `why` the last part and its colon are dropped.
    auto fail = [&](const char* reason, const std::string& why) {
        Logger::LogA(3, kTag, "db_open_failed|path=%s, reason=%s, err=%s", path_.c_str(), reason, why.c_str());
        if (error) *error = path_ + ": " + reason + (why.empty() ? "" : ": " + why);
        return false;
    };

    // Opened read-write from the start, so that what a crash left (a hot journal, a write-ahead
    // log) is recovered; a file that is not a database is kept aside and replaced.
    SqliteFile file;
    std::string why;
    // Every use of the connection is under mutex_: SQLite's own mutex per call would only repeat it.
    if (!openSqliteFile(path_, kTag, file, why, true)) return fail("cannot_open", why);
    // From here on the destructor closes the connection, so the later failure returns need no
    // cleanup of their own.
    db_ = file.db;
    setAsideAs_ = file.setAsideAs;
    // A file a newer build wrote is left as it is: nothing has been written to it.
    if (file.userVersion > kSchemaVersion) {
        // Closed at once, before the mode change, the journal switch and the migration below could
        // alter the file. db_ must become null as well, or the destructor would close the same
        // connection again.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return fail("newer_schema", "user_version " + std::to_string(file.userVersion));
    }
    // Comes before the switch to WAL, so that journal files created by that switch already take
    // the narrow mode from the main file.
    if (!tighten(path_, why)) return fail("cannot_open", why);

    {
        SqlStatement wal(db_, "PRAGMA journal_mode=WAL");
        if (wal.step() != SQLITE_ROW) return fail("cannot_open", sqlite3_errmsg(db_));
        RowReader row(wal.get());
        const std::string mode = row.bytes(0);
        if (mode != "wal") Logger::LogA(2, kTag, "db_wal_unavailable|path=%s, mode=%s", path_.c_str(), mode.c_str());
    }
    // With WAL, NORMAL does not sync the log at each commit: a power cut may lose the latest
    // commits but leaves the database consistent. Where data must be on disk for certain,
    // checkpoint() does the syncing.
    if (!execSql(db_, "PRAGMA synchronous=NORMAL", &why)) return fail("cannot_open", why);
    if (!migrate(&why)) return fail("schema", why);

    // A key that cannot be set up fails the whole open, so no manager is handed out that could not
    // seal a login secret.
    if (!seal_.init(dataFolder + "/" + DatabaseSeal::kKeyFileName,
                    MachineId::idBytesFrom(MachineId::kMachineIdFile, dataFolder), &why)) {
        return fail("no_seal_key", why);
    }
    return true;
}

// Brings the file up to kSchemaVersion by running each script above its current version. A new
// file reports 0 and gets both scripts, a file at 1 gets only the second, and a file at 2 gets
// neither and commits an empty transaction. A new schema step needs its own `version < n` line and
// a higher kSchemaVersion.
bool DatabaseManager::migrate(std::string* error) {
    // One transaction: a second opener waits, and a cut-short upgrade leaves the old version.
    if (!execSql(db_, "BEGIN IMMEDIATE", error)) return false;
    int version = -1;
    {
        SqlStatement stmt(db_, "PRAGMA user_version");
        if (stmt.step() == SQLITE_ROW) version = sqlite3_column_int(stmt.get(), 0);
    }
    bool ok = version >= 0;
    if (!ok && error) *error = sqlite3_errmsg(db_);
    // Checked again although openDatabase() has already looked: another process may have upgraded
    // the file before this transaction got the write lock.
    if (ok && version > kSchemaVersion) {
        ok = false;
        if (error) *error = "user_version " + std::to_string(version);
    }
    if (ok && version < 1) ok = execSql(db_, kSchemaV1, error);
    if (ok && version < 2) ok = execSql(db_, kSchemaV2, error);
    if (ok && version < kSchemaVersion) {
        const std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
        ok = execSql(db_, pragma.c_str(), error);
    }
    if (ok) ok = execSql(db_, "COMMIT", error);
    // Passes no error string, so that the reason for the first failure stays in `error`.
    if (!ok) execSql(db_, "ROLLBACK", nullptr);
    if (ok && version < kSchemaVersion) {
        Logger::LogA(1, kTag, "db_schema_upgraded|from=%d, to=%d", version, kSchemaVersion);
    }
    return ok;
}

// The way in to the connection for the public methods. The mutex is not recursive, so a body must
// not call another method that locks, or the thread would block on itself. A false answer may mean
// no connection, a body that answered false, or an exception.
bool DatabaseManager::locked(const char* op, const std::function<bool()>& body) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!db_) return false;
        return body();
    } catch (const std::exception& e) {
        // The guard lives inside the try block, so the mutex is already released when this line
        // logs.
        Logger::LogA(3, kTag, "db_exception|op=%s, what=%s", op, e.what());
    } catch (...) {
        Logger::LogA(3, kTag, "db_exception|op=%s", op);
    }
    return false;
}

// Takes no lock itself, so it belongs inside a locked() body. It cannot be nested either: SQLite
// refuses a BEGIN inside an open transaction, and the inner call would answer false.
bool DatabaseManager::transaction(const char* op, const std::function<bool()>& body) {
    std::string why;
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
    // through the body.
    if (!execSql(db_, "BEGIN IMMEDIATE", &why)) {
        Logger::LogA(3, kTag, "db_write_failed|op=%s, err=%s", op, why.c_str());
        return false;
    }
    bool ok = false;
    try {
        ok = body();
    } catch (...) {
        // Without this the connection would stay inside the transaction and the next BEGIN on it
        // would fail. The exception then travels on to locked(), which logs it.
        execSql(db_, "ROLLBACK", nullptr);
        throw;
    }
    if (ok && !execSql(db_, "COMMIT", &why)) {
        Logger::LogA(3, kTag, "db_write_failed|op=%s, err=%s", op, why.c_str());
        ok = false;
    }
    // Also reached after a failed COMMIT, which can leave the transaction open, for example when
    // the database is busy.
    if (!ok) execSql(db_, "ROLLBACK", nullptr);
    return ok;
}

// A bad row does not change the answer: of three rows with one of the wrong shape, two are taken,
// one is logged and the result is true. After a database error the rows already taken stay with
// the caller, so false can come with partial output.
bool DatabaseManager::readRows(const char* op, const char* table, SqlStatement& stmt,
                               const std::function<bool(RowReader&)>& take) {
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        RowReader row(stmt.get());
        if (!take(row)) Logger::LogA(2, kTag, "db_bad_row|table=%s", table);
    }
    if (rc == SQLITE_DONE) return true;
    Logger::LogA(3, kTag, "db_read_failed|op=%s, err=%s", op, sqlite3_errmsg(db_));
    return false;
}

bool DatabaseManager::checkpoint(const char* op) {
    int logFrames = 0;
    int done = 0;
    // TRUNCATE waits for nothing of ours (one connection, under the lock), copies every frame,
    // syncs the main file and empties the journal.
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &done);
    // Any other code answers false, including SQLITE_BUSY when another process is still using the
    // log.
    if (rc == SQLITE_OK) return true;
    Logger::LogA(3, kTag, "db_checkpoint_failed|op=%s, err=%s", op, sqlite3_errmsg(db_));
    return false;
}

bool DatabaseManager::runWrite(const char* op, SqlStatement& stmt) {
    // A statement that failed to prepare is not run, and gets the same log line and answer as one
    // that failed while running.
    if (stmt.prepared() && stmt.run()) return true;
    Logger::LogA(3, kTag, "db_write_failed|op=%s, err=%s", op, sqlite3_errmsg(db_));
    return false;
}

// For updates that must hit an existing login record. SQLite counts the rows matched, not the
// values that differ: storing options 5 over 5 still counts 1 and answers true, while an unknown
// uid counts 0 and answers false.
bool DatabaseManager::updateExisting(const char* op, uint64_t uid, SqlStatement& stmt) {
    if (!runWrite(op, stmt)) return false;
    // The count belongs to the last finished write on the connection, so it has to be read under
    // the same lock and only after a successful run; otherwise it would describe an earlier
    // statement.
    if (sqlite3_changes(db_) > 0) return true;
    Logger::LogA(1, kTag, "db_no_login_record|uid=%llu", static_cast<unsigned long long>(uid));
    return false;
}

// ---- Remembered logins ------------------------------------------------------------------------

bool DatabaseManager::readLoginRow(sqlite3_stmt* stmt, Data::LoginInfo& info) {
    RowReader row(stmt);
    info.uid = row.u64(0);
    info.loginType = row.u32(1);
    info.loginParam1 = row.u32(2);
    info.loginParam2 = row.u32(3);
    info.tokenId = row.u64(4);
    info.account = row.bytes(5);
    const std::string sealed = row.bytes(6);
    info.loginTime = row.u64(7);
    info.tokenExpiry = row.i64(8);
    info.options = row.u32(9);
    info.avatarName = row.bytes(10);
    info.loginMode = row.u32(11);
    info.status = row.u32(12);
    // One check after the last column covers the whole row, so nothing read above may be relied on
    // before it.
    if (!row.ok()) {
        Logger::LogA(2, kTag, "db_bad_row|table=%s", "login_info");
        return false;
    }
    // The uid read from this row is part of what opens the secret, so it has to be filled in first
    // and match the uid used when sealing.
    if (!seal_.open(sealed, loginAssociated(info.uid), info.credential)) {
        // Another key, another machine or changed bytes: the secret is gone, the rest stays.
        Logger::LogA(2, kTag, "db_unseal_failed|uid=%llu", static_cast<unsigned long long>(info.uid));
        info.credential.clear();
        // The token id is of no use without its text, so it is cleared too. The row still counts
        // as good, and callers recognise a lost secret by the empty credential.
        info.tokenId = 0;
    }
    return true;
}

// Replaces the whole row for this uid, so each column takes its value from `info` and nothing of
// the older record is merged in.
bool DatabaseManager::saveLoginInfo(const Data::LoginInfo& info) {
    return locked("saveLoginInfo", [&]() {
        std::string sealed;
        // Sealing comes first: if it fails, no statement runs and the record already stored stays
        // as it was.
        if (!seal_.seal(info.credential, loginAssociated(info.uid), sealed)) {
            Logger::LogA(3, kTag, "db_seal_failed|uid=%llu", static_cast<unsigned long long>(info.uid));
            return false;
        }
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO login_info(uid, login_type, login_param1, login_param2,"
                               " token_id, account, credential, login_time, token_expiry, options, avatar_name,"
                               " login_mode, status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        stmt.bindU64(1, info.uid)
            .bindInt(2, info.loginType)
            .bindInt(3, info.loginParam1)
            .bindInt(4, info.loginParam2)
            .bindU64(5, info.tokenId)
            .bindBytes(6, info.account)
            .bindBytes(7, sealed)
            .bindU64(8, info.loginTime)
            .bindInt(9, info.tokenExpiry)
            .bindInt(10, info.options)
            .bindBytes(11, info.avatarName)
            .bindInt(12, info.loginMode)
            .bindInt(13, info.status);
        return runWrite("saveLoginInfo", stmt);
    });
}

// Newest login first, with the uid settling equal times so that the order is stable. Rows are
// added to `out`, which is not cleared, and a row that fails its shape check is left out without
// failing the call.
bool DatabaseManager::getLoginInfoList(std::vector<Data::LoginInfo>& out) {
    return locked("getLoginInfoList", [&]() {
        const std::string sql = std::string("SELECT ") + kLoginColumns + " FROM login_info ORDER BY login_time DESC, uid";
        SqlStatement stmt(db_, *statements_, sql.c_str());
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            Data::LoginInfo info;
            if (readLoginRow(stmt.get(), info)) out.push_back(std::move(info));
        }
        if (rc == SQLITE_DONE) return true;
        Logger::LogA(3, kTag, "db_read_failed|op=getLoginInfoList, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

// `out` is assigned only on success. An unknown uid and a database error both answer false, but
// only the error is logged.
bool DatabaseManager::getLoginInfo(uint64_t uid, Data::LoginInfo& out) {
    return locked("getLoginInfo", [&]() {
        const std::string sql = std::string("SELECT ") + kLoginColumns + " FROM login_info WHERE uid = ?1";
        SqlStatement stmt(db_, *statements_, sql.c_str());
        stmt.bindU64(1, uid);
        const int rc = stmt.step();
        if (rc == SQLITE_ROW) {
            Data::LoginInfo info;
            if (!readLoginRow(stmt.get(), info)) return false;
            out = std::move(info);
            return true;
        }
        if (rc != SQLITE_DONE) Logger::LogA(3, kTag, "db_read_failed|op=getLoginInfo, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

// Deleting a uid that has no record still answers true, since only a failed statement counts as
// failure here.
bool DatabaseManager::deleteLoginInfo(uint64_t uid) {
    return locked("deleteLoginInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM login_info WHERE uid = ?1");
        stmt.bindU64(1, uid);
        return runWrite("deleteLoginInfo", stmt);
    });
}

bool DatabaseManager::updateLoginInfoFromUser(uint64_t uid, const std::string& avatarName) {
    return locked("updateLoginInfoFromUser", [&]() {
        SqlStatement stmt(db_, *statements_, "UPDATE login_info SET avatar_name = ?2 WHERE uid = ?1");
        stmt.bindU64(1, uid).bindBytes(2, avatarName);
        return updateExisting("updateLoginInfoFromUser", uid, stmt);
    });
}

bool DatabaseManager::saveLoginOptions(uint64_t uid, uint32_t options) {
    return locked("saveLoginOptions", [&]() {
        SqlStatement stmt(db_, *statements_, "UPDATE login_info SET options = ?2 WHERE uid = ?1");
        stmt.bindU64(1, uid).bindInt(2, options);
        return updateExisting("saveLoginOptions", uid, stmt);
    });
}

// The token text goes into the same credential column that saveLoginInfo() fills, so it takes the
// place of the secret stored there. It is sealed with the same uid string, which lets
// readLoginRow() open either one.
bool DatabaseManager::saveLoginToken(uint64_t uid, const Data::TokenInfo& token) {
    return locked("saveLoginToken", [&]() {
        std::string sealed;
        if (!seal_.seal(token.token, loginAssociated(uid), sealed)) {
            Logger::LogA(3, kTag, "db_seal_failed|uid=%llu", static_cast<unsigned long long>(uid));
            return false;
        }
        // Id, text and expiry in one statement: a reader never sees one without the others.
        SqlStatement stmt(db_, *statements_, "UPDATE login_info SET token_id = ?2, credential = ?3, token_expiry = ?4 WHERE uid = ?1");
        stmt.bindU64(1, uid).bindU64(2, token.id).bindBytes(3, sealed).bindInt(4, token.expiry);
        return updateExisting("saveLoginToken", uid, stmt);
    });
}

// ---- Login history ----------------------------------------------------------------------------

bool DatabaseManager::addLoginHistory(const Data::LoginHistoryInfo& info) {
    return locked("addLoginHistory", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT INTO login_history(uid, value, time) VALUES(?1, ?2, ?3)");
        stmt.bindU64(1, info.uid).bindInt(2, info.value).bindU64(3, info.time);
        return runWrite("addLoginHistory", stmt);
    });
}

bool DatabaseManager::getLoginHistoryInfoList(std::vector<Data::LoginHistoryInfo>& out) {
    return locked("getLoginHistoryInfoList", [&]() {
        // Entries with the same time are ordered by seq, so the one added last comes first.
        SqlStatement stmt(db_, *statements_, "SELECT uid, value, time FROM login_history ORDER BY time DESC, seq DESC");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            RowReader row(stmt.get());
            Data::LoginHistoryInfo info(row.u64(0), row.u32(1), row.u64(2));
            if (row.ok()) out.push_back(info);
            else Logger::LogA(2, kTag, "db_bad_row|table=%s", "login_history");
        }
        if (rc == SQLITE_DONE) return true;
        Logger::LogA(3, kTag, "db_read_failed|op=getLoginHistoryInfoList, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

// ---- List versions ----------------------------------------------------------------------------

bool DatabaseManager::saveListVersion(uint32_t kind, uint32_t version) {
    return locked("saveListVersion", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO list_versions(kind, version) VALUES(?1, ?2)");
        stmt.bindInt(1, kind).bindInt(2, version);
        return runWrite("saveListVersion", stmt);
    });
}

bool DatabaseManager::getListVersions(std::unordered_map<uint32_t, uint32_t>& out) {
    return locked("getListVersions", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT kind, version FROM list_versions ORDER BY kind");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            RowReader row(stmt.get());
            const uint32_t kind = row.u32(0);
            const uint32_t version = row.u32(1);
            // Both columns are read before ok() is asked, so a bad value in either one keeps the
            // pair out of the map. Kinds already in `out` are overwritten, and others in it stay.
            if (row.ok()) out[kind] = version;
            else Logger::LogA(2, kTag, "db_bad_row|table=%s", "list_versions");
        }
        if (rc == SQLITE_DONE) return true;
        Logger::LogA(3, kTag, "db_read_failed|op=getListVersions, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

// The key is kind and id together, so the same id may appear under several kinds. Saving a pair
// again replaces its three counters as a whole.
bool DatabaseManager::saveListVersionInfo(const Data::ListVersionInfo& info) {
    return locked("saveListVersionInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO list_version_infos(kind, id, first_counter, second_counter,"
                               " third_counter) VALUES(?1, ?2, ?3, ?4, ?5)");
        stmt.bindInt(1, info.kind)
            .bindU64(2, info.id)
            .bindInt(3, info.firstCounter)
            .bindInt(4, info.secondCounter)
            .bindInt(5, info.thirdCounter);
        return runWrite("saveListVersionInfo", stmt);
    });
}

bool DatabaseManager::getListVersionInfos(std::vector<Data::ListVersionInfo>& out) {
    return locked("getListVersionInfos", [&]() {
        // The columns come back with id before kind, the reverse of the insert above, to match the
        // constructor arguments below.
        SqlStatement stmt(db_, *statements_, "SELECT id, kind, first_counter, second_counter, third_counter FROM list_version_infos"
                               " ORDER BY kind, id");
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            RowReader row(stmt.get());
            Data::ListVersionInfo info(row.u64(0), row.i32(1), row.u32(2), row.u32(3), row.u32(4));
            if (row.ok()) out.push_back(info);
            else Logger::LogA(2, kTag, "db_bad_row|table=%s", "list_version_infos");
        }
        if (rc == SQLITE_DONE) return true;
        Logger::LogA(3, kTag, "db_read_failed|op=getListVersionInfos, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

bool DatabaseManager::deleteListVersionInfo(uint64_t id, int32_t kind) {
    return locked("deleteListVersionInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM list_version_infos WHERE kind = ?1 AND id = ?2");
        // The statement takes kind first and id second, the other way round from this method's
        // parameters. Swapping the two binds would still run, but would delete the wrong row or
        // none.
        stmt.bindInt(1, kind).bindU64(2, id);
        return runWrite("deleteListVersionInfo", stmt);
    });
}

}  // namespace Database
