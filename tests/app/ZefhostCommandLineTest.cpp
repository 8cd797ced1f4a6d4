// zefhost refuses bad command lines and password files before anything starts: one line that
// names the option (or the file) and exit code 2.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using ZefTest::readFile;
using ZefTest::writeFile;

// The message is looked for anywhere in stderr, so it may be just a part of the line, as with "an
// IPv6 address goes in brackets". A "DIR/" in it is expanded the same way as in the arguments.
struct Refusal {
    std::vector<std::string> args;  // "DIR/" at the start of an argument stands for the scratch folder
    std::string message;            // what the one line on stderr says after "zefhost: "
};

TEST(ZefhostCommandLine, RefusedValuesNameTheOptionAndStartNothing) {
    ZefTest::TempDir dir;
    const std::string folder = dir.path() + "/";
    // Each password file differs from this good one in one respect, so it is clear which check
    // refused it: "open" has the same text but mode 0644, and "empty" holds a lone line break,
    // which counts as no password although the file is one byte long.
    writeFile(dir.file("password"), "secret\n", 0600);
    writeFile(dir.file("open"), "secret\n", 0644);
    writeFile(dir.file("empty"), "\n", 0600);
    // A password file is one short line; this one is not (and was once read whole).
    writeFile(dir.file("huge"), std::string(100 * 1024, 'x'), 0600);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
    // program that opened it like a plain file would hang instead of refusing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The link leads to the good password file, so the link itself is the one possible reason for
    // a refusal.
    ASSERT_EQ(::symlink(dir.file("password").c_str(), dir.file("link").c_str()), 0);
    // The file option stands last because withPassword appends its value right behind it.
    const std::vector<std::string> signIn = {"--server", "127.0.0.1:1", "--account", "demo", "--password-file"};
    auto withPassword = [&](const std::string& file) {
        std::vector<std::string> args = signIn;
        args.push_back("DIR/" + file);
        return args;
    };
    const std::string serverValue = "--server needs HOST:PORT with a port from 1 to 65535";
    // Several values sit right at a limit: 4294967296 is one above the highest id, 999 one below
    // the lowest config id, and port 0 one below the lowest port. "1,,2" and "1,2," each hold an
    // empty entry, and "1082" is in range but has no "=TEXT".
    const std::vector<Refusal> cases = {
        {{"--server", "127.0.0.1"}, serverValue},
        {{"--server", "127.0.0.1:0"}, serverValue},
        {{"--server", "127.0.0.1:70000"}, serverValue},
        {{"--server", "abc"}, serverValue},
        {{"--server", ""}, serverValue},
        {{"--server", "::1:5000"}, "an IPv6 address goes in brackets"},
        {{"--server", "[::1:5000"}, serverValue},
        {{"--server", "[not-v6]:5000"}, serverValue},
        {{"--server"}, "--server needs a value (HOST:PORT)"},
        {{"--data", ""}, "--data needs a folder, not an empty value"},
        {{"--data", "a", "--data", "b"}, "--data is given more than once"},
        {{"--data", "--verbose"}, "--data needs a value (DIR)"},
        {{"--module-dir", ""}, "--module-dir needs a folder"},
        {{"--app-id", "0"}, "--app-id needs a number from 1 to 4294967295"},
        {{"--app-id", "-1"}, "--app-id needs a number from 1 to 4294967295"},
        {{"--app-id", "x"}, "--app-id needs a number from 1 to 4294967295"},
        {{"--app-id", "4294967296"}, "--app-id needs a number from 1 to 4294967295"},
        {{"--app-version", "1e3"}, "--app-version needs a number from 0 to 4294967295"},
        {{"--session", "-5", "--server", "127.0.0.1:1"}, "--session needs a number from 0 to 4294967295"},
        {{"--session", "5"}, "--session needs --server"},
        {{"--status-every", "0"}, "--status-every needs a number from 1 to 86400"},
        {{"--reconnect-delays", "2,1"}, "--reconnect-delays needs ascending seconds"},
        {{"--reconnect-delays", "1,,2"}, "--reconnect-delays needs ascending seconds"},
        {{"--reconnect-delays", "1,2,"}, "--reconnect-delays needs ascending seconds"},
        {{"--config", "999=x"}, "--config needs ID=TEXT with an id from 1000 to 1199"},
        {{"--config", "1082"}, "--config needs ID=TEXT with an id from 1000 to 1199"},
        {{"--voice", "loud"}, "--voice takes auto, pulse or simulated"},
        {{"--sound", "pulse"}, "--sound takes auto, server or none"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--no-such-option"}, "unknown option --no-such-option"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--encode-data-file", "in"}, "--encode-data-file needs two files, IN and OUT"},
        {{"--password", "hunter2"}, "--password is not taken: other users can read the command line"},
        {{"--account", "demo"}, "--account needs --server"},
        {{"--server", "127.0.0.1:1", "--password-stdin"}, "--server needs --account"},
        {{"--server", "127.0.0.1:1", "--account", "demo"}, "--server needs --password-file or --password-stdin"},
        {withPassword("fifo"), "password file DIR/fifo is not a regular file"},
        {withPassword("huge"), "password file DIR/huge is too large"},
        {withPassword("link"), "password file DIR/link is a symbolic link"},
        {withPassword("open"), "password file DIR/open must not be accessible by others (mode 0600)"},
        {withPassword("empty"), "password file DIR/empty is empty"},
        {withPassword("missing"), "cannot read password file DIR/missing"},
    };
    // The test never creates this folder, so finding it later proves that a run went past the
    // checks. All cases share the path: once one run makes it, the cases after it fail too.
    const std::string data = dir.file("data");
    for (const Refusal& refusal : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& arg : refusal.args) {
            // "DIR/fifo" is passed on as the scratch path plus "fifo", while the failure text
            // keeps the short form. An argument shorter than four characters, even an empty one,
            // just compares unequal.
            args.push_back(arg.compare(0, 4, "DIR/") == 0 ? folder + arg.substr(4) : arg);
            shown += "'" + arg + "' ";
        }
        // Without --data of its own, a run that started anything would make this folder.
        bool ownData = false;
        // A case that brings its own --data must not get a second one, or the refusal of a
        // repeated option could hide the message it is after.
        for (const std::string& arg : args) ownData = ownData || arg == "--data";
        // The pair goes in front because some cases end in an option without its value. Behind
        // {"--server"}, an appended "--data" would no longer leave that option last.
        if (!ownData) args.insert(args.begin(), {"--data", data});
        ZefTest::ChildProcess run("zefhost", args, {false, dir.file("out")}, dir.file("err"));
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.waitExit(std::chrono::seconds(60)), 2) << shown;
        std::string expected = refusal.message;
        // Replacing the first "DIR/" is enough, since no message in the table holds more than one.
        // The program prints the full path it was given.
        const size_t at = expected.find("DIR/");
        if (at != std::string::npos) expected.replace(at, 4, folder);
        const std::string err = readFile(dir.file("err"));
        // With a start position of 0, rfind can match only at the very beginning. Together with
        // the count of line breaks below, this pins stderr to a single line with the program's
        // name in front.
        EXPECT_EQ(err.rfind("zefhost: ", 0), 0u) << shown << err;
        EXPECT_NE(err.find(expected), std::string::npos) << shown << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << err;
        EXPECT_EQ(readFile(dir.file("out")), "") << shown;
        EXPECT_NE(::access(data.c_str(), F_OK), 0) << shown << ": the data folder was made";
    }
}

