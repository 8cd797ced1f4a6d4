// zefhost: the host program. It sets up the host layer in a data folder, asks the object
// registry for the module's plug-in object (which loads libhubaddon.so) and drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Manager/account/ILoginManager.h"
#include "Manager/account/ISessionManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/DataFileInstaller.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "host/basekit/TaskPool.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ThreadNames.h"
#include "module/plugin/IHubAddon.h"
#include "runtime/signal/NamedSignals.h"

namespace {

void printHelp() {
    std::printf(
        "Usage: zefhost [options]\n"
        "\n"
        "Sets up the host layer in a data folder, loads the hubaddon module through the object\n"
        "registry and drives its plug-in object.\n"
        "\n"
        "Options:\n"
        "  --data DIR        data folder for the log, the configuration store and the database\n"
        "                    (default: %s)\n"
        "  --module-dir DIR  folder in which modules (libNAME.so for NAME.dll) are looked for\n"
        "                    (default: the folder of the zefhost executable)\n"
        "  --data-files DIR  install each file of DIR whose name is a data file id (100 to 999,\n"
        "                    e.g. DIR/106 for the region list) into the configuration store, byte\n"
        "                    for byte, before the module is loaded; other names are skipped\n"
        "  --data-file-key-file PATH\n"
        "                    file holding the key (32 hex digits) that deciphers the servers'\n"
        "                    data files (default: DIR/datafile.key, when present)\n"
        "  --encode-data-file IN OUT\n"
        "                    compress and encipher the file IN into the data file OUT under the\n"
        "                    data-file key, then exit\n"
        "  --decode-data-file IN OUT\n"
        "                    decipher and decompress the data file IN into OUT, then exit\n"
        "  --app-id N        the application id the configuration store answers (default: 0)\n"
        "  --server HOST:PORT\n"
        "                    sign in at this server (repeatable: tried in order) and run the\n"
        "                    session: the first stage, the login, the second stage, the session\n"
        "                    token, the logout and the stop. Needs --account and a password\n"
        "  --account NAME    the account to sign in with\n"
        "  --password-file PATH\n"
        "                    read the password from the first line of PATH, which must not be\n"
        "                    readable or writable by group or others (0600)\n"
        "  --password-stdin  read the password as one line from standard input (not echoed on a\n"
        "                    terminal). The password is never taken from the command line\n"
        "  --signals         print every named signal of the module that is emitted while it runs\n"
        "  --app-version N   the client version number the host reports (default: %u)\n"
        "  --version-mode N  the client's version mode the host reports (default: 0)\n"
        "  --voice KIND      the voice library's audio: auto (the sound server when one answers,\n"
        "                    else simulated devices; the default), pulse or simulated\n"
        "  --sound-server S  the sound server to try (e.g. unix:/run/user/1000/pulse/native;\n"
        "                    default: libpulse's usual choice)\n"
        "  --verbose         print on the console also the failures expected while services are\n"
        "                    missing (they always go to the log file)\n"
        "  -h, --help        show this help and exit\n",
        ZefHost::HostSetup::defaultDataDir().c_str(), static_cast<unsigned>(ZefHost::HostOptions::kDefaultAppVersion));
}

bool takeValue(int argc, char** argv, int& i, std::string& out) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "zefhost: %s needs a value\n", argv[i]);
        return false;
    }
    out = argv[++i];
    return true;
}

// A decimal number that fits 32 bits, or a message and false.
bool takeNumber(const char* option, const std::string& value, uint32_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || value[0] == '-' || *end || errno || n > UINT32_MAX) {
        std::fprintf(stderr, "zefhost: %s needs a number from 0 to %u\n", option, UINT32_MAX);
        return false;
    }
    out = static_cast<uint32_t>(n);
    return true;
}

