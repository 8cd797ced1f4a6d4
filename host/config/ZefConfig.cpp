/*
 * Keeps typed settings and data files in one SQLite database behind a single connection and mutex.
 * Opening sets up the schema and prepares four statements that later calls reuse; typed getters
 * and setters convert their value to or from a Value and pass through readValue or writeValue,
 * which take the lock. A value comes back only if its stored type tag and its column both fit the
 * type asked for. Storing the server-time offset also records the current boot, and getServerTime
 * uses the offset only while that boot lasts. The mutex is not recursive, so code holding it must
 * not call a method that locks.
 */
#include "host/config/ZefConfig.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/Uptime.h"
#include "host/database/SqliteFile.h"

namespace Config {

namespace {

const char* const kTag = "ZefConfigManager";

// Doubles as the test for a known tag: readValue treats a null name as a malformed row. A new
// ValueType needs a case here, or its rows are written but read back as absent.
const char* typeName(int64_t type) {
    switch (type) {
        case static_cast<int>(ZefConfig::ValueType::Bool): return "bool";
        case static_cast<int>(ZefConfig::ValueType::Int): return "int";
        case static_cast<int>(ZefConfig::ValueType::UInt): return "uint";
        case static_cast<int>(ZefConfig::ValueType::UInt64): return "uint64";
        case static_cast<int>(ZefConfig::ValueType::String): return "string";
        case static_cast<int>(ZefConfig::ValueType::IntList): return "int_list";
        default: return nullptr;
    }
}

// Runs `body`; an exception (allocation failure, a throwing decoder) is logged and turned into
// `fallback`, so nothing leaves the store's interface.
template <class R, class F>
R guarded(const char* op, R fallback, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "config_exception|op=%s, what=%s", op, e.what());
    } catch (...) {
        // Catches what does not derive from std::exception, which has no text to log.
        Logger::LogA(3, kTag, "config_exception|op=%s", op);
    }
    return fallback;
}

// Leaves a cached statement ready for its next use, whatever path the caller returns by.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        // Reset ends the statement's read or write. Bindings survive a reset, and some point at
        // the caller's memory, so they are cleared separately.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Lists are stored as 32-bit little-endian words, so the file reads the same on any machine.
std::string encodeIntList(const std::vector<int32_t>& list) {
    std::string bytes;
    bytes.reserve(list.size() * 4);
    for (int32_t v : list) {
        // Shifting the unsigned form keeps negatives well defined: -2 is 0xFFFFFFFE and is stored
        // as FE FF FF FF, while 258 becomes 02 01 00 00.
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return bytes;
}

std::vector<int32_t> decodeIntList(const std::string& bytes) {
    std::vector<int32_t> list;
    list.reserve(bytes.size() / 4);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t u = 0;
        // Goes from the highest byte down: 02 01 00 00 gives 0, 0, 1 and then 0x102, which is 258.
        // The cast through unsigned char stops bytes above 0x7F from being sign-extended into the
        // word.
        for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
        list.push_back(static_cast<int32_t>(u));
    }
    return list;
}

