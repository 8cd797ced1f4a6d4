#include "host/setup/HostSetup.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

#include "host/basekit/Logger.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"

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

    // The network manager lives as long as the host (the registry keeps no object alive by
    // itself) and is stopped when the host stops, even if a module still holds it.
    registrations_.push_back(registry->registerClass(
        Keys::kNetworkManager,
        [] { return static_cast<void*>(static_cast<Net::IZefNetworkManager*>(new Net::ZefNetworkManager())); },
        [](void* obj) { delete static_cast<Net::IZefNetworkManager*>(obj); }));
    if (auto network = registry->getObject<Net::IZefNetworkManager>(Keys::kNetworkManager)) {
        registrations_.push_back(std::shared_ptr<void>(network.get(), [network](void*) {
            if (auto* manager = dynamic_cast<Net::ZefNetworkManager*>(network.get())) manager->stop();
        }));
        report_.push_back("network manager: registered");
    }

    Logger::LogA(1, "ZefHost", "host_started|data=%s", options_.dataDir.c_str());
    started_ = true;
    return true;
}

void HostSetup::stop() {
    if (!started_) return;
    started_ = false;
    // Withdrawn in reverse order of registration.
    while (!registrations_.empty()) registrations_.pop_back();
    Logger::LogA(1, "ZefHost", "host_stopped");
    Logger::shutdown();
}

}  // namespace ZefHost
