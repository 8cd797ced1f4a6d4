#include "runtime/task/TrackedTask.h"

#include "host/basekit/Logger.h"

namespace Framework {
namespace detail {

void postTracked(CallbackHolder& holder, bool flag, const boost::shared_ptr<ZefTaskManager::TaskPool>& pool,
                 boost::shared_ptr<TrackedRecord> record) {
    if (!pool) {
        ZEF_VERIFY("Failed to get task pool");
        return;
    }
    // The pool's queue holds the record weakly: the holder's copy is the task's handle.
    // A refused post (the pool is shut down) leaves nothing to track.
    if (!pool->RunJob(record, true, ZEF_THREADNAME_COMMON_LOGIC, flag)) return;
    // The task may have run already (then the record is done and goes at the next purge).
    holder.add(std::move(record));
}

}  // namespace detail
}  // namespace Framework
