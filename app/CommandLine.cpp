/*
 * Turns the argument vector into a Settings and prints the help, both from the one table in
 * options(). describe() hands that table to boost::program_options, which splits the words;
 * parseCommandLine then looks up the entry of each parsed option and calls its Apply, which checks
 * the values and stores them, in the order given. An Apply is made by a factory such as text or
 * number, or is a function such as takeServer. checkCombination judges the settings together at
 * the end. The first refusal ends the parse, and what was stored before it stays in `out`, so
 * `out` is meaningful only after true.
 */
#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/program_options.hpp>

#include "host/net/ServerAddress.h"

namespace ZefApp {

namespace {

namespace po = boost::program_options;

// Stores the values of one use of an option; false with the reason, a sentence that follows the
// option's name ("needs a number from 1 to 9").
using Apply = std::function<bool(const std::vector<std::string>& values, Settings& out, std::string& why)>;

// One option: the whole table below is what the parser accepts, what --help lists and how each
// value is checked, so a new option is one entry.
struct Option {
    const char* name;   // long name without "--"
    char shortName;     // 0: none
    const char* value;  // what it takes ("DIR"); nullptr: a switch
    unsigned tokens;    // values per use: 0, 1 or 2
    // Unless this is set, parseCommandLine refuses a second use. The repeatable options append to
    // a vector in Settings, where the others overwrite one field.
    bool repeatable;
    std::string help;
    // May read values[0] without a test when `value` is set, because parseCommandLine refuses a
    // use without a value first. A fixed count above one is the Apply's own to check.
    Apply apply;
};

// Takes plain decimal digits only. strtoull alone would skip leading spaces and accept a sign, so
// "-1" would come back as a huge number. Leading zeros pass ("007" is 7), and `out` is written
// only on success.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits; longer text is refused even
    // if it is all zeros.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // On overflow strtoull returns the largest value, which is also a valid result, so only errno
    // tells the two apart, and it must be cleared first. 99999999999999999999 has 20 digits,
    // passes the length test and is caught here.
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || n > max) return false;
    out = n;
    return true;
}

// The quotes keep an empty or blank value visible in a message.
std::string quoted(const std::string& value) { return "'" + value + "'"; }

// A text that must not be empty, stored through `store`.
Apply text(const char* what, std::function<void(Settings&, const std::string&)> store) {
    // Captured by value, because the Apply lives in the static table long after this call has
    // returned.
    return [what, store](const std::vector<std::string>& values, Settings& out, std::string& why) {
        if (values[0].empty()) {
            why = std::string("needs ") + what + ", not an empty value";
            return false;
        }
        store(out, values[0]);
        return true;
    };
}

// A decimal number from `min` to `max`.
Apply number(uint32_t min, uint32_t max, std::function<void(Settings&, uint32_t)> store) {
    return [min, max, store](const std::vector<std::string>& values, Settings& out, std::string& why) {
        uint64_t n = 0;
        // parseNumber knows only an upper bound, so the lower one is tested here: with a range of
        // 1 to 86400, 0 parses but is refused. As `max` is a uint32_t, the cast below loses
        // nothing.
        if (!parseNumber(values[0], max, n) || n < min) {
            why = "needs a number from " + std::to_string(min) + " to " + std::to_string(max) + ", not " +
                  quoted(values[0]);
            return false;
        }
        store(out, static_cast<uint32_t>(n));
        return true;
    };
}

// For switches: there is no value to look at, so this Apply cannot refuse.
Apply flag(std::function<void(Settings&)> store) {
    return [store](const std::vector<std::string>&, Settings& out, std::string&) {
        store(out);
        return true;
    };
}

Apply dataFileConversion(int direction) {
    return [direction](const std::vector<std::string>& values, Settings& out, std::string& why) {
        // The parser hands over as many words as follow the option, so the count is checked here:
        // "a b" passes, while "a" and "a b c" are refused.
        if (values.size() != 2 || values[0].empty() || values[1].empty()) {
            why = "needs two files, IN and OUT";
            return false;
        }
        // A nonzero direction also makes parseCommandLine skip the check of combinations.
        out.convert = direction;
        out.convertIn = values[0];
        out.convertOut = values[1];
        return true;
    };
}

