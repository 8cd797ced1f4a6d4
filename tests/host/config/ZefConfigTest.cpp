/*
 * Tests the configuration store on a real database file in a temporary folder: typed values, data
 * files, file permissions, damaged rows, concurrent use and server time. The fixture's helper
 * opens the same path each time, so dropping a store and calling it again shows what reached the
 * disk. A table with one entry per value type drives the tests that must hold for each type.
 * Getters report absence by returning false, so out variables start from values that would reveal
 * an unwanted write. Log lines are checked as part of the behaviour.
 */
#include "host/config/ZefConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Config::IZefConfig;
using Config::ZefConfig;

class ZefConfigTest : public ::testing::Test {
protected:
    std::string dbPath() const { return dir.file(ZefConfig::kFileName); }

    // A failed open is recorded here with its reason, but the test goes on; callers therefore
    // assert the pointer before using it.
    std::shared_ptr<ZefConfig> openStore(const ZefConfig::Options& options = ZefConfig::Options()) {
        std::string error;
        auto store = ZefConfig::open(dbPath(), options, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    ZefTest::TempDir dir;
};

// Keeps the nine permission bits. A failed stat gives -1, which equals no real mode, so a missing
// file fails the comparison.
int fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One sample value per type, written and read through the interface. The read starts from a
// sentinel different from the sample, so "untouched" and "round-tripped" can be told apart.
struct TypeCase {
    // Also the type's name in the store's mismatch log line, so it must match that text exactly.
    const char* name;
    std::function<bool(IZefConfig&, uint32_t)> store;
    // Reads `id`; sets `sample` when the out value equals the stored sample and `sentinel` when
    // it still holds the starting value. Returns what the getter returned.
    std::function<bool(const IZefConfig&, uint32_t, bool& sample, bool& sentinel)> read;
};

// Built once on first use. The lambdas hold no state, so the tests can share the table.
const std::vector<TypeCase>& typeCases() {
    static const std::vector<TypeCase> cases = {
        {"bool", [](IZefConfig& c, uint32_t id) { return c.setBool(id, true); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             // A bool has no third value to act as a sentinel: false is the starting value and
             // true the sample, so the two flags are always opposites here.
             bool out = false;
             bool found = c.getBool(id, out);
             sample = out;
             sentinel = !out;
             return found;
         }},
        {"int", [](IZefConfig& c, uint32_t id) { return c.setInt(id, -7); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             int32_t out = 12345;
             bool found = c.getInt(id, out);
             sample = out == -7;
             sentinel = out == 12345;
             return found;
         }},
        {"uint", [](IZefConfig& c, uint32_t id) { return c.setUInt(id, 0x220A); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             uint32_t out = 12345;
             bool found = c.getUInt(id, out);
             sample = out == 0x220A;
             sentinel = out == 12345;
             return found;
         }},
        {"uint64", [](IZefConfig& c, uint32_t id) { return c.setUInt64(id, 0x1122334455667788ull); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             // The sample needs more than 32 bits, so a value cut to its low half, 0x55667788,
             // would match neither the sample nor the sentinel.
             uint64_t out = 12345;
             bool found = c.getUInt64(id, out);
             sample = out == 0x1122334455667788ull;
             sentinel = out == 12345;
             return found;
         }},
        {"string", [](IZefConfig& c, uint32_t id) { return c.setString(id, "SG"); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             std::string out = "sentinel";
             bool found = c.getString(id, out);
             sample = out == "SG";
             sentinel = out == "sentinel";
             return found;
         }},
        {"int_list", [](IZefConfig& c, uint32_t id) { return c.setIntList(id, {5, 10, 30}); },
         [](const IZefConfig& c, uint32_t id, bool& sample, bool& sentinel) {
             // The starting list is not empty, so a getter that appended to it would give {99, 5,
             // 10, 30} and fail.
             std::vector<int32_t> out = {99};
             bool found = c.getIntList(id, out);
             sample = out == std::vector<int32_t>{5, 10, 30};
             sentinel = out == std::vector<int32_t>{99};
             return found;
         }},
    };
    return cases;
}

// Edge values of every type, each under its own id.
void writeEdgeValues(IZefConfig& c) {
    ASSERT_TRUE(c.setBool(7001, true));
    ASSERT_TRUE(c.setBool(7002, false));
    ASSERT_TRUE(c.setInt(7003, INT32_MIN));
    ASSERT_TRUE(c.setInt(7004, INT32_MAX));
    ASSERT_TRUE(c.setInt(7005, 0));
    ASSERT_TRUE(c.setUInt(7006, 0));
    ASSERT_TRUE(c.setUInt(7007, UINT32_MAX));
    // SQLite integers are signed 64-bit, so this value and the next lie above the largest positive
    // one, 2^63 - 1, and must still come back unsigned.
    ASSERT_TRUE(c.setUInt64(7008, UINT64_MAX));
    ASSERT_TRUE(c.setUInt64(7009, 1ull << 63));
    ASSERT_TRUE(c.setString(7010, ""));
    // UTF-8 text with two-byte and three-byte characters.
    ASSERT_TRUE(c.setString(7011, "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC"));
    // The length is given because building the string from the literal alone would stop at the
    // zero byte and store just "a".
    ASSERT_TRUE(c.setString(7012, std::string("a\0b", 3)));
    // An empty list is a stored value, and reading it must return true.
    ASSERT_TRUE(c.setIntList(7013, {}));
    ASSERT_TRUE(c.setIntList(7014, {INT32_MIN, -1, 0, 1, INT32_MAX}));
}

void expectEdgeValues(const IZefConfig& c) {
    // Each bool starts as the opposite of what is stored, so a getter that returned true without
    // writing would be caught.
    bool b = false;
    EXPECT_TRUE(c.getBool(7001, b) && b);
    b = true;
    EXPECT_TRUE(c.getBool(7002, b) && !b);
    int32_t i = 1;
    EXPECT_TRUE(c.getInt(7003, i));
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_TRUE(c.getInt(7004, i));
    EXPECT_EQ(i, INT32_MAX);
    EXPECT_TRUE(c.getInt(7005, i));
    EXPECT_EQ(i, 0);
    uint32_t u = 1;
    EXPECT_TRUE(c.getUInt(7006, u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(c.getUInt(7007, u));
    EXPECT_EQ(u, UINT32_MAX);
    uint64_t u64 = 1;
    EXPECT_TRUE(c.getUInt64(7008, u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_TRUE(c.getUInt64(7009, u64));
    EXPECT_EQ(u64, 1ull << 63);
    std::string s = "sentinel";
    EXPECT_TRUE(c.getString(7010, s));  // an empty text is a value, not an absence
    EXPECT_EQ(s, "");
    EXPECT_TRUE(c.getString(7011, s));
    EXPECT_EQ(s, "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC");
    EXPECT_TRUE(c.getString(7012, s));
    EXPECT_EQ(s, std::string("a\0b", 3));
    // Starts with an element so that reading the empty list has to clear it.
    std::vector<int32_t> list = {42};
    EXPECT_TRUE(c.getIntList(7013, list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(c.getIntList(7014, list));
    EXPECT_EQ(list, (std::vector<int32_t>{INT32_MIN, -1, 0, 1, INT32_MAX}));
}

TEST_F(ZefConfigTest, AbsentIdReadsFalseAndLeavesEveryOutValueUntouched) {
    auto store = openStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setInt(1, 1));  // a non-empty store, so the lookup is by id
    ZefTest::LogCapture logs;
    for (const TypeCase& tc : typeCases()) {
        SCOPED_TRACE(tc.name);
        bool sample = false, sentinel = false;
        // Id 4242 has not been written under any type.
        EXPECT_FALSE(tc.read(*store, 4242, sample, sentinel));
        EXPECT_TRUE(sentinel);
    }
    // Absence is not an error.
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, 2) << line.message;
}

TEST_F(ZefConfigTest, EveryTypeRoundTripsItsEdgeValuesAndLastWriteWins) {
    auto store = openStore();
    ASSERT_TRUE(store);
    writeEdgeValues(*store);
    expectEdgeValues(*store);

    // Id 7003 already holds INT32_MIN, so this write must replace a row and not merely add one.
    ASSERT_TRUE(store->setInt(7003, 5));
    int32_t i = 0;
    EXPECT_TRUE(store->getInt(7003, i));
    EXPECT_EQ(i, 5);
}

TEST_F(ZefConfigTest, ValueReadWithAnotherTypeIsAbsentAndLogsLevel2) {
    auto store = openStore();
    ASSERT_TRUE(store);
    uint32_t id = 1000;
    for (const TypeCase& stored : typeCases()) {
        for (const TypeCase& asked : typeCases()) {
            if (std::string(stored.name) == asked.name) continue;
            SCOPED_TRACE(std::string(stored.name) + " read as " + asked.name);
            // Raised before use, so the 6 x 5 = 30 pairs take ids 1001 to 1030 and no pair sees a
            // value left by another.
            ++id;
            ASSERT_TRUE(stored.store(*store, id));
            // Created inside the loop and after the write, so the count of one below belongs to
            // this pair's read.
            ZefTest::LogCapture logs;
            bool sample = false, sentinel = false;
            EXPECT_FALSE(asked.read(*store, id, sample, sentinel));
            // The caller's variable must keep its starting value; a converted or partly decoded
            // value would clear this flag.
            EXPECT_TRUE(sentinel);
            const std::string expected = "config_type_mismatch|id=" + std::to_string(id) +
                                         ", stored=" + stored.name + ", asked=" + asked.name;
            ASSERT_EQ(logs.count(expected), 1u);
            for (const auto& line : logs.lines()) {
                if (line.message == expected) {
                    EXPECT_EQ(line.level, 2);
                }
            }
            // The stored value is intact for its own type.
            EXPECT_TRUE(stored.read(*store, id, sample, sentinel));
            EXPECT_TRUE(sample);
        }
    }
}

TEST_F(ZefConfigTest, ANewTypeReplacesTheOldValue) {
    auto store = openStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setUInt(7031, 40));
    ASSERT_TRUE(store->setString(7031, "forty"));
    std::string s;
    EXPECT_TRUE(store->getString(7031, s));
    EXPECT_EQ(s, "forty");
    uint32_t u = 7;
    // An id holds one value of one type, so writing the string removed the number instead of
    // standing beside it.
    EXPECT_FALSE(store->getUInt(7031, u));
    EXPECT_EQ(u, 7u);
}

TEST_F(ZefConfigTest, ValuesAndDataFilesSurviveReopeningTheFile) {
    {
        // The block ends the store's life, so the reopened one cannot be answering from memory.
        auto store = openStore();
        ASSERT_TRUE(store);
        writeEdgeValues(*store);
        // The explicit length keeps the leading zero byte, without which the literal would count
        // as empty.
        ASSERT_TRUE(store->setDataFile(106, std::string("\x00\x01\xFF", 3)));
    }
    auto reopened = openStore();
    ASSERT_TRUE(reopened);
    expectEdgeValues(*reopened);
    EXPECT_EQ(reopened->getDataFile(106), std::string("\x00\x01\xFF", 3));
}

TEST_F(ZefConfigTest, FileIsCreatedOwnerOnlyInWalModeAndAnExistingLooseFileIsTightened) {
    {
        auto store = openStore();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->setBool(7011, true));
        EXPECT_EQ(fileMode(dbPath()), 0600);
        // A write while open lands in the write-ahead log, which must be as private as the file.
        EXPECT_EQ(fileMode(dbPath() + "-wal"), 0600);
    }
    // Loosened while no store is open, so it must be the next open that restores 0600.
    ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
    auto reopened = openStore();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(fileMode(dbPath()), 0600);
    bool b = false;
    EXPECT_TRUE(reopened->getBool(7011, b) && b);
}

TEST_F(ZefConfigTest, OpenFailsCleanlyWhereNoFileCanBeMadeAndKeepsAForeignFileAside) {
    std::string error;
    // The parent folder does not exist, and opening is expected to fail with the path in the
    // reason, not to create the folder.
    EXPECT_FALSE(ZefConfig::open(dir.file("missing/zefconfig.db"), &error));
    EXPECT_NE(error.find("missing/zefconfig.db"), std::string::npos) << error;

    // A file that is not a database is kept, byte for byte, under a time-stamped name.
    Clock::TestClock clock;
    // Fixing the wall clock makes the time stamp in the kept file's name predictable.
    clock.setWallSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
    const std::string foreign = dir.file("notes.db");
    // Long enough to cover SQLite's 100-byte header, which these bytes do not match.
    const std::string content(4096, 'x');
    std::ofstream(foreign, std::ios::binary) << content;
    ZefTest::LogCapture logs;
    auto store = ZefConfig::open(foreign, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->setAsideAs(), foreign + ".notadb-20231114-221320");
    EXPECT_EQ(readFile(store->setAsideAs()), content);
    EXPECT_EQ(logs.count("not_a_database|path=" + foreign + ", kept_as=" + store->setAsideAs() +
                         ", err=file is not a database"),
              1u);
    // A new database now stands at the original path, with the usual owner-only mode, and the
    // write below shows that it works.
    EXPECT_EQ(fileMode(foreign), 0600);
    EXPECT_TRUE(store->setInt(1, 5));
    // The store must release the file before the test overwrites it with foreign bytes.
    store.reset();

    // Another one in the same second gets a name of its own.
    std::ofstream(foreign, std::ios::binary | std::ios::trunc) << "again not a database";
    store = ZefConfig::open(foreign, &error);
    ASSERT_TRUE(store) << error;
    // The clock has not moved, so the plain stamp is already taken and a counter starting at 2 is
    // added. The check below shows that the first kept file was not overwritten.
    EXPECT_EQ(store->setAsideAs(), foreign + ".notadb-20231114-221320-2");
    EXPECT_EQ(readFile(foreign + ".notadb-20231114-221320"), content);
}

TEST_F(ZefConfigTest, MalformedRowsReadAsAbsentWithALogLine) {
    {
        // This first open creates the tables that the raw inserts need, and the row at 9000 serves
        // as the sound neighbour checked at the end.
        auto store = openStore();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->setInt(9000, 1));
    }
    std::string error;
    // The columns are id, type number and value. Each row breaks one rule: the value is out of
    // range for its type, has the wrong SQLite storage class, or has a length that is no multiple
    // of four bytes for a list, and one type number is unknown.
    ASSERT_TRUE(ZefTest::execRawSql(dbPath(),
                                    "INSERT INTO config_values VALUES(1, 1, 7);"              // bool 7
                                    "INSERT INTO config_values VALUES(2, 2, 1099511627776);"  // int 2^40
                                    "INSERT INTO config_values VALUES(3, 3, -1);"             // negative uint
                                    "INSERT INTO config_values VALUES(4, 5, X'00');"          // text as blob
                                    "INSERT INTO config_values VALUES(5, 6, X'0102030405');"  // 5-byte list
                                    "INSERT INTO config_values VALUES(6, 99, 1);"             // unknown type
                                    "INSERT INTO config_values VALUES(7, 1, 'yes');"          // bool as text
                                    "INSERT INTO data_files VALUES(150, 'plain text');",      // file as text
                                    &error))
        << error;

    auto store = openStore();
    ASSERT_TRUE(store);
    ZefTest::LogCapture logs;
    // None of these starting values is a natural default such as 0 or an empty list, so a getter
    // that reset its out value before failing would be noticed.
    bool b = true;
    int32_t i = 11;
    uint32_t u = 11;
    std::string s = "kept";
    std::vector<int32_t> list = {11};
    EXPECT_FALSE(store->getBool(1, b));
    EXPECT_FALSE(store->getInt(2, i));
    EXPECT_FALSE(store->getUInt(3, u));
    EXPECT_FALSE(store->getString(4, s));
    EXPECT_FALSE(store->getIntList(5, list));
    // Type 99 has no name, so its log line carries the number instead. It is reported as a bad row
    // and not as a type mismatch.
    EXPECT_FALSE(store->getUInt(6, u));
    EXPECT_FALSE(store->getBool(7, b));
    EXPECT_TRUE(b);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(u, 11u);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(list, std::vector<int32_t>{11});
    EXPECT_EQ(store->getDataFile(150), "");
    for (const char* line : {"config_bad_row|id=1, type=bool", "config_bad_row|id=2, type=int",
                             "config_bad_row|id=3, type=uint", "config_bad_row|id=4, type=string",
                             "config_bad_row|id=5, type=int_list", "config_bad_row|id=6, type=99",
                             "config_bad_row|id=7, type=bool", "data_file_bad_row|id=150"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    // The rest of the store is unaffected.
    EXPECT_TRUE(store->getInt(9000, i));
    EXPECT_EQ(i, 1);
}

// Each thread writes two ids of its own, which must read back exactly, and two shared ids, which
// may hold another thread's value but never a mixture of two writes.
TEST_F(ZefConfigTest, EightThreadsReadingAndWritingSeeOnlyValuesThatWereWritten) {
    auto store = openStore();
    ASSERT_TRUE(store);
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    constexpr uint32_t kSharedNumber = 1;
    constexpr uint32_t kSharedList = 2;
    ASSERT_TRUE(store->setUInt(kSharedNumber, 0));
    // All zeros already fits the {t, r, t, r} pattern checked below, as if thread 0 had written
    // round 0.
    ASSERT_TRUE(store->setIntList(kSharedList, {0, 0, 0, 0}));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            // Thread t owns 10000 + 10t and the id after it, so thread 7 uses 10070 and 10071.
            // These ranges meet neither each other nor the shared ids 1 and 2.
            const uint32_t own = 10000 + static_cast<uint32_t>(t) * 10;
            for (int r = 0; r < kRounds; ++r) {
                const std::string text = "t" + std::to_string(t) + "r" + std::to_string(r);
                // The shared number packs the thread into the high 16 bits and the round into the
                // low 16: thread 3 in round 5 writes 3 x 65536 + 5 = 196613. A failed write ends
                // the chain and fails the round.
                bool ok = store->setInt(own, r) && store->setString(own + 1, text) &&
                          store->setUInt(kSharedNumber, static_cast<uint32_t>(t) << 16 | static_cast<uint32_t>(r)) &&
                          store->setIntList(kSharedList, {t, r, t, r});
                int32_t i = -1;
                std::string s;
                ok = ok && store->getInt(own, i) && i == r && store->getString(own + 1, s) && s == text;
                // Shared ids change under our feet, but must always hold a whole value that some
                // thread wrote.
                uint32_t shared = 0;
                std::vector<int32_t> list;
                // Unpacks the number and checks both halves against their limits, 8 threads and
                // 150 rounds.
                ok = ok && store->getUInt(kSharedNumber, shared) && (shared >> 16) < kThreads &&
                     (shared & 0xFFFF) < static_cast<uint32_t>(kRounds);
                // The repeated pair exposes a torn list: {3, 5, 4, 5} would fail because its first
                // and third elements differ.
                ok = ok && store->getIntList(kSharedList, list) && list.size() == 4 && list[0] == list[2] &&
                     list[1] == list[3] && list[0] >= 0 && list[0] < kThreads;
                // Failures are counted in an atomic and checked once by the main thread after the
                // joins.
                if (!ok) failures.fetch_add(1);
            }
        });
    }
    // The threads use `store` and `failures` by reference, so they must finish before either is
    // read or reset.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    store.reset();
    auto reopened = openStore();
    ASSERT_TRUE(reopened);
    for (int t = 0; t < kThreads; ++t) {
        int32_t i = -1;
        EXPECT_TRUE(reopened->getInt(10000 + static_cast<uint32_t>(t) * 10, i));
        // Each thread has its own id and writes its rounds in order, so the last value on disk is
        // that of round 149.
        EXPECT_EQ(i, kRounds - 1);
    }
}

TEST_F(ZefConfigTest, ServerTimeIsTheStoredOffsetPlusTheInjectedUptime) {
    // Declared before the store because the uptime callback refers to it; locals are destroyed in
    // reverse order, so the callback never outlives it.
    std::atomic<uint32_t> uptime{42};
    ZefConfig::Options options;
    options.uptime = [&uptime]() { return uptime.load(); };
    options.appId = 10001;
    auto store = openStore(options);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getAppId(), 10001u);

    // No offset yet: the local clock.
    {
        ::Clock::TestClock clock;
        // With no offset stored, the injected uptime of 42 plays no part and the wall time is
        // returned as it is.
        clock.setWallSeconds(1600000000);
        EXPECT_EQ(store->getServerTime(), 1600000000u);
    }

    // The offset is server time minus uptime, so adding the same 42 gives 1700000000 again.
    // Raising the uptime to 142 then moves the result on by 100.
    ASSERT_TRUE(store->setUInt(Config::Ids::kServerTimeOffset, 1700000000u - 42u));
    EXPECT_EQ(store->getServerTime(), 1700000000u);
    uptime = 142;
    EXPECT_EQ(store->getServerTime(), 1700000100u);

    // Both are seconds modulo 2^32.
    ASSERT_TRUE(store->setUInt(Config::Ids::kServerTimeOffset, 0xFFFFFFF0u));
    // 0xFFFFFFF0 + 0x20 is 0x100000010, and dropping the carry beyond 32 bits leaves 0x10.
    uptime = 0x20;
    EXPECT_EQ(store->getServerTime(), 0x10u);
}

TEST_F(ZefConfigTest, AnOffsetFromAnotherBootIsNotUsed) {
    Clock::TestClock::Start start;
    start.bootId = "boot-a";
    start.uptimeSeconds = 1000;
    start.wallSeconds = 1500000000;
    Clock::TestClock clock(start);
    {
        auto store = openStore();
        ASSERT_TRUE(store);
        // Stores 1699999000 while the clock reports boot-a, so the offset is tied to that boot.
        ASSERT_TRUE(store->setUInt(Config::Ids::kServerTimeOffset, 1700000000u - 1000u));
        EXPECT_EQ(store->getServerTime(), 1700000000u);
    }
    struct Case {
        // An empty string stands for a boot id that could not be read.
        const char* boot;
        uint64_t uptime;
        uint32_t serverTime;
    };
    const Case cases[] = {
        // A day later after a restart: the uptime began again, so the local clock serves.
        {"boot-b", 600, 1500000000u},
        // Still the boot the offset was taken in: the offset serves.
        {"boot-a", 87400, 1700086400u},
        // No readable boot id now: not known to be the same boot.
        {"", 87400, 1500000000u},
    };
    // In the boot-a case the sum is 1699999000 + 87400 = 1700086400. The other two fall back to
    // the wall clock, which still reads 1500000000.
    for (const Case& c : cases) {
        clock.setBootId(c.boot);
        clock.setUptimeSeconds(c.uptime);
        auto store = openStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->getServerTime(), c.serverTime) << c.boot;
    }

