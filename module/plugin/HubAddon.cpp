/*
 * Brings the module up in two stages, reports facts about the machine once, and takes everything
 * down again. The first stage gets the early managers and posts the hardware report; the second
 * relies on the login manager kept by the first, loads stored data and starts the auto tasks. Work
 * that belongs on the logic thread re-posts itself through the callback holder, so closing that
 * holder is what stops late calls. The report and the stop share a flag under a mutex, which lets
 * the stop wait a short while for a report still pending.
 */
#include "module/plugin/HubAddon.h"

#include <json/value.h>

#include <string>
#include <vector>

#include "host/appinfo/IAppInfoManager.h"
#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/IJupHelper.h"
#include "host/basekit/Logger.h"
#include "host/basekit/OsInfo.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/platform/ComInit.h"
#include "host/platform/IZefPlatform.h"
#include "Manager/account/ILoginHistoryManager.h"
#include "Manager/account/ILoginManager.h"
#include "Manager/account/ISessionManager.h"
#include "Manager/account/ISettingsManager.h"
#include "Manager/account/IVersionControlManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/media/IVoiceEngineManager.h"
#include "Manager/social/IDiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/ITagManager.h"
#include "Manager/social/IUserGameInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "Manager/updates/IStatsManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ServerTime.h"
#include "module/autotask/HeartbeatAutoTask.h"
#include "module/autotask/TokenUpdateAutoTask.h"
#include "module/plugin/CoreIpcHandler.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

// Put between the items of a list in a statistics text.
const std::string kListSeparator = ",";

// The statistics records of the hardware report: category "Login", action "Info".
const std::string kStatsCategory = "Login";
const std::string kStatsAction = "Info";

// Each record gets the statistics manager at the moment it is made; without one, only the
// record is lost.
std::shared_ptr<IStatsManager> statsManagerForRecord() {
    // Asked for anew on each call, so a record does not depend on the field that the stop resets.
    std::shared_ptr<IStatsManager> stats = getStatsManager();
    if (!stats) Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
    return stats;
}

void recordString(unsigned index, const std::string& value) {
    if (auto stats = statsManagerForRecord()) stats->recordString(kStatsCategory, kStatsAction, index, value, 0u);
}

void recordInt(unsigned index, int32_t value) {
    if (auto stats = statsManagerForRecord()) stats->recordInt(kStatsCategory, kStatsAction, index, value);
}

// The record is taken by value, so the three keys added here never show up in the caller's object.
void recordJson(Json::Value record, unsigned index) {
    record["category"] = kStatsCategory;
    record["action"] = kStatsAction;
    record["index"] = static_cast<int>(index);
    if (auto stats = statsManagerForRecord()) stats->recordJson(record);
}

// Memory sizes are recorded in MiB so that sizes over 4 GiB fit the 32-bit record.
int32_t mebibytes(uint64_t bytes) {
    // Whole MiB, rounded down: 17179869184 bytes (16 GiB) give 16384. A result above INT32_MAX is
    // capped there, where a plain cast could turn negative.
    const uint64_t mib = bytes / (1024u * 1024u);
    return mib > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(mib);
}

}  // namespace

// Mode changes can arrive from here on, before init has filled a single field; the handler for
// them therefore reads no manager field.
HubAddon::HubAddon() { attachRunModeObserver(); }

HubAddon::~HubAddon() {
    // Nothing may reach the object once its members start to go.
    detachRunModeObserver();
    // Covers a plug-in destroyed without uninit, whose posted stages would otherwise run on a dead
    // object.
    callbacks_.cancelAll();
}

void HubAddon::init() {
    // Runs on the caller's thread, before the rest of the stage is moved to the logic thread.
    CoreIpcHandler::instance().init(2);
    initOnLogicThread();
}

