#include "host/setup/HostSetup.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

#include "host/basekit/Logger.h"
#include "host/appinfo/AppInfoManager.h"
#include "host/basekit/JupHelper.h"
#include "host/config/ZefConfig.h"
#include "host/platform/ZefPlatform.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace ZefHost {

HostSetup::HostSetup() = default;

HostSetup::~HostSetup() { stop(); }

std::string HostSetup::defaultDataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/zefhost";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/zefhost";
}

bool HostSetup::start(const HostOptions& options, std::string* error) {
    if (started_) return true;
    options_ = options;
    if (options_.dataDir.empty()) options_.dataDir = defaultDataDir();

    boost::system::error_code ec;
    boost::filesystem::create_directories(options_.dataDir, ec);
    if (ec || !boost::filesystem::is_directory(options_.dataDir)) {
        if (error) *error = "cannot create data folder " + options_.dataDir + ": " + ec.message();
        return false;
    }
    // The data folder holds the user's settings and credentials: owner only.
    ::chmod(options_.dataDir.c_str(), 0700);

    const std::string logPath = options_.dataDir + "/zefhost.log";
    if (!Logger::init(logPath)) {
        if (error) *error = "cannot open log file " + logPath;
        return false;
    }
    report_.clear();
    report_.push_back("data folder: " + options_.dataDir);
    report_.push_back("log file: " + logPath);

    auto registry = Framework::GetObjBase();
    registry->setModuleFolder(options_.moduleDir);
    report_.push_back("module folder: " + registry->moduleFolder());

    const std::string configPath = options_.dataDir + "/" + Config::ZefConfig::kFileName;
    std::shared_ptr<Config::ZefConfig> config = Config::ZefConfig::open(configPath, error);
    if (!config) return false;
    registerService<Config::IZefConfig>(Keys::kConfig, config);
    report_.push_back("configuration store: " + configPath);

    platform_ = std::make_shared<Framework::ZefPlatform>();
    registerService<Framework::IZefPlatform>(Keys::kPlatform, platform_);
    appInfo_ = std::make_shared<ZefGame::AppInfoManager>();
    registerService<ZefGame::IAppInfoManager>(Keys::kAppInfoManager, appInfo_);
    registerService<ZefUtils::IJupHelper>(Keys::kJupHelper, std::make_shared<ZefUtils::JupHelper>());

    Logger::LogA(1, "ZefHost", "host_started|data=%s", options_.dataDir.c_str());
    started_ = true;
    return true;
}

void HostSetup::stop() {
    if (!started_) return;
    started_ = false;
    // Withdrawn in reverse order of registration.
    while (!registrations_.empty()) registrations_.pop_back();
    appInfo_.reset();
    platform_.reset();
    Logger::LogA(1, "ZefHost", "host_stopped");
    Logger::shutdown();
}

}  // namespace ZefHost
