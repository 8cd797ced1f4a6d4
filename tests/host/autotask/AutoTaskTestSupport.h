/*
 * Supplies the hand-moved clock and the recording task used by the scheduler tests. A creator made
 * here notes its arguments in a shared probe, then returns a task, returns nothing or throws, as
 * the probe is set. The task passes its runs and its destruction back to the same probe. One mutex
 * and one condition variable guard the records, so the test thread can read them or wait for them
 * while the scheduler's thread writes.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/autotask/AutoTaskManager.h"
#include "host/autotask/BaseAutoTask.h"

namespace AutoTaskTest {

using namespace std::chrono_literals;
using AutoTask::BaseAutoTask;

// A clock the test moves by hand. It must outlive every manager and task that reads it.
class ManualClock {
public:
    // The returned function reads the atomic afresh on each call, so the scheduler's thread sees a
    // move made by the test without a lock.
    BaseAutoTask::ClockFn fn() {
        return [this] { return BaseAutoTask::Clock::time_point(BaseAutoTask::Clock::duration(now_.load())); };
    }
    // Changes the time but wakes nobody. The test must also wake the manager or wait for a pass.
    void advance(BaseAutoTask::Clock::duration d) { now_.fetch_add(d.count()); }

private:
    // Far from zero, so that "since the start" never goes below the clock's epoch.
    std::atomic<BaseAutoTask::Clock::rep> now_{
        std::chrono::duration_cast<BaseAutoTask::Clock::duration>(std::chrono::hours(1000)).count()};
};

// What the tasks of one test did, written from the scheduler's thread.
class Probe {
public:
    // The arguments of one creator call, recorded even when the creator then fails.
    struct Creation {
        std::string text;
        unsigned number;
        bool flag;
    };

    // Decides a run's result; may throw. Default: true.
    std::function<bool(uint32_t runNumber)> behaviour;
    // Finer than whole seconds, for tests on the real clock; zero keeps the creator's number.
    BaseAutoTask::Clock::duration interval{0};
    // What the creator gives: a task, nothing, or an exception.
    enum class CreatorMode { kTask, kNothing, kThrowStd, kThrowOther } creatorMode = CreatorMode::kTask;

    void created(const std::string& text, unsigned number, bool flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        creations_.push_back(Creation{text, number, flag});
    }

    // Notes the run before it blocks or calls the behaviour, so runs that throw or return false
    // are counted too, and a held run is counted from its beginning.
    bool ran(uint32_t runNumber) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            runNumbers_.push_back(runNumber);
            runTimes_.push_back(std::chrono::steady_clock::now());
            threads_.insert(std::this_thread::get_id());
            inRun_ = true;
            changed_.notify_all();
            // Cleared at once, so only one run is held. The wait lets go of the mutex, without
            // which openGate() could never get in. Closing the gate afterwards makes the next
            // blockNextRun() hold again.
            if (blockNext_) {
                blockNext_ = false;
                changed_.wait(lock, [this] { return gateOpen_; });
                gateOpen_ = false;
            }
            inRun_ = false;
        }
        // Called with the mutex released, because a behaviour may ask the probe for its counts,
        // and locking this mutex twice on one thread would hang.
        return behaviour ? behaviour(runNumber) : true;
    }

    void destroyed() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++destroyed_;
        changed_.notify_all();
    }

    // The next run waits inside run() until openGate().
    void blockNextRun() {
        std::lock_guard<std::mutex> lock(mutex_);
        blockNext_ = true;
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    // Dependable only for a held run. Otherwise the mark is set and cleared under one lock, and a
    // waiter never sees it.
    bool waitInRun(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return inRun_; });
    }

    // Satisfied when the run has begun, not when it has returned.
    bool waitRuns(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return runNumbers_.size() >= count; });
    }
    bool waitDestroyed(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return destroyed_ >= count; });
    }

    std::vector<uint32_t> runNumbers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return runNumbers_;
    }
    size_t runs() const { return runNumbers().size(); }
    // Real times from the steady clock, not those of the hand-moved one.
    std::vector<std::chrono::steady_clock::time_point> runTimes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return runTimes_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::vector<Creation> creations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return creations_;
    }
    int destroyedCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_;
    }

private:
    // Mutable so that the const readers can lock it; they return copies, which stay valid while
    // further runs are recorded.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Creation> creations_;
    std::vector<uint32_t> runNumbers_;
    std::vector<std::chrono::steady_clock::time_point> runTimes_;
    std::set<std::thread::id> threads_;
    int destroyed_ = 0;
    bool inRun_ = false;
    bool blockNext_ = false;
    bool gateOpen_ = false;
};

class ProbeTask : public BaseAutoTask {
public:
    ProbeTask(std::shared_ptr<Probe> probe, const std::string& text, unsigned number, bool flag)
        : BaseAutoTask("probe", text, number, flag), probe_(std::move(probe)) {}
    // The shared pointer is still held here, so the probe outlives the call even if this task is
    // its last owner.
    ~ProbeTask() override { probe_->destroyed(); }
    bool run(uint32_t runNumber) override { return probe_->ran(runNumber); }

private:
    std::shared_ptr<Probe> probe_;
};

// The creator holds a share of the probe and reads its settings at each call, so a test can change
// the mode between two starts.
inline AutoTask::AutoTaskCreator creatorFor(std::shared_ptr<Probe> probe) {
    return [probe](const std::string& text, unsigned number, bool flag) -> boost::shared_ptr<BaseAutoTask> {
        probe->created(text, number, flag);
        switch (probe->creatorMode) {
            case Probe::CreatorMode::kNothing:
                return nullptr;
            case Probe::CreatorMode::kThrowStd:
                throw std::runtime_error("no memory for it");
            case Probe::CreatorMode::kThrowOther:
                throw 42;
            case Probe::CreatorMode::kTask:
                break;
        }
        auto task = boost::make_shared<ProbeTask>(probe, text, number, flag);
        // Replaces the interval taken from the creator's number, which counts whole seconds and
        // could not express 10 ms.
        if (probe->interval != BaseAutoTask::Clock::duration::zero()) task->setInterval(probe->interval);
        return task;
    };
}

}  // namespace AutoTaskTest