// The address is split only to check it. The text is kept as typed, so whoever connects has to
// split it again; the order of the uses is the order of out.servers.
bool takeServer(const std::vector<std::string>& values, Settings& out, std::string& why) {
    std::string host, reason;
    uint16_t port = 0;
    if (!Net::splitServerAddress(values[0], host, port, &reason)) {
        why = "needs HOST:PORT with a port from 1 to 65535 (an IPv6 address in brackets: [::1]:PORT), not " +
              quoted(values[0]) + ": " + reason;
        return false;
    }
    out.servers.push_back(values[0]);
    return true;
}

// Words are compared exactly, so "Pulse" is refused. A further kind needs a branch here, its word
// in the refusal and its mention in the help text of options().
bool takeVoice(const std::vector<std::string>& values, Settings& out, std::string& why) {
    if (values[0] == "auto") {
        out.host.voiceBackend = ZefVoice::VoiceBackend::Default;
    } else if (values[0] == "pulse") {
        out.host.voiceBackend = ZefVoice::VoiceBackend::Pulse;
    } else if (values[0] == "simulated") {
        out.host.voiceBackend = ZefVoice::VoiceBackend::Simulated;
    } else {
        why = "takes auto, pulse or simulated, not " + quoted(values[0]);
        return false;
    }
    return true;
}

// Same pattern as takeVoice with its own words: "server" is valid here but not there, and "pulse"
// the other way round.
bool takeSound(const std::vector<std::string>& values, Settings& out, std::string& why) {
    if (values[0] == "auto") {
        out.host.sound = Sound::PlayerKind::Default;
    } else if (values[0] == "server") {
        out.host.sound = Sound::PlayerKind::Server;
    } else if (values[0] == "none") {
        out.host.sound = Sound::PlayerKind::None;
    } else {
        why = "takes auto, server or none, not " + quoted(values[0]);
        return false;
    }
    return true;
}

// Small enough that each accepted delay fits the int32_t it is cast to.
constexpr uint32_t kMaxReconnectDelay = 3600;

// Collects into a local list, so a refused value leaves out.reconnectDelays as it was. "1,2" gives
// {1, 2}.
bool takeReconnectDelays(const std::vector<std::string>& values, Settings& out, std::string& why) {
    std::vector<int32_t> delays;
    std::istringstream list(values[0]);
    std::string item;
    while (std::getline(list, item, ',')) {
        uint64_t n = 0;
        // Each delay must be at least the one before it: "2,2" passes, "5,3" does not. An empty
        // item, as in "1,,2", fails in parseNumber. Clearing the list is what marks the failure
        // for the test after the loop.
        if (!parseNumber(item, kMaxReconnectDelay, n) || (!delays.empty() && static_cast<int32_t>(n) < delays.back())) {
            delays.clear();
            break;
        }
        delays.push_back(static_cast<int32_t>(n));
    }
    // getline yields no empty item after a last comma, so "1," would pass as {1} without the
    // second test. An empty value leaves the list empty, and the first test then keeps back() from
    // being called on an empty string.
    if (delays.empty() || values[0].back() == ',') {
        why = "needs ascending seconds from 0 to " + std::to_string(kMaxReconnectDelay) + " separated by commas, not " +
              quoted(values[0]);
        return false;
    }
    out.reconnectDelays = delays;
    return true;
}

// The ids of values the servers tune (numbers, lists and service addresses).
constexpr uint32_t kFirstServerValueId = 1000;
// Both ends belong to the range: this one goes to parseNumber as the maximum, the first is
// compared separately.
constexpr uint32_t kLastServerValueId = 1199;

// Splits at the first '=', so the text may contain more of them: "1000=a=b" stores "a=b" under
// 1000. The text may be empty, but the id may not.
bool takeServerText(const std::vector<std::string>& values, Settings& out, std::string& why) {
    const std::string& value = values[0];
    const size_t equals = value.find('=');
    uint64_t id = 0;
    if (equals == std::string::npos || !parseNumber(value.substr(0, equals), kLastServerValueId, id) ||
        id < kFirstServerValueId) {
        why = "needs ID=TEXT with an id from " + std::to_string(kFirstServerValueId) + " to " +
              std::to_string(kLastServerValueId) + ", not " + quoted(value);
        return false;
    }
    // Uses with the same id are all kept, in the order given; nothing is merged here.
    out.serverTexts.emplace_back(static_cast<uint32_t>(id), value.substr(equals + 1));
    return true;
}

