#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/autotask/BaseAutoTask.h"
#include "runtime/autotask/AutoTaskNames.h"

namespace ZefGame {

class IUpdateProcessManager;

// "app_update": asks the host's update-process manager to run its update check.
//
// run() is called on the auto-task manager's thread. The update-process manager found by the
// latest run is kept until the next run or the task's end. Result: true, also when there is no
// update-process manager; false when a step threw (logged as "app_upd_auto_task_failed").
class AppUpdateAutoTask : public AutoTask::BaseAutoTask {
public:
    static constexpr const char* kName = ZefCore::AutoTaskNames::kAppUpdate;

    AppUpdateAutoTask(const std::string& text, unsigned number, bool flag);
    ~AppUpdateAutoTask() override;

    bool run(uint32_t runNumber) override;

    // What the latest run found; read it on the thread that runs the task.
    const std::shared_ptr<IUpdateProcessManager>& updateProcessManager() const { return updateProcessManager_; }

private:
    std::shared_ptr<IUpdateProcessManager> updateProcessManager_;
};

}  // namespace ZefGame

// The creator handed to the auto-task manager for "app_update".
boost::shared_ptr<ZefGame::AppUpdateAutoTask> createAppUpdateAutoTask(const std::string& text, unsigned number,
                                                                     bool flag);
