/*
 * Answers time readings from the machine's clocks or, while a TestClock exists, from one shared
 * state. In that state only the steady time moves; wall time, tick and uptime are each a base plus
 * the steady time passed since that base was set, so a single advance() shifts them together.
 * advance() moves the time, wakes the registered waiters and then calls the observers. The state,
 * the waiter list and the observer list each have their own mutex, and observers run with none of
 * these three held.
 */
#include "host/basekit/Clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host/basekit/Logger.h"

namespace Clock {

namespace {

const char kTag[] = "ZefClock";

// Each base is paired with the steady time at which it was set. A wallBase of 1000 set at steady
// 50 s reads 1030 once steady reaches 80 s.
struct TestState {
    TimePoint steady;
    int64_t wallBase = 0;
    TimePoint wallAt;
    uint32_t tickBase = 0;
    TimePoint tickAt;
    uint64_t uptimeBase = 0;
    TimePoint uptimeAt;
    std::string bootId;
};

// The test clock's state. `g_active` lets the machine readings skip the lock.
std::atomic<bool> g_active{false};
std::mutex g_stateMutex;
TestState g_state;

// Serialises advance() calls (and so the observer calls they make).
std::mutex g_advanceMutex;

// One advance observer, guarded by g_observerMutex except while fn is being called. During that
// call `running` stands in for the lock: a removal on another thread waits for it to clear before
// taking fn away.
struct Observer {
    std::function<void()> fn;
    bool removed = false;
    bool running = false;
    std::thread::id runner;
};

std::mutex g_observerMutex;
std::condition_variable g_observerIdle;
std::vector<std::shared_ptr<Observer>> g_observers;

// Cuts toward zero, so 1.9 s counts as 1.
template <class Rep, class Period>
int64_t wholeSeconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Gives 0 when neither clock can be read.
uint64_t machineUptime() {
    struct timespec ts {};
    // CLOCK_BOOTTIME is monotonic and, unlike CLOCK_MONOTONIC, includes time spent suspended.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

std::string machineBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!in || !std::getline(in, id)) return std::string();
    const auto first = id.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const auto last = id.find_last_not_of(" \t\r\n");
    return id.substr(first, last - first + 1);
}

// The cast keeps the low 32 bits, so 4294967296 ms reads as 0 and counting goes on from there.
uint32_t machineTick() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count());
}

}  // namespace

// --- Waiters ---------------------------------------------------------------------------------------

namespace detail {

// The list of current waiters. Function-local statics are built on first use, so the list also
// works for code that runs during static initialisation.
struct Registry {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static WaiterRegistration*& head() {
        static WaiterRegistration* h = nullptr;
        return h;
    }
    static void wakeAll() {
        std::lock_guard<std::mutex> lock(mutex());
        // A waiter deregisters under the same lock, so each cv is alive while it is notified.
        for (WaiterRegistration* w = head(); w; w = w->next_) w->notify_(w->cv_);
    }
};

// Links itself in at the head of an intrusive list, which needs no allocation and lets the
// destructor unlink in constant time. The object must stay at its address while linked, hence no
// copying.
WaiterRegistration::WaiterRegistration(void* cv, void (*notify)(void*)) : cv_(cv), notify_(notify) {
    std::lock_guard<std::mutex> lock(Registry::mutex());
    next_ = Registry::head();
    if (next_) next_->prev_ = this;
    Registry::head() = this;
}

WaiterRegistration::~WaiterRegistration() {
    std::lock_guard<std::mutex> lock(Registry::mutex());
    if (prev_) {
        prev_->next_ = next_;
    } else {
        Registry::head() = next_;
    }
    if (next_) next_->prev_ = prev_;
}

bool testActive() { return g_active.load(std::memory_order_acquire); }

}  // namespace detail

// --- Readings --------------------------------------------------------------------------------------

TimePoint steadyNow() {
    if (!g_active.load(std::memory_order_acquire)) return Steady::now();
    std::lock_guard<std::mutex> lock(g_stateMutex);
    // Checked again under the lock, because the test clock may have been removed since the first
    // look; its state would then be reset to defaults. The other readings do the same.
    return g_active.load() ? g_state.steady : Steady::now();
}

int64_t wallSeconds() {
    if (g_active.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        if (g_active.load()) return g_state.wallBase + wholeSeconds(g_state.steady - g_state.wallAt);
    }
    return static_cast<int64_t>(std::time(nullptr));
}

uint32_t GetTickCount() {
    if (g_active.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        if (g_active.load()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g_state.steady - g_state.tickAt);
            // Unsigned addition wraps as the real tick does: a tickBase of 4294967290 plus 10 ms
            // gives 4.
            return g_state.tickBase + static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
        }
    }
    return machineTick();
}

uint64_t uptimeSeconds() {
    if (g_active.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        if (g_active.load()) {
            return g_state.uptimeBase + static_cast<uint64_t>(wholeSeconds(g_state.steady - g_state.uptimeAt));
        }
    }
    return machineUptime();
}

