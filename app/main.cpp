// zefhost: the host program. It sets up the host layer in a data folder, asks the object
// registry for the module's plug-in object (which loads libhubaddon.so) and drives it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandLine.h"
#include "app/PasswordInput.h"
#include "app/Session.h"
#include "app/StopSignals.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/basekit/TaskPool.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/DataFileInstaller.h"
#include "host/config/IZefConfig.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/setup/HostSetup.h"
#include "runtime/ThreadNames.h"
#include "module/plugin/IHubAddon.h"
#include "runtime/signal/NamedSignals.h"

namespace {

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

// The plug-in's life cycle as a host drives it without a server: the first stage and the stop.
// The second stage starts from a signed-in user, and its session token request would wait for
// an answer that cannot come, so it is skipped and said so. The stop runs also when the first
// stage did not finish in time.
bool runLifeCycle(ZefCore::IHubAddon& plugin) {
    std::printf("stage: init\n");
    plugin.init();
    const bool ok = ZefApp::drainLogicThread();
    std::printf("stage: init %s\n", ok ? "done" : "did not finish in time");
    std::printf("stage: initAfterLogin skipped: nobody is signed in without --server\n");
    std::printf("stage: uninit\n");
    plugin.uninit();
    std::printf("stage: uninit done\n");
    return ok;
}

// Puts the values given on the command line into the configuration store, where the servers'
// tuning would put them.
bool storeServerValues(const ZefApp::Settings& settings) {
    if (settings.serverTexts.empty() && settings.reconnectDelays.empty()) return true;
    auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
    if (!config) {
        std::fprintf(stderr, "zefhost: no configuration store for the server values\n");
        return false;
    }
    for (const auto& value : settings.serverTexts) {
        if (!config->setString(value.first, value.second)) {
            std::fprintf(stderr, "zefhost: cannot store configuration value %u\n", value.first);
            return false;
        }
        std::printf("configuration value %u: %s\n", value.first, value.second.c_str());
    }
    if (settings.reconnectDelays.empty()) return true;
    if (!config->setIntList(Config::Ids::kReconnectDelayBrackets, settings.reconnectDelays)) {
        std::fprintf(stderr, "zefhost: cannot store the reconnect delays\n");
        return false;
    }
    std::string text;
    for (int32_t delay : settings.reconnectDelays) text += (text.empty() ? "" : ",") + std::to_string(delay);
    std::printf("reconnect delays: %s s\n", text.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Lines reach a pipe as they are printed, so whoever reads them sees the session as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ZefApp::Settings settings;
    std::string error;
    if (!ZefApp::parseCommandLine(argc, argv, settings, error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return ZefApp::kExitUsage;
    }
    if (settings.help) {
        ZefApp::printHelp(stdout);
        return 0;
    }
    const ZefHost::HostOptions& options = settings.host;
    if (settings.convert != 0) {
        return convertDataFile(options, settings.convert > 0, settings.convertIn, settings.convertOut);
    }

    // Signing in: the password is read before anything starts, so a refused one connects nowhere.
    const bool signingIn = !settings.servers.empty();
    std::string password;
    if (signingIn) {
        const bool read = settings.passwordStdin ? ZefApp::readPasswordStdin(password, error)
                                                 : ZefApp::readPasswordFile(settings.passwordFile, password, error);
        if (!read) {
            std::fprintf(stderr, "zefhost: %s\n", error.c_str());
            return ZefApp::kExitUsage;
        }
    }

    // Requests made while there is no connection are refused as they should be: expected, so
    // kept in the log file and off the console.
    if (!settings.verbose) Logger::addFileOnlyEvent("ZefNetwork", "send_not_connected");
    // Each refused request still ends in its manager's reply handler, with an error line that
    // comes before the stop or not, as the threads run: kept in the log file and off the screen.
    const std::vector<std::pair<std::string, std::string>> refusalEnds = {
        {"ZefMain", "on_login_info_get_rep"}, {"ZefAuthTokens", "on_ss_tkn_get_rep"}};
    const bool quietRefusals = !settings.verbose && !signingIn;
    if (quietRefusals) {
        for (const auto& [tag, event] : refusalEnds) Logger::addFileOnlyEvent(tag, event);
    }
    // A held session prints its own "connection lost" line; the log file keeps the details.
    if (settings.session && !settings.verbose) {
        Logger::addFileOnlyEvent("ZefNetwork", "conn_lost");
        Logger::addFileOnlyEvent("ZefStats", "runmode_disconnected");
    }

    // A signed-in run ends on SIGINT and SIGTERM with a logout: they are taken by a thread of
    // ours, so blocked before the host starts any other.
    auto events = std::make_shared<ZefApp::SessionEvents>();
    std::unique_ptr<ZefApp::StopSignals> stopSignals;
    if (signingIn) {
        ZefApp::StopSignals::block();
        stopSignals = std::make_unique<ZefApp::StopSignals>(
            [events](int number) { events->post(ZefApp::SessionEvent::Stop, static_cast<unsigned>(number)); });
    }

    ZefHost::HostSetup host;
    if (!host.start(options, &error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : host.report()) std::printf("%s\n", line.c_str());
    if (signingIn) {
        host.networkManager()->setServerAddresses(settings.servers);
        for (const std::string& server : settings.servers) std::printf("server: %s\n", server.c_str());
    }

    auto registry = Framework::GetObjBase();
    if ((!settings.dataFilesDir.empty() && !installDataFiles(settings.dataFilesDir)) ||
        !storeServerValues(settings)) {
        CryptUtil::SecureWipe(password);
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
        if (settings.watchSignals) watch.start();
        std::shared_ptr<ZefCore::IHubAddon> plugin = registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon);
        if (!plugin) {
            std::printf("plug-in object \"%s\" could not be created\n", key.c_str());
            status = 1;
        } else {
            std::printf("plug-in object \"%s\" created\n", key.c_str());
            if (!signingIn) {
                status = runLifeCycle(*plugin) ? 0 : 1;
            } else {
                status = ZefApp::runSignIn(host, *plugin, settings, password, events);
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
