/*
 * Looks the update-process manager up afresh on each run, starts its update check, and turns an
 * exception from either step into a logged failure.
 */
#include "module/autotask/AppUpdateAutoTask.h"

#include <exception>

#include <boost/make_shared.hpp>

#include "host/appinfo/IUpdateProcessManager.h"
#include "host/basekit/Logger.h"
#include "runtime/ObjectGetters.h"

namespace ZefGame {

namespace {
const char* const kTag = "ZefAutoTaskManager";
}  // namespace

AppUpdateAutoTask::AppUpdateAutoTask(const std::string& text, unsigned number, bool flag)
    : BaseAutoTask(kName, text, number, flag) {}

AppUpdateAutoTask::~AppUpdateAutoTask() { updateProcessManager_.reset(); }

bool AppUpdateAutoTask::run(uint32_t /*runNumber*/) {
    // The lookup is inside the try too: if it throws, the assignment never happens and the pointer
    // from the previous run stays in place.
    try {
        // Replaces the one of the previous run, also with nothing.
        updateProcessManager_ = getUpdateProcessManager();
        // With no manager the call is skipped and the run still succeeds, so true means only that
        // no step threw.
        if (updateProcessManager_) updateProcessManager_->startUpdateCheck();
        return true;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "app_upd_auto_task_failed|err=%s", e.what());
    } catch (...) {
        Logger::LogA(3, kTag, "app_upd_auto_task_failed");
    }
    // A run that threw did not do its work.
    return false;
}

}  // namespace ZefGame

boost::shared_ptr<ZefGame::AppUpdateAutoTask> createAppUpdateAutoTask(const std::string& text, unsigned number,
                                                                     bool flag) {
    return boost::make_shared<ZefGame::AppUpdateAutoTask>(text, number, flag);
}