// Feeds server data files from a folder into the configuration store and says what was taken.
bool installDataFiles(const std::string& folder) {
    auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
    if (!config) {
        std::fprintf(stderr, "zefhost: no configuration store to install data files into\n");
        return false;
    }
    Config::DataFileInstallResult result;
    std::string error;
    if (!Config::installDataFiles(*config, folder, result, &error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return false;
    }
    for (const auto& file : result.installed) {
        std::printf("data file %u installed from %s (%llu bytes)\n", file.id, file.path.c_str(),
                    static_cast<unsigned long long>(file.size));
    }
    for (const auto& skipped : result.rejected) {
        std::printf("data file folder entry %s skipped: %s\n", skipped.name.c_str(), skipped.reason.c_str());
    }
    std::printf("data files installed: %zu, skipped: %zu\n", result.installed.size(), result.rejected.size());
    return true;
}

// --encode-data-file / --decode-data-file: prepares a data file or reads one back without starting
// the host.
int convertDataFile(const ZefHost::HostOptions& options, bool encode, const std::string& inPath,
                    const std::string& outPath) {
    std::string keyFile = options.dataFileKeyFile;
    if (keyFile.empty()) {
        keyFile = (options.dataDir.empty() ? ZefHost::HostSetup::defaultDataDir() : options.dataDir) + "/datafile.key";
    }
    std::string error;
    if (!CryptUtil::loadDataFileKeyFile(keyFile, &error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return 1;
    }
    std::ifstream in(inPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zefhost: cannot read %s\n", inPath.c_str());
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string converted;
    const bool ok = encode ? CryptUtil::TEACompressAndEncrypt(bytes, converted)
                           : CryptUtil::TEADecryptAndUncompress(bytes, converted);
    CryptUtil::clearDataFileKey();
    if (!ok) {
        std::fprintf(stderr, "zefhost: cannot %s %s\n", encode ? "encode" : "decode", inPath.c_str());
        return 1;
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out.write(converted.data(), static_cast<std::streamsize>(converted.size())) || !out.flush()) {
        std::fprintf(stderr, "zefhost: cannot write %s\n", outPath.c_str());
        return 1;
    }
    std::printf("%s %s -> %s (%zu bytes)\n", encode ? "encoded" : "decoded", inPath.c_str(), outPath.c_str(),
                converted.size());
    return 0;
}

// Prints every named signal of the module's catalogue that is emitted while it watches.
class SignalWatch {
public:
    void start() {
        auto manager = SingletonT<Framework::SignalManager2>::getInstance();
#define ZEF_WATCH_SIGNAL(Name, ...)                                                                         \
    connections_.push_back(manager->connect<__VA_ARGS__>(                                                   \
        #Name, std::function<__VA_ARGS__>([](auto&&...) { std::printf("  signal: %s\n", #Name); }), \
        "zefhost::watch"));
        ZEF_NAMED_SIGNAL_CATALOGUE(ZEF_WATCH_SIGNAL)
#undef ZEF_WATCH_SIGNAL
        std::printf("watching %zu named signals\n", connections_.size());
    }
    void stop() { connections_.clear(); }

private:
    std::vector<std::shared_ptr<void>> connections_;
};

// Waits until everything posted to the logic thread so far has run.
bool drainLogicThread() {
    // Shared with the marker task, which may still run after a timeout.
    struct Marker {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
    };
    auto marker = std::make_shared<Marker>();
    ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[marker] {
             std::lock_guard<std::mutex> lock(marker->mutex);
             marker->ran = true;
             marker->done.notify_all();
         },
         "zefhost::drain"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    std::unique_lock<std::mutex> lock(marker->mutex);
    return handle && marker->done.wait_for(lock, std::chrono::seconds(30), [&] { return marker->ran; });
}

// --- Signing in ----------------------------------------------------------------------------

constexpr int kExitUsage = 2;

// The password file's first line, its line end dropped. A file that group or others may read or
// write, or an empty one, is refused (with the reason in `error`).
bool readPasswordFile(const std::string& path, std::string& password, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "password file " + path + " is not a regular file";
        return false;
    }
    if ((st.st_mode & 066) != 0) {
        ::close(fd);
        error = "password file " + path + " must not be accessible by others (mode 0600)";
        return false;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    std::memset(buffer, 0, sizeof buffer);
    const size_t end = content.find('\n');
    password.assign(content, 0, end == std::string::npos ? content.size() : end);
    CryptUtil::SecureWipe(content);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "password file " + path + " is empty";
        return false;
    }
    return true;
}

// One line from standard input; the terminal's echo is off while it is typed.
bool readPasswordStdin(std::string& password, std::string& error) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved {};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
    }
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        password.push_back(c);
    }
    c = 0;
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "no password on standard input";
        return false;
    }
    return true;
}

