// Loading the buddy list at sign-in: UserInfoManager::initFromDatabase over N stored buddies
// (basic, full, Zef, buddy and Kez rows each) against a plain SQLite read of the same rows into plain structs, in the same run.
// The last lines print the ratio at 5,000 buddies and the cost per buddy at each size.
// Ours does more than read: it writes the applied Kez rows back in one transaction (every applied
// record is stored, also while loading), which the plain read does not. The plain read's
// connection is opened in SQLite's default threading mode (its connection mutex taken on every
// step, bind and column read); the database manager's connection is not, since the manager uses
// it under its own lock only. A second ratio compares with the plain read on such a connection.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "bench/harness/BenchHost.h"
#include "bench/harness/Harness.h"
#include "host/database/DatabaseManager.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/ManagerFakes.h"

namespace {

const int kSizes[] = {1000, 5000, 20000};

// The host layer in a fresh folder, with what the manager looks up at construction and load.
class Fixture {
public:
    Fixture() {
        myInfoClass_ = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal_, "", &myInfos_);
        myInfo_ = getMyInfoManager();
        if (!myInfos_.empty()) myInfos_[0]->myUid = 1;  // not among the buddies
        if (sqlite3_open_v2((host_.folder() + "/" + Database::DatabaseManager::kFileName).c_str(), &raw_,
                            SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open the database file");
        }
        if (sqlite3_open_v2((host_.folder() + "/" + Database::DatabaseManager::kFileName).c_str(), &rawNoMutex_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open the database file");
        }
    }
    ~Fixture() {
        sqlite3_close(rawNoMutex_);
        sqlite3_close(raw_);
        myInfo_.reset();
        myInfoClass_.reset();
    }

    // Stores `count` buddies with every part, replacing what was stored.
    void seed(int count) {
        if (count == seeded_) return;
        exec("BEGIN; DELETE FROM user_basic; DELETE FROM user_full; DELETE FROM user_zef; DELETE FROM buddies;"
             " DELETE FROM user_kez;");
        const char* inserts[] = {
            "INSERT INTO user_basic VALUES(?1, 'player' || ?1, 'profile text', x'0102030405060708', 3)",
            "INSERT INTO user_full VALUES(?1, 7, 'second profile text', 'third profile text')",
            "INSERT INTO user_zef VALUES(?1, 'a signature of ordinary length', 2)",
            "INSERT INTO buddies VALUES(?1, CASE WHEN ?1 % 3 = 0 THEN 'remark' || ?1 ELSE '' END, 1)",
            "INSERT INTO user_kez VALUES(?1, 1, 2, 3, 4, 5, 6, 7, 1)",
        };
        for (const char* sql : inserts) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(raw_, sql, -1, &stmt, nullptr);
            for (int i = 0; i < count; ++i) {
                sqlite3_bind_int64(stmt, 1, 1000000 + i);
                sqlite3_step(stmt);
                sqlite3_reset(stmt);
            }
            sqlite3_finalize(stmt);
        }
        exec("COMMIT");
        seeded_ = count;
    }

    sqlite3* raw() const { return raw_; }
    sqlite3* rawNoMutex() const { return rawNoMutex_; }

private:
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(raw_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "";
            sqlite3_free(message);
            throw std::runtime_error("seed failed: " + text);
        }
    }

    Bench::BenchHost host_;
    ZefTest::Journal journal_;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos_;
    std::shared_ptr<void> myInfoClass_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo_;
    sqlite3* raw_ = nullptr;
    sqlite3* rawNoMutex_ = nullptr;
    int seeded_ = -1;
};

Fixture& benchHost() {
    static Fixture host;
    return host;
}

void BM_InitFromDatabase(benchmark::State& state) {
    Fixture& host = benchHost();
    host.seed(static_cast<int>(state.range(0)));
    NamedSignalHolder signals = createNamedSignals();
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<ZefCore::UserInfoManager>();
        state.ResumeTiming();
        manager->initFromDatabase();
        state.PauseTiming();
        std::vector<boost::shared_ptr<Data::UserInfo>> buddies;
        manager->getBuddyList(buddies);
        if (buddies.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("buddies missing");
        manager.reset();
        state.ResumeTiming();
    }
}

