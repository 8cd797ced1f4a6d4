// Loading the discussion cache at sign-in: DiscussionManager::initFromDatabase (through the
// database manager: the discussion list with each one's local value, then every member of every
// discussion in one read) against a raw SQLite read of the same rows into the same records (two
// statements over the whole tables).
//   Load/Manager/<rows>   250 discussions with <rows> member rows in all
//   Load/RawSqlite/<rows> the same rows read straight from the file
// The last lines print the ratio and the cost per member row at each size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "Manager/social/DiscussionManager.h"
#include "bench/harness/Harness.h"
#include "host/database/DatabaseManager.h"
#include "host/linkhub/Keys.h"
#include "host/setup/HostSetup.h"
#include "runtime/load/Registration.h"
#include "runtime/router/NetworkRouterManager.h"

namespace {

// The row counts below are multiples of this, because fill() divides with integers: 1000, 5000 and
// 25000 rows give 4, 20 and 100 members per discussion. A count that is no multiple would store
// fewer rows than the benchmark's name and the per-row cost assume.
constexpr int kDiscussions = 250;
// Must match the Arg values of the registrations at the end, since printRatios builds the
// benchmark names from these numbers.
const int kRowCounts[] = {1000, 5000, 25000};

// A host in a temporary folder holding one database per row count.
class Fixture {
public:
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
    // The database holding `rows` member rows; the host's database manager uses that file.
    void use(int rows) {
        // Starting a host is costly, so a repeated call with the same count keeps the running one.
        if (current_ == rows) return;
        // The old host goes before the next is built, so two never run at once. A database pointer
        // fetched before a switch belongs to the old host, so callers fetch it after use().
        host_.reset();
        const std::string dir = root_ + "/" + std::to_string(rows);
        std::filesystem::create_directories(dir);
        host_ = std::make_unique<ZefHost::HostSetup>();
        std::string error;
        if (!host_->start(ZefHost::HostOptions(dir, modules_), &error)) {
            std::fprintf(stderr, "host_start_failed|err=%s\n", error.c_str());
            std::abort();
        }
        // The rows stay on disk in the folder of their count. Going 1000, 5000, 1000 starts three
        // hosts but fills only twice; the third start finds the first database again.
        if (!filled_[rows]) fill(rows);
        filled_[rows] = true;
        current_ = rows;
        path_ = host_->databaseManager()->path();
    }
    const std::string& path() const { return path_; }
    // Valid only after use(), since no host exists before it.
    std::shared_ptr<Database::IDatabaseManager> database() const { return host_->databaseManager(); }

private:
    Fixture() {
        // A writable array, because mkdtemp replaces the X's in place.
        char folder[] = "/tmp/zef-bench-discussion-XXXXXX";
        root_ = mkdtemp(folder);
        modules_ = root_ + "/modules";
        std::filesystem::create_directories(modules_);
        // Registered before any host starts. The handle is a member, so the registration outlasts
        // every host that use() creates.
        router_ = ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
            Keys::kNetworkRouterManager);
    }
    ~Fixture() {
        // The host must let go of its database before the folder is deleted.
        host_.reset();
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    void fill(int rows) {
        auto db = host_->databaseManager();
        const int perDiscussion = rows / kDiscussions;
        for (int d = 1; d <= kDiscussions; ++d) {
            Data::DiscussionInfo info;
            info.id = 100000 + d;
            info.owner = 7;
            info.name = "discussion " + std::to_string(d);
            info.memberLimit = 500;
            info.infoVersion = 3;
            // Every tenth discussion is marked deleted, 25 of the 250; they get members like the
            // others.
            info.deleted = d % 10 == 0;
            db->saveDiscussionInfo(info);
            // Each discussion has its own block of 1000 uids, so no user is in two of them:
            // discussion 1 starts at 1001000, discussion 2 at 1002000. This holds up to 1000
            // members each.
            for (int m = 0; m < perDiscussion; ++m) db->addDiscussionMember(1000000 + d * 1000 + m, info.id);
        }
        // RawLoad reads the file through its own connection, so the rows have to be written out by
        // then.
        db->flush();
    }

    std::string root_, modules_, path_;
    std::shared_ptr<void> router_;
    std::unique_ptr<ZefHost::HostSetup> host_;
    std::map<int, bool> filled_;
    // Matches no row count, so the first use() always starts a host.
    int current_ = -1;
};

void ManagerLoad(benchmark::State& state) {
    Fixture::get().use(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Construction and destruction fall inside the timed loop; Construct measures that share
        // alone.
        ZefCore::DiscussionManager manager;
        manager.initFromDatabase();
        benchmark::DoNotOptimize(manager.hasDiscussion(100001));
    }
    // Items are member rows, not discussions.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The database manager's calls that the load makes, without the manager around them.
void DatabaseCalls(benchmark::State& state) {
    Fixture::get().use(static_cast<int>(state.range(0)));
    std::shared_ptr<Database::IDatabaseManager> db = Fixture::get().database();
    for (auto _ : state) {
        std::vector<Data::DiscussionInfo> list;
        db->getDiscussionList(list);
        for (Data::DiscussionInfo& info : list) {
            db->getDiscussionMembers(info.id, info.members);
            // Read only for the cost of the call; the value is dropped.
            uint32_t value = 0;
            db->getDiscussionLocalValue(info.id, value);
        }
        benchmark::DoNotOptimize(list.size());
    }
}

void Construct(benchmark::State& state) {
    Fixture::get().use(1000);
    for (auto _ : state) {
        ZefCore::DiscussionManager manager;
        benchmark::DoNotOptimize(manager.isReady());
    }
}

void RawLoad(benchmark::State& state) {
    Fixture::get().use(static_cast<int>(state.range(0)));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Fixture::get().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        // SQLite usually hands back a handle even when opening fails, and it has to be closed too.
        sqlite3_close(db);
        return;
    }
    for (auto _ : state) {
        // Built afresh each iteration, so filling and freeing the map count as they do for the
        // manager.
        std::unordered_map<uint64_t, Data::DiscussionInfo> cache;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, owner, name, member_limit, flags, info_version, deleted, local_value "
                           "FROM discussions",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Data::DiscussionInfo info;
            info.id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
            info.owner = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
            info.name.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 2)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
            info.memberLimit = static_cast<uint32_t>(sqlite3_column_int64(stmt, 3));
            info.flags = static_cast<uint32_t>(sqlite3_column_int64(stmt, 4));
            info.infoVersion = static_cast<uint32_t>(sqlite3_column_int64(stmt, 5));
            info.deleted = sqlite3_column_int64(stmt, 6) != 0;
            info.localValue = static_cast<uint32_t>(sqlite3_column_int64(stmt, 7));
            cache.emplace(info.id, std::move(info));
        }
        sqlite3_finalize(stmt);
        // Discussions are loaded first so that each member row finds its entry; a row without one
        // is skipped.
        sqlite3_prepare_v2(db, "SELECT discussion_id, uid FROM discussion_members", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto it = cache.find(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
            if (it != cache.end()) it->second.members.insert(static_cast<uint64_t>(sqlite3_column_int64(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(cache.size());
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// UseRealTime appends "/real_time" to the name, as in "Load/Manager/1000/real_time", which
// printRatios looks up. It also relies on the millisecond unit.
BENCHMARK(ManagerLoad)->Name("Load/Manager")->Arg(1000)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DatabaseCalls)->Name("Load/DatabaseCalls")->Arg(1000)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Construct)->Name("Construct")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RawLoad)->Name("Load/RawSqlite")->Arg(1000)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatios(const Bench::Results& results) {
    for (int rows : kRowCounts) {
        const double mine = results.time("Load/Manager/" + std::to_string(rows) + "/real_time");
        const double raw = results.time("Load/RawSqlite/" + std::to_string(rows) + "/real_time");
        // Skips a size lacking either time, which also keeps the ratio from dividing by zero.
        if (mine <= 0 || raw <= 0) continue;
        // Times are in milliseconds; per row in microseconds.
        std::printf("%d member rows: manager %.3f ms (%.3f us per row), raw SQLite %.3f ms (%.3f us per row), "
                    "ratio %.2f\n",
                    rows, mine, mine * 1000.0 / rows, raw, raw * 1000.0 / rows, mine / raw);
    }
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 1, printRatios};