TEST(ZefhostCommandLine, GoodValuesPassTheChecks) {
    // Each ends at the password file, which is missing: the command line itself was taken.
    ZefTest::TempDir dir;
    // These lie on the allowed side of the limits: ports 1 and 65535, app id 4294967295, session
    // 0. They also show that --server may be repeated, unlike --data, and that a value may follow
    // "=". Each list needs at least two entries, because the failure text prints args[1].
    const std::vector<std::vector<std::string>> accepted = {
        {"--server", "127.0.0.1:1"},
        {"--server", "localhost:65535"},
        {"--server", "[::1]:5000", "--server", "example.org:80"},
        {"--server", "127.0.0.1:1", "--session", "0", "--status-every", "60", "--reconnect-delays", "1,2"},
        {"--server=127.0.0.1:1", "--app-id", "4294967295", "--data=" + dir.file("data")},
        {"--server", "127.0.0.1:1", "--sound", "none", "--voice", "simulated"},
    };
    for (std::vector<std::string> args : accepted) {
        args.insert(args.end(), {"--account", "demo", "--password-file", dir.file("missing")});
        ZefTest::ChildProcess run("zefhost", args, {false, dir.file("out")}, dir.file("err"));
        // A refused command line exits with 2 as well, so the status alone doesn't show that the
        // values were taken. The message about the password file does.
        EXPECT_EQ(run.waitExit(std::chrono::seconds(60)), 2) << args[1];
        EXPECT_NE(readFile(dir.file("err")).find("cannot read password file"), std::string::npos)
            << args[1] << ": " << readFile(dir.file("err"));
    }
}

}  // namespace
