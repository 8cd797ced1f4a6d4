#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace AutoTask {

// A task that the host's auto-task manager runs over and over. A module derives from it,
// implements run() and hands the manager a creator that makes the task (see
// IAutoTaskManager::registerTaskCreator).
//
// The three constructor values are what the manager hands to the creator, which passes them
// on unchanged:
// - text: the name under which the manager registered and started the task. The task's own
//   name (the first argument) normally equals it; the manager logs by the registered one.
// - number: the interval between two runs, in whole seconds (the unit in which the servers
//   send their settings, e.g. the heartbeat setting). 0 stands for kDefaultIntervalSeconds.
// - flag: true makes the first run due as soon as the task is started; false makes it due one
//   full interval after the start.
//
// The schedule: isTimeToExecute() is true once the interval has passed since the start of the
// previous run (or since the task was started, before its first run). The manager marks each
// run's start before calling run(), whatever run() then returns or throws, so a failed run
// keeps the schedule and a run that outlasts the interval is followed at once by the next,
// never by a burst of missed ones.
//
// Threads: run() and isTimeToExecute() are called on the manager's thread; the interval may be
// changed from any thread. Everything the scheduler touches is atomic.
class BaseAutoTask {
public:
    using Clock = std::chrono::steady_clock;
    // Where the task reads the time; tests hand in a clock they move themselves.
    using ClockFn = std::function<Clock::time_point()>;

    static constexpr unsigned kDefaultIntervalSeconds = 60;

    BaseAutoTask(const std::string& name, const std::string& text, unsigned number, bool flag);
    virtual ~BaseAutoTask();
    BaseAutoTask(const BaseAutoTask&) = delete;
    BaseAutoTask& operator=(const BaseAutoTask&) = delete;

    // Whether the next run is due (see the schedule above). False until the task is started.
    virtual bool isTimeToExecute();
    // One run. `runNumber` counts this task's runs from 1. The result tells the manager whether
    // the run did its work; false and a thrown exception both count as a failed run.
    virtual bool run(uint32_t runNumber) = 0;

    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    bool runsAtStart() const { return runAtStart_; }

    // --- Used by the scheduler (and tests) ---------------------------------------------------
    Clock::duration interval() const;
    unsigned intervalSeconds() const;
    // From the next due check on; 0 is refused (false) and leaves the interval as it is.
    bool setIntervalSeconds(unsigned seconds);
    // Finer intervals for the host's own tests; zero or negative is refused.
    bool setInterval(Clock::duration interval);
    // Set before the task is handed to the scheduler; an empty function restores the steady
    // clock (the process clock, see host/basekit/Clock.h).
    void setClock(ClockFn clock);
    Clock::time_point now() const;

    // Anchors the schedule: from now on the task is due as described above.
    void markStarted();
    // Records that a run starts now and returns its number (1 for the first).
    uint32_t markRun();
    bool isStarted() const { return started_.load(); }
    uint32_t runCount() const { return runCount_.load(); }
    // How long until the next run is due by the base's rule: zero when due, Clock::duration::max()
    // when the task is not started.
    Clock::duration timeUntilDue() const;

private:
    const std::string name_;
    const std::string text_;
    const bool runAtStart_;
    ClockFn clock_;
    std::atomic<Clock::rep> interval_;
    // Start of the previous run, or the start of the task before its first run.
    std::atomic<Clock::rep> anchor_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> firstRunPending_{false};
    std::atomic<uint32_t> runCount_{0};
};

}  // namespace AutoTask