// Has an entry in the table so that the parser knows the option and the user reads this reason
// instead of "unknown option". The message leaves the typed value out, so the password is not
// repeated on the console.
bool refusePassword(const std::vector<std::string>&, Settings&, std::string& why) {
    why = "is not taken: other users can read the command line; use --password-file or --password-stdin";
    return false;
}

// The table is built on the first call and lives until the program ends, so the pointers that
// findOption returns stay valid. Defaults such as the application id are put into the help from
// their constants and follow a change there.
const std::vector<Option>& options() {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    static const std::vector<Option> table = {
        {"data", 0, "DIR", 1, false,
         "data folder for the log, the configuration store and the database (default: " +
             ZefHost::HostSetup::defaultDataDir() + ")",
         text("a folder", [](Settings& s, const std::string& v) { s.host.dataDir = v; })},
        {"module-dir", 0, "DIR", 1, false,
         "folder in which modules (libNAME.so for NAME.dll) are looked for (default: the folder of the zefhost "
         "executable)",
         text("a folder", [](Settings& s, const std::string& v) { s.host.moduleDir = v; })},
        {"data-files", 0, "DIR", 1, false,
         "install each file of DIR whose name is a data file id (100 to 999, e.g. DIR/106 for the region list) into "
         "the configuration store, byte for byte, before the module is loaded; other names are skipped",
         text("a folder", [](Settings& s, const std::string& v) { s.dataFilesDir = v; })},
        {"data-file-key-file", 0, "PATH", 1, false,
         "file holding the key (32 hex digits) that deciphers the servers' data files (default: DIR/datafile.key, "
         "when present)",
         text("a file", [](Settings& s, const std::string& v) { s.host.dataFileKeyFile = v; })},
        {"encode-data-file", 0, "IN OUT", 2, false,
         "compress and encipher the file IN into the data file OUT under the data-file key, then exit",
         dataFileConversion(1)},
        {"decode-data-file", 0, "IN OUT", 2, false,
         "decipher and decompress the data file IN into OUT, then exit", dataFileConversion(-1)},
        {"app-id", 0, "N", 1, false,
         "this client's application id, which the configuration store answers and the session token is asked for "
         "(default: " + std::to_string(ZefHost::HostOptions::kDefaultAppId) + ")",
         number(1, kMax, [](Settings& s, uint32_t v) { s.host.appId = v; })},
        {"server", 0, "HOST:PORT", 1, true,
         "sign in at this server (repeatable: tried in order; an IPv6 address in brackets) and run the session: the "
         "first stage, the login, the second stage, the session token, the logout and the stop. Needs --account "
         "and a password",
         takeServer},
        {"account", 0, "NAME", 1, false, "the account to sign in with",
         text("an account name", [](Settings& s, const std::string& v) { s.account = v; })},
        {"password-file", 0, "PATH", 1, false,
         "read the password from the first line of PATH: a regular file (not a link) of at most a few KiB that "
         "group and others may neither read nor write (0600)",
         text("a file", [](Settings& s, const std::string& v) { s.passwordFile = v; })},
        {"password-stdin", 0, nullptr, 0, false,
         "read the password as one line from standard input (not echoed on a terminal). The password is never "
         "taken from the command line",
         flag([](Settings& s) { s.passwordStdin = true; })},
        {"password", 0, "TEXT", 1, false, "refused: see --password-file and --password-stdin", refusePassword},
        {"session", 0, "SECONDS", 1, false,
         "with --server: stay signed in after the second stage for SECONDS (0: until SIGINT or SIGTERM), showing "
         "the user's world, status changes, lost connections and re-logins; then log out. SIGINT or SIGTERM log "
         "out at once, a second one ends zefhost without logging out",
         [](const std::vector<std::string>& values, Settings& out, std::string& why) {
             // Kept apart from the seconds because 0 is a valid duration: without the flag,
             // "--session 0" would look like no session at all.
             out.session = true;
             return number(0, kMax, [](Settings& s, uint32_t v) { s.sessionSeconds = v; })(values, out, why);
         }},
        {"status-every", 0, "SECONDS", 1, false,
         "in a session, sum buddy status changes into one line at most every SECONDS (default: 1); what is summed "
         "is also shown before every other session line",
         number(1, 86400, [](Settings& s, uint32_t v) { s.statusEvery = v; })},
        {"reconnect-delays", 0, "LIST", 1, false,
         "the reconnect delay brackets, ascending seconds separated by commas (e.g. 1,2), put into the "
         "configuration store as the servers would (default: what the store holds)",
         takeReconnectDelays},
        {"config", 0, "ID=TEXT", 1, true,
         "put TEXT into the configuration store under ID, a value the servers tune (1000 to 1199, such as a "
         "service's address), as the servers would; repeatable",
         takeServerText},
        {"signals", 0, nullptr, 0, false, "print every named signal of the module that is emitted while it runs",
         flag([](Settings& s) { s.watchSignals = true; })},
        {"app-version", 0, "N", 1, false,
         "the client version number the host reports (default: " +
             std::to_string(ZefHost::HostOptions::kDefaultAppVersion) + ")",
         number(0, kMax, [](Settings& s, uint32_t v) { s.host.appVersion = v; })},
        {"version-mode", 0, "N", 1, false, "the client's version mode the host reports (default: 0)",
         number(0, kMax, [](Settings& s, uint32_t v) { s.host.versionMode = v; })},
        {"voice", 0, "KIND", 1, false,
         "the voice library's audio: auto (the sound server when one answers, else simulated devices; the default), "
         "pulse or simulated",
         takeVoice},
        {"sound", 0, "KIND", 1, false,
         "where notification sounds go: auto (the sound server when one answers, else they are only logged; the "
         "default), server or none (only logged)",
         takeSound},
        {"sound-server", 0, "S", 1, false,
         "the sound server to try for voice and sounds (e.g. unix:/run/user/1000/pulse/native; default: libpulse's "
         "usual choice)",
         text("a server", [](Settings& s, const std::string& v) { s.host.soundServer = v; })},
        {"verbose", 0, nullptr, 0, false,
         "print on the console also the failures expected while services are missing (they always go to the log "
         "file)",
         flag([](Settings& s) { s.verbose = true; })},
        {"help", 'h', nullptr, 0, false, "show this help and exit", flag([](Settings& s) { s.help = true; })},
    };
    return table;
}