// Copies a column out of the current row, since SQLite's pointer is good only until the statement
// is stepped, reset or finalized.
std::string columnBytes(sqlite3_stmt* stmt, int column, bool text) {
    const void* data = text ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                            : sqlite3_column_blob(stmt, column);
    // Asked for after the text or blob call, because that call may convert the column and so
    // change its length.
    const int size = sqlite3_column_bytes(stmt, column);
    // SQLite returns a null pointer for a zero-length blob, so null here can mean empty content
    // and not just a failure.
    if (!data || size <= 0) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

// Carries a value between the typed methods and the two database methods: the four scalar types
// use integer, while strings and encoded lists use bytes.
struct ZefConfig::Value {
    int64_t integer = 0;
    std::string bytes;
};

// Only keeps its settings; the database is opened by openDatabase. An empty uptime function is
// replaced here, so getServerTime can call uptime_ without a check.
ZefConfig::ZefConfig(std::string path, const Options& options)
    : path_(std::move(path)), appId_(options.appId), uptime_(options.uptime ? options.uptime : UptimeClock(&machineUptimeSeconds)) {}

std::shared_ptr<ZefConfig> ZefConfig::open(const std::string& path, const Options& options, std::string* error) {
    return guarded("open", std::shared_ptr<ZefConfig>(), [&]() {
        std::shared_ptr<ZefConfig> config(new ZefConfig(path, options));
        // Dropping the half-opened object runs its destructor, which releases whatever
        // openDatabase had already obtained.
        if (!config->openDatabase(error)) return std::shared_ptr<ZefConfig>();
        Logger::LogA(1, kTag, "config_opened|path=%s", path.c_str());
        return config;
    });
}

// The order matters: the connection comes first, then the journal mode, then the tables, and last
// the statements, which cannot be prepared while their tables are missing.
bool ZefConfig::openDatabase(std::string* error) {
    auto fail = [&](const std::string& why) {
        Logger::LogA(3, kTag, "config_open_failed|path=%s, err=%s", path_.c_str(), why.c_str());
        if (error) *error = "cannot open configuration store " + path_ + ": " + why;
        return false;
    };

    // Opened read-write from the start, so that what a crash left (a hot journal, a write-ahead
    // log) is recovered; a file that is not a database is kept aside and replaced. A missing file
    // is made with mode 0600, which SQLite gives its journal files too.
    Database::SqliteFile file;
    std::string why;
    if (!Database::openSqliteFile(path_, kTag, file, why)) return fail(why);
    // Handed to the member at once, so the destructor closes the connection if a later step fails.
    db_ = file.db;
    setAsideAs_ = file.setAsideAs;
    // A file left by an older run may be readable by others; the store holds the user's
    // settings, so it is tightened every time.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // A failure here is only logged and the store still opens. The error text comes from open or
    // from fchmod, whichever failed.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        Logger::LogA(2, kTag, "config_chmod_failed|path=%s, err=%s", path_.c_str(), std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);

    sqlite3_stmt* pragma = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &pragma, nullptr) != SQLITE_OK) {
        return fail(sqlite3_errmsg(db_));
    }
    const int rc = sqlite3_step(pragma);
    // Copied before finalize, which frees the column's memory.
    const std::string mode = rc == SQLITE_ROW ? columnBytes(pragma, 0, true) : std::string();
    sqlite3_finalize(pragma);
    if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
    // Another journal mode still gives a working store, so opening goes on with a warning.
    if (mode != "wal") Logger::LogA(2, kTag, "config_wal_unavailable|path=%s, mode=%s", path_.c_str(), mode.c_str());

    // The synchronous setting belongs to the connection, so it is set at each open. With WAL,
    // NORMAL does not sync each commit: a power loss may drop the latest writes but does not
    // damage the file, and flush is there for writes that must last. The CHECK holds
    // server_time_boot to one row.
    const char* schema =
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS config_values("
        "  id INTEGER PRIMARY KEY, type INTEGER NOT NULL, value BLOB);"
        "CREATE TABLE IF NOT EXISTS data_files("
        "  id INTEGER PRIMARY KEY, content BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS server_time_boot("
        "  id INTEGER PRIMARY KEY CHECK (id = 1), boot_id TEXT NOT NULL);";
    char* message = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        // Takes a copy of the message, since it is freed before fail uses the text.
        const std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return fail(why);
    }

    struct {
        const char* sql;
        sqlite3_stmt** stmt;
    } statements[] = {
        {"SELECT type, value FROM config_values WHERE id = ?1", &selectValue_},
        {"INSERT OR REPLACE INTO config_values(id, type, value) VALUES(?1, ?2, ?3)", &upsertValue_},
        {"SELECT content FROM data_files WHERE id = ?1", &selectFile_},
        {"INSERT OR REPLACE INTO data_files(id, content) VALUES(?1, ?2)", &upsertFile_},
    };
    // The statements live as long as the store, which is what the persistent flag tells SQLite. If
    // one fails to prepare, the later ones stay null and the destructor finalizes the earlier
    // ones.
    for (auto& s : statements) {
        if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) != SQLITE_OK) {
            return fail(sqlite3_errmsg(db_));
        }
    }
    return true;
}

ZefConfig::~ZefConfig() {
    // Statements go before the connection, because sqlite3_close_v2 keeps a connection alive while
    // any of its statements remain. Finalizing a null statement does nothing.
    for (sqlite3_stmt* stmt : {selectValue_, upsertValue_, selectFile_, upsertFile_}) sqlite3_finalize(stmt);
    // Closing the last connection checkpoints the WAL back into the file.
    if (db_) sqlite3_close_v2(db_);
}

bool ZefConfig::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return false;
    int logFrames = 0;
    int done = 0;
    // TRUNCATE waits for readers and writers as the busy handler allows, copies the whole log into
    // the main file and cuts the log to zero length. If another connection stays in the way, the
    // call fails and flush returns false.
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &done) == SQLITE_OK) return true;
    Logger::LogA(3, kTag, "config_flush_failed|path=%s, err=%s", path_.c_str(), sqlite3_errmsg(db_));
    return false;
}

