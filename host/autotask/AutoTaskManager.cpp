/*
 * Runs named periodic tasks one after another on a single thread. Registering stores a creator
 * under a name; starting marks it pending and wakes the thread, whose next pass makes the task,
 * then asks the made tasks whether they are due and runs those that are. The bookkeeping sits in
 * one mutex-guarded object shared with that thread, but creators, due checks and runs are called
 * with the mutex released, so they can call back in. After such a call the registration is
 * therefore looked up again by name and id. Stopping ends the loop first and releases the tasks
 * afterwards.
 */
#include "host/autotask/AutoTaskManager.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"

namespace AutoTask {

namespace {

const char* const kTag = "ZefAutoTaskManager";

// A task whose own isTimeToExecute() disagrees with the base's rule must not make the scheduler
// spin.
constexpr std::chrono::milliseconds kMinWait{5};

}  // namespace

// The manager and the scheduler thread each hold a shared_ptr to it, so it outlives the manager
// when shutdown() detaches the thread from inside a run. The public methods take mutex_
// themselves; the private ones expect it to be held already.
class AutoTaskManager::Impl {
public:
    explicit Impl(BaseAutoTask::ClockFn clock) : clock_(std::move(clock)) {
        defaults_["heartbeat"] = TaskDefaults{60, false};
        defaults_["token_update"] = TaskDefaults{60, false};
        defaults_["app_update"] = TaskDefaults{3600, false};
    }

    // One registration: its creator and, once started and made, its task.
    struct Entry {
        uint64_t id = 0;
        AutoTaskCreator creator;
        unsigned defaultInterval = 0;
        // start() sets both flags; a failed creation clears both, a successful one only
        // createPending.
        bool started = false;
        bool createPending = false;
        boost::shared_ptr<BaseAutoTask> task;
        uint64_t runs = 0;
        uint64_t failedRuns = 0;
        uint64_t exceptions = 0;
    };

    // Releasing the last copy of a registration handle withdraws that registration.
    struct Registration {
        // Weak, so a handle that outlives the manager neither keeps it alive nor does anything
        // when released. The id stops an old handle from removing a later registration of the same
        // name: if "x" was registered as 1, withdrawn and registered again as 2, releasing handle
        // 1 changes nothing.
        std::weak_ptr<Impl> impl;
        std::string name;
        uint64_t id;
        ~Registration() {
            if (auto manager = impl.lock()) manager->unregister(name, id);
        }
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        threadId_ = std::this_thread::get_id();
        std::vector<std::pair<std::string, uint64_t>> work;
        while (!stopping_) {
            // Cleared under the lock before the pass looks at the entries, so a start, configure
            // or wake that arrives while a creator or task runs unlocked is still seen at the end
            // and leads to another pass at once instead of a wait.
            wake_ = false;
            inPass_ = true;
            work.clear();
            for (const auto& entry : entries_) {
                // Only names and ids are collected, because the lock is dropped during the calls
                // and entries_ may change meanwhile; an iterator would not survive the erase of
                // its entry.
                if (entry.second.createPending) work.emplace_back(entry.first, entry.second.id);
            }
            for (const auto& item : work) {
                if (stopping_) break;
                create(lock, item.first, item.second);
            }
            // Collected afresh so that tasks made just above get their first due check in this
            // same pass.
            work.clear();
            for (const auto& entry : entries_) {
                if (entry.second.task) work.emplace_back(entry.first, entry.second.id);
            }
            for (const auto& item : work) {
                if (stopping_) break;
                runIfDue(lock, item.first, item.second);
            }
            inPass_ = false;
            ++passesDone_;
            idleCv_.notify_all();
            if (stopping_ || wake_) continue;
            ::Clock::waitFor(wakeCv_, lock, nextWait(), [this] { return stopping_ || wake_; });
        }
        inPass_ = false;
        idleCv_.notify_all();
    }

