// zefhost: the host program. It sets up the host layer in a data folder, asks the object
// registry for the module's plug-in object (which loads libhubaddon.so) and drives it.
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

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/DataFileInstaller.h"
#include "host/config/IZefConfig.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "host/basekit/TaskPool.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ThreadNames.h"
#include "runtime/plugin/IHubAddon.h"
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
        "  --signals         print every named signal of the module that is emitted while it runs\n"
        "  --app-version N   the client version number the host reports (default: %u)\n"
        "  --version-mode N  the client's version mode the host reports (default: 0)\n"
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

    // Without a server the second stage's requests are refused as they should be: expected, so
    // kept in the log file and off the console.
    if (!verbose) Logger::addFileOnlyEvent("ZefNetwork", "send_not_connected");

    ZefHost::HostSetup host;
    std::string error;
    if (!host.start(options, &error)) {
        std::fprintf(stderr, "zefhost: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : host.report()) std::printf("%s\n", line.c_str());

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
    const uint64_t sink = Logger::addSink([moduleLines](int, const std::string& tag, const std::string& message) {
        if (tag != "ZefMain") return;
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
            status = runLifeCycle(*plugin) ? 0 : 1;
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

    host.stop();
    // From here on the process is exiting: the module's registrations stay in place while its
    // statics are torn down.
    Framework::SetAboutToTerminate(true);
    return status;
}
