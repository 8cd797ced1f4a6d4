/*
 * Works out the folders and files the client uses, as wide strings for most callers. A folder
 * chosen by the user in the configuration store goes before the built-in default, which hangs off
 * the home folder or the host's data folder. Shipped pictures are found below the application
 * folder. The avatar cache is the one folder created here; the other paths are returned without
 * checking that they exist.
 */
#include "host/filesystem/ZefPathHelper.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace ZefFile {

namespace {

// The user's choice under `id`, when the store holds a non-empty one.
bool chosenFolder(uint32_t id, std::string& folder) {
    // Looked up at each call, so a changed choice takes effect at once. A missing store, a missing
    // value and an empty value are treated alike, and `folder` is then left untouched.
    std::shared_ptr<Config::IZefConfig> config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
    std::string value;
    if (!config || !config->getString(id, value) || value.empty()) return false;
    folder = value;
    return true;
}

boost::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME")) {
        if (*home != '\0') return boost::filesystem::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() answers -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r() returns 0 with `found` null when the user has no entry, so both are tested. The
    // folder text lies in `buffer`, hence the copy into a path before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return boost::filesystem::path(found->pw_dir);
    }
    return boost::filesystem::path("/tmp");
}

// Makes every missing folder of `folder` with mode 0700; existing ones stay as they are. True
// when the whole path is there.
bool makeFolders(const std::string& folder) {
    std::string partial;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        // Each round takes a longer prefix: "/a/b/" gives "", "/a" and "/a/b". The empty one
        // before the leading slash is skipped.
        partial = folder.substr(0, end);
        // EEXIST is the usual case for the upper folders and also covers another process making
        // the folder first.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        start = end + 1;
    }
    return true;
}

std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

boost::filesystem::path ZefPathHelper::getAppMainFolder() { return fshelper::PathHelper::getAppFolder(); }

boost::filesystem::path ZefPathHelper::getAppRootFolder() { return fshelper::PathHelper::getAppFolder(); }

std::wstring ZefPathHelper::getDefaultFileSavePath() {
    std::string folder;
    if (chosenFolder(Config::Ids::kDefaultFileSaveDir, folder)) return ZefUtils::Utf8ToWide(folder);
    return ZefUtils::Utf8ToWide((homeFolder() / "Downloads").string());
}

std::wstring ZefPathHelper::getDefaultAppInstallPath() {
    std::string folder;
    if (chosenFolder(Config::Ids::kAppInstallRootPath, folder)) return ZefUtils::Utf8ToWide(folder);
    return ZefUtils::Utf8ToWide((fshelper::PathHelper::getProgramDataFolder() / "apps").string());
}

std::wstring ZefPathHelper::getAvatarCacheFolder() {
    uint64_t generation = 0;
    // Path and generation come from one call, so a folder set meanwhile by another thread cannot
    // be marked as made under the wrong number.
    const boost::filesystem::path data = fshelper::PathHelper::getProgramDataFolder(generation);
    if (data.empty()) return std::wstring();
    const std::string folder = withSlash(data.string()) + "Morvia/zef/cache/avatar/";
    // Made once for each data folder the host sets, not at every look-up of a scrolling list;
    // a failed attempt is made again at the next call.
    static std::mutex mutex;
    // 0 matches no setting, as generations start at 1, so the first data folder gets its cache
    // made.
    static uint64_t madeFor = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The path is returned even when making it failed. A cache folder deleted while the client
        // runs is not made again until the host sets the data folder anew.
        if (madeFor != generation && makeFolders(folder)) madeFor = generation;
    }
    return ZefUtils::Utf8ToWide(folder);
}

std::wstring ZefPathHelper::getPackedAvatarFolder() {
    return ZefUtils::Utf8ToWide(withSlash(getAppMainFolder().string()) + "res/avatar/packed/");
}

std::wstring ZefPathHelper::getDefaultUserAvatar() {
    return ZefUtils::Utf8ToWide(withSlash(getAppMainFolder().string()) + "res/avatar/default.png");
}

bool isFileExists(const wchar_t* path) {
    // Null and empty paths are answered before the conversion; a folder also gives false, through
    // the S_ISREG test.
    if (!path || !*path) return false;
    const std::string narrow = ZefUtils::WideToUtf8(path);
    struct stat info;
    return ::stat(narrow.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace ZefFile
