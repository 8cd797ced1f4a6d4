#include "host/basekit/TaskPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <thread>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"

namespace ZefTaskManager {

namespace {

const char kTag[] = "ZefTask";

using SteadyClock = std::chrono::steady_clock;

// Which pool thread the calling thread is; empty on every other thread. The pool pointer is
// only ever compared, never followed.
struct ThreadIdentity {
    const TaskPool* pool = nullptr;
    const std::string* name = nullptr;
};
thread_local ThreadIdentity t_identity;

// Linux keeps 15 characters of a thread name. Our names share a long prefix, so drop it.
std::string osThreadName(const std::string& poolName, size_t index) {
    static const std::string kPrefix = "ZEF_THREADNAME_";
    std::string name;
    if (poolName.empty()) {
        name = "zef-pool-" + std::to_string(index);
    } else if (poolName.compare(0, kPrefix.size(), kPrefix) == 0 && poolName.size() > kPrefix.size()) {
        name = poolName.substr(kPrefix.size());
    } else {
        name = poolName;
    }
    return name.substr(0, 15);
}

void setOsThreadName(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.c_str()); }

size_t workerCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cores, 2, 4);
}

// Runs `call`; an exception is logged under `jobName` and goes no further.
template <class Call>
void runLoggedAs(const std::string& jobName, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "task_exception|job=%s, what=%s", jobName.c_str(), e.what());
    } catch (...) {
        Logger::LogA(3, kTag, "task_exception|job=%s, what=unknown", jobName.c_str());
    }
}

void runLogged(const CallbackStruct_t& callback) {
    if (callback.callback) runLoggedAs(callback.jobName, callback.callback);
}

// A job of the pool's own kind catches inside run(); a caller's job may throw.
void runJobLogged(TaskPool::Job& job) {
    runLoggedAs(job.jobName(), [&job] { job.run(); });
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes a queue's mutex, trying a while before it blocks: a poster holds it for one push and the
// running thread for one swap, far shorter than the futex wait and wake a blocked taker costs
// both sides (a system call each, dear in a virtual machine).
constexpr int kLockTries = 64;
void lockQueue(std::mutex& mutex) {
    for (int i = 0; i < kLockTries; ++i) {
        if (mutex.try_lock()) return;
        cpuRelax();
    }
    mutex.lock();
}

// How long a named thread that ran out of work polls its queue before it sleeps. Work that
// follows closely (the next post of a caller waiting for each one, the next push of a burst)
// then starts without waking a sleeping thread, which costs both sides a system call and the
// poster the wake-up latency. Real time, not the test clock: a frozen test clock must not make
// the thread spin.
constexpr std::chrono::microseconds kPollBeforeSleep(40);

// What a named thread that polled and saw a post waits before it takes the queue: the first post
// of a burst is then taken with the ones right behind it rather than alone. Every take moves the
// queue's lock and storage between the two processors, so a stream taken one post at a time
// costs the posters those transfers on every post. A few hundred nanoseconds.
constexpr int kGatherPauses = 16;

// Queue storage (items) a named thread keeps after a batch; more is given back.
constexpr size_t kKeptQueueCapacity = 16384;

}  // namespace

struct TaskPool::Task : TaskPool::Job {
    Task() = default;
    explicit Task(CallbackStruct_t&& posted) : task(std::move(posted)) {}

    // What the running thread reads first, next to the pool's reference counts.
    CallbackStruct_t task;
    // Only when one was given, so that a plain task is smaller.
    std::unique_ptr<CallbackStruct_t> completion;

    void execute() {
        runLogged(task);
        if (completion) runLogged(*completion);
    }
    void run() override { execute(); }
    const std::string& jobName() const override { return task.jobName; }
};

// A delayed or periodic task: what the timer thread keeps besides. Apart from the plain task, which
// stays small enough for the allocator's quickest sizes.
struct TaskPool::TimedTask : TaskPool::Task {
    using Task::Task;

    std::shared_ptr<Queue> target;
    // Periodic tasks only. runsLeft is touched by the timer thread alone.
    unsigned periodMs = 0;
    int runsLeft = 0;
    bool unlimited = false;
    // Set while a run is queued or running, so that a periodic task never overlaps itself.
    std::atomic<bool> inFlight{false};

    void run() override {
        execute();
        if (periodMs != 0) inFlight = false;
    }
};

