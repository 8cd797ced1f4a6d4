/*
 * Turns a download signal or a configured delay into a check that may show a tray pop-up, and
 * turns the accepting answer to that pop-up into a started process. The check runs on the logic
 * thread, compares the downloaded version with the running one and keeps the id of the pop-up it
 * showed. The answer handler consumes that id, so one pop-up starts the installer at most once.
 * runInstaller tests the file again, since it may have changed while the pop-up was waiting.
 */
#include "Manager/updates/AppUpdateManager.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <json/value.h>

#include "Manager/updates/IStatsManager.h"
#include "Manager/updates/UpdateHelper.h"
#include "host/basekit/Clock.h"
#include "host/basekit/IAppVersion.h"
#include "host/basekit/IProcessHelper.h"
#include "host/basekit/Logger.h"
#include "host/basekit/ProcessHelper.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/MessageInfo.h"
#include "host/datamodel/TrayNotificationInfo.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/framework/SignalManager2.h"
#include "host/framework/SingletonT.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ServerTime.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "runtime/tray/TrayNotification.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefUpdate";
// The host's service process; the installer is started only while it runs.
const wchar_t* const kServiceProcess = L"zefsvc.exe";

}  // namespace

// Without the configuration, or with a delay of 0, no check is scheduled and the first download
// signal runs the check at once. The permission starts as false, so until
// setUpdateNotificationEnabled(true) a check ends without a pop-up.
AppUpdateManager::AppUpdateManager() {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
    } else {
        uint32_t delayMs = 0;
        if (config->getUInt(Config::Ids::kInstallerPopupCheckDelayMs, delayMs) && delayMs > 0) {
            // Guarded by the holder: once the destructor has cancelled it, a timer run that is
            // due does nothing, and one under way is waited for.
            ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->DelayRun(
                ZefTaskManager::CallbackStruct_t{callbacks_.guard([this] { onUpdateAppTimeout(); }),
                                                 "AppUpdateManager::onUpdateAppTimeout"},
                delayMs, ZEF_THREADNAME_TIMER, false);
            std::lock_guard<std::mutex> lock(mutex_);
            delayedCheck_ = std::move(handle);
        }
    }

    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    // Both signals end in the same check. If each leads to a pop-up, the id of the second replaces
    // that of the first, and only the second can then be accepted.
    signals_.add(signals->template connect<void()>(
        NamedSignals::kInstallerDownloaded, [this]() { onInstallerDownloaded(); },
        "AppUpdateManager::onInstallerDownloaded"));
    signals_.add(signals->template connect<void()>(
        NamedSignals::CheckInstalledDownloaded::name, [this]() { onInstallerDownloaded(); },
        "AppUpdateManager::onInstallerDownloaded"));
    signals_.add(
        signals->template connect<void(unsigned int, boost::shared_ptr<Data::MessageInfo::SysMessageInfo>, unsigned int)>(
            NamedSignals::kNotificationResult,
            [this](unsigned int id, boost::shared_ptr<Data::MessageInfo::SysMessageInfo> message, unsigned int result) {
                onNotificationResult(id, std::move(message), result);
            },
            "AppUpdateManager::onNotificationResult"));
}

// The signals go first, so that no handler can hand in new work after cancelAll.
AppUpdateManager::~AppUpdateManager() {
    signals_.release();
    callbacks_.cancelAll();
    // Only now: a task still under way may schedule the delayed check.
    dropDelayedCheck();
}

// The handle is swapped out under the lock but destroyed when the method returns, after the lock
// is released, so that its destructor never runs under mutex_. With no handle stored this does
// nothing.
void AppUpdateManager::dropDelayedCheck() {
    ZefTaskManager::TaskHandle dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(delayedCheck_);
    }
}

// The check counts as pending until dropDelayedCheck, so also while it is being carried out.
bool AppUpdateManager::delayedCheckPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(delayedCheck_);
}

unsigned AppUpdateManager::pendingPopupId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return popupId_;
}

