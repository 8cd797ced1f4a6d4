/*
 * Runs the server program as a real child process and checks it from outside: its stdout, its log
 * on stderr, its exit code and its answers to a client. A test writes an accounts file into a
 * temporary directory, starts the child, and takes the address to connect to from the first line
 * of stdout. The log is read from its file after the child has exited, when it is complete.
 * Startup errors are expected to end in exit code 2, a SIGTERM or a help request in 0.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/host/loginserver/LoginClient.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

// POSIX leaves it to the program to declare this variable; it is passed on so that the child gets
// the same environment as the test.
extern char** environ;

namespace {

using namespace LoginTest;

// Looks for the server next to the running test binary, so the working directory does not matter:
// /build/bin/tests gives /build/bin/zeftestserver. readlink adds no terminating null, hence the
// string built from its length. If the link cannot be read, the bare name is used, which
// posix_spawn resolves against the current directory without searching PATH.
std::string serverProgram() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "zeftestserver";
    std::string self(buffer, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/')) + "/zeftestserver";
}

// zeftestserver as a child process: stdout to a pipe, stderr to a file.
class ServerProcess {
public:
    // args holds only the options, since the program path is put in front as argv[0]. The
    // constructor reports no error itself: after a failed pipe or spawn pid_ is -1, and callers
    // find out through started().
    ServerProcess(const std::vector<std::string>& args, const std::string& stderrPath) {
        int fds[2];
        // O_CLOEXEC closes both original pipe ends in the child when the program starts; the copy
        // made on descriptor 1 does not inherit the flag and stays open as its stdout.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{serverProgram()};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of "all", so that vector must stay unchanged until
        // the spawn call returns. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, and pid_ has no dependable
        // value after a failure, so it is put back to -1.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent also closes its own write end here. While it stayed open, reads would never
        // see the end of stdout, and readAll would run until its timeout.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ServerProcess() {
        // Only a child that has not been waited for is killed and reaped. Once it has been reaped,
        // its pid may belong to another process.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }

    // The first line of stdout ("" when none came in time).
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // Bytes are taken one at a time so that nothing after the newline is consumed: a second
        // call returns the second line. A line cut short by the timeout or by the end of stdout is
        // dropped and gives "".
        std::string line;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again, so a call may
            // overrun its timeout by up to about one slice. An interrupted poll simply goes round
            // again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            const ssize_t n = ::read(out_, &c, 1);
            // Zero means that the child has closed its stdout, usually by exiting, so no further
            // line can come.
            if (n <= 0) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return "";
    }

    // Everything up to the end of stdout (what came in time).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            // After a successful poll, read returns what is there without waiting for a full
            // buffer, so a short output arrives at once.
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    // The exit code, or -1 when it did not exit normally in time.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // Passing exited_ along tells the destructor whether there is still a child to kill.
        return ZefTest::waitForExit(pid_, timeout, &exited_);
    }

    // Call this only after started() returned true: with a pid of -1, kill addresses every process
    // the caller is allowed to signal.
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of its statement, so the content is on file before
// the mode changes. chmod sets the exact bits, which the umask would otherwise influence.
// ASSERT_EQ requires a function returning void, and a failure leaves only this helper, not the
// calling test.
void writeAccounts(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ZefTestServerProcess, ServesALoginAndEndsOnSigterm) {
    ZefTest::TempDir dir;
    const std::string accounts = dir.file("accounts");
    // Comment and blank lines are skipped, and the password is the rest of the line, so alice's
    // contains a space.
    writeAccounts(accounts, "# test accounts\nalice 1001 s3cret pass\n\nbob 1002 hunter2\n", 0600);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real port is
    // known only from the printed line.
    ServerProcess server({"--accounts", accounts, "--port", "0"}, dir.file("stderr"));
    ASSERT_TRUE(server.started());
    const std::string line = server.readLine();
    ASSERT_EQ(line.rfind("listening 127.0.0.1:", 0), 0u) << line;
    const std::string address = line.substr(std::string("listening ").size());
    EXPECT_NE(address, "127.0.0.1:0");

    {
        Client client(address);
        ASSERT_TRUE(client.connect());
        PrepareArgs args;
        args.account = "alice";
        EXPECT_EQ(client.signIn(args, "s3cret pass").uid(), 1001u);
        auto request = boost::make_shared<ZefData::LoginTokenGetRequest>();
        request->set_token_type(1);
        Answer token = client.call(277, request);
        ASSERT_TRUE(token.arrived);
        ZefData::LoginTokenGetReply reply;
        ASSERT_TRUE(reply.ParseFromString(token.body));
        ASSERT_FALSE(reply.login_token().empty());

        // The client is still connected at this point, so an open connection must not keep the
        // server from ending with code 0.
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
        const std::string log = readFile(dir.file("stderr"));
        EXPECT_NE(log.find("cmd=257 err=0"), std::string::npos) << log;
        EXPECT_NE(log.find("cmd=277 err=0"), std::string::npos) << log;
        // The log has to show which commands were answered, but neither the password nor the login
        // token just issued.
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find(reply.login_token()), std::string::npos) << log;
    }
}

// Every case has to end the server with code 2 before it prints an address, and the log must not
// repeat the password. The first two cases have valid content and fail on the file mode alone.
TEST(ZefTestServerProcess, RefusesAnOpenOrMalformedAccountsFile) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"readable by others", "alice 1001 pa55\n", 0644},
        {"writable by group", "alice 1001 pa55\n", 0620},
        {"no password", "alice 1001\n", 0600},
        {"uid not a number", "alice x1 pa55\n", 0600},
        {"an account twice", "alice 1001 pa55\nbob 1002 pa56\nalice 1003 pa57\n", 0600},
        {"a uid twice", "alice 1001 pa55\n# bob\nbob 1001 pa56\n", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::TempDir dir;
        writeAccounts(dir.file("accounts"), c.content, c.mode);
        ServerProcess server({"--accounts", dir.file("accounts")}, dir.file("stderr"));
        ASSERT_TRUE(server.started());
        EXPECT_EQ(server.waitExit(), 2);
        // Output left in the pipe would still be readable after the exit, so an empty result shows
        // that no line was printed.
        EXPECT_EQ(server.readLine(std::chrono::milliseconds(100)), "");
        EXPECT_EQ(readFile(dir.file("stderr")).find("pa55"), std::string::npos);
    }
    // A repeated line is named with both line numbers.
    ZefTest::TempDir dir;
    writeAccounts(dir.file("accounts"), "alice 1001 pa55\n\nbob 1001 pa56\n", 0600);
    ServerProcess server({"--accounts", dir.file("accounts")}, dir.file("stderr"));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitExit(), 2);
    const std::string log = readFile(dir.file("stderr"));
    EXPECT_NE(log.find(dir.file("accounts") + ":3: uid 1001 is already on line 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("pa56"), std::string::npos);
}

TEST(ZefTestServerProcess, ServesAGeneratedWorldAndNamesItsHttpSide) {
    ZefTest::TempDir dir;
    writeAccounts(dir.file("accounts"), "alice 1001 s3cret\n", 0600);
    ServerProcess server({"--accounts", dir.file("accounts"), "--world", "25", "--status-pushes", "0.5",
                          "--drop-every", "60", "--garbage-every", "1000"},
                         dir.file("stderr"));
    ASSERT_TRUE(server.started());
    // The order of these reads matters: the login address is printed first, the HTTP address
    // second and the config lines after that.
    const std::string listening = server.readLine();
    ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    const std::string http = server.readLine();
    ASSERT_EQ(http.rfind("http 127.0.0.1:", 0), 0u) << http;
    EXPECT_NE(http, "http 127.0.0.1:0");
    std::vector<std::string> config;
    // Nothing marks the end of the config lines and the running server keeps stdout open, so the
    // list ends when no line comes in time: 5 seconds for the first, 500 ms for each later one.
    for (std::string line = server.readLine(std::chrono::seconds(5)); !line.empty();
         line = server.readLine(std::chrono::milliseconds(500))) {
        config.push_back(line);
    }
    const std::string base = "http://" + http.substr(5);
    EXPECT_NE(std::find(config.begin(), config.end(), "config 1023 " + base + "/avatar/"), config.end());
    EXPECT_NE(std::find(config.begin(), config.end(), "config 1082 " + base + "/app/lite_info_list"), config.end());

    Client client(listening.substr(std::string("listening ").size()));
    ASSERT_TRUE(client.connect());
    PrepareArgs args;
    args.account = "alice";
    ASSERT_EQ(client.signIn(args, "s3cret").uid(), 1001u);
    Answer uids = client.call(321);
    ASSERT_TRUE(uids.arrived);
    ZefData::BuddyUidListGetReply reply;
    ASSERT_TRUE(reply.ParseFromString(uids.body));
    // The count given to --world comes back as alice's number of buddies, and the log line below
    // has to report the same 25.
    EXPECT_EQ(reply.uids_size(), 25);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
    const std::string log = readFile(dir.file("stderr"));
    EXPECT_NE(log.find("cmd=321 err=0 list=buddy_uids sent=25"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(ZefTestServerProcess, RefusesABadWorldOrOptionWithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string world;       // written to the world file when not empty
        std::string expected;    // in stderr; after the world file's name when it starts with ':'
    } cases[] = {
        {"syntax", {"--world-file", "@"}, "{\n  \"users\": [\n}", ":3: "},
        {"key", {"--world-file", "@"}, "{\"users\": [{\"uid\": \"x\"}]}", ":1: users[0].uid: expected an unsigned number"},
        {"world uid of an account", {"--world-file", "@"}, "{\"users\": [{\"uid\": 1001}]}", "uid 1001 is taken"},
        {"missing file", {"--world-file", "/nonexistent/w.json"}, "", "/nonexistent/w.json: cannot be read"},
        {"both worlds", {"--world", "3", "--world-file", "@"}, "{}", "--world and --world-file exclude each other"},
        {"world not a number", {"--world", "lots"}, "", "bad value for --world: lots"},
        {"negative rate", {"--status-pushes", "-1"}, "", "bad value for --status-pushes"},
        {"zero garbage", {"--garbage-every", "0"}, "", "bad value for --garbage-every: 0"},
        {"unknown option", {"--worlds", "3"}, "", "unrecognised option '--worlds'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::TempDir dir;
        writeAccounts(dir.file("accounts"), "alice 1001 pa55\n", 0600);
        std::vector<std::string> args{"--accounts", dir.file("accounts")};
        // The temporary directory exists only inside the loop, so the table writes "@" where the
        // path of the world file belongs.
        for (const std::string& a : c.args) args.push_back(a == "@" ? dir.file("w.json") : a);
        if (!c.world.empty()) std::ofstream(dir.file("w.json")) << c.world;
        ServerProcess server(args, dir.file("stderr"));
        ASSERT_TRUE(server.started());
        EXPECT_EQ(server.waitExit(), 2);
        const std::string log = readFile(dir.file("stderr"));
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        // Such an expectation begins with a line number, so it is searched again with the path in
        // front, as in "<dir>/w.json:3: ", to make sure the message names the right file.
        if (c.expected[0] == ':') {
            EXPECT_NE(log.find(dir.file("w.json") + c.expected), std::string::npos) << log;
        }
    }
}

TEST(ZefTestServerProcess, HelpListsEveryOption) {
    ZefTest::TempDir dir;
    ServerProcess server({"--help"}, dir.file("stderr"));
    ASSERT_TRUE(server.started());
    // Stdout is drained before waiting for the exit; a child whose help text filled the pipe would
    // block on writing and never end.
    const std::string help = server.readAll();
    EXPECT_EQ(server.waitExit(), 0);
    // The space after "--world" keeps "--world-file" from satisfying that entry. The two quoted
    // keys check that the help also describes the world file.
    for (const char* option : {"--accounts", "--port", "--http-port", "--min-version", "--world ", "--world-file",
                               "--status-pushes", "--drop-every", "--kick-after", "--reply-delay", "--garbage-every",
                               "--help", "\"discussions\"", "\"users\""}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