struct TaskPool::Queue {
    struct Item {
        boost::shared_ptr<Job> strong;  // set for jobs that run whether or not a handle is held
        boost::weak_ptr<Job> weak;
    };

    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    // Posted and not yet taken: from `head` on (the shared workers take from the front one at a
    // time; a named thread takes them all and leaves `head` at 0). Vectors, swapped whole with
    // `taken`, so that a steady flow of posts reuses their storage instead of allocating.
    std::vector<Item> items;
    size_t head = 0;
    bool stop = false;
    // Under the mutex: threads waiting on `wake`. A post wakes a thread only when one sleeps, so
    // a burst of posts to a busy (or polling) thread costs no wake-up at all.
    int sleeping = 0;
    // Mirrors "items are waiting", for a thread polling without the mutex. On a line of its own,
    // written only when it changes, so that the polling thread's reads do not take from the
    // posters the line they lock and push on.
    alignas(64) std::atomic<bool> posted{false};
    char postedLine[63] = {};
    // Mirrors `stop`, for a thread between two tasks.
    std::atomic<bool> stopped{false};
    // A named thread's items taken out of `items` and not yet run; touched by that thread only
    // (and by a shutdown called from one of its tasks, on that same thread).
    std::vector<Item> taken;
    // Made with the queue and joined by shutdown, both under the pool's own exclusion.
    std::vector<std::thread> threads;

    bool push(const boost::shared_ptr<Job>& job, bool holdStrongly) {
        bool wakeOne = false;
        {
            lockQueue(mutex);
            std::lock_guard<std::mutex> lock(mutex, std::adopt_lock);
            if (stop) return false;
            items.emplace_back();
            Item& item = items.back();
            if (holdStrongly) item.strong = job;
            item.weak = job;
            if (!posted.load(std::memory_order_relaxed)) posted.store(true, std::memory_order_relaxed);
            wakeOne = sleeping > 0;
        }
        if (wakeOne) wake.notify_one();
        return true;
    }

    // Polls for up to kPollBeforeSleep; true when something was posted (or the queue stopped).
    // It yields the processor now and then: the thread that is to post may be waiting for this
    // very processor (a machine with few cores, or a busy one).
    bool pollBriefly() const {
        const auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
        for (unsigned i = 1;; ++i) {
            if (posted.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed)) return true;
            cpuRelax();
            if ((i & 15) == 0) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::yield();
            }
        }
    }

    static void runItem(Item& slot) {
        Item item = std::move(slot);
        boost::shared_ptr<Job> job = item.strong ? std::move(item.strong) : item.weak.lock();
        item = Item();
        if (!job) return;  // every handle was dropped before the job started
        runJobLogged(*job);
        // The last reference may be ours: the job's callables are destroyed here.
        job.reset();
    }

    // The thread body: one task at a time, in queue order, until stopped. Holds the queue by
    // a shared pointer so that a thread left to finish on its own never outlives its state.
    // A named thread (the only one of its queue) takes every queued item at once; the shared
    // workers take one at a time, so that they share the work.
    static void loop(const TaskPool* pool, std::shared_ptr<Queue> self, std::string osName) {
        setOsThreadName(osName);
        t_identity = ThreadIdentity{pool, &self->name};
        if (self->name.empty()) {
            sharedWorkerLoop(*self);
        } else {
            namedLoop(*self);
        }
        t_identity = ThreadIdentity();
    }

    static void namedLoop(Queue& self) {
        std::vector<Item>& batch = self.taken;
        for (;;) {
            // Outside the mutex: a poster that finds nobody asleep does not wake anybody.
            if (!self.posted.load(std::memory_order_relaxed) && self.pollBriefly()) {
                for (int i = 0; i < kGatherPauses; ++i) cpuRelax();
            }
            {
                lockQueue(self.mutex);
                std::unique_lock<std::mutex> lock(self.mutex, std::adopt_lock);
                if (self.items.empty() && !self.stop) {
                    ++self.sleeping;
                    self.wake.wait(lock, [&] { return self.stop || !self.items.empty(); });
                    --self.sleeping;
                }
                if (self.stop) break;
                batch.swap(self.items);  // `batch` was empty: `items` gets its storage back
                self.posted.store(false, std::memory_order_relaxed);
            }
            // Stopped meanwhile: what has not started is dropped as the thread ends. A shutdown
            // called from one of these tasks empties `batch` (it is `taken`).
            for (size_t i = 0; i < batch.size() && !self.stopped.load(std::memory_order_acquire); ++i) {
                runItem(batch[i]);
            }
            batch.clear();
            // A burst's storage is not kept for good: the two vectors pass it back and forth.
            if (batch.capacity() > kKeptQueueCapacity) std::vector<Item>().swap(batch);
        }
        // Taken but never started: dropped here, outside every lock.
        batch.clear();
    }

    static void sharedWorkerLoop(Queue& self) {
        Item one;  // a shared worker's item: the workers of a queue share nothing else
        for (;;) {
            {
                lockQueue(self.mutex);
                std::unique_lock<std::mutex> lock(self.mutex, std::adopt_lock);
                if (self.head == self.items.size() && !self.stop) {
                    ++self.sleeping;
                    self.wake.wait(lock, [&] { return self.stop || self.head < self.items.size(); });
                    --self.sleeping;
                }
                if (self.stop) break;
                one = std::move(self.items[self.head++]);
                if (self.head == self.items.size()) {
                    self.items.clear();
                    self.head = 0;
                    self.posted.store(false, std::memory_order_relaxed);
                } else if (self.head >= 64 && self.head * 2 >= self.items.size()) {
                    // A backlog that never empties: drop the taken front now and then.
                    self.items.erase(self.items.begin(), self.items.begin() + static_cast<std::ptrdiff_t>(self.head));
                    self.head = 0;
                }
            }
            if (!self.stopped.load(std::memory_order_acquire)) runItem(one);
            one = Item();
        }
        one = Item();
    }
};

