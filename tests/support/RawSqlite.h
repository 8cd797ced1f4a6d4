#pragma once

#include <string>

namespace ZefTest {

// Runs SQL on a database file directly, bypassing the host's stores, so tests can plant rows of
// the wrong shape. False, with the reason in `error`, when it cannot.
bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error);

}  // namespace ZefTest