// Waits for the first of the login's outcome signals and for the platform's quit request.
class SessionWatch {
public:
    explicit SessionWatch(Framework::ZefPlatform& platform) : platform_(platform) {
        auto signals = SingletonT<Framework::SignalManager2>::getInstance();
        connections_.push_back(signals->connect<NamedSignals::LoginComplete::Sig>(
            NamedSignals::LoginComplete::name,
            [this](boost::shared_ptr<Data::LoginInfo> record) {
                finish(NamedSignals::LoginComplete::name, 0, record);
            },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginError::Sig>(
            NamedSignals::LoginError::name,
            [this](unsigned code, boost::shared_ptr<Data::LoginInfo>) { finish(NamedSignals::LoginError::name, code, nullptr); },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginStatusError::Sig>(
            NamedSignals::LoginStatusError::name,
            [this](unsigned code, boost::shared_ptr<Data::LoginInfo>) {
                finish(NamedSignals::LoginStatusError::name, code, nullptr);
            },
            "zefhost::login"));
        connections_.push_back(signals->connect<NamedSignals::LoginConnectToNetworkFailed::Sig>(
            NamedSignals::LoginConnectToNetworkFailed::name,
            [this]() { finish(NamedSignals::LoginConnectToNetworkFailed::name, 0, nullptr); }, "zefhost::login"));
        platform_.setQuitHook([this](int mode, int second, int third, const std::wstring&) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
            quit_ = true;
            quitArgs_[0] = mode;
            quitArgs_[1] = second;
            quitArgs_[2] = third;
            changed_.notify_all();
        });
    }
    ~SessionWatch() {
        platform_.setQuitHook(nullptr);
        connections_.clear();
    }

    // False when no outcome came in time.
    bool waitForLogin(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return !outcome_.empty(); });
    }
    bool waitForQuit(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return quit_; });
    }
    std::string outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }
    unsigned code() {
        std::lock_guard<std::mutex> lock(mutex_);
        return code_;
    }
    boost::shared_ptr<Data::LoginInfo> record() {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    void quitArgs(int out[3]) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < 3; ++i) out[i] = quitArgs_[i];
    }

private:
    void finish(const char* name, unsigned code, boost::shared_ptr<Data::LoginInfo> record) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!outcome_.empty()) return;
        outcome_ = name;
        code_ = code;
        record_ = std::move(record);
        changed_.notify_all();
    }

    Framework::ZefPlatform& platform_;
    std::vector<std::shared_ptr<void>> connections_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outcome_;
    unsigned code_ = 0;
    boost::shared_ptr<Data::LoginInfo> record_;
    bool quit_ = false;
    int quitArgs_[3] = {0, 0, 0};
};

