#include "Manager/updates/UpdateHelper.h"

#include <memory>

#include "host/basekit/IAppVersion.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"

namespace ZefUpdate {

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

}  // namespace ZefUpdate