bool ZefConfig::readValue(uint32_t id, ValueType want, Value& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!selectValue_) return false;
    // Declared after the lock, so it is destroyed first and the shared statement is reset while
    // the mutex is still held.
    StatementReset reset{selectValue_};
    // Bound as 64-bit, so an id above 2147483647 stays positive. writeValue does the same, and the
    // two must agree for a row to be found again.
    sqlite3_bind_int64(selectValue_, 1, id);
    const int rc = sqlite3_step(selectValue_);
    // No row is the ordinary case of a value never set, so it is not logged.
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) {
        Logger::LogA(3, kTag, "config_read_failed|id=%u, err=%s", id, sqlite3_errmsg(db_));
        return false;
    }

    const int64_t stored = sqlite3_column_int64(selectValue_, 0);
    const char* storedName = sqlite3_column_type(selectValue_, 0) == SQLITE_INTEGER ? typeName(stored) : nullptr;
    // Tags outside 1 to 6, such as 0 or 7, end here.
    if (!storedName) {
        Logger::LogA(2, kTag, "config_bad_row|id=%u, type=%lld", id, static_cast<long long>(stored));
        return false;
    }
    if (stored != static_cast<int64_t>(want)) {
        // Reinterpreting another type's bytes would hand out a value nobody stored.
        Logger::LogA(2, kTag, "config_type_mismatch|id=%u, stored=%s, asked=%s", id, storedName,
                     typeName(static_cast<int64_t>(want)));
        return false;
    }

    // The value column is declared BLOB, so SQLite keeps what was bound without converting it, and
    // its storage class shows whether the row fits its tag.
    const int column = sqlite3_column_type(selectValue_, 1);
    // Stays false when a case breaks out early, which sends a wrong storage class to the
    // malformed-row log below.
    bool sound = false;
    switch (want) {
        case ValueType::Bool:
        case ValueType::Int:
        case ValueType::UInt:
        case ValueType::UInt64: {
            if (column != SQLITE_INTEGER) break;
            const int64_t v = sqlite3_column_int64(selectValue_, 1);
            // The ranges make the getters' narrowing casts lossless: a Bool holding 2 or a UInt
            // holding 5000000000 is refused instead of being cut down.
            if (want == ValueType::Bool) sound = v == 0 || v == 1;
            else if (want == ValueType::Int) sound = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
            else if (want == ValueType::UInt) sound = v >= 0 && v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
            else sound = true;
            // Filled in even when the range test failed, so callers may use value only after a
            // true return.
            value.integer = v;
            break;
        }
        case ValueType::String:
            if (column != SQLITE_TEXT) break;
            value.bytes = columnBytes(selectValue_, 1, true);
            sound = true;
            break;
        case ValueType::IntList:
            if (column != SQLITE_BLOB) break;
            value.bytes = columnBytes(selectValue_, 1, false);
            // Eight bytes are two list entries; seven are refused, because decodeIntList would
            // silently drop the last three.
            sound = value.bytes.size() % 4 == 0;
            break;
    }
    if (!sound) Logger::LogA(2, kTag, "config_bad_row|id=%u, type=%s", id, storedName);
    return sound;
}