    // The returned handle owns the registration: a caller that drops it withdraws the creator at
    // once. A null handle means refusal, for an empty name or creator, a name already taken or a
    // stopped manager.
    boost::shared_ptr<void> registerCreator(const std::shared_ptr<Impl>& self, const std::string& name,
                                            AutoTaskCreator creator, unsigned defaultInterval) {
        if (name.empty() || creator.empty()) {
            Logger::LogA(2, kTag, "register_task_invalid|name=%s", name.c_str());
            return boost::shared_ptr<void>();
        }
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                Logger::LogA(2, kTag, "register_task_refused_stopped|name=%s", name.c_str());
                return boost::shared_ptr<void>();
            }
            if (entries_.count(name)) {
                Logger::LogA(2, kTag, "register_task_dup|name=%s", name.c_str());
                return boost::shared_ptr<void>();
            }
            id = nextId_++;
            Entry& entry = entries_[name];
            entry.id = id;
            entry.creator = std::move(creator);
            entry.defaultInterval = defaultInterval;
        }
        Logger::LogA(1, kTag, "register_task|name=%s|interval=%u", name.c_str(), defaultInterval);
        auto registration = boost::make_shared<Registration>();
        registration->impl = self;
        registration->name = name;
        registration->id = id;
        return registration;
    }

    // Withdraws the registration of `name` (only the one with `id` when that is not 0).
    bool unregister(const std::string& name, uint64_t id) {
        Entry removed;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto it = entries_.find(name);
            if (it == entries_.end() || (id != 0 && it->second.id != id)) {
                if (id == 0 && !stopping_) Logger::LogA(1, kTag, "unregister_task_unknown|name=%s", name.c_str());
                return false;
            }
            removed = std::move(it->second);
            // Erased before the wait, so the scheduler cannot begin another call for this
            // registration while the current one finishes.
            entries_.erase(it);
            // On the scheduler's own thread the call under way is the caller itself (or one that
            // has nothing to do with this registration): waiting would never end. The scheduler
            // then drops the task as soon as that call returns.
            if (std::this_thread::get_id() != threadId_) {
                idleCv_.wait(lock, [&] { return busyId_ != removed.id; });
            }
        }
        // Module code (the task's destructor, the creator's state) runs outside the lock.
        removed.task.reset();
        removed.creator.clear();
        Logger::LogA(1, kTag, "unregister_task|name=%s", name.c_str());
        return true;
    }

    // True means only that creation is queued: the creator runs later on the scheduler thread, and
    // its failure shows in the log and in stats(), not here.
    bool start(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                Logger::LogA(2, kTag, "start_task_refused_stopped|name=%s", name.c_str());
                return false;
            }
            auto it = entries_.find(name);
            if (it == entries_.end()) {
                Logger::LogA(2, kTag, "start_task_unknown|name=%s", name.c_str());
                return false;
            }
            if (it->second.started) {
                Logger::LogA(2, kTag, "start_task_already_started|name=%s", name.c_str());
                return false;
            }
            it->second.started = true;
            it->second.createPending = true;
            wake_ = true;
        }
        wakeCv_.notify_all();
        Logger::LogA(1, kTag, "start_task|name=%s", name.c_str());
        return true;
    }

    bool configure(const std::string& name, unsigned seconds) {
        if (seconds == 0) {
            Logger::LogA(2, kTag, "configure_task_ignored|name=%s|val=%u", name.c_str(), seconds);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                Logger::LogA(2, kTag, "configure_task_refused_stopped|name=%s", name.c_str());
                return false;
            }
            // Remembered even for a name not registered yet, and kept after its registration goes,
            // so a task made later takes this interval. The wake makes the scheduler work out its
            // wait anew instead of sleeping past a shorter interval.
            configured_[name] = seconds;
            auto it = entries_.find(name);
            if (it != entries_.end() && it->second.task) it->second.task->setIntervalSeconds(seconds);
            wake_ = true;
        }
        wakeCv_.notify_all();
        Logger::LogA(1, kTag, "configure_task|name=%s|interval=%u", name.c_str(), seconds);
        return true;
    }

    void setDefaults(const std::string& name, TaskDefaults defaults) {
        if (defaults.intervalSeconds == 0) defaults.intervalSeconds = BaseAutoTask::kDefaultIntervalSeconds;
        std::lock_guard<std::mutex> lock(mutex_);
        defaults_[name] = defaults;
    }

    TaskDefaults defaultsOf(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return defaultsLocked(name);
    }

    bool stats(const std::string& name, TaskStats* out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return false;
        // A null out turns the call into a test of whether the name is registered. The interval
        // reads 0 until the task has been made.
        if (out) {
            const Entry& e = it->second;
            out->started = e.started;
            out->created = static_cast<bool>(e.task);
            out->intervalSeconds = e.task ? e.task->intervalSeconds() : 0;
            out->runs = e.runs;
            out->failedRuns = e.failedRuns;
            out->exceptions = e.exceptions;
        }
        return true;
    }

    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_ = true;
        }
        wakeCv_.notify_all();
    }

    bool waitForPass(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On the scheduler thread the wait could only time out, since the pass it waits for cannot
        // finish while this call blocks it.
        if (stopping_ || std::this_thread::get_id() == threadId_) return false;
        // A pass under way may already be beyond the caller's change, so it does not count: with 5
        // passes done, a call during the sixth waits for 7, a call between passes for 6.
        const uint64_t target = passesDone_ + (inPass_ ? 2 : 1);
        wake_ = true;
        wakeCv_.notify_all();
        return idleCv_.wait_for(lock, timeout, [&] { return stopping_ || passesDone_ >= target; }) && !stopping_;
    }

    void requestStop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Never reset. The loop tests it between calls, so a creator or run already under way
            // is left to finish.
            stopping_ = true;
        }
        wakeCv_.notify_all();
        idleCv_.notify_all();
    }

    void releaseAll() {
        std::map<std::string, Entry> entries;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapped out under the lock and destroyed after it, because a task's destructor may
            // call back into the manager, which locks the same non-recursive mutex. Handles
            // released later find no entry and do nothing.
            entries.swap(entries_);
            first = !released_;
            released_ = true;
        }
        entries.clear();
        if (first) Logger::LogA(1, kTag, "autotask_mgr_stopped");
    }