std::string bootId() {
    if (g_active.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        if (g_active.load()) return g_state.bootId;
    }
    return machineBootId();
}

bool testClockInstalled() { return detail::testActive(); }

// --- Observers -------------------------------------------------------------------------------------

ObserverHandle addAdvanceObserver(std::function<void()> fn) {
    // The handle holds a null pointer, so it tests false as a bool, yet its copies are counted and
    // the deleter still runs when the last one goes.
    auto observer = std::make_shared<Observer>();
    observer->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        g_observers.push_back(observer);
    }
    // The handle's deleter withdraws the observer.
    return ObserverHandle(static_cast<void*>(nullptr), [observer](void*) {
        std::function<void()> dropped;
        {
            std::unique_lock<std::mutex> lock(g_observerMutex);
            // Set before any waiting, so that an advance() already working through its copy of the
            // list skips this observer if it has not reached it yet.
            observer->removed = true;
            for (auto it = g_observers.begin(); it != g_observers.end(); ++it) {
                if (*it == observer) {
                    g_observers.erase(it);
                    break;
                }
            }
            // From inside its own call the observer cannot be waited for; advance() drops it.
            if (observer->running && observer->runner == std::this_thread::get_id()) return;
            g_observerIdle.wait(lock, [&] { return !observer->running; });
            dropped = std::move(observer->fn);
        }
        // The callable (and what it holds) is destroyed outside the lock.
    });
}

// --- TestClock -------------------------------------------------------------------------------------

TestClock::TestClock() : TestClock(Start()) {}

TestClock::TestClock(const Start& start) {
    TestState state;
    state.steady = start.steady ? *start.steady : Steady::now();
    state.wallBase = start.wallSeconds ? *start.wallSeconds : static_cast<int64_t>(std::time(nullptr));
    state.tickBase = start.tick ? *start.tick : machineTick();
    state.uptimeBase = start.uptimeSeconds ? *start.uptimeSeconds : machineUptime();
    state.bootId = start.bootId ? *start.bootId : machineBootId();
    // With every anchor equal to the starting steady time, each reading begins exactly at its
    // base.
    state.wallAt = state.tickAt = state.uptimeAt = state.steady;
    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        // A second test clock would overwrite the state of the first, so the process is aborted
        // instead.
        if (g_active.load()) {
            Logger::LogA(3, kTag, "test_clock_already_installed");
            std::abort();
        }
        g_state = state;
        g_active.store(true, std::memory_order_release);
    }
    // Waiters that took a machine deadline look again.
    detail::Registry::wakeAll();
}

// Waiters are woken after the switch back, so that they measure their deadlines against the
// machine's clock again.
TestClock::~TestClock() {
    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        g_active.store(false, std::memory_order_release);
        g_state = TestState();
    }
    detail::Registry::wakeAll();
}

// g_advanceMutex is held throughout and is not recursive, so an observer must not call advance()
// itself. A zero or negative step leaves the time alone but still wakes the waiters and calls the
// observers.
void TestClock::advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> advanceLock(g_advanceMutex);
    if (by.count() > 0) {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        g_state.steady += by;
    }
    // Comes after g_stateMutex is released, with the new time in place, since a woken waiter takes
    // that mutex to read the time.
    detail::Registry::wakeAll();

    // Working on a copy lets an observer add or release observers during its call. One added
    // meanwhile is first called by the next advance().
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observers = g_observers;
    }
    for (const auto& observer : observers) {
        {
            std::lock_guard<std::mutex> lock(g_observerMutex);
            if (observer->removed) continue;
            observer->running = true;
            observer->runner = std::this_thread::get_id();
        }
        // An exception must not leave this loop: `running` would stay true and a later removal
        // from another thread would wait forever.
        try {
            observer->fn();
        } catch (...) {
            Logger::LogA(3, kTag, "advance_observer_exception");
        }
        {
            std::lock_guard<std::mutex> lock(g_observerMutex);
            observer->running = false;
            observer->runner = std::thread::id();
        }
        g_observerIdle.notify_all();
    }
}

// Moves the anchor along with the base, so time advanced earlier is not added again: after setting
// 5000, advancing 10 s reads 5010. Steady time is untouched, so deadlines do not shift and no
// waiter is woken.
void TestClock::setWallSeconds(int64_t seconds) {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state.wallBase = seconds;
    g_state.wallAt = g_state.steady;
}

void TestClock::setUptimeSeconds(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state.uptimeBase = seconds;
    g_state.uptimeAt = g_state.steady;
}

void TestClock::setBootId(const std::string& id) {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state.bootId = id;
}

// Later advances count from this value, which allows a wrap to be set up in the middle of a test.
void TestClock::setTick(uint32_t tick) {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state.tickBase = tick;
    g_state.tickAt = g_state.steady;
}

}  // namespace Clock
