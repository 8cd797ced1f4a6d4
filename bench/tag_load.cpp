// Loading the buddy tags at sign-in: the tag manager's initFromDatabase (through the database
// manager, into the tag map and the two-index relation store) against a raw SQLite read of the
// same rows from the same file into a plain map and vector. N tags and N relations each, for
// N = 1,000, 5,000 and 25,000. The last lines print our time over the raw read at 5,000 (target:
// at most 2) and our cost per row at each size (linear when the largest is within 1.5x of the
// smallest).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Manager/social/TagManager.h"
#include "bench/harness/BenchHost.h"
#include "bench/harness/Harness.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/TagInfo.h"

namespace {

constexpr int64_t kSizes[] = {1000, 5000, 25000};
constexpr int64_t kRatioSize = 5000;

// The host in a temporary data folder, with tag rows added on demand. Sizes only grow, so the
// benchmarks run from the smallest size up (registration order).
class Fixture {
public:
    // Tags 1..n with their names, and n relations spread over them (a few uids per tag).
    void ensureRows(int64_t n) {
        Database::DatabaseManager& db = *host_.host().databaseManager();
        for (; rows_ < n; ++rows_) {
            const uint64_t id = static_cast<uint64_t>(rows_) + 1;
            db.saveTagInfo(Data::TagInfo(id, "tag " + std::to_string(id), 0));
            db.addTagBuddyRelation(static_cast<uint64_t>(rows_ % (n / 4 + 1)) + 1, 1000000 + id);
        }
        // Both readers then read the main file, not a journal of many small writes.
        db.flush();
    }
    std::string databasePath() { return host_.host().databaseManager()->path(); }

private:
    Bench::BenchHost host_;
    int64_t rows_ = 0;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_TagManagerLoad(benchmark::State& state) {
    fixture().ensureRows(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto tags = std::make_unique<ZefCore::TagManager>();
        state.ResumeTiming();
        tags->initFromDatabase();
        state.PauseTiming();
        tags.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_RawSqliteRead(benchmark::State& state) {
    fixture().ensureRows(state.range(0));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(fixture().databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(db);
        return;
    }
    for (auto _ : state) {
        std::map<uint64_t, Data::TagInfo> tagMap;
        std::vector<std::pair<uint64_t, uint64_t>> relations;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, name, buddy_count FROM tags ORDER BY id", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
            const char* name = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
            const int length = sqlite3_column_bytes(stmt, 1);
            tagMap[id] = Data::TagInfo(id, std::string(name ? name : "", static_cast<size_t>(length)),
                                       static_cast<uint32_t>(sqlite3_column_int64(stmt, 2)));
        }
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(db, "SELECT tag_id, uid FROM tag_relations ORDER BY seq", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            relations.emplace_back(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)),
                                   static_cast<uint64_t>(sqlite3_column_int64(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(tagMap.size() + relations.size());
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

// Each size for both before the next size: the rows only grow.
[[maybe_unused]] const bool registered = [] {
    for (const int64_t n : kSizes) {
        benchmark::RegisterBenchmark("BM_TagManagerLoad", BM_TagManagerLoad)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_RawSqliteRead", BM_RawSqliteRead)->Arg(n)->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

void printRatios(const Bench::Results& results) {
    const std::string size = std::to_string(kRatioSize);
    const double ours = results.time("BM_TagManagerLoad/" + size);
    const double raw = results.time("BM_RawSqliteRead/" + size);
    if (ours > 0 && raw > 0) {
        std::printf("ratio initFromDatabase / raw SQLite read, %s tags + %s relations: %.2f\n", size.c_str(),
                    size.c_str(), ours / raw);
    }
    const double spread = Bench::costSpread(
        kSizes,
        [&results](int64_t n) {
            // Times are in microseconds (the runs' unit); the cost per row in nanoseconds.
            return results.time("BM_TagManagerLoad/" + std::to_string(n)) * 1000.0 / static_cast<double>(2 * n);
        },
        [](int64_t n, double perRow) {
            std::printf("initFromDatabase per row at %lld tags + %lld relations: %.1f ns\n", static_cast<long long>(n),
                        static_cast<long long>(n), perRow);
        });
    if (spread > 0) std::printf("per-row spread (largest / smallest): %.2f\n", spread);
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 1, printRatios};
