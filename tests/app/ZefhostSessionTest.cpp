// zefhost holds a signed-in session against zeftestserver's generated world, both as processes:
// the world line, drops and re-logins, a logout on SIGTERM, and a start after kill -9 that shows
// the stored world first.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/filesystem/PathHelper.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ZefTest::readFile;
using ZefTest::writeFile;

const std::string kPassword = "world-pass-K3v?";
// What --world 1000 holds besides the buddies: a tag per hundred buddies, a discussion per 200.
const std::string kWorldPrefix = "world: 1000 buddies (";
const std::string kWorldSuffix = "), 10 tags, 5 discussions";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool isWorldLine(const std::string& line, const std::string& prefix = kWorldPrefix) {
    return startsWith(line, prefix) && line.size() > kWorldSuffix.size() &&
           line.compare(line.size() - kWorldSuffix.size(), kWorldSuffix.size(), kWorldSuffix) == 0;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class ZefhostSession : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.file("accounts"), "demo 4242 " + kPassword + "\n", 0600);
        writeFile(dir.file("password"), kPassword + "\n", 0600);
    }

    // The server with a generated world of 1000 buddies and `args`; the configuration values it
    // prints point zefhost's downloads at its HTTP side.
    void startServer(std::vector<std::string> args) {
        args.insert(args.begin(), {"--accounts", dir.file("accounts"), "--world", "1000"});
        server = std::make_unique<ZefTest::ChildProcess>("zeftestserver", args, ZefTest::ChildProcess::Output{true, ""},
                                                         dir.file("server.err"));
        std::string line;
        ASSERT_TRUE(server->readLine(line));
        ASSERT_TRUE(startsWith(line, "listening ")) << line;
        address = line.substr(10);
        // The rest of the header came with the first line, in one write.
        while (server->readLine(line, 2s)) {
            if (startsWith(line, "config ")) {
                const size_t space = line.find(' ', 7);
                config.push_back(line.substr(7, space - 7) + "=" + line.substr(space + 1));
            }
        }
    }

    std::unique_ptr<ZefTest::ChildProcess> startHost(const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--data", dataDir(), "--module-dir",
                                         fshelper::PathHelper::executableFolder().string(), "--server", address,
                                         "--account", "demo", "--password-file", dir.file("password"),
                                         "--voice", "simulated", "--reconnect-delays", "0"};
        for (const std::string& value : config) args.insert(args.end(), {"--config", value});
        args.insert(args.end(), extra.begin(), extra.end());
        errFiles.push_back(dir.file(name + ".err"));
        return std::make_unique<ZefTest::ChildProcess>("zefhost", args, ZefTest::ChildProcess::Output{true, ""},
                                                       errFiles.back());
    }

    std::string dataDir() const { return dir.file("data"); }

    // Nothing secret in what the runs printed, logged or stored.
    void expectNoSecrets(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        std::vector<std::pair<std::string, std::string>> texts = {{"stdout", out},
                                                                  {"server", readFile(dir.file("server.err"))}};
        for (const std::string& file : errFiles) texts.emplace_back(file, readFile(file));
        ZefTest::expectNoSecrets(kPassword, dataDir(), texts);
    }

    ZefTest::TempDir dir;
    std::unique_ptr<ZefTest::ChildProcess> server;
    std::string address;
    std::vector<std::string> config;
    std::vector<std::string> errFiles;
};

TEST_F(ZefhostSession, ShowsTheWorldAndStatusChangesAndLogsOutOnSigterm) {
    startServer({"--status-pushes", "50"});
    auto host = startHost("run", {"--session", "0"});
    std::vector<std::string> lines;
    const std::string world = host->waitForLine("world: ", 120s, &lines);
    ASSERT_TRUE(isWorldLine(world)) << world;
    // A fresh data folder holds nothing before the server answers.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "world from database: 0 buddies (0 online), 0 tags, 0 discussions"),
              lines.end());
    ASSERT_NE(host->waitForLine("status changes: ", 60s, &lines), "");
    ASSERT_TRUE(host->signal(SIGTERM));
    const std::vector<std::string> rest = host->restOfOutput();
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(host->waitExit(), 0);
    const std::vector<std::string> ending = {"session: SIGTERM", "logout", "quit requested: mode 0"};
    auto at = lines.begin();
    for (const std::string& expected : ending) {
        at = std::find(at, lines.end(), expected);
        EXPECT_NE(at, lines.end()) << expected;
    }
    // The server saw the logout.
    EXPECT_NE(readFile(dir.file("server.err")).find("cmd=271"), std::string::npos);
    expectNoSecrets(lines);
}

