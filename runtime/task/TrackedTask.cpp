#include "runtime/task/TrackedTask.h"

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
    // The wrapper marks the record done itself, after the task, so no completion is posted.
    ZefTaskManager::CallbackStruct_t task{
        holder.guardAndMarkDone(std::move(callable), boost::weak_ptr<CallbackInfo>(record)), jobName};
    boost::shared_ptr<void> handle = pool->Run(std::move(task), true, ZEF_THREADNAME_COMMON_LOGIC,
                                               ZefTaskManager::CallbackStruct_t(), flag);
    // A refused post (the pool is shut down) leaves nothing to track.
    if (!handle) return;
    record->setHandle(std::move(handle));
    // The task may have finished already: then the completion found no handle to drop, and a
    // handle kept now would hold the finished task's bound values until the next purge.
    if (record->done.load()) record->dropHandle();
    holder.add(std::move(record));
}

}  // namespace Framework
