// Runs zefhost against zeftestserver, both as processes, the way scripts/run does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/filesystem/PathHelper.h"
#include "host/setup/HostSetup.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kPassword = "demo-pass-Q7x!";

using ZefTest::readFile;
using ZefTest::writeFile;

// The status stays -1 until the program has been waited for. The data folder is kept so that the
// check for secrets can search what the run stored as well as what it printed.
struct HostRun {
    int status = -1;
    std::string out, err, log;
    std::string dataDir;
};

// Every test gets its own server and scratch folder, so the server's log holds the commands of
// that test alone.
class ZefhostSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.file("accounts"), "demo 4242 " + kPassword + "\n", 0600);
        writeFile(dir.file("password"), kPassword + "\n", 0600);
        // The server's stdout is a pipe, because its first line tells the address. Waiting for
        // that line also makes sure no client starts before the server listens.
        server = std::make_unique<ZefTest::ChildProcess>(
            "zeftestserver", std::vector<std::string>{"--accounts", dir.file("accounts")},
            ZefTest::ChildProcess::Output{true, ""}, dir.file("server.err"));
        std::string line;
        ASSERT_TRUE(server->readLine(line));
        ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
        // "listening " is ten characters long; what follows is passed unchanged to --server.
        address = line.substr(10);
    }

    // The name keeps the output files and data folder of one run apart from those of the others,
    // so a test that starts several runs needs a different name for each.
    HostRun zefhost(const std::string& name, std::vector<std::string> args, const std::string& input = std::string()) {
        HostRun run;
        run.dataDir = dir.file("data-" + name);
        const std::string bin = fshelper::PathHelper::executableFolder().string();
        args.insert(args.begin(), {"--data", run.dataDir, "--module-dir", bin});
        ZefTest::ChildProcess child("zefhost", args, ZefTest::ChildProcess::Output{false, dir.file(name + ".out")},
                                    dir.file(name + ".err"), input);
        // The files are read after the exit, when the program can add nothing more to them.
        run.status = child.waitExit();
        run.out = readFile(dir.file(name + ".out"));
        run.err = readFile(dir.file(name + ".err"));
        run.log = readFile(run.dataDir + "/zefhost.log");
        return run;
    }

    // The commands the server logged, in order.
    std::vector<unsigned> serverCommands() {
        std::vector<unsigned> out;
        const std::string text = readFile(dir.file("server.err"));
        for (size_t at = text.find("cmd="); at != std::string::npos; at = text.find("cmd=", at + 1)) {
            size_t end = at + 4;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            // For "cmd=278 err=0" this is 3 and 278 is stored. A "cmd=" without digits is skipped,
            // and so is a number of ten or more digits, which might not fit an unsigned.
            const size_t digits = end - at - 4;
            if (digits > 0 && digits < 10) out.push_back(static_cast<unsigned>(std::stoul(text.substr(at + 4, digits))));
        }
        return out;
    }

    void expectNoSecrets(const HostRun& run) {
        ZefTest::expectNoSecrets(kPassword, run.dataDir, {{"stdout", run.out}, {"stderr", run.err}, {"log", run.log}});
    }

    // Call this once per test: the server's log grows with each run, so a second session would
    // double the command sequence compared here.
    void expectSession(const HostRun& run) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("signed in: uid 4242"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("session token: received, valid for"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("quit requested: mode 0"), std::string::npos) << run.out;
        std::vector<unsigned> seen;
        for (unsigned c : serverCommands()) {
            // Other commands may come in between and are ignored. These four must each appear
            // exactly once and in this order, ending with the logout, 271.
            if (c == 256 || c == 257 || c == 278 || c == 271) seen.push_back(c);
        }
        EXPECT_EQ(seen, (std::vector<unsigned>{256, 257, 278, 271}));
        // Application 0 in the token request is this client's own id, which is never 0.
        EXPECT_NE(readFile(dir.file("server.err")).find("cmd=278 err=0 app_id=" +
                                                        std::to_string(ZefHost::HostOptions::kDefaultAppId)),
                  std::string::npos);
        expectNoSecrets(run);
    }

    // Declared before the server, so it is destroyed after it: the server writes its stderr into
    // this folder.
    ZefTest::TempDir dir;
    std::unique_ptr<ZefTest::ChildProcess> server;
    std::string address;
};

TEST_F(ZefhostSignIn, PasswordFile) {
    expectSession(zefhost("file", {"--server", address, "--account", "demo", "--password-file", dir.file("password")}));
}

TEST_F(ZefhostSignIn, PasswordOnStandardInput) {
    expectSession(zefhost("stdin", {"--server", address, "--account", "demo", "--password-stdin"}, kPassword + "\n"));
}

TEST_F(ZefhostSignIn, Failures) {
    writeFile(dir.file("wrong"), "not-the-password\n", 0600);
    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one at bind; getsockname then tells
    // which. The socket never listens, and it is closed before the address is used.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::close(probe);

    const HostRun wrong = zefhost("wrong", {"--server", address, "--account", "demo", "--password-file", dir.file("wrong")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("sign-in failed: LoginError code=202"), std::string::npos) << wrong.out;
    expectNoSecrets(wrong);

    const HostRun refused = zefhost("closed", {"--server", closed, "--account", "demo", "--password-file", dir.file("password")});
    EXPECT_EQ(refused.status, 1);
    // The prepare request is not delivered ("LoginStatusError"), or no connection is made at all.
    EXPECT_TRUE(refused.out.find("sign-in failed: LoginStatusError") != std::string::npos ||
                refused.out.find("sign-in failed: LoginConnectToNetworkFailed") != std::string::npos)
        << refused.out;

    // A server that wants a newer client: the refusal is handed to the login module, which
    // zefhost stands in for, and told at once.
    ZefTest::ChildProcess strict("zeftestserver",
                                 {"--accounts", dir.file("accounts"), "--min-version", "20000"},
                                 ZefTest::ChildProcess::Output{true, ""}, dir.file("strict.err"));
    // This second server has an address of its own, which must be read before a client can be sent
    // to it.
    std::string line;
    ASSERT_TRUE(strict.readLine(line));
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    const HostRun outdated =
        zefhost("outdated", {"--server", line.substr(10), "--account", "demo", "--password-file", dir.file("password")});
    EXPECT_EQ(outdated.status, 1);
    EXPECT_NE(outdated.out.find("server refuses this client version: 10000"), std::string::npos) << outdated.out;
    // The run must end because of the refusal itself, not because it gave up waiting for a reply.
    EXPECT_EQ(outdated.out.find("no answer"), std::string::npos) << outdated.out;
}

}  // namespace