struct TaskPool::Timer {
    struct Entry {
        SteadyClock::time_point due;
        uint64_t seq = 0;  // keeps equal due times in scheduling order
        boost::shared_ptr<TimedTask> strong;
        boost::weak_ptr<TimedTask> weak;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> heap;
    uint64_t nextSeq = 0;
    bool stop = false;
    int firing = 0;
    std::condition_variable idle;
    std::thread thread;
    ::Clock::ObserverHandle advanceObserver;

    bool add(Entry entry) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) return false;
            entry.seq = nextSeq++;
            heap.push_back(std::move(entry));
            std::push_heap(heap.begin(), heap.end(), Later());
        }
        wake.notify_one();
        return true;
    }

    // Hands a due entry to its thread. True when the entry is to come again (periodic), with
    // its due time moved on.
    static bool fire(Entry& entry) {
        boost::shared_ptr<TimedTask> task = entry.strong ? entry.strong : entry.weak.lock();
        if (!task) return false;
        if (task->periodMs == 0) {
            task->target->push(task, static_cast<bool>(entry.strong));
            return false;
        }
        if (!task->inFlight.exchange(true)) {
            if (!task->target->push(task, false)) return false;
            if (!task->unlimited && --task->runsLeft <= 0) return false;
        }
        const auto period = std::chrono::milliseconds(task->periodMs);
        entry.due += period;
        const auto now = ::Clock::steadyNow();
        if (entry.due <= now) entry.due = now + period;  // fell behind: skip the missed runs
        return true;
    }

    // Hands every entry that is due to its thread. Called by the timer thread and, through the
    // clock's advance observer, by a test that moves the test clock; `firing` counts the entries
    // taken out of the heap and not yet handed on, so that the latter can wait for the former.
    void fireDue(std::unique_lock<std::mutex>& lock) {
        while (!stop && !heap.empty() && heap.front().due <= ::Clock::steadyNow()) {
            std::pop_heap(heap.begin(), heap.end(), Later());
            Entry entry = std::move(heap.back());
            heap.pop_back();
            ++firing;
            // Pushing to a queue and dropping references (which may destroy callables) happen
            // outside the timer's lock.
            lock.unlock();
            const bool again = fire(entry);
            if (!again) entry = Entry();
            lock.lock();
            if (again && !stop) {
                entry.seq = nextSeq++;
                heap.push_back(std::move(entry));
                std::push_heap(heap.begin(), heap.end(), Later());
            }
            if (--firing == 0) idle.notify_all();
        }
    }

    // What a move of the test clock does: hand on what became due, then wait until no other
    // caller is still handing on an entry.
    void catchUp() {
        std::unique_lock<std::mutex> lock(mutex);
        fireDue(lock);
        idle.wait(lock, [this] { return stop || firing == 0; });
    }

    static void loop(std::shared_ptr<Timer> self) {
        setOsThreadName("zef-timer");
        std::unique_lock<std::mutex> lock(self->mutex);
        while (!self->stop) {
            if (self->heap.empty()) {
                ::Clock::waitUntil(self->wake, lock, SteadyClock::time_point::max());
                continue;
            }
            const SteadyClock::time_point due = self->heap.front().due;
            if (::Clock::steadyNow() < due) {
                ::Clock::waitUntil(self->wake, lock, due);
                continue;
            }
            self->fireDue(lock);
        }
    }
};

