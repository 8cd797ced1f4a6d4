#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/setup/HostSetup.h"

namespace ZefApp {

// Exit code of a refused command line or password.
constexpr int kExitUsage = 2;

// What the command line asks zefhost to do.
struct Settings {
    ZefHost::HostOptions host;
    bool help = false;
    bool verbose = false;
    bool watchSignals = false;
    std::string dataFilesDir;
    // --encode-data-file (1) or --decode-data-file (-1), with its two files.
    int convert = 0;
    std::string convertIn, convertOut;
    // Signing in.
    std::vector<std::string> servers;
    std::string account;
    std::string passwordFile;
    bool passwordStdin = false;
    // Holding the session: for sessionSeconds (0: until a signal), when `session` is set.
    bool session = false;
    uint32_t sessionSeconds = 0;
    // Buddy status changes are summed into one line at most this often (seconds).
    uint32_t statusEvery = 1;
    // Values the servers tune, put into the configuration store before the module loads:
    // texts by id (--config), and the reconnect delay brackets (empty: leave them alone).
    std::vector<std::pair<uint32_t, std::string>> serverTexts;
    std::vector<int32_t> reconnectDelays;
};

// Reads the command line into `out`. False, with one line in `error` that names the option, when
// a value or a combination is refused; nothing has started then.
bool parseCommandLine(int argc, const char* const* argv, Settings& out, std::string& error);

// The usage text with every option.
void printHelp(std::FILE* to);

}  // namespace ZefApp
