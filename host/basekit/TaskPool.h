#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ZefTaskManager {

// One posted task: what to call and a job name for the log ("Class::method", or empty
// for a plain re-post to another thread). Passed by value.
struct CallbackStruct_t {
    boost::function<void()> callback;
    std::string jobName;
};

// What every posting operation returns. The task belongs to whoever holds the handle: when the
// last copy goes before the task has started, the task never runs; a periodic task stops. So a
// handle that is not kept cancels its task at once (hence [[nodiscard]]). An empty handle means
// the pool refused the task (it is shut down).
typedef boost::shared_ptr<void> TaskHandle;

// The host's task pool. Work runs on named threads, each created the first time its name is
// used; one named thread runs its tasks one at a time in the order they were posted, so state
// touched only from that thread needs no lock. The empty name stands for any worker of a small
// shared set: such tasks may run at the same time as each other, in any order.
//
// Delays and periods are kept by one timer thread, which only hands due tasks to their target
// thread; it never runs a task itself.
//
// Every operation may be called from any thread, also from inside a task. No exception leaves a
// task: the pool logs it and goes on.
class TaskPool {
public:
    // The process-wide pool. It is never destroyed; it is shut down by the host (and, failing
    // that, when the process exits), after which it refuses every post.
    static const boost::shared_ptr<TaskPool>& getInstance();
    // A pool of one's own (tests, benchmarks). Shut down when its last reference goes.
    static boost::shared_ptr<TaskPool> create();

    // A task object of the caller's own making: a posting path that keeps its own state next to
    // its callable (a tracked post) gives the pool one object instead of a callable the pool
    // wraps again. The pool holds it as it holds its own tasks.
    class Job {
    public:
        Job() = default;
        virtual ~Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        // Called once, on the target thread. An exception is logged under jobName() and stops
        // there.
        virtual void run() = 0;
        virtual const std::string& jobName() const = 0;
    };

    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // True when the calling thread is this pool's thread of that name (for the empty name: one
    // of its workers). Names are compared as given, not as the shortened OS thread name.
    bool IsInThread(std::string_view threadName) const;
    // How many threads run the tasks of that name: one for a named thread, the size of the shared
    // set for the empty name; 0 while none has been made (or after a shutdown).
    size_t threadCount(std::string_view threadName) const;

    // Runs `task` once on the named thread, then `completion` there when its callable is set.
    // cancelWithHandle: true ties the task to the returned handle (the usual case); false lets
    //   it run even if every handle copy is dropped.
    // runInlineIfOnThread: when true and the caller already is on that thread, the task and
    //   its completion run before Run returns, ahead of anything queued.
    [[nodiscard]] TaskHandle Run(CallbackStruct_t task, bool cancelWithHandle, std::string_view threadName,
                                 CallbackStruct_t completion = CallbackStruct_t(), bool runInlineIfOnThread = false);

    // Runs `job` once on the named thread, as Run runs a task (the flags mean the same). The
    // handle it returns is `job` itself; empty when refused.
    [[nodiscard]] TaskHandle RunJob(const boost::shared_ptr<Job>& job, bool cancelWithHandle,
                                    std::string_view threadName, bool runInlineIfOnThread = false);

    // Runs `task` once on the named thread, never before `delayMs` milliseconds have passed.
    // detached: false ties the task to the returned handle (the usual case); true lets it run
    //   even if every handle copy is dropped.
    [[nodiscard]] TaskHandle DelayRun(CallbackStruct_t task, unsigned delayMs, std::string_view threadName, bool detached = false);

    // Runs `task` on the named thread every `periodMs` milliseconds (at least 1), the first
    // time one period plus `extraFirstDelayMs` after the call, at most `maxRuns` times
    // (non-positive: no limit), for as long as the handle is held. A run that is due while the
    // previous one has not finished is skipped, so runs never overlap or pile up.
    [[nodiscard]] TaskHandle PeriodicRun(CallbackStruct_t task, unsigned periodMs, std::string_view threadName,
                                         int extraFirstDelayMs = 0, int maxRuns = INT_MAX);

    // Stops the pool: refuses every further post, drops every task that has not started and
    // joins every thread, so that when it returns no task of this pool runs any more (a task
    // running at the call finishes first). Safe to call more than once and from any thread;
    // called from a task of this pool, it joins every other thread and lets its own one end
    // when that task returns.
    void shutdown();
    // After a completed shutdown, lets the pool take work again (threads are made anew on
    // first use). The host calls it when it starts; false while a shutdown is in progress.
    bool reopen();
    bool isShutDown() const;

private:
    struct Task;
    struct TimedTask;
    struct Queue;
    struct Timer;

    TaskPool();

    std::shared_ptr<Queue> queueFor(std::string_view threadName);
    // Hands `job` to the named thread's queue; false when the pool refuses it.
    bool post(const boost::shared_ptr<Job>& job, bool holdStrongly, std::string_view threadName);
    TaskHandle schedule(const boost::shared_ptr<TimedTask>& task, uint64_t firstDelayMs, std::string_view threadName,
                        bool holdStrongly);
    void refused(const std::string& jobName, std::string_view threadName) const;

    enum class State { Running, Stopping, Stopped };

    mutable std::mutex mutex_;
    State state_ = State::Running;
    std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace ZefTaskManager