void HubAddon::initOnLogicThread() {
    // True means the call was posted to run again on the logic thread, so this pass must stop
    // here. The second pass gets false and carries on; the other stages use the same pattern.
    if (Framework::moveToLogicThread(callbacks_, this, &HubAddon::initOnLogicThread)) return;
    Framework::assertOnLogicThread();

    Platform::CoInitialize(nullptr);
    myInfoManager_ = getMyInfoManager();
    {
        // Created now so they are ready when the servers talk; kept alive by the plug-in.
        auto networkRouter = getNetworkRouterManager();
        auto sound = getSoundManager();
        auto region = getRegionManager();
        auto avatar = getAvatarManager();
        // Kept in a field, unlike the locals around it, which let go of their reference at the end
        // of this block: the second stage reads the user's id from it.
        loginManager_ = getLoginManager();
        auto loginHistory = getLoginHistoryManager();
        auto updateCheck = getUpdateCheckManager();
        auto moduleSwitch = getModuleSwitchManager();
        statsManager_ = getStatsManager();
        auto userGameInfo = getUserGameInfoManager();
        appInfoManager_ = getAppInfoManager();
    }
    if (appInfoManager_) appInfoManager_->setGameModuleKey(Keys::kGameModule);

    // Posted to any worker; the report moves itself to the logic thread. Not tracked: the
    // handle is the plug-in's, and dropping it cancels the report. Guarded by the holder all the
    // same, so the plug-in's teardown waits for it if it is running.
    {
        // Set before the task is posted, since a fast worker could finish the report before Run
        // returns. Setting it afterwards would overwrite that result and make uninit wait its full
        // five seconds.
        std::lock_guard<std::mutex> lock(reportMutex_);
        reportPending_ = true;
    }
    hardwareReportTask_ = ZefTaskManager::TaskPool::getInstance()->Run(
        {callbacks_.guard([this] { collectHardwareInfo(); }), "HubAddon::collectHardwareInfo"}, true, "",
        ZefTaskManager::CallbackStruct_t(), false);
    // Without a handle no report will ever clear the flag, so it is cleared here and uninit does
    // not wait in vain.
    if (!hardwareReportTask_) finishHardwareReport();
}

// The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
// sleep on.
void HubAddon::finishHardwareReport() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    reportPending_ = false;
    reportFinished_.notify_all();
}

void HubAddon::waitForHardwareReport() {
    // Never on the logic thread, where the report itself has to run.
    if (ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) return;
    std::unique_lock<std::mutex> lock(reportMutex_);
    // The predicate is tested before sleeping and after each wake-up: with no report pending this
    // returns at once, and a spurious wake-up does not end the wait. After five seconds the stop
    // goes ahead regardless.
    reportFinished_.wait_for(lock, std::chrono::seconds(5), [this] { return !reportPending_; });
}

void HubAddon::initAfterLogin() { initAfterLoginOnLogicThread(); }