// Takes effect at the next check. A pop-up already shown can still be accepted, because the answer
// handler does not look at the permission.
void AppUpdateManager::setUpdateNotificationEnabled(bool enabled) { permission_.exchange(enabled); }

// --- The check and the pop-up --------------------------------------------------------------------

void AppUpdateManager::onInstallerDownloaded() {
    // A call from another thread is handed on and ends here; the rest of the method runs when the
    // same call arrives on the logic thread. The other handlers begin the same way.
    if (Framework::moveToLogicThread(callbacks_, this, &AppUpdateManager::onInstallerDownloaded)) return;
    Framework::assertOnLogicThread();
    // The waiting check will look for the installer itself, so the signal need not do it as well.
    if (delayedCheckPending()) {
        Logger::LogA(1, kTag, "installer_download");
        return;
    }
    onUpdateAppTimeout();
}

void AppUpdateManager::onUpdateAppTimeout() {
    if (Framework::moveToLogicThread(callbacks_, this, &AppUpdateManager::onUpdateAppTimeout)) return;
    Framework::assertOnLogicThread();
    // Read once, so that the log line and the decision agree even if another thread changes the
    // permission in between.
    const bool enabled = permission_.load();
    Logger::LogA(1, kTag, "update_app_timout|en=%d", enabled ? 1 : 0);
    if (enabled) offerInstaller();
    // Dropped with the permission off as well: from here on a download signal runs the check
    // itself instead of relying on the delayed one.
    dropDelayedCheck();
}

void AppUpdateManager::offerInstaller() {
    Framework::assertOnLogicThread();
    const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (!platform) return;
    const uint32_t mode = platform->getRunMode();
    Logger::LogA(1, kTag, "show_noti|mode=%u", mode);
    if (mode & Framework::kRunModeSilent) return;

    // Stays 0 when the configuration or the value is missing, and the version test below then ends
    // the method.
    uint32_t latest = 0;
    if (const std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getUInt(Config::Ids::kDownloadedInstallerVersion, latest);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    const std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        ZEF_VERIFY("failed to get app version");
        return;
    }
    const uint32_t current = appVersion->getVersion();
    const std::wstring path = ZefUpdate::getInstallerPath();
    const std::string pathText = ZefUtils::WideToUtf8(path);
    Logger::LogA(1, kTag, "version_info|ver=%u, cver=%u, path=%s", latest, current, pathText.c_str());
    // Only a strictly newer installer is offered: with version 7 running, a downloaded 7 or 6 ends
    // here and 8 goes on.
    if (latest == 0 || current >= latest || path.empty()) return;
    boost::system::error_code error;
    // symlink_status looks at the entry itself and does not follow a link, and with the error code
    // passed in it reports a failure without throwing.
    if (!boost::filesystem::exists(boost::filesystem::symlink_status(boost::filesystem::path(pathText), error))) return;
    // Offered only what would be started.
    if (!ZefUpdate::checkInstaller(path)) return;

    // The id is stored only when the tray showed the pop-up; otherwise an earlier one keeps
    // waiting. An answer from another thread is queued for the logic thread, which is busy here,
    // so it finds the id already stored.
    unsigned id = 0;
    if (ZefCore::showTrayNotification(kPopupFlag, Data::TrayNotificationInfo::kTypeUpdateReady, createUpdateMessage(),
                                      &id)) {
        Logger::LogA(1, kTag, "popup_noti");
        std::lock_guard<std::mutex> lock(mutex_);
        popupId_ = id;
    }
}

boost::shared_ptr<Data::MessageInfo::SysMessageInfo> AppUpdateManager::createUpdateMessage() {
    ZefData::RequestInfo request;
    request.set_field2(kRequestKind);
    request.set_field7(kRequestFlag);
    const std::string bytes = request.SerializeAsString();
    const boost::shared_ptr<Data::MessageInfo::ZefMessageInfo> message =
        Data::MessageInfo::ZefMessageInfo::createFromDatabase(
            0, 0ULL, Data::MessageInfo::ZefMessageInfo::kTypeSysUpdate, 0ULL, 0ULL, 0,
            static_cast<uint32_t>(Clock::wallSeconds()), std::string(), 0, bytes, static_cast<unsigned>(bytes.size()),
            std::string(), 0);
    // The cast gives null if the factory built another kind of message, so a caller must be ready
    // for that.
    return boost::dynamic_pointer_cast<Data::MessageInfo::SysMessageInfo>(message);
}