bool ZefConfig::writeValue(uint32_t id, ValueType type, const Value& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upsertValue_) return false;
    StatementReset reset{upsertValue_};
    sqlite3_bind_int64(upsertValue_, 1, id);
    sqlite3_bind_int(upsertValue_, 2, static_cast<int>(type));
    switch (type) {
        case ValueType::String:
            // SQLITE_STATIC means SQLite takes no copy, so value must outlive the step. It does,
            // and the bindings are cleared before this method returns.
            sqlite3_bind_text64(upsertValue_, 3, value.bytes.data(), value.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        case ValueType::IntList:
            // A zero-length blob rather than NULL, so an empty list still has the blob shape.
            sqlite3_bind_blob64(upsertValue_, 3, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
            break;
        default:
            // Covers the four scalar types. A new type whose content is in bytes needs a case of
            // its own, or its integer would be stored instead.
            sqlite3_bind_int64(upsertValue_, 3, value.integer);
            break;
    }
    if (sqlite3_step(upsertValue_) != SQLITE_DONE) {
        Logger::LogA(3, kTag, "config_write_failed|id=%u, err=%s", id, sqlite3_errmsg(db_));
        return false;
    }
    // Runs under the lock taken above. It is a separate statement after the value's own commit,
    // and its failure is logged without turning the stored value into a failed write.
    if (id == Ids::kServerTimeOffset) recordOffsetBootLocked();
    return true;
}

// The caller must hold mutex_; locking it again here would deadlock.
void ZefConfig::recordOffsetBootLocked() {
    // Kept in a local that outlives the step, since it is bound without a copy.
    const std::string boot = Clock::bootId();
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO server_time_boot(id, boot_id) VALUES(1, ?1)", -1,
                                 &stmt, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text64(stmt, 1, boot.data(), boot.size(), SQLITE_STATIC, SQLITE_UTF8);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    if (!ok) Logger::LogA(3, kTag, "config_write_failed|id=%u, err=%s", Ids::kServerTimeOffset, sqlite3_errmsg(db_));
    // Also reached when prepare failed; the statement is then null and finalize does nothing.
    sqlite3_finalize(stmt);
}

// Takes the lock itself, so it must not be called with mutex_ held.
bool ZefConfig::offsetIsFromThisBoot() const {
    const std::string boot = Clock::bootId();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return false;
    sqlite3_stmt* stmt = nullptr;
    bool same = false;
    // The step runs only if prepare succeeded. With no row the boot is unknown and the answer
    // stays false.
    if (sqlite3_prepare_v2(db_, "SELECT boot_id FROM server_time_boot WHERE id = 1", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        same = columnBytes(stmt, 0, true) == boot;
    }
    sqlite3_finalize(stmt);
    return same;
}

std::string ZefConfig::region() const {
    return guarded("region", std::string(), [&]() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, since another thread may replace region_ right
        // afterwards.
        return region_;
    });
}

void ZefConfig::setDataFileDecoder(DataFileDecoder decoder) {
    // The true and false are not used: guarded needs a result type, and void cannot serve as its
    // fallback. setRegion does the same.
    guarded("setDataFileDecoder", false, [&]() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A decodeDataFile call already under way keeps the copy it took; later calls use the new
        // decoder.
        decoder_ = std::move(decoder);
        return true;
    });
}

void ZefConfig::setRegion(const std::string& region) {
    guarded("setRegion", false, [&]() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Held in memory only; the database is not touched, so region() is empty again after the
        // store is reopened.
        region_ = region;
        return true;
    });
}

uint32_t ZefConfig::getServerTime() const {
    // Read outside guarded because it is also the fallback if anything inside throws.
    const uint32_t local = static_cast<uint32_t>(Clock::wallSeconds());
    return guarded("getServerTime", local, [&]() {
        // No lock is held here, as both calls below take it themselves. For example, an offset of
        // 1699995000 taken at uptime 5000 stands for server time 1700000000; at uptime 5060 the
        // sum is 1700000060.
        uint32_t offset = 0;
        // Before the first sign-in there is no offset: the local clock is the best guess. The
        // same after a restart of the machine, since the uptime the offset counts from started
        // again.
        if (!getUInt(Ids::kServerTimeOffset, offset) || !offsetIsFromThisBoot()) return local;
        // Both are seconds modulo 2^32, as the offset was taken.
        return static_cast<uint32_t>(offset + uptime_());
    });
}

// Set once in the constructor and const, so it needs no lock.
uint32_t ZefConfig::getAppId() const { return appId_; }

// An absent file, a failed read, a malformed row and a file stored with no bytes all come back
// empty; the log tells a failed read and a malformed row from the rest.
std::string ZefConfig::getDataFile(uint32_t id) const {
    return guarded("getDataFile", std::string(), [&]() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!selectFile_) return std::string();
        StatementReset reset{selectFile_};
        sqlite3_bind_int64(selectFile_, 1, id);
        const int rc = sqlite3_step(selectFile_);
        if (rc == SQLITE_DONE) return std::string();
        if (rc != SQLITE_ROW) {
            Logger::LogA(3, kTag, "data_file_read_failed|id=%u, err=%s", id, sqlite3_errmsg(db_));
            return std::string();
        }
        if (sqlite3_column_type(selectFile_, 0) != SQLITE_BLOB) {
            Logger::LogA(2, kTag, "data_file_bad_row|id=%u", id);
            return std::string();
        }
        return columnBytes(selectFile_, 0, false);
    });
}

bool ZefConfig::getBool(uint32_t id, bool& out) const {
    return guarded("getBool", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::Bool, v)) return false;
        // As in the other getters, out is written only after readValue has succeeded, which is
        // what keeps a caller's default intact.
        out = v.integer != 0;
        return true;
    });
}

bool ZefConfig::getInt(uint32_t id, int32_t& out) const {
    return guarded("getInt", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::Int, v)) return false;
        out = static_cast<int32_t>(v.integer);
        return true;
    });
}

bool ZefConfig::getUInt(uint32_t id, uint32_t& out) const {
    return guarded("getUInt", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::UInt, v)) return false;
        out = static_cast<uint32_t>(v.integer);
        return true;
    });
}

