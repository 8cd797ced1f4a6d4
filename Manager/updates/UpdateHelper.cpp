/*
 * Finds the configured installer path and decides whether a given file may be accepted as an
 * installer. The path comes from the configuration, chosen by version mode, while the folder is
 * derived from the program data folder. checkInstaller takes its path from the caller and compares
 * it with that folder, logging a reason for each refusal.
 */
#include "Manager/updates/UpdateHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <boost/filesystem/operations.hpp>

#include "host/basekit/IAppVersion.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "runtime/ObjectGetters.h"

namespace ZefUpdate {

namespace {

const char* const kTag = "ZefUpdate";

// Returns false so that a check can log its reason and leave in one statement.
bool refuse(const std::string& path, const char* reason) {
    Logger::LogA(2, kTag, "installer_refused|path=%s, reason=%s", path.c_str(), reason);
    return false;
}

}  // namespace

// An empty result covers a missing version object, a missing configuration and an unset path
// alike. The file itself is not looked at.
std::wstring getInstallerPath() {
    std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        ZEF_VERIFY("failed to get app version");
        return std::wstring();
    }
    const unsigned mode = appVersion->getVersionMode();
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return std::wstring();
    }
    std::string path;
    const uint32_t id = mode == 1 ? Config::Ids::kInstallerPathVersionMode1 : Config::Ids::kInstallerPath;
    if (!config->getString(id, path) || path.empty()) return std::wstring();
    return ZefUtils::Utf8ToWide(path);
}


// An empty data folder is passed on as empty; appending to it would give the relative path
// "installer", which depends on the working directory.
boost::filesystem::path getInstallerFolder() {
    const boost::filesystem::path data = fshelper::PathHelper::getProgramDataFolder();
    return data.empty() ? data : data / "installer";
}

bool checkInstaller(const std::wstring& path) {
    const std::string text = ZefUtils::WideToUtf8(path);
    if (text.empty()) return refuse(text, "empty");
    const boost::filesystem::path folder = getInstallerFolder();
    if (folder.empty()) return refuse(text, "no_folder");

    struct stat file {};
    // lstat describes the link itself, where stat would follow it and the symlink test below could
    // never match.
    if (::lstat(text.c_str(), &file) != 0) return refuse(text, "missing");
    if (S_ISLNK(file.st_mode)) return refuse(text, "symlink");
    if (!S_ISREG(file.st_mode)) return refuse(text, "not_regular");

    // Directly in the folder, told apart by canonical paths (so "..", links in the way and
    // a relative path all count as what they lead to).
    boost::system::error_code error;
    const boost::filesystem::path given(text);
    const boost::filesystem::path parent =
        boost::filesystem::canonical(given.has_parent_path() ? given.parent_path() : boost::filesystem::path("."), error);
    if (error) return refuse(text, "outside_folder");
    const boost::filesystem::path home = boost::filesystem::canonical(folder, error);
    if (error || parent != home) return refuse(text, "outside_folder");

    const uid_t self = ::geteuid();
    if (file.st_uid != self) return refuse(text, "file_owner");
    // Mode 0644 passes, 0664 and 0646 do not.
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return refuse(text, "file_writable");
    struct stat dir {};
    // The folder needs the same owner and mode tests as the file: whoever can write to a folder
    // can usually replace a file in it, whatever that file's own mode.
    if (::lstat(home.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return refuse(text, "folder_missing");
    if (dir.st_uid != self) return refuse(text, "folder_owner");
    if (dir.st_mode & (S_IWGRP | S_IWOTH)) return refuse(text, "folder_writable");
    return true;
}

}  // namespace ZefUpdate
