#include "host/filesystem/ZefPathHelper.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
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
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return boost::filesystem::path(found->pw_dir);
    }
    return boost::filesystem::path("/tmp");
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

}  // namespace ZefFile