bool ZefConfig::getUInt64(uint32_t id, uint64_t& out) const {
    return guarded("getUInt64", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::UInt64, v)) return false;
        // Undoes the cast in setUInt64: 18446744073709551615 is stored as -1 and comes back whole.
        // This is why readValue puts no range on this type.
        out = static_cast<uint64_t>(v.integer);
        return true;
    });
}

bool ZefConfig::getString(uint32_t id, std::string& out) const {
    return guarded("getString", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::String, v)) return false;
        // Takes over the buffer of the local Value, which saves copying a long text.
        out.swap(v.bytes);
        return true;
    });
}

bool ZefConfig::getIntList(uint32_t id, std::vector<int32_t>& out) const {
    return guarded("getIntList", false, [&]() {
        Value v;
        if (!readValue(id, ValueType::IntList, v)) return false;
        // The list is built before out is assigned, so a failed allocation while decoding leaves
        // out unchanged.
        out = decodeIntList(v.bytes);
        return true;
    });
}

bool ZefConfig::setBool(uint32_t id, bool value) {
    return guarded("setBool", false, [&]() {
        Value v;
        // Exactly 1 or 0, the only two numbers readValue accepts for a Bool.
        v.integer = value ? 1 : 0;
        return writeValue(id, ValueType::Bool, v);
    });
}

bool ZefConfig::setInt(uint32_t id, int32_t value) {
    return guarded("setInt", false, [&]() {
        Value v;
        v.integer = value;
        return writeValue(id, ValueType::Int, v);
    });
}

bool ZefConfig::setUInt(uint32_t id, uint32_t value) {
    return guarded("setUInt", false, [&]() {
        Value v;
        // Widened to 64 bits, so 4294967295 is stored as a positive number and passes the range
        // check on reading.
        v.integer = value;
        return writeValue(id, ValueType::UInt, v);
    });
}

bool ZefConfig::setUInt64(uint32_t id, uint64_t value) {
    return guarded("setUInt64", false, [&]() {
        Value v;
        // SQLite integers are signed 64-bit: the bit pattern is kept and read back unchanged.
        v.integer = static_cast<int64_t>(value);
        return writeValue(id, ValueType::UInt64, v);
    });
}

bool ZefConfig::setString(uint32_t id, const std::string& value) {
    return guarded("setString", false, [&]() {
        Value v;
        v.bytes = value;
        return writeValue(id, ValueType::String, v);
    });
}

bool ZefConfig::setIntList(uint32_t id, const std::vector<int32_t>& value) {
    return guarded("setIntList", false, [&]() {
        Value v;
        // An empty list encodes to no bytes; it is stored as a row all the same and reads back as
        // present and empty.
        v.bytes = encodeIntList(value);
        return writeValue(id, ValueType::IntList, v);
    });
}

bool ZefConfig::decodeDataFile(const std::string& data, std::string& text) const {
    return guarded("decodeDataFile", false, [&]() {
        DataFileDecoder decoder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The copy lets the call below go on with its own decoder even if setDataFileDecoder
            // replaces the member meanwhile.
            decoder = decoder_;
        }
        // The decoder runs without the store's lock: it may take its time, and may read the
        // store for its key.
        if (!decoder) {
            Logger::LogA(2, kTag, "decode_data_file_failed|size=%zu, reason=no_decoder", data.size());
            return false;
        }
        // The decoder writes into a local, so partial output from a failed or throwing decoder
        // does not reach text.
        std::string plain;
        if (!decoder(data, plain)) {
            Logger::LogA(2, kTag, "decode_data_file_failed|size=%zu", data.size());
            return false;
        }
        text.swap(plain);
        return true;
    });
}

bool ZefConfig::setDataFile(uint32_t id, const std::string& bytes) {
    return guarded("setDataFile", false, [&]() {
        // Needs no shared state, so a bad id is refused before the lock is taken.
        if (!Ids::isDataFileId(id)) {
            Logger::LogA(2, kTag, "data_file_id_refused|id=%u", id);
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!upsertFile_) return false;
        StatementReset reset{upsertFile_};
        sqlite3_bind_int64(upsertFile_, 1, id);
        // Empty content still has a non-null pointer, so it is bound as a zero-length blob and
        // satisfies the column's NOT NULL.
        sqlite3_bind_blob64(upsertFile_, 2, bytes.data(), bytes.size(), SQLITE_STATIC);
        if (sqlite3_step(upsertFile_) != SQLITE_DONE) {
            Logger::LogA(3, kTag, "data_file_write_failed|id=%u, err=%s", id, sqlite3_errmsg(db_));
            return false;
        }
        return true;
    });
}

}  // namespace Config
