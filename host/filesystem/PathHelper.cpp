#include "host/filesystem/PathHelper.h"

#include <unistd.h>

#include <mutex>

namespace fshelper {

namespace {
std::mutex g_mutex;
boost::filesystem::path g_appFolder;
boost::filesystem::path g_dataFolder;
}  // namespace

boost::filesystem::path PathHelper::getAppFolder() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_appFolder.empty()) return g_appFolder;
    }
    return executableFolder();
}

boost::filesystem::path PathHelper::executableFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return boost::filesystem::path(".");
    return boost::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

void PathHelper::setAppFolder(const boost::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_appFolder = folder;
}

boost::filesystem::path PathHelper::getProgramDataFolder() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dataFolder;
}

void PathHelper::setProgramDataFolder(const boost::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dataFolder = folder;
}

}  // namespace fshelper
