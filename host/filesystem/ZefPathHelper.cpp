#include "host/filesystem/ZefPathHelper.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "host/basekit/StringUtil.h"
#include "host/filesystem/PathHelper.h"

namespace ZefFile {

namespace {

// Makes every missing folder of `folder` with mode 0700; existing ones stay as they are.
void makeFolders(const std::string& folder) {
    std::string partial;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        partial = folder.substr(0, end);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
        start = end + 1;
    }
}

std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

boost::filesystem::path ZefPathHelper::getAppMainFolder() { return fshelper::PathHelper::getAppFolder(); }

std::wstring ZefPathHelper::getAvatarCacheFolder() {
    const boost::filesystem::path data = fshelper::PathHelper::getProgramDataFolder();
    if (data.empty()) return std::wstring();
    const std::string folder = withSlash(data.string()) + "Morvia/zef/cache/avatar/";
    makeFolders(folder);
    return ZefUtils::Utf8ToWide(folder);
}

std::wstring ZefPathHelper::getPackedAvatarFolder() {
    return ZefUtils::Utf8ToWide(withSlash(getAppMainFolder().string()) + "res/avatar/packed/");
}

std::wstring ZefPathHelper::getDefaultUserAvatar() {
    return ZefUtils::Utf8ToWide(withSlash(getAppMainFolder().string()) + "res/avatar/default.png");
}

bool isFileExists(const wchar_t* path) {
    if (!path || !*path) return false;
    const std::string narrow = ZefUtils::WideToUtf8(path);
    struct stat info;
    return ::stat(narrow.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace ZefFile