void HubAddon::initAfterLoginOnLogicThread() {
    if (Framework::moveToLogicThread(callbacks_, this, &HubAddon::initAfterLoginOnLogicThread)) return;
    Framework::assertOnLogicThread();

    // Any of these getters may yield null, so the calls below test each pointer and a missing
    // manager costs just its own step.
    sessionManager_ = getSessionManager();
    userInfoManager_ = getUserInfoManager();
    versionControlManager_ = getVersionControlManager();
    settingsManager_ = getSettingsManager();
    discussionAvatarManager_ = getDiscussionAvatarManager();
    tagManager_ = getTagManager();
    discussionManager_ = getDiscussionManager();
    avatarManager_ = getAvatarManager();
    themeManager_ = getThemeManager();
    appUpdateManager_ = getAppUpdateManager();
    userGameInfoManager_ = getUserGameInfoManager();

    // Both stay 0 when there is no login manager, and the zeros are still passed on below.
    uint64_t uid = 0;
    uint32_t status = 0;
    if (loginManager_) loginManager_->getLoginUid(uid, status);
    if (myInfoManager_) {
        // The identity is set before the stored data is read; the account request follows further
        // down, once the user info manager has loaded its own data.
        myInfoManager_->setLoginData(uid, status);
        myInfoManager_->initFromDatabase();
    }
    if (sessionManager_) {
        sessionManager_->initFromDatabase();
        sessionManager_->sendTokenRequests();
    }
    if (versionControlManager_) versionControlManager_->initFromDatabase();
    if (settingsManager_) settingsManager_->loadSettings();
    if (userInfoManager_) userInfoManager_->initFromDatabase();
    if (myInfoManager_) myInfoManager_->sendUserAccountInfoGetRequest();
    if (tagManager_) tagManager_->initFromDatabase();
    if (discussionManager_) discussionManager_->initFromDatabase();
    if (avatarManager_) avatarManager_->loadRecommendedAvatarCategories();
    if (userGameInfoManager_) userGameInfoManager_->initFromDatabase();
    if (versionControlManager_) versionControlManager_->requestLoginInfo();

    if (std::shared_ptr<IVoiceEngineManager> voice = getVoiceEngineManager()) voice->initialize();
    // Started after the session manager has loaded its data, because the token task turns to that
    // manager.
    startAutoTasks();
    // Set last: releaseManagers passes it on, so true stands for a second stage that ran to its
    // end.
    initAfterLoginDone_ = true;
}

// The tasks are started by name; the creators registered under these names at load time let the
// auto-task manager build them. With no such manager, neither task starts and the sign-in stage
// still completes.
void HubAddon::startAutoTasks() {
    if (std::shared_ptr<AutoTask::IAutoTaskManager> tasks = getAutoTaskManager()) {
        tasks->startTask(HeartbeatAutoTask::kName);
        tasks->startTask(TokenUpdateAutoTask::kName);
    }
}

// Emitted from whichever thread the host calls on; unlike the stages, the three notifications make
// no move to the logic thread.
void HubAddon::notifyMainUiReady() {
    emitNamedSignal<NamedSignals::MainUiReady>();
}

void HubAddon::animateShowMainUi(int a, int b, int c, int d, int e) {
    emitNamedSignal<NamedSignals::AnimateShowMainUi>(a, b, c, d, e);
}

void HubAddon::notifyMainWindowReadyToShow() {
    emitNamedSignal<NamedSignals::MainWindowReadyToShow>();
}

void HubAddon::onRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    // Leaving the disconnected mode: the login information may have changed meanwhile.
    if ((oldMode & Framework::kRunModeDisconnected) && !(newMode & Framework::kRunModeDisconnected)) {
        // Reached only when the disconnected bit goes from set to clear. Gaining the bit, or a
        // change in other bits alone, does nothing.
        onRunModeChangedOnLogicThread();
    }
}

void HubAddon::onRunModeChangedOnLogicThread() {
    if (Framework::moveToLogicThread(callbacks_, this, &HubAddon::onRunModeChangedOnLogicThread)) return;
    Framework::assertOnLogicThread();
    // Uses the getter, not the field, which stays null until the second stage has run.
    if (std::shared_ptr<IVersionControlManager> versionControl = getVersionControlManager()) {
        versionControl->requestLoginInfo();
    }
}

void HubAddon::uninit() {
    // A report under way is let finish, so a stop right after the first stage neither loses it
    // nor cuts it in half; one that cannot run soon is dropped with the rest below.
    waitForHardwareReport();
    // First close the holder: posted stages that have not run never will, and a stage running on
    // the logic thread right now is waited for, so the steps below never race it. The plug-in
    // takes no further work after this.
    callbacks_.cancelAll();

    uninitAvatarManager();
    releaseManagers();
    CoreIpcHandler::instance().uninit();

    // The fields the steps above did not drop.
    versionControlManager_.reset();
    // These were filled by the second stage; if it never ran they are null and the resets do
    // nothing.
    settingsManager_.reset();
    discussionAvatarManager_.reset();
    tagManager_.reset();
    discussionManager_.reset();
    avatarManager_.reset();
    themeManager_.reset();
    appUpdateManager_.reset();
    userGameInfoManager_.reset();
}

