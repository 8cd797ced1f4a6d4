// zefhost: the host program. It sets up the host layer in a data folder, asks the object
// registry for the module's plug-in object (which loads libhubaddon.so) and drives it.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/DataFileInstaller.h"
#include "host/config/IZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "runtime/plugin/IHubAddon.h"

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
        "  -h, --help        show this help and exit\n",
        ZefHost::HostSetup::defaultDataDir().c_str());
}

bool takeValue(int argc, char** argv, int& i, std::string& out) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "zefhost: %s needs a value\n", argv[i]);
        return false;
    }
    out = argv[++i];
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

}  // namespace

int main(int argc, char** argv) {
    ZefHost::HostOptions options;
    std::string dataFilesDir;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
            printHelp();
            return 0;
        } else if (!std::strcmp(arg, "--data")) {
            if (!takeValue(argc, argv, i, options.dataDir)) return 2;
        } else if (!std::strcmp(arg, "--module-dir")) {
            if (!takeValue(argc, argv, i, options.moduleDir)) return 2;
        } else if (!std::strcmp(arg, "--data-files")) {
            if (!takeValue(argc, argv, i, dataFilesDir)) return 2;
        } else {
            std::fprintf(stderr, "zefhost: unknown option %s (see --help)\n", arg);
            return 2;
        }
    }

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
    std::shared_ptr<ZefCore::IHubAddon> plugin = registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon);

    int status = 0;
    bool moduleLoaded = false;
    for (const std::wstring& module : registry->loadedModules()) {
        if (module == L"hubaddon.dll") moduleLoaded = true;
    }
    const std::string library = registry->moduleFolder() + "/" + Framework::ObjBase::moduleLibraryName(L"hubaddon.dll");
    if (!moduleLoaded) {
        std::printf("module hubaddon.dll could not be loaded from %s\n", library.c_str());
        status = 1;
    } else if (!plugin) {
        std::printf("module hubaddon.dll loaded from %s\n", library.c_str());
        std::printf("plug-in object \"%s\" is not registered yet\n", key.c_str());
    } else {
        std::printf("module hubaddon.dll loaded from %s\n", library.c_str());
        std::printf("plug-in object \"%s\" created\n", key.c_str());
        plugin.reset();
    }

    host.stop();
    // From here on the process is exiting: the module's registrations stay in place while its
    // statics are torn down.
    Framework::SetAboutToTerminate(true);
    return status;
}
