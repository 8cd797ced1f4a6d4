#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "host/platform/IZefPlatform.h"

namespace Framework {

class ZefPlatform : public IZefPlatform {
public:
    // Called once for each quit request (mode, second, third, extra).
    using QuitHook = std::function<void(int, int, int, const std::wstring&)>;

    ZefPlatform();
    ~ZefPlatform() override;

    uint32_t getConnectionState() override;
    uint32_t getRunMode() override;
    bool isPluginLoaded(const std::wstring& key) override;
    bool loadPlugin(const std::wstring& key) override;
    void notifySessionKicked() override;
    void quit(int mode, int second, int third, const std::wstring& extra) override;
    void setConnectionState(uint32_t state) override;
    void setRunMode(uint32_t mode) override;
    Zef::AppState getAppState() override;
    void setAppState(Zef::AppState state) override;

    void setQuitHook(QuitHook hook);
    bool quitRequested() const { return quitRequested_.load(); }
    bool sessionKicked() const { return sessionKicked_.load(); }

private:
    std::atomic<uint32_t> connectionState_{0};
    // Serialises run-mode changes so observers see them in order; recursive, since an observer
    // may change the run mode from inside its own call.
    std::recursive_mutex runModeMutex_;
    std::atomic<uint32_t> runMode_{kRunModeNormal};
    // Serialises state changes in the same way.
    std::recursive_mutex appStateMutex_;
    std::atomic<int> appState_{Zef::kAppStateStarting};
    std::atomic<bool> quitRequested_{false};
    std::atomic<bool> sessionKicked_{false};
    std::mutex mutex_;
    QuitHook quitHook_;
    std::map<std::wstring, std::shared_ptr<void>> plugins_;
};

}  // namespace Framework