// Goes through the getter, so the avatar manager is shut down even when the second stage never
// stored it in the field.
void HubAddon::uninitAvatarManager() {
    if (std::shared_ptr<IAvatarManager> avatar = getAvatarManager()) avatar->uninitialize();
    hardwareReportTask_.reset();
}

void HubAddon::releaseManagers() {
    // Unsent statistics are written to the database while the manager is still held, before the
    // other references are dropped.
    if (statsManager_) {
        statsManager_->storeUnsentStatsToDB();
        statsManager_.reset();
    }
    sessionManager_.reset();
    myInfoManager_.reset();
    userInfoManager_.reset();
    loginManager_.reset();
    if (appInfoManager_) {
        // Tells the app info manager whether the sign-in stage was completed, so the flag must not
        // be cleared before this call.
        appInfoManager_->uninit(initAfterLoginDone_.load());
        appInfoManager_.reset();
    }
    Platform::CoUninitialize();
}

void HubAddon::collectHardwareInfo() {
    if (Framework::moveToLogicThread(callbacks_, this, &HubAddon::collectHardwareInfo)) return;
    Framework::assertOnLogicThread();
    // Declared after the hand-over above, so the worker's pass leaves the report pending and just
    // the logic-thread pass ends it. As a destructor it also runs on the early return near the end
    // and when a step throws; otherwise uninit would wait for nothing.
    struct Finished {
        HubAddon* self;
        ~Finished() { self->finishHardwareReport(); }
    } finished{this};

    Logger::LogA(1, "ZefMain", "collecting_hw_info");

    if (appInfoManager_) {
        std::vector<uint32_t> ids;
        appInfoManager_->getInstalledAppIds(ids);
        std::string text;
        // Ids 5 and 12 become "5,12", and the size logged below is the length of that text, 4.
        // With no apps an empty text is still recorded.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) text += kListSeparator;
            text += std::to_string(ids[i]);
        }
        recordString(1, text);
        Logger::LogA(1, "ZefMain", "installed_apps|size=%u", static_cast<unsigned>(text.size()));
    }

    bool is64Bit = false;
    unsigned cpuCount = 0;
    std::string cpuName;
    // The three facts travel as one record under index 2. If the query fails, neither record nor
    // log line is made, and the report goes on with the next fact.
    if (OsInfo::getCpuInfo(is64Bit, cpuCount, cpuName)) {
        Json::Value record;
        record["bool"] = is64Bit;
        record["int"] = cpuCount;
        record["string"] = cpuName;
        recordJson(record, 2);
        Logger::LogA(1, "ZefMain", "hw_info|x64=%d, cnum=%d, name=%s", is64Bit ? 1 : 0, static_cast<int>(cpuCount),
                     cpuName.c_str());
    }

    uint64_t memory = 0;
    if (OsInfo::getMemorySize(memory)) {
        recordInt(3, mebibytes(memory));
        Logger::LogA(1, "ZefMain", "hw_info|mem=%llu", static_cast<unsigned long long>(memory));
    }

    unsigned directX = 0;
    if (OsInfo::getDirectXVersion(directX)) {
        recordInt(4, static_cast<int32_t>(directX));
        Logger::LogA(1, "ZefMain", "hw_info|dx=%u", directX);
    }

    const OsInfo::VersionInfo version = OsInfo::getOsVersion();
    // Four numbers joined by dots, for example 10, 0, 19045 and 3803 as "10.0.19045.3803".
    const std::string os = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                           std::to_string(version.build) + "." + std::to_string(version.revision);
    recordString(5, os);
    Logger::LogA(1, "ZefMain", "hw_info|os=%s", os.c_str());

    std::vector<std::pair<int32_t, int32_t>> screens;
    if (OsInfo::getScreenInfo(screens)) {
        std::string text;
        for (size_t i = 0; i < screens.size(); ++i) {
            Logger::LogA(1, "ZefMain", "hw_info|scrn=(%ldx%ld)", static_cast<long>(screens[i].first),
                         static_cast<long>(screens[i].second));
            if (i) text += kListSeparator;
            // Two screens of 1920 by 1080 and 2560 by 1440 give "1920*1080,2560*1440", with 2 as
            // the count beside it.
            text += std::to_string(screens[i].first) + "*" + std::to_string(screens[i].second);
        }
        Json::Value record;
        record["int"] = static_cast<unsigned>(screens.size());
        record["string"] = text;
        recordJson(record, 6);
    }

    std::vector<std::wstring> adapters;
    if (OsInfo::getGraphicAdapterInfo(adapters)) {
        std::string text;
        for (size_t i = 0; i < adapters.size(); ++i) {
            // Names arrive as wide strings and are converted because both the log and the record
            // take narrow text.
            const std::string name = ZefUtils::WideToUtf8(adapters[i]);
            Logger::LogA(1, "ZefMain", "hw_info|gpu=%s", name.c_str());
            if (i) text += kListSeparator;
            text += name;
        }
        recordString(7, text);
    }

    int64_t gpuMemory = 0;
    // A size of zero is left out altogether, while a negative one is recorded as 0; the sign test
    // comes before the cast, which would turn it into a huge unsigned value. 8 GiB is recorded as
    // 8192.
    if (OsInfo::getDedicatedGPUMemory(gpuMemory) && gpuMemory != 0) {
        Logger::LogA(1, "ZefMain", "hw_info|gpuz=%ld", static_cast<long>(gpuMemory));
        recordInt(15, gpuMemory < 0 ? 0 : mebibytes(static_cast<uint64_t>(gpuMemory)));
    }

    recordString(8, fshelper::PathHelper::getAppFolder().string());

    if (std::shared_ptr<ILoginHistoryManager> history = getLoginHistoryManager()) {
        const bool personal = history->isPersonalPC();
        if (auto stats = statsManagerForRecord()) stats->recordBool(kStatsCategory, kStatsAction, 9u, personal);
        Logger::LogA(1, "ZefMain", "hw_info|hpc=%d", personal ? 1 : 0);
    }

    int jup = 0;
    // The second value is asked for only when the first is missing or empty, so 1 wins if both
    // exist. Without a helper, or with neither value, 0 is recorded.
    if (std::shared_ptr<ZefUtils::IJupHelper> helper = getJupHelper()) {
        std::string first, second;
        if (helper->getFirstValue(first) && !first.empty()) {
            jup = 1;
        } else if (helper->getSecondValue(second) && !second.empty()) {
            jup = 2;
        }
    }
    recordInt(10, jup);
    Logger::LogA(1, "ZefMain", "hw_info|jup=%d", jup);

    std::string realRegion, selectedRegion;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getString(Config::Ids::kRealRegion, realRegion);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getString(Config::Ids::kSelectedRegion, selectedRegion);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    // The slash is there even when a side is empty: with no configuration the record is "/".
    const std::string regions = realRegion + "/" + selectedRegion;
    recordString(11, regions);
    Logger::LogA(1, "ZefMain", "info|rg=%s", regions.c_str());

    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    bool firstLaunch = false;
    if (config->getBool(Config::Ids::kFirstLaunch, firstLaunch) && firstLaunch) {
        // Cleared before the time is recorded, and also when no statistics manager is there to
        // take it.
        config->setBool(Config::Ids::kFirstLaunch, false);
        if (auto stats = statsManagerForRecord()) {
            stats->recordTimestamp(kStatsCategory, kStatsAction, 14u, static_cast<uint64_t>(getServerTime()));
        }
        Logger::LogA(1, "ZefMain", "first_time_launch_vud");
    }
}

}  // namespace ZefCore