// What the login module does: the first stage, the login with the typed password, the second
// stage once signed in, the session token, the logout, and the stop. The password is wiped as
// soon as the login manager holds its own copy. False when the sign-in failed.
bool runSignIn(ZefHost::HostSetup& host, ZefCore::IHubAddon& plugin, const std::string& account,
               std::string& password) {
    SessionWatch watch(*host.platform());
    std::printf("stage: init\n");
    plugin.init();
    bool ok = drainLogicThread();
    std::printf("stage: init %s\n", ok ? "done" : "did not finish in time");

    std::shared_ptr<ZefCore::ILoginManager> login;
    if (ok) {
        login = Framework::GetObjBase()->getObject<ZefCore::ILoginManager>(Keys::kLoginManager);
        if (!login) std::printf("sign-in: no login manager\n");
        ok = static_cast<bool>(login);
    }
    if (ok) {
        std::printf("sign-in: account %s\n", account.c_str());
        auto record = boost::make_shared<Data::LoginInfo>();
        record->loginType = 0;
        record->loginMode = 1;
        record->status = Data::LoginInfo::kDefaultStatus;
        record->account = account;
        record->credential = password;
        login->setPreLoginReady(true);
        login->login(record);
        // The login takes its copy on the logic thread; then ours go (the record wipes its own).
        drainLogicThread();
        record.reset();
    }
    CryptUtil::SecureWipe(password);
    password.clear();

    if (ok && !watch.waitForLogin(std::chrono::seconds(30))) {
        std::printf("sign-in failed: no answer within 30 s\n");
        ok = false;
    } else if (ok && watch.outcome() != NamedSignals::LoginComplete::name) {
        std::printf("sign-in failed: %s code=%u\n", watch.outcome().c_str(), watch.code());
        ok = false;
    }
    if (ok) {
        const boost::shared_ptr<Data::LoginInfo> done = watch.record();
        std::printf("signed in: uid %llu, login time %llu\n",
                    static_cast<unsigned long long>(done ? done->uid : 0),
                    static_cast<unsigned long long>(done ? done->loginTime : 0));
        host.platform()->setConnectionState(3);
        std::printf("stage: initAfterLogin\n");
        plugin.initAfterLogin();
        ok = drainLogicThread();
        std::printf("stage: initAfterLogin %s\n", ok ? "done" : "did not finish in time");

        std::shared_ptr<ZefCore::ISessionManager> session =
            Framework::GetObjBase()->getObject<ZefCore::ISessionManager>(Keys::kSessionManager);
        boost::shared_ptr<Data::TokenInfo> token;
        if (session && session->getSessionToken(token, 0) && token) {
            auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
            const long long now = config ? static_cast<long long>(config->getServerTime()) : 0;
            std::printf("session token: received, valid for %lld s\n", static_cast<long long>(token->expiry) - now);
            CryptUtil::SecureWipe(token->token);
        } else {
            std::printf("session token: none\n");
        }
        if (session) {
            std::printf("logout\n");
            session->logout(false);
            if (watch.waitForQuit(std::chrono::seconds(30))) {
                int args[3];
                watch.quitArgs(args);
                std::printf("quit requested: mode %d\n", args[0]);
            } else {
                std::printf("no quit request within 30 s\n");
                ok = false;
            }
        } else {
            std::printf("logout: no session manager\n");
            ok = false;
        }
    }
    std::printf("stage: uninit\n");
    plugin.uninit();
    std::printf("stage: uninit done\n");
    return ok;
}