namespace {

boost::shared_ptr<TaskPool>* g_instance = nullptr;

// Stops the process-wide pool before the statics made before it are destroyed, in case the host
// did not stop it: no task may run on into the destruction of the process.
void shutdownAtExit() { (*g_instance)->shutdown(); }

}  // namespace

const boost::shared_ptr<TaskPool>& TaskPool::getInstance() {
    static boost::shared_ptr<TaskPool>* const instance = [] {
        // Never destroyed, so that a late caller (a static destructor) still finds it; after the
        // shutdown it refuses work.
        g_instance = new boost::shared_ptr<TaskPool>(new TaskPool());
        std::atexit(&shutdownAtExit);
        return g_instance;
    }();
    return *instance;
}

boost::shared_ptr<TaskPool> TaskPool::create() { return boost::shared_ptr<TaskPool>(new TaskPool()); }

TaskPool::TaskPool() = default;

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::IsInThread(std::string_view threadName) const {
    const ThreadIdentity& id = t_identity;
    return id.pool == this && id.name && *id.name == threadName;
}

size_t TaskPool::threadCount(std::string_view threadName) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(threadName);
    return it == queues_.end() ? 0 : it->second->threads.size();
}

void TaskPool::refused(const std::string& jobName, std::string_view threadName) const {
    Logger::LogA(2, kTag, "task_refused|job=%s, thread=%.*s", jobName.c_str(),
                 static_cast<int>(threadName.size()), threadName.data());
}

std::shared_ptr<TaskPool::Queue> TaskPool::queueFor(std::string_view threadName) {
    auto it = queues_.find(threadName);
    if (it != queues_.end()) return it->second;

    auto queue = std::make_shared<Queue>();
    queue->name = std::string(threadName);
    const size_t count = threadName.empty() ? workerCount() : 1;
    for (size_t i = 0; i < count; ++i) {
        try {
            queue->threads.emplace_back(&Queue::loop, this, queue, osThreadName(queue->name, i));
        } catch (const std::exception& e) {
            Logger::LogA(3, kTag, "thread_start_failed|thread=%s, what=%s", queue->name.c_str(), e.what());
            break;
        }
    }
    if (queue->threads.empty()) return nullptr;
    queues_.emplace(queue->name, queue);
    return queue;
}

bool TaskPool::post(const boost::shared_ptr<Job>& job, bool holdStrongly, std::string_view threadName) {
    // The queue this thread posted to last, so that a stream of posts to one thread takes neither
    // the pool's mutex nor a search of its table. A queue of a pool that has been shut down (or
    // destroyed, whatever pool now has its address) is stopped and refuses the post; the table
    // then answers.
    struct LastQueue {
        const TaskPool* pool = nullptr;
        std::shared_ptr<Queue> queue;
    };
    thread_local LastQueue last;
    if (last.pool == this && last.queue->name == threadName && last.queue->push(job, holdStrongly)) return true;

    std::shared_ptr<Queue> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Running) target = queueFor(threadName);
    }
    if (!target || !target->push(job, holdStrongly)) return false;
    last.pool = this;
    last.queue = std::move(target);
    return true;
}

TaskHandle TaskPool::Run(CallbackStruct_t task, bool cancelWithHandle, std::string_view threadName,
                         CallbackStruct_t completion, bool runInlineIfOnThread) {
    auto t = boost::make_shared<Task>(std::move(task));
    if (completion.callback) t->completion = std::make_unique<CallbackStruct_t>(std::move(completion));
    // Moved, not copied, into the job's pointer type: no count changes on the way. Only delayed
    // and periodic tasks keep their queue (the timer hands them to it).
    const boost::shared_ptr<Job> job = std::move(t);
    return RunJob(job, cancelWithHandle, threadName, runInlineIfOnThread);
}

TaskHandle TaskPool::RunJob(const boost::shared_ptr<Job>& job, bool cancelWithHandle, std::string_view threadName,
                            bool runInlineIfOnThread) {
    if (!job) return TaskHandle();
    if (runInlineIfOnThread && IsInThread(threadName)) {
        if (isShutDown()) {
            refused(job->jobName(), threadName);
            return TaskHandle();
        }
        runJobLogged(*job);
        return job;
    }
    if (!post(job, !cancelWithHandle, threadName)) {
        refused(job->jobName(), threadName);
        return TaskHandle();
    }
    return job;
}