private:
    TaskDefaults defaultsLocked(const std::string& name) const {
        auto it = defaults_.find(name);
        return it != defaults_.end() ? it->second : TaskDefaults{};
    }

    // An interval set through configure() comes first, then the one given at registration unless
    // it is 0, then the defaults for the name. With the built-in defaults, "heartbeat" registered
    // with 0 gets 60 and registered with 30 gets 30; after configure() with 10 it gets 10 either
    // way.
    unsigned intervalFor(const std::string& name, const Entry& entry) const {
        auto configured = configured_.find(name);
        if (configured != configured_.end()) return configured->second;
        if (entry.defaultInterval != 0) return entry.defaultInterval;
        return defaultsLocked(name).intervalSeconds;
    }

    // Makes the task of a started registration with its creator, outside the lock.
    void create(std::unique_lock<std::mutex>& lock, const std::string& name, uint64_t id) {
        // The lock is held on entry and on return but not during the creator call. The entry may
        // have been withdrawn, or replaced by a new one of the same name, since the pass collected
        // it.
        auto it = entries_.find(name);
        if (it == entries_.end() || it->second.id != id || !it->second.createPending) return;
        AutoTaskCreator creator = it->second.creator;
        const unsigned number = intervalFor(name, it->second);
        const bool flag = defaultsLocked(name).runAtStart;
        // Set before unlocking, so unregister() on another thread waits until the creator has
        // returned and its task is stored or dropped.
        busyId_ = id;
        lock.unlock();

        boost::shared_ptr<BaseAutoTask> task;
        std::string error;
        bool threw = false;
        try {
            task = creator(name, number, flag);
        } catch (const std::exception& ex) {
            threw = true;
            error = ex.what();
        } catch (...) {
            threw = true;
        }
        creator.clear();
        if (task) {
            task->setClock(clock_);
            task->markStarted();
        }
        if (!task) {
            // A task that cannot be made is not started; it may be started again.
            Logger::LogA(3, kTag, "create_task_failed|name=%s|err=%s", name.c_str(),
                         !threw ? "no_task" : (error.empty() ? "unknown" : error.c_str()));
        }

        lock.lock();
        it = entries_.find(name);
        if (it != entries_.end() && it->second.id == id) {
            it->second.createPending = false;
            if (task) {
                // A configureTask() that came while the creator ran wins over the number it got.
                auto configured = configured_.find(name);
                if (configured != configured_.end()) task->setIntervalSeconds(configured->second);
                it->second.task = task;
            } else {
                it->second.started = false;
            }
        } else if (task) {
            // Withdrawn while the creator ran: released before the withdrawal may return.
            lock.unlock();
            task.reset();
            lock.lock();
        }
        task.reset();
        busyId_ = 0;
        idleCv_.notify_all();
    }

    // Asks one task whether it is due and runs it if so, outside the lock.
    void runIfDue(std::unique_lock<std::mutex>& lock, const std::string& name, uint64_t id) {
        auto it = entries_.find(name);
        if (it == entries_.end() || it->second.id != id || !it->second.task) return;
        // This copy keeps the task alive through the call even when the task withdraws itself,
        // which erases the entry.
        boost::shared_ptr<BaseAutoTask> task = it->second.task;
        busyId_ = id;
        lock.unlock();

        // A throwing check leaves this false, so the task is skipped for this pass and asked again
        // in the next.
        bool due = false;
        try {
            due = task->isTimeToExecute();
        } catch (...) {
            Logger::LogA(3, kTag, "task_due_check_failed|name=%s", name.c_str());
        }
        bool ok = false;
        bool threw = false;
        uint32_t runNumber = 0;
        if (due) {
            runNumber = task->markRun();
            try {
                ok = task->run(runNumber);
            } catch (const std::exception& ex) {
                threw = true;
                Logger::LogA(3, kTag, "task_run_exception|name=%s|run=%u|err=%s", name.c_str(), runNumber, ex.what());
            } catch (...) {
                threw = true;
                Logger::LogA(3, kTag, "task_run_exception|name=%s|run=%u", name.c_str(), runNumber);
            }
            if (!ok && !threw) Logger::LogA(0, kTag, "task_run_failed|name=%s|run=%u", name.c_str(), runNumber);
        }
        // When the task was withdrawn during the call (from inside it), this is the last copy.
        task.reset();

        lock.lock();
        it = entries_.find(name);
        if (due && it != entries_.end() && it->second.id == id) {
            // A run that throws leaves ok false and so raises all three counters; one that returns
            // false raises runs and failedRuns only. Nothing is counted for a registration
            // withdrawn meanwhile, nor for a new one under the same name.
            ++it->second.runs;
            if (!ok) ++it->second.failedRuns;
            if (threw) ++it->second.exceptions;
        }
        busyId_ = 0;
        idleCv_.notify_all();
    }

    // Gives the time to the earliest due task, capped at kMaxIdleWait and never below 5 ms: if the
    // cap is larger, tasks due in 200 ms and 40 ms give 40, and one due now gives 5. Registrations
    // without a task do not count, as start() wakes the loop itself.
    std::chrono::steady_clock::duration nextWait() const {
        std::chrono::steady_clock::duration wait = kMaxIdleWait;
        for (const auto& entry : entries_) {
            if (entry.second.task) wait = std::min(wait, entry.second.task->timeUntilDue());
        }
        return std::max<std::chrono::steady_clock::duration>(wait, kMinWait);
    }

    mutable std::mutex mutex_;
    std::condition_variable wakeCv_;  // the scheduler waits on it
    std::condition_variable idleCv_;  // callers wait on it for a call or a pass to end
    const BaseAutoTask::ClockFn clock_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, unsigned> configured_;
    std::map<std::string, TaskDefaults> defaults_;
    // Starts at 1 because 0 means no call in busyId_ and any registration in unregister().
    uint64_t nextId_ = 1;
    // The registration whose creator or task the scheduler is calling right now; 0 for none.
    uint64_t busyId_ = 0;
    std::thread::id threadId_;
    bool stopping_ = false;
    bool released_ = false;
    bool wake_ = false;
    bool inPass_ = false;
    uint64_t passesDone_ = 0;
};

