#pragma once

#include <string>

namespace ZefTest {

// Runs SQL on a database file directly, bypassing the host's stores, so tests can plant rows of
// the wrong shape. False, with the reason in `error`, when it cannot.
bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error);

// Leaves `dbPath` as a crash in the middle of a write transaction leaves it: in rollback-journal
// mode, with `sql` (which must change more pages than a tiny page cache holds) half written into
// the file and a hot journal beside it that undoes it. Nobody may have the file open. False,
// with the reason in `error`, when it cannot.
bool leaveHotJournal(const std::string& dbPath, const std::string& sql, std::string* error);

}  // namespace ZefTest