TaskHandle TaskPool::schedule(const boost::shared_ptr<TimedTask>& task, uint64_t firstDelayMs,
                              std::string_view threadName, bool holdStrongly) {
    // The due time is taken before anything else, so a task can only come late, never early.
    Timer::Entry entry;
    entry.due = ::Clock::steadyNow() + std::chrono::milliseconds(firstDelayMs);
    if (holdStrongly) entry.strong = task;
    entry.weak = task;

    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Running) return TaskHandle();
        task->target = queueFor(threadName);
        if (!task->target) return TaskHandle();
        if (!timer_) {
            auto made = std::make_shared<Timer>();
            try {
                std::weak_ptr<Timer> weak = made;
                made->advanceObserver = ::Clock::addAdvanceObserver([weak] {
                    if (auto timer = weak.lock()) timer->catchUp();
                });
                made->thread = std::thread(&Timer::loop, made);
            } catch (const std::exception& e) {
                Logger::LogA(3, kTag, "thread_start_failed|thread=timer, what=%s", e.what());
                return TaskHandle();
            }
            timer_ = made;
        }
        timer = timer_;
    }
    if (!timer->add(std::move(entry))) return TaskHandle();
    return task;
}

TaskHandle TaskPool::DelayRun(CallbackStruct_t task, unsigned delayMs, std::string_view threadName, bool detached) {
    auto t = boost::make_shared<TimedTask>(std::move(task));
    TaskHandle handle = schedule(t, delayMs, threadName, detached);
    if (!handle) refused(t->task.jobName, threadName);
    return handle;
}

TaskHandle TaskPool::PeriodicRun(CallbackStruct_t task, unsigned periodMs, std::string_view threadName,
                                 int extraFirstDelayMs, int maxRuns) {
    auto t = boost::make_shared<TimedTask>(std::move(task));
    t->periodMs = std::max(periodMs, 1u);
    t->unlimited = maxRuns <= 0;
    t->runsLeft = maxRuns;
    const uint64_t extra = extraFirstDelayMs > 0 ? static_cast<uint64_t>(extraFirstDelayMs) : 0u;
    TaskHandle handle = schedule(t, t->periodMs + extra, threadName, false);
    if (!handle) refused(t->task.jobName, threadName);
    return handle;
}

void TaskPool::shutdown() {
    std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues;
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Running) return;
        state_ = State::Stopping;
        queues.swap(queues_);
        timer.swap(timer_);
        // Stopped in the same step as the refusal of new posts: from here on no task that has not
        // started yet can start.
        if (timer) {
            std::lock_guard<std::mutex> timerLock(timer->mutex);
            timer->stop = true;
        }
        for (auto& entry : queues) {
            std::lock_guard<std::mutex> queueLock(entry.second->mutex);
            entry.second->stop = true;
            entry.second->stopped.store(true, std::memory_order_release);
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    bool fromOwnThread = false;
    auto joinOrLeave = [&](std::thread& thread) {
        if (!thread.joinable()) return;
        if (thread.get_id() == self) {
            // Called from a task of this pool: the thread ends by itself when that task returns.
            fromOwnThread = true;
            thread.detach();
        } else {
            thread.join();
        }
    };

    if (timer) {
        timer->wake.notify_all();
        timer->idle.notify_all();
        joinOrLeave(timer->thread);
        timer->advanceObserver.reset();
        std::vector<Timer::Entry> dropped;
        std::lock_guard<std::mutex> lock(timer->mutex);
        dropped.swap(timer->heap);
        // `dropped` is declared first, so its tasks are freed after the lock is released.
    }
    for (auto& entry : queues) entry.second->wake.notify_all();
    for (auto& entry : queues) {
        bool own = false;
        for (std::thread& thread : entry.second->threads) {
            own = own || (thread.joinable() && thread.get_id() == self);
            joinOrLeave(thread);
        }
        entry.second->threads.clear();
        // Tasks that never started are dropped here, outside every lock of the pool; those
        // this thread had taken to run after the current one as well.
        std::vector<Queue::Item> dropped;
        if (own) dropped.swap(entry.second->taken);
        std::lock_guard<std::mutex> lock(entry.second->mutex);
        dropped.insert(dropped.end(), std::make_move_iterator(entry.second->items.begin()),
                       std::make_move_iterator(entry.second->items.end()));
        entry.second->items.clear();
        entry.second->head = 0;
    }
    if (fromOwnThread) Logger::LogA(2, kTag, "taskpool_shutdown_from_own_thread|threads=%zu", queues.size());

    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Stopped;
}

bool TaskPool::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Stopped) state_ = State::Running;
    return state_ == State::Running;
}

bool TaskPool::isShutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != State::Running;
}

}  // namespace ZefTaskManager
