#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "host/database/SqlStatement.h"
#include "tests/support/TempDir.h"

namespace {

using Database::SqlStatement;
using Database::StatementCache;

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open_v2(dir.file("cache.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY); INSERT INTO t VALUES(1),(2),(3);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override {
        cache.clear();
        // Fails with SQLITE_BUSY while any statement is left unfinalized.
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    }
    std::vector<int64_t> rest(SqlStatement& stmt) {
        std::vector<int64_t> keys;
        while (stmt.step() == SQLITE_ROW) keys.push_back(sqlite3_column_int64(stmt.get(), 0));
        return keys;
    }

    ZefTest::TempDir dir;
    sqlite3* db = nullptr;
    StatementCache cache;
};

TEST_F(StatementCacheTest, ReusedStatementsStartAfreshAndNestedUseGetsItsOwn) {
    const char* sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
    sqlite3_stmt* first = nullptr;
    {
        SqlStatement outer(db, cache, sql);
        ASSERT_TRUE(outer.prepared());
        first = outer.get();
        outer.bindInt(1, 2);
        ASSERT_EQ(outer.step(), SQLITE_ROW);
        {
            // The same text while the first is mid-way: a separate cursor.
            SqlStatement inner(db, cache, sql);
            ASSERT_TRUE(inner.prepared());
            EXPECT_NE(inner.get(), first);
            inner.bindInt(1, 1);
            EXPECT_EQ(rest(inner), (std::vector<int64_t>{1, 2, 3}));
        }
        EXPECT_EQ(rest(outer), (std::vector<int64_t>{3}));
    }
    EXPECT_EQ(cache.size(), 1u);
    {
        // Given back reset with its bindings cleared: unbound ?1 is NULL, which matches nothing.
        SqlStatement again(db, cache, sql);
        EXPECT_EQ(again.get(), first);
        EXPECT_TRUE(rest(again).empty());
    }
    {
        // A statement left mid-way is given back reset: it holds no read open.
        SqlStatement partial(db, cache, sql);
        partial.bindInt(1, 1);
        ASSERT_EQ(partial.step(), SQLITE_ROW);
    }
    EXPECT_EQ(sqlite3_stmt_busy(first), 0);

    // SQL that does not prepare is not kept.
    SqlStatement broken(db, cache, "SELECT nothing FROM nowhere");
    EXPECT_FALSE(broken.prepared());
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
