// The host's stores under faults: a crash at any moment of a first or a later start, a hot
// journal left beside a file, a file that is not a database at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/config/IZefConfig.h"
#include "host/config/ZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"
#include "tests/support/crashwriter/CrashValues.h"

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names in the folder that hold a kept-aside file.
std::vector<std::string> keptAside(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".notadb-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Every value from 1 to `last` that zefcrashwriter reported is there, the sealed credential
// included, and both stores are the ones found in the folder.
void expectValues(ZefTest::TestHost& host, uint64_t last) {
    auto db = host.host().databaseManager();
    ASSERT_TRUE(db) << "no database manager";
    auto config = host.config();
    ASSERT_TRUE(config);
    std::vector<Data::LoginHistoryInfo> history;
    ASSERT_TRUE(db->getLoginHistoryInfoList(history));
    for (uint64_t n = 1; n <= last; ++n) {
        SCOPED_TRACE("value " + std::to_string(n));
        int32_t stored = 0;
        EXPECT_TRUE(config->getInt(ZefTest::crashConfigId(n), stored));
        EXPECT_EQ(stored, static_cast<int32_t>(n));
        Data::LoginInfo login;
        ASSERT_TRUE(db->getLoginInfo(n, login));
        EXPECT_EQ(login.account, ZefTest::crashAccount(n));
        EXPECT_EQ(login.credential, ZefTest::crashCredential(n));
        bool inHistory = false;
        for (const auto& entry : history) inHistory = inHistory || entry.uid == n;
        EXPECT_TRUE(inHistory);
    }
}

// zefcrashwriter on a data folder, its output read line by line.
class Writer {
public:
    Writer(const std::string& dataDir, uint64_t first, uint64_t count, const std::string& errFile) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string program = fshelper::PathHelper::executableFolder().string() + "/zefcrashwriter";
        const std::string firstText = std::to_string(first), countText = std::to_string(count);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dataDir.c_str()),
                        const_cast<char*>(firstText.c_str()), const_cast<char*>(countText.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Writer() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    bool running() const { return pid_ > 0; }

    // The next line, or empty when the writer ended (or said nothing for a minute).
    std::string nextLine() {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return std::string();
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) return std::string();
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads until `prefix` starts a line; false when the writer ended first.
    bool waitFor(const std::string& prefix) {
        for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
            if (line.rfind("committed ", 0) == 0) lastCommitted_ = std::stoull(line.substr(10));
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // SIGKILL, then everything it reported before dying is counted.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (waitFor("committed ")) {
        }
    }
    uint64_t lastCommitted() const { return lastCommitted_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    uint64_t lastCommitted_ = 0;
};

// kill -9 at random moments of first and later starts and of the writes after them; every start
// after a kill must find the stores usable (nothing kept aside) and every value reported
// committed before the kill.
TEST(HostCrashTest, EveryCommittedValueSurvivesAKillAtAnyMoment) {
    std::random_device seedSource;
    const unsigned seed = seedSource();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ZefTest::TempDir scratch;
    const std::string errFile = scratch.file("writer-stderr.txt");
    constexpr uint64_t kValuesPerRun = 10;
    int kills = 0;
    for (int folder = 0; folder < 5; ++folder) {
        ZefTest::TempDir data;
        uint64_t committed = 0;
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE("folder " + std::to_string(folder) + ", run " + std::to_string(run));
            Writer writer(data.path(), committed + 1, kValuesPerRun, errFile);
            ASSERT_TRUE(writer.running());
            ASSERT_TRUE(writer.waitFor("starting")) << readFile(errFile);
            // The first run of a folder dies in its start more often than not; the others at any
            // point of their writes. A spin of random length spreads the moment further (it
            // decides only where the kill lands, nothing waits on it).
            const uint64_t toWait = run == 0 ? rng() % 3 : rng() % (kValuesPerRun + 2);
            bool alive = true;
            if (toWait > 0) alive = writer.waitFor("started");
            for (uint64_t n = 1; alive && n < toWait; ++n) alive = writer.waitFor("committed ");
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000);
            while (alive && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            writer.kill();
            kills += alive ? 1 : 0;
            if (writer.lastCommitted() > 0) committed = writer.lastCommitted();

            ZefTest::LogCapture log;
            ZefTest::TestHost host(data.path());
            EXPECT_TRUE(keptAside(data.path()).empty());
            EXPECT_FALSE(log.contains("not_a_database"));
            expectValues(host, committed);
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(kills, 0);
}

// What a crash in the middle of a write transaction leaves (a half-written file and its hot
// journal) is rolled back at the next start: every value committed before is there, nothing of
// the cut-short transaction, and the file is not taken for something else.
TEST(HostCrashTest, AHotJournalIsRolledBackAndTheCommittedValuesKept) {
    struct Case {
        const char* file;
        const char* sql;
    } cases[] = {
        {Database::DatabaseManager::kFileName, "DELETE FROM login_info; DELETE FROM login_history;"},
        {Config::ZefConfig::kFileName, "DELETE FROM config_values;"},
    };
    const char* spill =
        "CREATE TABLE spill(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO spill SELECT randomblob(3000) FROM n;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ZefTest::TempDir data;
        {
            ZefTest::TestHost host(data.path());
            for (uint64_t n = 1; n <= 3; ++n) {
                Data::LoginInfo login;
                login.uid = n;
                login.account = ZefTest::crashAccount(n);
                login.credential = ZefTest::crashCredential(n);
                ASSERT_TRUE(host.host().databaseManager()->saveLoginInfo(login));
                ASSERT_TRUE(host.host().databaseManager()->addLoginHistory(Data::LoginHistoryInfo(n, 0, n)));
                ASSERT_TRUE(host.config()->setInt(ZefTest::crashConfigId(n), static_cast<int32_t>(n)));
            }
        }
        const std::string path = data.file(c.file);
        std::string error;
        ASSERT_TRUE(ZefTest::leaveHotJournal(path, std::string(c.sql) + spill, &error)) << error;

        ZefTest::LogCapture log;
        ZefTest::TestHost host(data.path());
        expectValues(host, 3);
        EXPECT_TRUE(keptAside(data.path()).empty());
        EXPECT_FALSE(log.contains("not_a_database"));
        EXPECT_FALSE(log.contains("db_open_failed"));
        struct stat st {};
        EXPECT_NE(::stat((path + "-journal").c_str(), &st), 0) << "the journal was not played back";
        std::string leftOver;
        EXPECT_FALSE(ZefTest::execRawSql(path, "SELECT count(*) FROM spill", &leftOver));
    }
}

// A file that really is not a database is kept aside under a time-stamped name, byte for byte,
// and a new store takes its place; one line says so.
TEST(HostCrashTest, AFileThatIsNotADatabaseIsKeptAsideAndReplaced) {
    struct Case {
        const char* file;
        const char* tag;
    } cases[] = {
        {Database::DatabaseManager::kFileName, "ZefDatabase"},
        {Config::ZefConfig::kFileName, "ZefConfigManager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ZefTest::TempDir data;
        const std::string path = data.file(c.file);
        const std::string content = "not a database at all\n" + std::string(5000, 'x');
        writeFile(path, content);

        std::string keptAs;
        {
            ZefTest::LogCapture log;
            ZefTest::TestHost host(data.path());
            const std::vector<std::string> kept = keptAside(data.path());
            ASSERT_EQ(kept.size(), 1u);
            keptAs = data.file(kept[0]);
            EXPECT_EQ(keptAs.rfind(path + ".notadb-", 0), 0u) << keptAs;
            EXPECT_EQ(readFile(keptAs), content);
            size_t lines = 0;
            for (const auto& line : log.lines()) {
                if (line.message.rfind("not_a_database|", 0) != 0) continue;
                ++lines;
                EXPECT_EQ(line.tag, c.tag);
                EXPECT_EQ(line.level, 2);
                EXPECT_EQ(line.message, "not_a_database|path=" + path + ", kept_as=" + keptAs +
                                            ", err=file is not a database");
            }
            EXPECT_EQ(lines, 1u);
            bool reported = false;
            for (const std::string& line : host.host().report()) reported = reported || line.find(keptAs) != std::string::npos;
            EXPECT_TRUE(reported);
            // The new store is in use.
            ASSERT_TRUE(host.host().databaseManager());
            ASSERT_TRUE(host.host().databaseManager()->addLoginHistory(Data::LoginHistoryInfo(7, 0, 7)));
            ASSERT_TRUE(host.config()->setInt(ZefTest::crashConfigId(7), 7));
        }
        ZefTest::LogCapture log;
        ZefTest::TestHost again(data.path());
        EXPECT_EQ(keptAside(data.path()).size(), 1u);
        EXPECT_FALSE(log.contains("not_a_database"));
        int32_t stored = 0;
        EXPECT_TRUE(again.config()->getInt(ZefTest::crashConfigId(7), stored));
        EXPECT_EQ(stored, 7);
        std::vector<Data::LoginHistoryInfo> history;
        ASSERT_TRUE(again.host().databaseManager()->getLoginHistoryInfoList(history));
        EXPECT_EQ(history.size(), 1u);
    }
}

}  // namespace
