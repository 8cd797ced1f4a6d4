// zeftestserver: a local server for the login exchange and the session commands, for running
// zefhost and the tests against. Not a real server: accounts come from a file, tokens live in
// memory and are gone when it stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LoginServer.h"

namespace {

constexpr int kExitUsage = 2;

void printHelp() {
    std::printf(
        "Usage: zeftestserver --accounts FILE [--port N] [--min-version N]\n"
        "\n"
        "Serves the login exchange and the session commands on 127.0.0.1 until SIGINT or SIGTERM.\n"
        "Prints \"listening 127.0.0.1:PORT\" once it accepts connections; logs each command and\n"
        "its result to stderr (never a password, key or token).\n"
        "\n"
        "Options:\n"
        "  --accounts FILE   one account a line: \"account uid password\" (the password is the\n"
        "                    rest of the line), each account and uid once; empty lines and\n"
        "                    lines starting with # are skipped. The file must not be readable\n"
        "                    by group or others (0600)\n"
        "  --port N          port to listen on (default 0: a free port)\n"
        "  --min-version N   prepares with a client version below N get result 104\n"
        "  -h, --help        show this help and exit\n");
}

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

// Reads the accounts file; false with the reason in `error` (which never quotes a password).
bool readAccounts(const std::string& path, std::vector<ZefTest::LoginServer::Account>& accounts,
                  std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    // It holds passwords in the clear: refuse it while others may read or change it.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": mode " + mode + " lets group or others in; use 0600 or stricter";
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
    std::vector<int> lineNumbers;  // the line of each account read
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line.substr(first));
        ZefTest::LoginServer::Account account;
        std::string uidText;
        unsigned long long uid = 0;
        fields >> account.account >> uidText;
        std::getline(fields >> std::ws, account.password);
        if (account.account.empty() || !parseUnsigned(uidText, ~0ull, uid) || uid == 0 ||
            account.password.empty()) {
            error = path + ":" + std::to_string(number) + ": expected \"account uid password\"";
            return false;
        }
        account.uid = uid;
        // A second line for an account or a uid would silently replace or shadow the first.
        const auto firstLine = [&](auto same) -> int {
            for (size_t i = 0; i < accounts.size(); ++i)
                if (same(accounts[i])) return lineNumbers[i];
            return 0;
        };
        const int sameAccount = firstLine([&](const auto& a) { return a.account == account.account; });
        const int sameUid = firstLine([&](const auto& a) { return a.uid == account.uid; });
        if (sameAccount != 0 || sameUid != 0) {
            error = path + ":" + std::to_string(number) + ": " + (sameAccount != 0 ? "account" : "uid") +
                    " already given on line " + std::to_string(sameAccount != 0 ? sameAccount : sameUid);
            return false;
        }
        accounts.push_back(account);
        lineNumbers.push_back(number);
    }
    if (accounts.empty()) {
        error = path + ": no accounts";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string accountsPath;
    unsigned long long port = 0;
    unsigned long long minVersion = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            printHelp();
            return 0;
        }
        const bool known = arg == "--accounts" || arg == "--port" || arg == "--min-version";
        if (!known) {
            std::fprintf(stderr, "zeftestserver: unknown option %s (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zeftestserver: %s needs a value\n", arg.c_str());
            return kExitUsage;
        }
        const std::string value = argv[++i];
        if (arg == "--accounts") {
            accountsPath = value;
        } else if (arg == "--port" ? !parseUnsigned(value, 65535, port)
                                   : !parseUnsigned(value, 0xFFFFFFFFull, minVersion)) {
            std::fprintf(stderr, "zeftestserver: bad value for %s\n", arg.c_str());
            return kExitUsage;
        }
    }
    if (accountsPath.empty()) {
        std::fprintf(stderr, "zeftestserver: --accounts FILE is required (see --help)\n");
        return kExitUsage;
    }
    std::vector<ZefTest::LoginServer::Account> accounts;
    std::string error;
    if (!readAccounts(accountsPath, accounts, error)) {
        std::fprintf(stderr, "zeftestserver: %s\n", error.c_str());
        return kExitUsage;
    }

    // Blocked before the server's thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int received = 0;
    try {
        ZefTest::LoginServer server(static_cast<uint16_t>(port));
        server.setLogSink([](const std::string& line) { std::fprintf(stderr, "zeftestserver: %s\n", line.c_str()); });
        server.setMinimumVersion(static_cast<uint32_t>(minVersion));
        for (const auto& account : accounts) server.addAccount(account);
        std::printf("listening %s\n", server.address().c_str());
        std::fflush(stdout);
        while (sigwait(&stopSignals, &received) != 0) {
        }
        std::fprintf(stderr, "zeftestserver: stopping (signal %d)\n", received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zeftestserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
