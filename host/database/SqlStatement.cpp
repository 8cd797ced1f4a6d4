#include "host/database/SqlStatement.h"

#include <limits>

namespace Database {

SqlStatement::SqlStatement(sqlite3* db, const char* sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SqlStatement::SqlStatement(sqlite3* db, StatementCache& cache, const char* sql) {
    if (!db) return;
    auto found = cache.entries_.find(sql);
    if (found != cache.entries_.end() && found->second.inUse) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        return;
    }
    if (found == cache.entries_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK || !stmt) {
            // Not kept: the next use tries again and reports its own failure.
            sqlite3_finalize(stmt);
            return;
        }
        found = cache.entries_.emplace(sql, StatementCache::Entry{stmt, false}).first;
    }
    // The map's elements stay where they are when it grows.
    borrowed_ = &found->second;
    borrowed_->inUse = true;
    stmt_ = borrowed_->stmt;
}

SqlStatement::~SqlStatement() {
    if (!borrowed_) {
        sqlite3_finalize(stmt_);
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    borrowed_->inUse = false;
}

void StatementCache::clear() {
    for (auto& item : entries_) sqlite3_finalize(item.second.stmt);
    entries_.clear();
}

SqlStatement& SqlStatement::bindInt(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqlStatement& SqlStatement::bindBytes(int index, const std::string& bytes) {
    // A zero-length blob rather than NULL: an empty text still has the text shape. Copied, so a
    // temporary (a converted path) may be bound.
    if (stmt_) sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

int SqlStatement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

bool SqlStatement::run() {
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

void SqlStatement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

uint32_t RowReader::u32(int column) {
    const int64_t v = i64(column);
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        ok_ = false;
        return 0;
    }
    return static_cast<uint32_t>(v);
}

int32_t RowReader::i32(int column) {
    const int64_t v = i64(column);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        ok_ = false;
        return 0;
    }
    return static_cast<int32_t>(v);
}

uint64_t RowReader::u64(int column) { return static_cast<uint64_t>(i64(column)); }

// One look-up of the column's value per read: each sqlite3_column_* call finds the column anew.
// The value is read at once, under the lock the statement is used under.
int64_t RowReader::i64(int column) {
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    if (sqlite3_value_type(value) != SQLITE_INTEGER) {
        ok_ = false;
        return 0;
    }
    return sqlite3_value_int64(value);
}

std::string RowReader::bytes(int column) {
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
        ok_ = false;
        return std::string();
    }
    const void* data = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                           : static_cast<const void*>(sqlite3_value_text(value));
    const int size = sqlite3_value_bytes(value);
    if (!data || size <= 0) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace Database