// The plug-in's life cycle as a host drives it: the first stage, the second stage once the user
// is signed in, and the stop. The stop runs also when a stage did not finish in time.
bool runLifeCycle(ZefCore::IHubAddon& plugin) {
    bool ok = true;
    std::printf("stage: init\n");
    plugin.init();
    ok = drainLogicThread();
    std::printf("stage: init %s\n", ok ? "done" : "did not finish in time");
    if (ok) {
        std::printf("stage: initAfterLogin\n");
        plugin.initAfterLogin();
        ok = drainLogicThread();
        std::printf("stage: initAfterLogin %s\n", ok ? "done" : "did not finish in time");
    }
    std::printf("stage: uninit\n");
    plugin.uninit();
    std::printf("stage: uninit done\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    ZefHost::HostOptions options;
    std::string dataFilesDir;
    bool watchSignals = false;
    bool verbose = false;
    int convert = 0;  // 1: encode a data file, -1: decode one
    std::string convertIn, convertOut;
    std::vector<std::string> servers;
    std::string account, passwordFile;
    bool passwordStdin = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
            printHelp();
            return 0;
        } else if (!std::strcmp(arg, "--data")) {
            if (!takeValue(argc, argv, i, options.dataDir)) return 2;
        } else if (!std::strcmp(arg, "--module-dir")) {
            if (!takeValue(argc, argv, i, options.moduleDir)) return 2;
        } else if (!std::strcmp(arg, "--app-version") || !std::strcmp(arg, "--version-mode")) {
            std::string value;
            if (!takeValue(argc, argv, i, value)) return 2;
            if (!takeNumber(arg, value, !std::strcmp(arg, "--app-version") ? options.appVersion : options.versionMode)) return 2;
        } else if (!std::strcmp(arg, "--app-id")) {
            std::string value;
            if (!takeValue(argc, argv, i, value)) return 2;
            if (!takeNumber(arg, value, options.appId)) return 2;
        } else if (!std::strcmp(arg, "--voice")) {
            std::string value;
            if (!takeValue(argc, argv, i, value)) return kExitUsage;
            if (value == "auto") {
                options.voiceBackend = ZefVoice::VoiceBackend::Default;
            } else if (value == "pulse") {
                options.voiceBackend = ZefVoice::VoiceBackend::Pulse;
            } else if (value == "simulated") {
                options.voiceBackend = ZefVoice::VoiceBackend::Simulated;
            } else {
                std::fprintf(stderr, "zefhost: --voice takes auto, pulse or simulated\n");
                return kExitUsage;
            }
        } else if (!std::strcmp(arg, "--sound-server")) {
            if (!takeValue(argc, argv, i, options.soundServer)) return kExitUsage;
        } else if (!std::strcmp(arg, "--server")) {
            std::string value;
            if (!takeValue(argc, argv, i, value)) return kExitUsage;
            servers.push_back(value);
        } else if (!std::strcmp(arg, "--account")) {
            if (!takeValue(argc, argv, i, account)) return kExitUsage;
        } else if (!std::strcmp(arg, "--password-file")) {
            if (!takeValue(argc, argv, i, passwordFile)) return kExitUsage;
        } else if (!std::strcmp(arg, "--password-stdin")) {
            passwordStdin = true;
        } else if (!std::strcmp(arg, "--password")) {
            std::fprintf(stderr, "zefhost: --password is not taken: other users can read the command line; use "
                                 "--password-file or --password-stdin\n");
            return kExitUsage;
        } else if (!std::strcmp(arg, "--verbose")) {
            verbose = true;
        } else if (!std::strcmp(arg, "--signals")) {
            watchSignals = true;
        } else if (!std::strcmp(arg, "--data-files")) {
            if (!takeValue(argc, argv, i, dataFilesDir)) return 2;
        } else if (!std::strcmp(arg, "--data-file-key-file")) {
            if (!takeValue(argc, argv, i, options.dataFileKeyFile)) return 2;
        } else if (!std::strcmp(arg, "--encode-data-file") || !std::strcmp(arg, "--decode-data-file")) {
            convert = !std::strcmp(arg, "--encode-data-file") ? 1 : -1;
            if (i + 2 >= argc) {
                std::fprintf(stderr, "zefhost: %s needs IN and OUT\n", arg);
                return 2;
            }
            convertIn = argv[++i];
            convertOut = argv[++i];
        } else {
            std::fprintf(stderr, "zefhost: unknown option %s (see --help)\n", arg);
            return 2;
        }
    }

    if (convert != 0) return convertDataFile(options, convert > 0, convertIn, convertOut);

    // Signing in: the password is read before anything starts, so a refused one connects nowhere.
    std::string password;
    if (servers.empty() && (!account.empty() || !passwordFile.empty() || passwordStdin)) {
        std::fprintf(stderr, "zefhost: --account and the password options need --server\n");
        return kExitUsage;
    }
    if (!servers.empty()) {
        if (account.empty()) {
            std::fprintf(stderr, "zefhost: --server needs --account\n");
            return kExitUsage;
        }
        if (passwordFile.empty() == !passwordStdin) {
            std::fprintf(stderr, "zefhost: give the password with either --password-file or --password-stdin\n");
            return kExitUsage;
        }
        std::string error;
        const bool read = passwordStdin ? readPasswordStdin(password, error)
                                        : readPasswordFile(passwordFile, password, error);
        if (!read) {
            std::fprintf(stderr, "zefhost: %s\n", error.c_str());
            return kExitUsage;
        }
    }

    // Without a server the second stage's requests are refused as they should be: expected, so
    // kept in the log file and off the console.
    if (!verbose) Logger::addFileOnlyEvent("ZefNetwork", "send_not_connected");
    // Each refused request still ends in its manager's reply handler, with an error line that
    // comes before the stop or not, as the threads run: kept in the log file and off the screen.
    const std::vector<std::pair<std::string, std::string>> refusalEnds = {
        {"ZefMain", "on_login_info_get_rep"}, {"ZefAuthTokens", "on_ss_tkn_get_rep"}};
    const bool quietRefusals = !verbose && servers.empty();
    if (quietRefusals) {
        for (const auto& [tag, event] : refusalEnds) Logger::addFileOnlyEvent(tag, event);
    }

    ZefHost::HostSetup host;
    std::string error;
    if (!host.start(options, &error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : host.report()) std::printf("%s\n", line.c_str());
    if (!servers.empty()) {
        host.networkManager()->setServerAddresses(servers);
        for (const std::string& server : servers) std::printf("server: %s\n", server.c_str());
    }

    auto registry = Framework::GetObjBase();
    if (!dataFilesDir.empty() && !installDataFiles(dataFilesDir)) {
        host.stop();
        return 1;
    }
    const std::string key = ZefUtils::WideToUtf8(Keys::kHubAddon);
    const std::string library = registry->moduleFolder() + "/" + Framework::ObjBase::moduleLibraryName(L"hubaddon.dll");

    // The module's own log lines of the life cycle (tag "ZefMain") go to the screen too, once the
    // stop is over: they come from the module's threads, so printed as they come they would
    // fall between the stage lines in a different place on every run.
    struct ModuleLines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto moduleLines = std::make_shared<ModuleLines>();
    const uint64_t sink = Logger::addSink([moduleLines, quietRefusals, refusalEnds](int, const std::string& tag,
                                                                                    const std::string& message) {
        if (tag != "ZefMain") return;
        if (quietRefusals) {
            const std::string event = message.substr(0, message.find('|'));
            for (const auto& ended : refusalEnds) {
                if (ended.first == tag && ended.second == event) return;
            }
        }
        std::lock_guard<std::mutex> lock(moduleLines->mutex);
        moduleLines->lines.push_back(message);
    });

    // A load failure is told once, by the line below, with the system's reason; the log keeps it.
    std::string loadFailure;
    registry->setLoadFailureHook([&loadFailure](const std::wstring& text, const std::wstring&) {
        loadFailure = ZefUtils::WideToUtf8(text);
        Logger::LogA(3, "ZefRegistry", "module_load_failed|%s", loadFailure.c_str());
    });
    Logger::addFileOnlyEvent("ZefRegistry", "module_load_failed");
    int status = 0;
    const bool loaded = static_cast<bool>(registry->loadModule(Keys::kHubAddon));
    registry->setLoadFailureHook(nullptr);
    if (!loaded) {
        bool moduleLoaded = false;
        for (const std::wstring& module : registry->loadedModules()) moduleLoaded = moduleLoaded || module == L"hubaddon.dll";
        if (!moduleLoaded) {
            std::printf("module hubaddon.dll could not be loaded from %s\n", library.c_str());
            if (!loadFailure.empty()) std::printf("%s\n", loadFailure.c_str());
        } else {
            std::printf("module hubaddon.dll loaded from %s, but it registers no \"%s\"\n", library.c_str(), key.c_str());
        }
        status = 1;
    } else {
        std::printf("module hubaddon.dll loaded from %s\n", library.c_str());
        SignalWatch watch;
        if (watchSignals) watch.start();
        std::shared_ptr<ZefCore::IHubAddon> plugin = registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon);
        if (!plugin) {
            std::printf("plug-in object \"%s\" could not be created\n", key.c_str());
            status = 1;
        } else {
            std::printf("plug-in object \"%s\" created\n", key.c_str());
            if (servers.empty()) {
                status = runLifeCycle(*plugin) ? 0 : 1;
            } else {
                status = runSignIn(host, *plugin, account, password) ? 0 : 1;
            }
            plugin.reset();
        }
        watch.stop();
    }
    Logger::removeSink(sink);
    {
        std::lock_guard<std::mutex> lock(moduleLines->mutex);
        if (!moduleLines->lines.empty()) std::printf("module log:\n");
        for (const std::string& line : moduleLines->lines) std::printf("  log: %s\n", line.c_str());
    }

    CryptUtil::SecureWipe(password);
    host.stop();
    // From here on the process is exiting: the module's registrations stay in place while its
    // statics are torn down.
    Framework::SetAboutToTerminate(true);
    return status;
}