// Gives the parser its options and printHelp its list, so the two cannot differ. Lines are up to
// 100 columns wide, with at least 50 of them for the descriptions.
po::options_description describe() {
    po::options_description description("Options", 100, 50);
    for (const Option& option : options()) {
        std::string names = option.name;
        // Boost reads "help,h" as the long name and its one-letter form.
        if (option.shortName) names += std::string(",") + option.shortName;
        if (!option.value) {
            description.add_options()(names.c_str(), option.help.c_str());
        } else if (option.tokens == 1) {
            description.add_options()(names.c_str(), po::value<std::string>()->value_name(option.value),
                                      option.help.c_str());
        } else {
            // multitoken lets one use take several words and sets no exact count, which is why
            // dataFileConversion counts them.
            description.add_options()(names.c_str(),
                                      po::value<std::vector<std::string>>()->multitoken()->value_name(option.value),
                                      option.help.c_str());
        }
    }
    return description;
}

// Matches the whole long name without dashes; nullptr when the table has no such option.
const Option* findOption(const std::string& name) {
    for (const Option& option : options()) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// Puts back the dashes that findOption's names lack: "h" becomes "-h" and "data" becomes "--data".
std::string dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// The combinations that cannot run; the options are all well-formed by now.
bool checkCombination(const Settings& s, std::string& error) {
    if (s.servers.empty()) {
        // Each of these options only makes sense when signing in. The first match in this order is
        // named, so "--session 5 --account a" complains about --account.
        const char* needsServer = !s.account.empty()        ? "--account"
                                  : !s.passwordFile.empty() ? "--password-file"
                                  : s.passwordStdin         ? "--password-stdin"
                                  : s.session               ? "--session"
                                                            : nullptr;
        if (needsServer) {
            error = std::string(needsServer) + " needs --server";
            return false;
        }
        return true;
    }
    if (s.account.empty()) {
        error = "--server needs --account";
        return false;
    }
    // Together with the next test this demands exactly one source for the password: both are
    // refused here, neither below.
    if (!s.passwordFile.empty() && s.passwordStdin) {
        error = "--password-file and --password-stdin exclude each other";
        return false;
    }
    if (s.passwordFile.empty() && !s.passwordStdin) {
        error = "--server needs --password-file or --password-stdin";
        return false;
    }
    return true;
}

}  // namespace

