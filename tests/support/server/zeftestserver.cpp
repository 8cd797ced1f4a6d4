// zeftestserver: a local server that plays the other side of a whole session (the login
// exchange, the session commands and the user's social world, pushes and faults, and an HTTP
// side for the downloads), for running zefhost and the tests against. Not a real server:
// accounts come from a file, the world from a generator or a file, and everything lives in
// memory until it stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SessionServer.h"

namespace po = boost::program_options;

namespace {

// Exit status for anything wrong with what the caller supplied: options, the accounts file, the
// world file, or an account the server refuses. An exception while the server is set up or runs
// gives 1 instead, and a stop by signal gives 0.
constexpr int kExitUsage = 2;
// Upper bounds that keep a mistyped value from freezing the machine.
constexpr unsigned long long kMostBuddies = 1000000;
constexpr double kMostPushesPerSecond = 100000;
// In seconds, so one day; as milliseconds it is 86400000, which fits easily in the long long that
// main casts to.
constexpr double kLongestInterval = 86400;

const char* const kUsage = "Usage: zeftestserver --accounts FILE [options]";

// The options are streamed into a string first because printf needs a C string. That text and the
// JSON form are passed as %s arguments, so a percent sign inside them is printed as it stands.
void printHelp(const po::options_description& options) {
    std::ostringstream text;
    text << options;
    std::printf(
        "%s\n"
        "\n"
        "Serves the login exchange, the session commands and a social world (buddies with\n"
        "statuses, tags, discussions, settings, games, the start-up reply) on 127.0.0.1 until\n"
        "SIGINT or SIGTERM, and an HTTP side on a second port for avatars, the avatar upload,\n"
        "the application list, game icons and theme images. SIGUSR1 closes every signed-in\n"
        "connection at once (a drop on demand). Prints \"listening 127.0.0.1:PORT\",\n"
        "then \"http 127.0.0.1:PORT\" and one line \"config ID VALUE\" per configuration value that\n"
        "points a client at the HTTP side; logs each command, push and fault to stderr (never a\n"
        "password, key or token).\n"
        "\n"
        "%s\n"
        "Without --world or --world-file every account has an empty world (no buddies).\n"
        "\n%s",
        kUsage, text.str().c_str(), ZefTest::World::jsonForm());
}

// Accepts plain decimal digits only, which shuts out the leading blanks and signs that strtoull
// alone would take ("-1" would wrap to a huge number). The longest 64-bit value,
// 18446744073709551615, has 20 digits, hence the length limit. `out` may be written even when the
// result is false: "70000" with a max of 65535 leaves 70000 there, so use it only after true.
bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // strtoull reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first. Twenty nines pass the digit check above and are caught here as
    // ERANGE.
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

// A non-negative decimal number ("2", "0.5").
bool parseNumber(const std::string& text, double max, double& out) {
    // The character set keeps out forms strtod would otherwise accept: signs, exponents,
    // hexadecimal, "inf" and "nan".
    if (text.empty() || text.size() > 32 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // The end check catches what the character set lets through: "1.2.3" stops at the second dot,
    // and "." converts nothing, so in both cases `end` falls short of the end of the text.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out) && out >= 0 && out <= max;
}

// Reads the accounts file; false with the reason in `error` (which never quotes a password).
bool readAccounts(const std::string& path, std::vector<ZefTest::LoginServer::Account>& accounts,
                  std::string& error) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
    // check below could refuse it. For a regular file the flag makes no difference.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Type and mode are taken from the open descriptor, not the path, so they describe the very
    // file that is read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    // It holds passwords in the clear: refuse it while others may read or change it.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        // The mask 07777 leaves at most four octal digits, so the text and its terminator fit.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": mode " + mode + " lets group or others in; use 0600 or stricter";
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply tried again; other
        // errors give up the whole file instead of parsing a part of it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            error = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);

    std::istringstream lines(content);
    std::string line;
    int number = 0;
    std::map<std::string, int> names;
    std::map<unsigned long long, int> uids;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the numbers in the error messages
        // match what an editor shows.
        ++number;
        // Files with CRLF line ends would otherwise leave a carriage return at the end of each
        // password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line.substr(first));
        ZefTest::LoginServer::Account account;
        std::string uidText;
        unsigned long long uid = 0;
        // Extraction splits at white space, so an account name cannot contain blanks.
        fields >> account.account >> uidText;
        // Only the blanks before the password are dropped; those inside it or at its end belong to
        // it. "alice 1001 my pass" gives account "alice", uid 1001 and password "my pass". If the
        // line ends after the uid, the password stays empty and the check below refuses the line.
        std::getline(fields >> std::ws, account.password);
        const std::string at = path + ":" + std::to_string(number) + ": ";
        if (account.account.empty() || !parseUnsigned(uidText, ~0ull, uid) || uid == 0 || account.password.empty()) {
            error = at + "expected \"account uid password\"";
            return false;
        }
        // Two lines for one account would leave it unclear which password signs it in.
        if (names.count(account.account) != 0) {
            error = at + "account " + account.account + " is already on line " + std::to_string(names[account.account]);
            return false;
        }
        // Compared as numbers, not as text, so "7" and "007" count as the same uid.
        if (uids.count(uid) != 0) {
            error = at + "uid " + uidText + " is already on line " + std::to_string(uids[uid]);
            return false;
        }
        names[account.account] = number;
        uids[uid] = number;
        account.uid = uid;
        // Entries are appended as they are read, so after a failure on a later line the vector
        // still holds the earlier ones; main exits in that case and does not use them.
        accounts.push_back(account);
    }
    if (accounts.empty()) {
        error = path + ": no accounts";
        return false;
    }
    return true;
}