// The database manager's four list reads alone, as initFromDatabase makes them: the part of the
// load that is not the cache's.
void BM_DatabaseManagerLists(benchmark::State& state) {
    Fixture& host = benchHost();
    host.seed(static_cast<int>(state.range(0)));
    const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    for (auto _ : state) {
        std::vector<Data::UserInfo> users, zefs, buddies;
        std::vector<Data::UserKezInfo> kez;
        database->getUserInfoList(users);
        database->getUserZefInfoList(zefs);
        database->getBuddyInfoList(buddies);
        database->getUserKezInfoList(kez);
        if (buddies.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(kez.data());
    }
}

// The same rows read with plain statements into plain structs.
struct RawUser {
    int64_t uid = 0;
    std::string name, text1, avatar;
    int version = 0;
};
struct RawFull {
    int64_t uid = 0;
    int number = 0;
    std::string text2, text3;
};
struct RawText {
    int64_t uid = 0;
    std::string text;
    int value = 0;
};
struct RawKez {
    int64_t uid = 0;
    int values[8] = {};
};

std::string blob(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    return std::string(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

template <class Row, class Read>
void readAll(sqlite3* db, const char* sql, std::vector<Row>& out, Read read) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        read(stmt, row);
        out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
}

void readRaw(benchmark::State& state, sqlite3* db) {
    for (auto _ : state) {
        std::vector<RawUser> users;
        std::vector<RawFull> fulls;
        std::vector<RawText> zefs, buddies;
        std::vector<RawKez> kez;
        readAll(db, "SELECT uid, name, profile_text1, avatar_name, basic_version FROM user_basic", users,
                [](sqlite3_stmt* s, RawUser& r) {
                    r.uid = sqlite3_column_int64(s, 0);
                    r.name = blob(s, 1);
                    r.text1 = blob(s, 2);
                    r.avatar = blob(s, 3);
                    r.version = sqlite3_column_int(s, 4);
                });
        readAll(db, "SELECT uid, profile_number, profile_text2, profile_text3 FROM user_full", fulls,
                [](sqlite3_stmt* s, RawFull& r) {
                    r.uid = sqlite3_column_int64(s, 0);
                    r.number = sqlite3_column_int(s, 1);
                    r.text2 = blob(s, 2);
                    r.text3 = blob(s, 3);
                });
        readAll(db, "SELECT uid, signature, zef_version FROM user_zef", zefs, [](sqlite3_stmt* s, RawText& r) {
            r.uid = sqlite3_column_int64(s, 0);
            r.text = blob(s, 1);
            r.value = sqlite3_column_int(s, 2);
        });
        readAll(db, "SELECT uid, remark_name, buddy_value FROM buddies", buddies, [](sqlite3_stmt* s, RawText& r) {
            r.uid = sqlite3_column_int64(s, 0);
            r.text = blob(s, 1);
            r.value = sqlite3_column_int(s, 2);
        });
        readAll(db, "SELECT uid, value2, value3, value4, value5, value6, value7, value8, valid FROM user_kez", kez,
                [](sqlite3_stmt* s, RawKez& r) {
                    r.uid = sqlite3_column_int64(s, 0);
                    for (int i = 0; i < 8; ++i) r.values[i] = sqlite3_column_int(s, i + 1);
                });
        if (buddies.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(kez.data());
    }
}

void BM_RawSqliteRead(benchmark::State& state) {
    Fixture& host = benchHost();
    host.seed(static_cast<int>(state.range(0)));
    readRaw(state, host.raw());
}

void BM_RawSqliteReadNoMutex(benchmark::State& state) {
    Fixture& host = benchHost();
    host.seed(static_cast<int>(state.range(0)));
    readRaw(state, host.rawNoMutex());
}

BENCHMARK(BM_InitFromDatabase)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseManagerLists)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteRead)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteReadNoMutex)->Arg(5000)->Unit(benchmark::kMillisecond);

// The ratios compare CPU time per iteration (steadier than the real time on a busy machine; both
// read the same file from the page cache).
void printRatios(const Bench::Results& results) {
    const double ours = results.time("BM_InitFromDatabase/5000");
    const double raw = results.time("BM_RawSqliteRead/5000");
    if (ours > 0 && raw > 0) {
        std::printf("ratio initFromDatabase / raw SQLite read, 5000 buddies, CPU time: %.2f (target <= 2)\n", ours / raw);
    }
    const double lists = results.time("BM_DatabaseManagerLists/5000");
    if (ours > 0 && lists > 0 && raw > 0) {
        std::printf("of which the database manager's list reads: %.2f of the raw read; the cache merges and the Kez"
                    " write-back: %.2f\n",
                    lists / raw, (ours - lists) / raw);
    }
    const double rawNoMutex = results.time("BM_RawSqliteReadNoMutex/5000");
    if (ours > 0 && rawNoMutex > 0) {
        std::printf("ratio initFromDatabase / raw SQLite read on a connection without its per-call mutex: %.2f\n",
                    ours / rawNoMutex);
    }
    const double spread = Bench::costSpread(
        kSizes,
        [&results](int size) {
            return results.time("BM_InitFromDatabase/" + std::to_string(size)) * 1000.0 / size;  // ms -> us per buddy
        },
        [](int size, double perBuddy) {
            std::printf("initFromDatabase CPU cost per buddy, %d buddies: %.2f us\n", size, perBuddy);
        });
    if (spread > 0) std::printf("largest / smallest cost per buddy: %.2f (linear: <= 1.5)\n", spread);
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::CpuTime, 1, printRatios};
