#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>

#include "host/basekit/TaskPool.h"
#include "host/platform/ZefBaseRunModeObj.h"
#include "module/plugin/IHubAddon.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {
class IAppUpdateManager;
class IAvatarManager;
class IDiscussionAvatarManager;
class IDiscussionManager;
class ILoginManager;
class IMyInfoManager;
class ISessionManager;
class ISettingsManager;
class IStatsManager;
class ITagManager;
class IThemeManager;
class IUserGameInfoManager;
class IUserInfoManager;
class IVersionControlManager;
}  // namespace ZefCore
namespace ZefGame {
class IAppInfoManager;
}

namespace ZefCore {

// The module's plug-in object. The host drives it: init (first stage), initAfterLogin (second
// stage, once the user has signed in), three user-interface notifications and uninit. The
// stages run on the logic thread; called elsewhere they post themselves there and return.
class HubAddon : public IHubAddon, public Framework::ZefBaseRunModeObj {
public:
    HubAddon();
    ~HubAddon() override;

    void init() override;
    void uninit() override;
    void initAfterLogin() override;
    void notifyMainUiReady() override;
    void animateShowMainUi(int a, int b, int c, int d, int e) override;
    void notifyMainWindowReadyToShow() override;

    void onRunModeChanged(uint32_t oldMode, uint32_t newMode) override;

    // The hardware information report: facts about the machine, logged and handed to the
    // statistics manager. Moves itself to the logic thread.
    void collectHardwareInfo();

    bool initAfterLoginDone() const { return initAfterLoginDone_.load(); }

private:
    void initOnLogicThread();
    void initAfterLoginOnLogicThread();
    void onRunModeChangedOnLogicThread();
    void uninitAvatarManager();
    void releaseManagers();
    void startAutoTasks();

    void finishHardwareReport();
    // Waits, for a bounded time, until a posted hardware report has run.
    void waitForHardwareReport();

    std::atomic<bool> initAfterLoginDone_{false};
    std::mutex reportMutex_;
    std::condition_variable reportFinished_;
    bool reportPending_ = false;
    std::shared_ptr<ISessionManager> sessionManager_;
    std::shared_ptr<IMyInfoManager> myInfoManager_;
    std::shared_ptr<IUserInfoManager> userInfoManager_;
    std::shared_ptr<ILoginManager> loginManager_;
    std::shared_ptr<ZefGame::IAppInfoManager> appInfoManager_;
    ZefTaskManager::TaskHandle hardwareReportTask_;
    std::shared_ptr<IVersionControlManager> versionControlManager_;
    std::shared_ptr<ISettingsManager> settingsManager_;
    std::shared_ptr<IDiscussionAvatarManager> discussionAvatarManager_;
    std::shared_ptr<ITagManager> tagManager_;
    std::shared_ptr<IDiscussionManager> discussionManager_;
    std::shared_ptr<IAvatarManager> avatarManager_;
    std::shared_ptr<IThemeManager> themeManager_;
    std::shared_ptr<IAppUpdateManager> appUpdateManager_;
    std::shared_ptr<IUserGameInfoManager> userGameInfoManager_;
    std::shared_ptr<IStatsManager> statsManager_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