// Returns the exit status so that main can report and leave in one statement.
int usage(const std::string& message) {
    std::fprintf(stderr, "zeftestserver: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

}  // namespace

// Works in a fixed order: option values are checked before any file is opened, accounts and world
// are loaded before a server exists, and signals are blocked before its threads start. Nothing
// goes to stdout until every account has been added.
int main(int argc, char** argv) {
    po::options_description options("Options");
    options.add_options()
        ("accounts", po::value<std::string>()->value_name("FILE"),
         "one account a line: \"account uid password\" (the password is the rest of the line); "
         "empty lines and lines starting with # are skipped; an account name or uid on two lines "
         "is refused. The file must not be readable by group or others (0600)")
        ("port", po::value<std::string>()->value_name("N"), "port to listen on (default 0: a free port)")
        ("http-port", po::value<std::string>()->value_name("N"), "port of the HTTP side (default 0: a free port)")
        ("min-version", po::value<std::string>()->value_name("N"), "prepares with a client version below N get result 104")
        ("world", po::value<std::string>()->value_name("N"),
         "a generated world of N buddies for every account (the same on every run): about a third "
         "online, some playing; a few tags and discussions, more with more buddies")
        ("world-file", po::value<std::string>()->value_name("FILE"),
         "a world from a JSON file (form below); a bad file is refused with its line or key")
        ("status-pushes", po::value<std::string>()->value_name("RATE"),
         "buddy status changes (online, offline, games) pushed per second while a client is signed in")
        ("drop-every", po::value<std::string>()->value_name("SECONDS"),
         "close every signed-in connection at this interval (the client signs in again)")
        ("kick-after", po::value<std::string>()->value_name("SECONDS"),
         "push the kick to each connection this long after its login")
        ("reply-delay", po::value<std::string>()->value_name("MS"), "send every reply this many milliseconds late")
        ("garbage-every", po::value<std::string>()->value_name("N"),
         "answer every Nth request (the login exchange excepted) with an unparsable body")
        ("help,h", "show this help and exit");

    po::variables_map vm;
    try {
        // Every option with a value is declared as a string, so the number checks are left to the
        // parsers above; what throws here is a malformed command line, such as an unknown option
        // or a missing value.
        po::store(po::command_line_parser(argc, argv).options(options).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        return usage(e.what());
    }
    // Answered before the required options are checked, so --help works on its own.
    if (vm.count("help")) {
        printHelp(options);
        return 0;
    }
    if (!vm.count("accounts")) return usage("--accounts FILE is required");
    if (vm.count("world") && vm.count("world-file")) return usage("--world and --world-file exclude each other");

    auto text = [&](const char* name) { return vm.count(name) ? vm[name].as<std::string>() : std::string(); };
    ZefTest::SessionServer::Options serverOptions;
    // Scratch variables shared by all the option blocks below; each holds a meaningful value only
    // right after its own successful parse.
    unsigned long long number = 0;
    double real = 0;
    if (vm.count("port")) {
        // The limit of 65535 is what makes the narrowing cast to uint16_t below lossless.
        if (!parseUnsigned(text("port"), 65535, number)) return usage("bad value for --port: " + text("port"));
        serverOptions.port = static_cast<uint16_t>(number);
    }
    if (vm.count("http-port")) {
        if (!parseUnsigned(text("http-port"), 65535, number)) return usage("bad value for --http-port: " + text("http-port"));
        serverOptions.httpPort = static_cast<uint16_t>(number);
    }
    if (vm.count("min-version")) {
        if (!parseUnsigned(text("min-version"), 0xFFFFFFFFull, number)) {
            return usage("bad value for --min-version: " + text("min-version"));
        }
        serverOptions.minVersion = static_cast<uint32_t>(number);
    }
    if (vm.count("status-pushes")) {
        if (!parseNumber(text("status-pushes"), kMostPushesPerSecond, real)) {
            return usage("bad value for --status-pushes: " + text("status-pushes"));
        }
        serverOptions.statusPushesPerSecond = real;
    }
    const std::pair<const char*, std::chrono::milliseconds*> intervals[] = {
        {"drop-every", &serverOptions.dropEvery}, {"kick-after", &serverOptions.kickAfter}};
    for (const auto& interval : intervals) {
        if (!vm.count(interval.first)) continue;
        // Refuses zero and anything that the cast to whole milliseconds would cut to zero: 0.0005
        // seconds is 0.5 ms and is refused, while 0.5 seconds becomes 500 ms.
        if (!parseNumber(text(interval.first), kLongestInterval, real) || real * 1000 < 1) {
            return usage(std::string("bad value for --") + interval.first + ": " + text(interval.first));
        }
        *interval.second = std::chrono::milliseconds(static_cast<long long>(real * 1000));
    }
    if (vm.count("reply-delay")) {
        if (!parseUnsigned(text("reply-delay"), 600000, number)) return usage("bad value for --reply-delay: " + text("reply-delay"));
        serverOptions.replyDelay = std::chrono::milliseconds(number);
    }
    if (vm.count("garbage-every")) {
        // Zero passes the parser but has no meaning as "every Nth request", so it is refused
        // separately.
        if (!parseUnsigned(text("garbage-every"), 0xFFFFFFFFull, number) || number == 0) {
            return usage("bad value for --garbage-every: " + text("garbage-every"));
        }
        serverOptions.garbageEvery = static_cast<unsigned>(number);
    }
    // A long-running server keeps no packets for tests.
    serverOptions.record = false;

    std::vector<ZefTest::LoginServer::Account> accounts;
    std::string error;
    if (!readAccounts(text("accounts"), accounts, error)) {
        std::fprintf(stderr, "zeftestserver: %s\n", error.c_str());
        return kExitUsage;
    }
    ZefTest::World world;
    if (vm.count("world-file")) {
        if (!ZefTest::World::load(text("world-file"), world, error)) {
            std::fprintf(stderr, "zeftestserver: %s\n", error.c_str());
            return kExitUsage;
        }
    } else {
        if (vm.count("world") && !parseUnsigned(text("world"), kMostBuddies, number)) {
            return usage("bad value for --world: " + text("world"));
        }
        // `number` may still hold another option's value here (8080 after --port 8080), so without
        // --world the size must be an explicit 0.
        world = ZefTest::World::generate(vm.count("world") ? static_cast<size_t>(number) : 0);
    }

    // Blocked before the server's threads start, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking SIGUSR1 matters as well: its default action would end the process instead of
    // dropping connections.
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int received = 0;
    try {
        ZefTest::SessionServer server(std::move(world), serverOptions);
        // Log lines go to stderr, which leaves stdout to the address and config lines that a
        // calling program reads.
        server.setLogSink([](const std::string& line) { std::fprintf(stderr, "zeftestserver: %s\n", line.c_str()); });
        for (const auto& account : accounts) {
            if (!server.addAccount(account, error)) {
                std::fprintf(stderr, "zeftestserver: %s\n", error.c_str());
                return kExitUsage;
            }
        }
        std::printf("listening %s\n", server.address().c_str());
        std::printf("http 127.0.0.1:%u\n", static_cast<unsigned>(server.httpPort()));
        for (const auto& value : server.clientConfig()) {
            std::printf("config %u %s\n", static_cast<unsigned>(value.first), value.second.c_str());
        }
        // Into a pipe or file stdout is fully buffered, so without the flush a program waiting for
        // these lines would see nothing while the server runs.
        std::fflush(stdout);
        // SIGUSR1 drops the signed-in connections when the caller wants it, not on a timer.
        while (sigwait(&stopSignals, &received) != 0 || received == SIGUSR1) {
            if (received == SIGUSR1) server.dropSignedIn();
            // Cleared so that a failing sigwait, which also repeats the loop, cannot be taken for
            // another SIGUSR1 and drop the connections again.
            received = 0;
        }
        // Reached only with SIGINT or SIGTERM; the server is destroyed on leaving the try block,
        // after this line is logged.
        std::fprintf(stderr, "zeftestserver: stopping (signal %d)\n", received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zeftestserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
