#pragma once

#include <string>

namespace ZefTest {

// Runs SQL on a database file through the system's SQLite, bypassing the store, so tests can
// plant rows of the wrong shape. SQLite is reached at run time (the host library links it
// privately). False, with the reason in `error`, when it cannot.
bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error);

}  // namespace ZefTest