bool parseCommandLine(int argc, const char* const* argv, Settings& out, std::string& error) {
    // parsed_options has no default constructor, so an empty one is made here for the try block to
    // fill.
    po::parsed_options parsed(nullptr);
    try {
        // No abbreviations and no bundled short options: every option is written out.
        const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                          po::command_line_style::long_allow_next | po::command_line_style::allow_short |
                          po::command_line_style::short_allow_next | po::command_line_style::allow_dash_for_short;
        const po::options_description description = describe();
        parsed = po::command_line_parser(argc, argv).options(description).style(style).run();
    } catch (const po::unknown_option& e) {
        error = "unknown option " + e.get_option_name() + " (see --help)";
        return false;
    } catch (const po::invalid_command_line_syntax& e) {
        // The name may carry its dashes, which the table does not, so they are cut off before the
        // lookup.
        const Option* option = findOption(e.get_option_name().substr(e.get_option_name().find_first_not_of('-')));
        const std::string name = option ? dashed(option->name) : e.get_option_name();
        if (e.kind() == po::invalid_command_line_syntax::extra_parameter) {
            // A switch was given a value, as in "--verbose=1".
            error = name + " takes no value";
        } else if (option && option->value) {
            // Reached when the option is the last word: a final "--data" gives "--data needs a
            // value (DIR)".
            error = name + " needs a value (" + option->value + ")";
        } else {
            error = name + ": " + e.what();
        }
        return false;
    } catch (const po::error& e) {
        error = e.what();
        return false;
    }

    std::vector<std::string> seen;
    // Only the options are read from here on: `parsed` also holds a pointer to the description,
    // which ended with the try block.
    for (const po::basic_option<char>& item : parsed.options) {
        // Boost leaves the key empty for a word that belongs to no option.
        if (item.string_key.empty()) {
            error = "unexpected argument " + quoted(item.original_tokens.empty() ? std::string() : item.original_tokens[0]) +
                    " (see --help)";
            return false;
        }
        const Option* option = findOption(item.string_key);
        if (!option) {
            error = "unknown option " + dashed(item.string_key) + " (see --help)";
            return false;
        }
        const std::string name = dashed(option->name);
        // Tested before the value is applied, so a second "--data" cannot overwrite the first.
        if (!option->repeatable) {
            for (const std::string& earlier : seen) {
                if (earlier == option->name) {
                    error = name + " is given more than once";
                    return false;
                }
            }
            seen.push_back(option->name);
        }
        // The parser takes the next word as the value even when it is an option: "--data
        // --verbose" lacks a value rather than naming a folder "--verbose".
        const bool optionAsValue = !item.value.empty() && item.value[0].compare(0, 2, "--") == 0 &&
                                   findOption(item.value[0].substr(2, item.value[0].find('=') - 2)) != nullptr;
        // Every Apply that reads values[0] relies on this test. In "--data --account=x" the name
        // is cut at the '=' and found in the table, so --data lacks its value; without a '=' the
        // length is huge and substr takes the rest. A word such as "--other" that names no option
        // stays a value.
        if (option->value && (item.value.empty() || optionAsValue)) {
            error = name + " needs a value (" + option->value + ")";
            return false;
        }
        std::string why;
        if (!option->apply(item.value, out, why)) {
            error = name + " " + why;
            return false;
        }
    }
    // Neither the help nor a conversion signs in, so "--help --account a" is fine without a
    // server.
    if (out.help || out.convert != 0) return true;
    return checkCombination(out, error);
}

void printHelp(std::FILE* to) {
    std::ostringstream text;
    text << "Usage: zefhost [options]\n"
            "\n"
            "Sets up the host layer in a data folder, loads the hubaddon module through the object\n"
            "registry and drives its plug-in object. Without --server nobody signs in: the first stage\n"
            "runs, the second stage (which needs a signed-in user) is skipped, and the plug-in stops.\n"
            "Refused options exit with code 2 before anything starts.\n"
            "\n"
         << describe();
    // The wrapped descriptions end their lines with a space.
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        // For a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so erase(0)
        // leaves it empty.
        line.erase(line.find_last_not_of(' ') + 1);
        std::fprintf(to, "%s\n", line.c_str());
    }
}

}  // namespace ZefApp
