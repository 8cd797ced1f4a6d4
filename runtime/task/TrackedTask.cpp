#include "runtime/task/TrackedTask.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "host/basekit/Logger.h"

namespace Framework {

void runTrackedTask(CallbackHolder& holder, bool flag, const boost::shared_ptr<ZefTaskManager::TaskPool>& pool,
                    boost::function<void()> callable, const std::string& jobName) {
    if (!pool) {
        ZEF_VERIFY("Failed to get task pool");
        return;
    }
    boost::shared_ptr<CallbackInfo> record = boost::make_shared<CallbackInfo>();
    ZefTaskManager::CallbackStruct_t completion{
        boost::bind(&markCallbackDone, boost::weak_ptr<CallbackInfo>(record)), std::string()};
    ZefTaskManager::CallbackStruct_t task{holder.guard(std::move(callable)), jobName};
    boost::shared_ptr<void> handle = pool->Run(std::move(task), true, ZEF_THREADNAME_COMMON_LOGIC, completion, flag);
    // A refused post (the pool is shut down) leaves nothing to track.
    if (!handle) return;
    record->setHandle(std::move(handle));
    // The task may have finished already: then the completion found no handle to drop, and a
    // handle kept now would hold the finished task's bound values until the next purge.
    if (record->done.load()) record->dropHandle();
    holder.add(std::move(record));
}

}  // namespace Framework
