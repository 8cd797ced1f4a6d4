/*
 * Logs and records each skin path, then hands it to the listener copied in the same locked step.
 * The path is thus already in paths() when the listener runs, and a listener may call
 * setListener() or paths() without deadlock.
 */
#include "host/uibase/SkinChangeNotifier.h"

#include <utility>

#include "host/basekit/Logger.h"

namespace ZefUtils {

void SkinChangeNotifier::notifySkinChanged(std::string path) {
    Logger::LogA(1, "ZefUiBase", "skin_changed|path=%s", path.c_str());
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
        listener = listener_;
    }
    if (listener) listener(path);
}

void SkinChangeNotifier::setListener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<std::string> SkinChangeNotifier::paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

}  // namespace ZefUtils
