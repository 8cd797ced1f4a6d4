/*
 * Changes SQLite files directly, in two ways. execRawSql opens the file, runs the SQL and closes
 * it, while leaveHotJournal copies the database and its rollback journal aside in mid-transaction,
 * rolls back, and then renames the copies over the originals. Both report failure through an error
 * string that may be null.
 */
#include "tests/support/RawSqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace ZefTest {

namespace {

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Inserting an empty stream buffer sets the failure bit, so copying an empty file counts as
    // failed. The flush brings out write errors before the result is decided.
    return in && out.flush();
}

bool exec(sqlite3* db, const std::string& sql, std::string* error) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok && error) *error = message ? message : "sqlite3_exec failed";
    // SQLite allocated the message, so it is freed once copied; freeing null does nothing.
    sqlite3_free(message);
    return ok;
}

}  // namespace

bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK) {
        ok = exec(db, sql, error);
    } else if (error) {
        *error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    }
    // A failed open can still leave a handle, so the close runs on both paths.
    sqlite3_close(db);
    return ok;
}

bool leaveHotJournal(const std::string& dbPath, const std::string& sql, std::string* error) {
    const std::string journal = dbPath + "-journal";
    const std::string crashFile = dbPath + ".crash";
    const std::string crashJournal = journal + ".crash";
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK;
    if (!ok && error) *error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    // A rollback journal, and a page cache so small that the transaction's pages go into the
    // file before it commits.
    ok = ok && exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=2; BEGIN", error) &&
         exec(db, sql, error);
    struct stat st {};
    if (ok && (::stat(journal.c_str(), &st) != 0 || st.st_size == 0)) {
        ok = false;
        if (error) *error = "the transaction left no journal";
    }
    // What is on disk now is what a process killed here leaves behind.
    ok = ok && copyFile(dbPath, crashFile) && copyFile(journal, crashJournal);
    if (db) exec(db, "ROLLBACK", nullptr);
    sqlite3_close(db);
    // Only after the close, since the rollback above would otherwise undo the state just put in
    // place.
    ok = ok && std::rename(crashFile.c_str(), dbPath.c_str()) == 0 &&
         std::rename(crashJournal.c_str(), journal.c_str()) == 0;
    if (!ok && error && error->empty()) *error = "cannot put the crashed files in place";
    return ok;
}

}  // namespace ZefTest
