#pragma once

#include <string>

struct sqlite3;

namespace Database {

// The host's SQLite files (the database, the configuration store) as found at start.
struct SqliteFile {
    sqlite3* db = nullptr;
    // PRAGMA user_version of the file.
    int userVersion = 0;
    // Where a file that was not a database was moved; empty when nothing was moved.
    std::string setAsideAs;
};

// Opens `path` read-write, making it (mode 0600) when it is missing, and reads its version. The
// read is what recovers a file a crash left behind: a read-write connection rolls back a hot
// journal and replays a write-ahead log, where a read-only one cannot. A file that SQLite calls
// not a database is renamed with its journal files to "<path>.notadb-YYYYMMDD-HHMMSS" (one line
// at level 2 under `tag`) and a new one is made in its place. False, with the reason in `why`
// and nothing open, when the file cannot be opened or read.
// With `ownerSerializes` the connection takes no mutex of its own on every call (stepping, each
// column read, each bind): for an owner that uses it under its own lock only.
bool openSqliteFile(const std::string& path, const char* tag, SqliteFile& out, std::string& why,
                    bool ownerSerializes = false);

}  // namespace Database
