#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/autotask/BaseAutoTask.h"
#include "host/autotask/IAutoTaskManager.h"

namespace AutoTask {

// The host's auto-task manager, with one scheduler thread of its own ("ZefAutoTask").
//
// Everything that runs module code -- the creators, isTimeToExecute() and run() -- runs on that
// thread, one call at a time, so a task never races itself and unregisterTaskCreator() can wait
// for the one call that may be under way.
//
// What a creator gets: the text is the registered name; the number is the interval in seconds
// (the value of configureTask() when one came for the name, else the registration's
// default interval when not 0, else the host's default for the name, see taskDefaults()); the
// flag is the host's "run at start" choice for the name (false unless set with
// setTaskDefaults()). Built-in defaults: "heartbeat" 60 s, "token_update" 60 s (the session
// manager renews only when its token is near expiry, so frequent checks are cheap),
// "app_update" 3600 s; any other name 60 s.
//
// A run's result: true counts as a successful run; false, or an exception (caught and logged
// here), counts as a failed run. Either way the task stays on its schedule.
//
// shutdown() (also run by the destructor) stops the thread after the call under way, runs
// nothing further and releases every task and creator. Later calls of the interface are
// refused quietly or with a log line; nothing is started again.
class AutoTaskManager : public IAutoTaskManager {
public:
    struct TaskDefaults {
        unsigned intervalSeconds = BaseAutoTask::kDefaultIntervalSeconds;
        bool runAtStart = false;
    };

    struct TaskStats {
        bool started = false;     // startTask() accepted and not given up since
        bool created = false;     // the task object exists
        unsigned intervalSeconds = 0;  // of the task object; 0 when there is none
        uint64_t runs = 0;        // runs of the current registration, failed ones included
        uint64_t failedRuns = 0;  // run() returned false or threw
        uint64_t exceptions = 0;  // of the failed runs, those that threw
    };

    // The scheduler wakes at least this often even when no task is due, so that a task that
    // overrides isTimeToExecute() is asked regularly.
    static constexpr std::chrono::milliseconds kMaxIdleWait{1000};

    AutoTaskManager();
    // With a clock of the test's own; the tasks read it too.
    explicit AutoTaskManager(BaseAutoTask::ClockFn clock);
    ~AutoTaskManager() override;
    AutoTaskManager(const AutoTaskManager&) = delete;
    AutoTaskManager& operator=(const AutoTaskManager&) = delete;

    // Stops the scheduler (see above). Safe to call more than once and from any thread; called
    // from inside a run() it cannot wait for that run, and only marks the manager stopped.
    void shutdown();

    // The host's per-name defaults, used for tasks made from now on.
    void setTaskDefaults(const std::string& name, TaskDefaults defaults);
    TaskDefaults taskDefaults(const std::string& name) const;

    // False when the name is not registered.
    bool taskStats(const std::string& name, TaskStats* out) const;

    // Makes the scheduler look at its tasks at once (after a test clock moved).
    void wake();
    // Wakes the scheduler and waits until it has finished a full pass over its tasks that began
    // after this call. False on timeout, after shutdown, or when called on the scheduler's
    // own thread.
    bool waitForPass(std::chrono::milliseconds timeout);

    // IAutoTaskManager
    boost::shared_ptr<void> registerTaskCreator(const std::string& name, AutoTaskCreator creator,
                                                unsigned defaultIntervalSeconds) override;
    bool unregisterTaskCreator(const std::string& name) override;
    bool startTask(const std::string& name) override;
    bool configureTask(const std::string& name, unsigned intervalSeconds) override;

private:
    class Impl;
    // Shared with the scheduler thread and weakly with the registration handles, so neither
    // outlives what it uses, whatever thread lets go of the manager last.
    std::shared_ptr<Impl> impl_;
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace AutoTask
