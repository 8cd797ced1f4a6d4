/*
 * Holds the process-wide application and data folders and answers look-ups for them under one
 * mutex, returning copies so callers keep nothing that a later set could change. It also corrects
 * the mode bits of single files.
 */
#include "host/filesystem/PathHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace fshelper {

namespace {
std::mutex g_mutex;
boost::filesystem::path g_appFolder;
boost::filesystem::path g_dataFolder;
uint64_t g_dataGeneration = 0;
}  // namespace

boost::filesystem::path PathHelper::getAppFolder() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // An empty path means no override, so setting an empty folder brings the executable's
        // folder back.
        if (!g_appFolder.empty()) return g_appFolder;
    }
    return executableFolder();
}

boost::filesystem::path PathHelper::executableFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink() writes no terminating zero, so the length it returns bounds the text; 0 or -1
    // gives ".".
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

boost::filesystem::path PathHelper::getProgramDataFolder(uint64_t& generation) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Read under the same lock as the folder, so number and path belong to the same setting.
    generation = g_dataGeneration;
    return g_dataFolder;
}

void PathHelper::setProgramDataFolder(const boost::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dataFolder = folder;
    ++g_dataGeneration;
}

bool PathHelper::ensureFilePermissions(const boost::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // For example 0755 becomes 0644 and 0500 becomes 0600; a mode already as wanted needs no
    // chmod().
    const mode_t wanted = (info.st_mode & 07777 & ~mode_t(0111)) | S_IRUSR | S_IWUSR;
    if ((info.st_mode & 07777) == wanted) return true;
    return ::chmod(path.c_str(), wanted) == 0;
}

}  // namespace fshelper