AutoTaskManager::AutoTaskManager() : AutoTaskManager(BaseAutoTask::ClockFn()) {}

AutoTaskManager::AutoTaskManager(BaseAutoTask::ClockFn clock) : impl_(std::make_shared<Impl>(std::move(clock))) {
    std::shared_ptr<Impl> impl = impl_;
    thread_ = std::thread([impl]() {
        pthread_setname_np(pthread_self(), "ZefAutoTask");
        impl->loop();
    });
}

AutoTaskManager::~AutoTaskManager() { shutdown(); }

// The order matters: the loop is told to stop, then joined, and only then are the tasks released,
// so no run is under way when they go, unless the call comes from inside one. A second call finds
// nothing to join and an empty map.
void AutoTaskManager::shutdown() {
    impl_->requestStop();
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_.joinable()) {
            // From inside a run the thread cannot join itself; it ends once that run returns,
            // keeping what it uses alive until then.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }
    impl_->releaseAll();
}

void AutoTaskManager::setTaskDefaults(const std::string& name, TaskDefaults defaults) {
    impl_->setDefaults(name, defaults);
}

AutoTaskManager::TaskDefaults AutoTaskManager::taskDefaults(const std::string& name) const {
    return impl_->defaultsOf(name);
}

bool AutoTaskManager::taskStats(const std::string& name, TaskStats* out) const { return impl_->stats(name, out); }

void AutoTaskManager::wake() { impl_->wake(); }

bool AutoTaskManager::waitForPass(std::chrono::milliseconds timeout) { return impl_->waitForPass(timeout); }

boost::shared_ptr<void> AutoTaskManager::registerTaskCreator(const std::string& name, AutoTaskCreator creator,
                                                             unsigned defaultIntervalSeconds) {
    return impl_->registerCreator(impl_, name, std::move(creator), defaultIntervalSeconds);
}

// Id 0 withdraws whichever registration has the name; handles pass their own id.
bool AutoTaskManager::unregisterTaskCreator(const std::string& name) { return impl_->unregister(name, 0); }

bool AutoTaskManager::startTask(const std::string& name) { return impl_->start(name); }

bool AutoTaskManager::configureTask(const std::string& name, unsigned intervalSeconds) {
    return impl_->configure(name, intervalSeconds);
}

}  // namespace AutoTask
