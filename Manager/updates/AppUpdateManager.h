#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "Manager/updates/IAppUpdateManager.h"
#include "host/basekit/TaskPool.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/task/CallbackHolder.h"

namespace Data {
namespace MessageInfo {
class SysMessageInfo;
}  // namespace MessageInfo
}  // namespace Data

namespace ZefCore {

// Offers a downloaded client installer in a tray pop-up and starts it when the user accepts,
// through the host's process helper while the service process runs; otherwise it asks the
// platform to end the application. The installer is started only when it lies, as a regular
// file only its owner (this user) may change, directly in the installer folder of the data
// folder.
//
// Threads: the three signal handlers and the delayed check move to the logic thread, where the
// pop-up id and the delayed check change. runInstaller runs on its caller's thread;
// setUpdateNotificationEnabled on any (the permission is atomic). No lock is held across a call
// of another object.
class AppUpdateManager : public IAppUpdateManager {
public:
    // The tray module's answer on which the installer starts.
    static constexpr unsigned kAcceptResult = 3;
    // The update pop-up's flag, and the two values its request record carries.
    static constexpr int kPopupFlag = 0;
    static constexpr unsigned kRequestKind = 65537;
    static constexpr unsigned kRequestFlag = 1;

    AppUpdateManager();
    ~AppUpdateManager() override;
    AppUpdateManager(const AppUpdateManager&) = delete;
    AppUpdateManager& operator=(const AppUpdateManager&) = delete;

    // --- IAppUpdateManager ---
    void runInstaller() override;
    void setUpdateNotificationEnabled(bool enabled) override;

    // --- Signal handlers and the delayed check (each moves to the logic thread) ---
    void onInstallerDownloaded();
    void onUpdateAppTimeout();
    void onNotificationResult(unsigned id, boost::shared_ptr<Data::MessageInfo::SysMessageInfo> message,
                              unsigned result);

    // The update pop-up's message: a type-12 system message carrying the request record.
    static boost::shared_ptr<Data::MessageInfo::SysMessageInfo> createUpdateMessage();

    // For tests: whether the delayed check is still waiting, and the id of the pop-up waiting
    // for its answer (0: none).
    bool delayedCheckPending() const;
    unsigned pendingPopupId() const;

private:
    // Puts the installer statistics record with the unsent records and stores them.
    void saveVudInstallerStats(unsigned current);
    // The check's work once the permission is on: the pop-up when a newer installer that may be
    // started lies ready and the tray can show it.
    void offerInstaller();
    void dropDelayedCheck();

    mutable std::mutex mutex_;  // the two members below, read by the getters
    ZefTaskManager::TaskHandle delayedCheck_;
    unsigned popupId_ = 0;
    std::atomic<bool> permission_{false};
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
