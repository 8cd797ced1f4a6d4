/*
 * Holds what outlives a single fuzz input: the host, a second database connection and the log sink
 * that aborts on a fault, all built lazily as function statics. Clearing goes through host() for
 * the data folder, so the host always exists before the second connection opens. Work for the
 * logic thread is posted and awaited, which lets a target call managers there and still read
 * results in order.
 */
#include "fuzz/support/FuzzHost.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/basekit/Logger.h"
#include "host/database/DatabaseManager.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/TaskSync.h"

namespace ZefFuzz {

namespace {

bool isFault(const std::string& message) {
    // rfind with position 0 matches only at the start, so a message that merely quotes one of
    // these words further in is no fault.
    for (const char* event : {"task_exception|", "handler_threw|", "check_failed|"}) {
        if (message.rfind(event, 0) == 0) return true;
    }
    return false;
}

}  // namespace

ZefTest::TestHost& host() {
    // Made once and kept for every input; it goes (with its folder) when the process exits.
    static const std::unique_ptr<ZefTest::TestHost> made = [] {
        Logger::setStderrLevel(4);
        // The sink is added before the host is built, so a fault logged during its construction
        // aborts too.
        Logger::addSink([](int, const std::string& tag, const std::string& message) {
            if (!isFault(message)) return;
            std::fprintf(stderr, "fault in the log: %s %s\n", tag.c_str(), message.c_str());
            std::abort();
        });
        return std::make_unique<ZefTest::TestHost>();
    }();
    static const NamedSignalHolder signals = createNamedSignals();
    return *made;
}

void clearDatabase() {
    // One connection of our own beside the host's, kept open, with the tables listed once.
    struct Clearer {
        Clearer() {
            const std::string path = host().dataDir() + "/" + Database::DatabaseManager::kFileName;
            sqlite3_stmt* list = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &list, nullptr) !=
                    SQLITE_OK) {
                std::fprintf(stderr, "cannot open the database: %s\n", sqlite3_errmsg(db));
                std::abort();
            }
            // One transaction for all tables, built once as text and reused for each clearing; a
            // table created after this point is not in it.
            sql = "BEGIN;";
            while (sqlite3_step(list) == SQLITE_ROW) {
                sql += std::string("DELETE FROM \"") + reinterpret_cast<const char*>(sqlite3_column_text(list, 0)) +
                       "\";";
            }
            sqlite3_finalize(list);
            sql += "COMMIT;";
            sqlite3_busy_timeout(db, 10000);
            sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version, nullptr);
        }
        ~Clearer() {
            sqlite3_finalize(version);
            sqlite3_close(db);
        }
        // Changes whenever another connection commits.
        int64_t dataVersion() const {
            sqlite3_reset(version);
            return sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int64(version, 0) : -1;
        }
        sqlite3* db = nullptr;
        sqlite3_stmt* version = nullptr;
        std::string sql;
    };
    static const Clearer clearer;
    // Nothing to do while no connection wrote since the last clearing.
    static int64_t cleared = -1;
    const int64_t version = clearer.dataVersion();
    if (version == cleared) return;
    if (sqlite3_exec(clearer.db, clearer.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot clear the database: %s\n", sqlite3_errmsg(clearer.db));
        std::abort();
    }
    // If the host's commits moved the version from 5 to 6, 6 is kept here; the next call reading 6
    // returns without deleting.
    cleared = clearer.dataVersion();
}

void onLogicThread(const std::function<void()>& work) {
    // Waiting here for a task queued on this same thread would block it for good, so the work runs
    // directly.
    if (ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) {
        work();
        return;
    }
    auto done = std::make_shared<ZefTest::Event>();
    // `work` is captured by reference, which holds because this function returns only after the
    // task is done and aborts otherwise. The event is shared, so it lives until set() has returned
    // in the task.
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[&work, done] {
             work();
             done->set();
         },
         "ZefFuzz::onLogicThread"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    if (!done->wait()) {
        std::fprintf(stderr, "the logic thread did not run the work\n");
        std::abort();
    }
}

std::string Input::bytes(size_t count) {
    // The inner min keeps the subtraction from wrapping. With size 10, position 8 and count 5, two
    // bytes are returned.
    const size_t n = std::min(count, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
}

}  // namespace ZefFuzz