// The server drops the connection when told (SIGUSR1), three times, each once the world of the
// last sign-in is shown. The test waits for the lines it needs, whatever the machine's speed, and
// ends the session with SIGTERM. An earlier drop is a different case: before the reply with the
// login token is in (the server answers in order, and the world needs later replies), the module
// cannot sign in again and asks to quit; and a drop during the second stage comes before the
// stored world that stage reads, so its line follows the drop.
TEST_F(ZefhostSession, EveryDropIsFollowedBySigningInAgainAndTheWorld) {
    startServer({"--status-pushes", "20"});
    auto host = startHost("drops", {"--session", "0"});
    std::vector<std::string> all;
    ASSERT_TRUE(isWorldLine(host->waitForLine("world: ", 120s, &all))) << joined(all);
    ASSERT_NE(std::find_if(all.begin(), all.end(),
                           [](const std::string& line) { return startsWith(line, "session token: received"); }),
              all.end())
        << joined(all);
    for (int drop = 1; drop <= 3; ++drop) {
        ASSERT_TRUE(server->signal(SIGUSR1));
        ASSERT_NE(host->waitForLine("signed in again", 120s, &all), "") << "drop " << drop << "\n" << joined(all);
        const std::string world = host->waitForLine("world: ", 120s, &all);
        ASSERT_TRUE(isWorldLine(world)) << "drop " << drop << ": " << world;
    }
    ASSERT_TRUE(host->signal(SIGTERM));
    const std::vector<std::string> rest = host->restOfOutput();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(host->waitExit(), 0);

    // The session's own lines, status counts aside.
    std::vector<std::string> lines;
    for (const std::string& line : all) {
        if (startsWith(line, "world") || line == "connection lost" || line == "signed in again" ||
            startsWith(line, "session: ") || startsWith(line, "quit requested")) {
            lines.push_back(line);
        }
    }
    // The database is read once, by the second stage: its line comes first, and no drop reads it
    // again. Every drop is followed by signing in again, and every world line is right.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "session: held until SIGINT or SIGTERM");
    EXPECT_TRUE(startsWith(lines[1], "world from database: ")) << lines[1];
    size_t drops = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 1) {
            EXPECT_FALSE(startsWith(lines[i], "world from database")) << i << ": " << lines[i];
        }
        if (startsWith(lines[i], "world: ")) {
            EXPECT_TRUE(isWorldLine(lines[i])) << lines[i];
        }
        if (lines[i] != "connection lost") continue;
        ++drops;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], "signed in again") << "after drop " << drops;
    }
    EXPECT_EQ(drops, 3u);
    const std::vector<std::string> ending = {"session: SIGTERM", "quit requested: mode 0"};
    EXPECT_EQ(std::vector<std::string>(lines.end() - std::min<size_t>(2, lines.size()), lines.end()), ending)
        << joined(lines);
    expectNoSecrets(all);
}

TEST_F(ZefhostSession, AStartAfterKillShowsTheStoredWorldFirst) {
    startServer({});
    {
        auto first = startHost("first", {"--session", "0"});
        ASSERT_TRUE(isWorldLine(first->waitForLine("world: ", 120s)));
        ASSERT_TRUE(first->signal(SIGKILL));
        EXPECT_EQ(first->waitExit(), -1);
    }
    auto second = startHost("second", {"--session", "1"});
    const std::vector<std::string> lines = second->restOfOutput();
    EXPECT_EQ(second->waitExit(), 0);
    size_t stored = lines.size(), synced = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (stored == lines.size() && isWorldLine(lines[i], "world from database: 1000 buddies (")) stored = i;
        if (synced == lines.size() && isWorldLine(lines[i])) synced = i;
    }
    ASSERT_LT(stored, lines.size());
    ASSERT_LT(synced, lines.size());
    EXPECT_LT(stored, synced);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "quit requested: mode 0"), lines.end());
    expectNoSecrets(lines);
}

}  // namespace
