#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Database {

// A connection's prepared statements, kept by SQL text for reuse (prepared persistent). A
// statement handed out is reset and its bindings cleared when its SqlStatement goes. Used under
// the connection owner's lock only; cleared (every statement finalized) before the connection
// closes.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    void clear();
    size_t size() const { return entries_.size(); }

private:
    friend class SqlStatement;
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    std::unordered_map<std::string, Entry> entries_;
};

// One prepared statement: its own, finalised with the object, or one borrowed from a cache,
// reset and given back with the object. Binds take bound parameters only; texts are bound as
// blobs so that any bytes (NUL, invalid UTF-8) come back as they went in.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, const char* sql);
    // From `cache`, prepared there on first use. A statement of the same text still in use
    // (nested use) gets a statement of its own instead.
    SqlStatement(sqlite3* db, StatementCache& cache, const char* sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    SqlStatement& bindInt(int index, int64_t value);
    // 64-bit unsigned values are kept as the signed integer of the same bits.
    SqlStatement& bindU64(int index, uint64_t value) { return bindInt(index, static_cast<int64_t>(value)); }
    SqlStatement& bindBytes(int index, const std::string& bytes);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Steps to the end; true when it got there.
    bool run();
    // Ready to run again; the bindings stay until bound anew.
    void reset();

private:
    sqlite3_stmt* stmt_ = nullptr;
    StatementCache::Entry* borrowed_ = nullptr;
};

// Reads the columns of one row, checking each has the stored shape. A row with one column of
// the wrong shape is bad as a whole (`ok()` false).
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    bool ok() const { return ok_; }
    uint32_t u32(int column);
    int32_t i32(int column);
    uint64_t u64(int column);
    int64_t i64(int column);
    // A blob or a text column.
    std::string bytes(int column);

private:
    sqlite3_stmt* stmt_;
    bool ok_ = true;
};

}  // namespace Database