    // Any writer of the offset records the boot it writes in.
    clock.setBootId("boot-c");
    clock.setUptimeSeconds(10);
    auto store = openStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setUInt(Config::Ids::kServerTimeOffset, 1800000000u - 10u));
    EXPECT_EQ(store->getServerTime(), 1800000000u);
    // The same open store now gives the wall time, so the boot is compared when the time is asked
    // for and not just at opening. Writing in boot-c also replaced the earlier record, so boot-a
    // no longer matches.
    clock.setBootId("boot-a");
    EXPECT_EQ(store->getServerTime(), 1500000000u);
}

TEST_F(ZefConfigTest, DataFilesAreKeptByteExactAndUnknownIdsAreEmpty) {
    auto store = openStore();
    ASSERT_TRUE(store);
    std::string bytes;
    // Gives 1024 bytes in which each byte value occurs four times, zero included.
    for (int i = 0; i < 256 * 4; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
    ASSERT_TRUE(store->setDataFile(Config::Ids::kRegionListFile, bytes));
    EXPECT_EQ(store->getDataFile(Config::Ids::kRegionListFile), bytes);
    EXPECT_EQ(store->getDataFile(Config::Ids::kThemeListFile), "");

    // Data files are their own kind: a value under the same number is not a file, and ids
    // outside the data file range are refused.
    ASSERT_TRUE(store->setString(Config::Ids::kThemeListFile, "text"));
    EXPECT_EQ(store->getDataFile(Config::Ids::kThemeListFile), "");
    ZefTest::LogCapture logs;
    // This id is 1087, as the log line shows, and lies above the data file range.
    EXPECT_FALSE(store->setDataFile(Config::Ids::kReconnectDelayBrackets, "x"));
    EXPECT_TRUE(logs.contains("data_file_id_refused|id=1087"));
    std::vector<int32_t> list;
    // The refused write must leave no trace under the ordinary values either.
    EXPECT_FALSE(store->getIntList(Config::Ids::kReconnectDelayBrackets, list));
}

TEST_F(ZefConfigTest, DecodeDataFileUsesTheInstalledDecoderAndNeverThrows) {
    auto store = openStore();
    ASSERT_TRUE(store);
    std::string text = "untouched";
    ZefTest::LogCapture logs;
    // Before a decoder is installed, decoding fails with a logged reason and leaves the output as
    // it was.
    EXPECT_FALSE(store->decodeDataFile("abc", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(logs.contains("decode_data_file_failed|size=3, reason=no_decoder"));

    // Reversing the input makes it plain that the result came from this decoder. It covers three
    // outcomes: refusal, an exception, and success, and it writes to `out` only on success.
    store->setDataFileDecoder([](const std::string& data, std::string& out) {
        if (data == "bad") return false;
        if (data == "throw") throw std::runtime_error("decoder broke");
        out.assign(data.rbegin(), data.rend());
        return true;
    });
    EXPECT_TRUE(store->decodeDataFile("abc", text));
    EXPECT_EQ(text, "cba");
    text = "untouched";
    EXPECT_FALSE(store->decodeDataFile("bad", text));
    EXPECT_EQ(text, "untouched");
    // The exception must not reach the caller; it becomes a false return and a log line carrying
    // its text.
    EXPECT_FALSE(store->decodeDataFile("throw", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(logs.contains("config_exception|op=decodeDataFile, what=decoder broke"));
}

}  // namespace
