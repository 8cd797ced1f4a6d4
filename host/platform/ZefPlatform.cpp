/*
 * Holds the host's state values, keeps loaded plug-in objects alive and hands quit requests to a
 * hook. The state values are atomics, read without a lock; mutex_ guards only the plug-in map and
 * the hook. Each announcing setter holds its own recursive mutex from the exchange to the end of
 * the announcement.
 */
#include "host/platform/ZefPlatform.h"

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/linkhub/ObjBase.h"
#include "host/platform/ZefBaseRunModeObj.h"
#include "host/platform/ZefBaseStateObj.h"

namespace Framework {

ZefPlatform::ZefPlatform() = default;

ZefPlatform::~ZefPlatform() {
    std::map<std::wstring, std::shared_ptr<void>> plugins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied under the lock but released after it: a plug-in destructor that calls
        // isPluginLoaded() would otherwise lock mutex_ twice on one thread.
        plugins.swap(plugins_);
    }
}

uint32_t ZefPlatform::getConnectionState() { return connectionState_.load(); }

uint32_t ZefPlatform::getRunMode() { return runMode_.load(); }

bool ZefPlatform::isPluginLoaded(const std::wstring& key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plugins_.count(key)) return true;
    }
    return static_cast<bool>(GetObjBase()->findObject<void>(key));
}

bool ZefPlatform::loadPlugin(const std::wstring& key) {
    // Fetched before mutex_ is taken, so a plug-in that calls back into the platform while being
    // created does not deadlock.
    std::shared_ptr<void> plugin = GetObjBase()->getObject<void>(key);
    Logger::LogA(1, "ZefPlatform", "load_plugin|key=%s, ok=%d", ZefUtils::WideToUtf8(key).c_str(), plugin ? 1 : 0);
    if (!plugin) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    plugins_[key] = std::move(plugin);
    return true;
}

void ZefPlatform::notifySessionKicked() {
    sessionKicked_ = true;
    Logger::LogA(1, "ZefPlatform", "session_kicked");
}

void ZefPlatform::quit(int mode, int second, int third, const std::wstring& extra) {
    quitRequested_ = true;
    Logger::LogA(1, "ZefPlatform", "quit|mode=%d, second=%d, third=%d", mode, second, third);
    QuitHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the hook runs without mutex_ and may itself call setQuitHook().
        hook = quitHook_;
    }
    if (hook) hook(mode, second, third, extra);
}

void ZefPlatform::setConnectionState(uint32_t state) { connectionState_ = state; }

void ZefPlatform::setRunMode(uint32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(runModeMutex_);
    const uint32_t old = runMode_.exchange(mode);
    if (old != mode) ZefBaseRunModeObj::notifyRunModeChanged(old, mode);
}

Zef::AppState ZefPlatform::getAppState() { return static_cast<Zef::AppState>(appState_.load()); }

void ZefPlatform::setAppState(Zef::AppState state) {
    // States run from 1 to 4; a 0 or 5 is logged and the current state stays.
    if (state < Zef::kAppStateStarting || state > Zef::kAppStateExiting) {
        Logger::LogA(2, "ZefPlatform", "set_app_state_refused|state=%d", static_cast<int>(state));
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(appStateMutex_);
    // Stored before the announcement, so an observer that calls getAppState() already reads the
    // new state.
    const auto old = static_cast<Zef::AppState>(appState_.exchange(state));
    if (old == state) return;
    Logger::LogA(1, "ZefPlatform", "app_state|old=%d, new=%d", static_cast<int>(old), static_cast<int>(state));
    ZefBaseStateObj::notifyAppStateChanged(old, state);
}

void ZefPlatform::setQuitHook(QuitHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    quitHook_ = std::move(hook);
}

}  // namespace Framework
