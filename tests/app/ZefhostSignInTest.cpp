// Runs zefhost against zeftestserver, both as processes, the way scripts/run does.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/filesystem/PathHelper.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

const std::string kPassword = "demo-pass-Q7x!";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A program of the build folder as a child: stdin from `input` (then closed), stdout to a pipe
// (or a file), stderr to a file.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args, const std::string& stdoutPath,
          const std::string& stderrPath, const std::string& input = std::string(), bool pipeStdout = false) {
        int out[2] = {-1, -1}, in[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (pipeStdout) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), fshelper::PathHelper::executableFolder().string() + "/" + program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        if (pipeStdout) {
            ::close(out[1]);
            out_ = out[0];
        }
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // One line of the stdout pipe ("" when none came in time).
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) <= 0) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return "";
    }
    // The exit code; -1 when it did not end normally within the time.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        return ZefTest::waitForExit(pid_, timeout, &exited_);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

struct HostRun {
    int status = -1;
    std::string out, err, log;
    std::string dataDir;
};

class ZefhostSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.file("accounts"), "demo 4242 " + kPassword + "\n", 0600);
        writeFile(dir.file("password"), kPassword + "\n", 0600);
        server = std::make_unique<Child>("zeftestserver", std::vector<std::string>{"--accounts", dir.file("accounts")},
                                         "", dir.file("server.err"), "", true);
        const std::string line = server->readLine();
        ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
        address = line.substr(10);
    }

    HostRun zefhost(const std::string& name, std::vector<std::string> args, const std::string& input = std::string()) {
        HostRun run;
        run.dataDir = dir.file("data-" + name);
        const std::string bin = fshelper::PathHelper::executableFolder().string();
        args.insert(args.begin(), {"--data", run.dataDir, "--module-dir", bin});
        Child child("zefhost", args, dir.file(name + ".out"), dir.file(name + ".err"), input);
        run.status = child.waitExit();
        run.out = readFile(dir.file(name + ".out"));
        run.err = readFile(dir.file(name + ".err"));
        run.log = readFile(run.dataDir + "/zefhost.log");
        return run;
    }

    // Whether `text` holds `length` upper-case hex digits in a row.
    static bool hasHexRun(const std::string& text, size_t length) {
        size_t run = 0;
        for (char c : text) {
            run = ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) ? run + 1 : 0;
            if (run >= length) return true;
        }
        return false;
    }

    // The commands the server logged, in order.
    std::vector<unsigned> serverCommands() {
        std::vector<unsigned> out;
        const std::string text = readFile(dir.file("server.err"));
        for (size_t at = text.find("cmd="); at != std::string::npos; at = text.find("cmd=", at + 1)) {
            size_t end = at + 4;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            const size_t digits = end - at - 4;
            if (digits > 0 && digits < 10) out.push_back(static_cast<unsigned>(std::stoul(text.substr(at + 4, digits))));
        }
        return out;
    }

    // Nothing secret in what the run printed, logged or stored: not the password, and no token of
    // the server (32 upper-case hex digits), in the clear.
    void expectNoSecrets(const HostRun& run) {
        std::vector<std::pair<std::string, std::string>> texts = {{"stdout", run.out}, {"stderr", run.err},
                                                                  {"log", run.log}};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dataDir)) {
            if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), readFile(entry.path().string()));
        }
        for (const auto& text : texts) {
            EXPECT_EQ(text.second.find(kPassword), std::string::npos) << text.first;
            EXPECT_FALSE(hasHexRun(text.second, 32)) << text.first;
        }
    }

    void expectSession(const HostRun& run) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("signed in: uid 4242"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("session token: received, valid for"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("quit requested: mode 0"), std::string::npos) << run.out;
        std::vector<unsigned> seen;
        for (unsigned c : serverCommands()) {
            if (c == 256 || c == 257 || c == 278 || c == 271) seen.push_back(c);
        }
        EXPECT_EQ(seen, (std::vector<unsigned>{256, 257, 278, 271}));
        expectNoSecrets(run);
    }

    ZefTest::TempDir dir;
    std::unique_ptr<Child> server;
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
    writeFile(dir.file("open"), kPassword + "\n", 0644);
    writeFile(dir.file("empty"), "\n", 0600);
    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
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

    const size_t before = serverCommands().size();
    const HostRun open = zefhost("open", {"--server", address, "--account", "demo", "--password-file", dir.file("open")});
    EXPECT_EQ(open.status, 2);
    EXPECT_NE(open.err.find("password file " + dir.file("open") + " must not be accessible by others (mode 0600)"),
              std::string::npos)
        << open.err;
    const HostRun empty = zefhost("empty", {"--server", address, "--account", "demo", "--password-file", dir.file("empty")});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("is empty"), std::string::npos) << empty.err;
    const HostRun onTheCommandLine = zefhost("cmdline", {"--server", address, "--account", "demo", "--password", "x"});
    EXPECT_EQ(onTheCommandLine.status, 2);
    EXPECT_EQ(serverCommands().size(), before);
}

}  // namespace