void AppUpdateManager::onNotificationResult(unsigned id, boost::shared_ptr<Data::MessageInfo::SysMessageInfo> message,
                                            unsigned result) {
    if (Framework::moveToLogicThread(callbacks_, this, &AppUpdateManager::onNotificationResult, id, message, result)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Any module may emit the signal: only the answer to the update pop-up still waiting counts,
    // and only once.
    {
        // 0 means that no pop-up is waiting, so an answer with id 0 must be turned away before the
        // comparison. With 7 waiting, the answer (7, 3) sets the id to 0 and goes on, a second (7,
        // 3) no longer matches, and (7, 1) leaves 7 waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == 0 || id != popupId_ || result != kAcceptResult) return;
        popupId_ = 0;
    }
    runInstaller();
}

// --- The start ---------------------------------------------------------------------------------

void AppUpdateManager::runInstaller() {
    // Can be called without a pop-up, so it relies on no earlier check. It does not compare
    // versions: whoever calls it has decided that the installer is wanted.
    const std::wstring path = ZefUpdate::getInstallerPath();
    if (path.empty()) return;
    const std::string pathText = ZefUtils::WideToUtf8(path);
    boost::system::error_code error;
    // Ends here for a folder as well as for a file removed since the pop-up was shown.
    if (!boost::filesystem::is_regular_file(boost::filesystem::path(pathText), error)) {
        Logger::LogA(2, kTag, "installer_missing|path=%s", pathText.c_str());
        return;
    }
    if (!ZefUpdate::checkInstaller(path)) return;

    // Tested before the statistics are saved, so that merely ending the application leaves no
    // update record.
    if (!ProcessHelper::checkProcessRunning(kServiceProcess)) {
        if (const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform()) platform->quit(1, 1, 1, L"");
        return;
    }
    const std::shared_ptr<IProcessHelper> helper = getProcessHelper();
    if (!helper) {
        ZEF_VERIFY("failed to get process helper");
        return;
    }
    const std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        ZEF_VERIFY("failed to get app version");
        return;
    }
    // Saved before the start because the installer may end this process. The record therefore
    // stands for an attempt, and is there even if createProcess fails.
    saveVudInstallerStats(appVersion->getVersion());

    // Arguments one by one, never one command line a shell would split.
    const std::vector<std::string> args{"/NOINTER", "/D=" + ZefFile::ZefPathHelper::getAppRootFolder().string()};
    Logger::LogA(1, kTag, "run_installer|path=%s", pathText.c_str());
    pid_t pid = -1;
    if (!helper->createProcess(pathText, args, &pid)) {
        // errno is read straight after the failed call, since another call in between could
        // overwrite it.
        Logger::LogA(2, kTag, "run_installer_failed|err=%d", errno);
    }
}

void AppUpdateManager::saveVudInstallerStats(unsigned current) {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    uint32_t latest = 0;
    // Leaves out the record when the running version is 0, the downloaded one is unknown or it is
    // not newer. The caller still starts the installer.
    if (current == 0 || !config->getUInt(Config::Ids::kDownloadedInstallerVersion, latest) || current >= latest) return;
    const std::shared_ptr<IStatsManager> stats = getStatsManager();
    if (!stats) {
        Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
        return;
    }
    Json::Value record(Json::objectValue);
    record["category"] = "VUD";
    record["action"] = "Update";
    record["index"] = 10;
    record["int"] = 1;
    record["timestamp"] = Json::Value(static_cast<Json::UInt>(getServerTime()));
    stats->recordUnsentJson(record);
    // In the store before the installer ends the application.
    stats->storeUnsentStatsToDB();
}

}  // namespace ZefCore
