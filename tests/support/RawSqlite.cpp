#include "tests/support/RawSqlite.h"

#include <sqlite3.h>

namespace ZefTest {

bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK) {
        char* message = nullptr;
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok && error) *error = message ? message : "sqlite3_exec failed";
        sqlite3_free(message);
    } else if (error) {
        *error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    }
    sqlite3_close(db);
    return ok;
}

}  // namespace ZefTest
