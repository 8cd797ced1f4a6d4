#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace Database {

// One prepared statement, finalised with the object. Binds take bound parameters only; texts
// are bound as blobs so that any bytes (NUL, invalid UTF-8) come back as they went in.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, const char* sql);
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

private:
    sqlite3_stmt* stmt_ = nullptr;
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
