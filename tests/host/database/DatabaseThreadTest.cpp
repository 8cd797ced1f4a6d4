/*
 * Puts one database manager under load from eight threads and checks that a token's id and text
 * stay together. Even-numbered threads save tokens and odd-numbered ones read, with threads 0 and
 * 1 adding an options save and a list read. The token text is derived from its id, so a reader can
 * judge a record by itself without knowing which save came last. Threads report through atomic
 * counters, and the main thread checks those after joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/database/DatabaseTestSupport.h"

namespace {

class DatabaseThreadTest : public ZefTest::DatabaseFixture {};

// Eight threads write and read the same few records for two seconds. Every record read must
// carry a token id and the token text saved with it, never the id of one save and the text of
// another.
TEST_F(DatabaseThreadTest, ConcurrentSavesAndReadsSeeTokenIdAndTextTogether) {
    // Fewer records than threads, so that readers and writers keep meeting on the same rows.
    constexpr uint64_t kUids = 3;
    for (uint64_t uid = 1; uid <= kUids; ++uid) {
        Data::LoginInfo info = ZefTest::fullLogin(uid);
        // The starting records already follow the id and text rule, so a read before the first
        // token save is no mismatch.
        info.tokenId = 0;
        info.credential = "tok-0";
        ASSERT_TRUE(db_->saveLoginInfo(info));
    }
    std::atomic<uint64_t> nextToken{1};
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> reads{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t]() {
            uint64_t round = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                // Walks the three uids from a different start: thread 4 visits 1 + 4 % 3 = 2, then
                // 3, then 1.
                const uint64_t uid = 1 + (round++ + static_cast<uint64_t>(t)) % kUids;
                if (t % 2 == 0) {
                    // The atomic increment gives each save its own id, so no two saves write the
                    // same pair.
                    const uint64_t id = nextToken++;
                    if (!db_->saveLoginToken(uid, Data::TokenInfo(id, "tok-" + std::to_string(id), 0))) ++failures;
                    // A partial write to the row whose token others are changing: it must not
                    // bring back an older id or text.
                    if (t == 0 && !db_->saveLoginOptions(uid, static_cast<uint32_t>(id))) ++failures;
                } else {
                    auto check = [&](const Data::LoginInfo& info) {
                        ++reads;
                        // A record with token id 17 has to carry "tok-17"; anything else mixes two
                        // saves.
                        if (info.credential != "tok-" + std::to_string(info.tokenId)) ++mismatches;
                    };
                    if (t == 1) {
                        std::vector<Data::LoginInfo> list;
                        // The writers only update, so a list of any other length means a row was
                        // missed or repeated.
                        if (!db_->getLoginInfoList(list) || list.size() != kUids) ++failures;
                        for (const auto& info : list) check(info);
                    } else {
                        Data::LoginInfo info;
                        if (!db_->getLoginInfo(uid, info)) ++failures;
                        else check(info);
                    }
                }
            }
        });
    }
    // The counters are final only after this, and the threads refer to locals of this function.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    // Guards against a run that passes because no thread did any work.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(nextToken.load(), 1u);
}

}  // namespace
