#include "host/uibase/SkinChangeNotifier.h"

#include <utility>

#include "host/basekit/Logger.h"

namespace ZefUtils {

void SkinChangeNotifier::notifySkinChanged(std::string path) {
    Logger::LogA(1, "ZefUiBase", "skin_changed|path=%s", path.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(std::move(path));
}

std::vector<std::string> SkinChangeNotifier::paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

}  // namespace ZefUtils
