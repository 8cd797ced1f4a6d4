#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The one clock of the process. Everything that reads the time or waits for a deadline goes
// through here, so that a test can install a clock of its own (TestClock below) and move it,
// instead of sleeping. Without a test clock every function reads the machine's clocks.
//
// All functions may be called from any thread.
namespace Clock {

using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;

// Monotonic time; the test clock's time when one is installed.
TimePoint steadyNow();
// The current time: seconds since 1970.
int64_t wallSeconds();
// Monotonic milliseconds, cut to 32 bits (wraps after about 49 days).
uint32_t GetTickCount();
// Seconds since the machine started, counting through suspend.
uint64_t uptimeSeconds();
// This boot's id (stable until the machine restarts); empty when it cannot be read.
std::string bootId();

bool testClockInstalled();

// --- Deadline waits ---------------------------------------------------------------------------
//
// Waits on `cv` (with `lock` held, as for cv.wait_until) until it is notified or `deadline` has
// passed on this clock. Like any condition wait it may return early without a cause, so callers
// check their condition in a loop, or use the predicate form. With a test clock installed the
// wait ends when TestClock::advance() moves past the deadline; a test that only notifies does
// not need to advance.

namespace detail {
// A waiter known to the clock, so that advancing (or installing or removing a test clock)
// wakes it.
class WaiterRegistration {
public:
    WaiterRegistration(void* cv, void (*notify)(void*));
    ~WaiterRegistration();
    WaiterRegistration(const WaiterRegistration&) = delete;
    WaiterRegistration& operator=(const WaiterRegistration&) = delete;

private:
    friend struct Registry;
    void* cv_;
    void (*notify_)(void*);
    WaiterRegistration* prev_ = nullptr;
    WaiterRegistration* next_ = nullptr;
};

bool testActive();
// With a test clock, a waiter also wakes after this much real time, so that a notification that
// raced with its registration costs at most this long.
constexpr std::chrono::milliseconds kTestWaitSlice{10};

template <class CV>
void notifyAll(void* cv) {
    static_cast<CV*>(cv)->notify_all();
}
}  // namespace detail

template <class CV, class Lock>
std::cv_status waitUntil(CV& cv, Lock& lock, TimePoint deadline) {
    detail::WaiterRegistration registration(&cv, &detail::notifyAll<CV>);
    if (detail::testActive()) {
        if (steadyNow() >= deadline) return std::cv_status::timeout;
        cv.wait_for(lock, detail::kTestWaitSlice);
        return steadyNow() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
    }
    // A far deadline (e.g. "never") is cut to a day: the caller's loop waits again.
    const TimePoint now = Steady::now();
    const auto day = std::chrono::hours(24);
    const TimePoint until = deadline - now > day ? now + day : deadline;
    if (cv.wait_until(lock, until) == std::cv_status::no_timeout) return std::cv_status::no_timeout;
    return steadyNow() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

// True when `pred` holds on return, false when the deadline passed without it.
template <class CV, class Lock, class Pred>
bool waitUntil(CV& cv, Lock& lock, TimePoint deadline, Pred pred) {
    while (!pred()) {
        if (waitUntil(cv, lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
}

template <class CV, class Lock, class Rep, class Period, class Pred>
bool waitFor(CV& cv, Lock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    return waitUntil(cv, lock, steadyNow() + std::chrono::duration_cast<Steady::duration>(timeout), std::move(pred));
}

// --- Advance observers --------------------------------------------------------------------------

// Called synchronously by TestClock::advance(), after the time moved and waiters were woken, in
// the order of registration. Releasing the last copy of the handle removes the observer; the
// removal waits for a call of it under way on another thread (not for one further up the own
// thread's stack).
using ObserverHandle = std::shared_ptr<void>;
[[nodiscard]] ObserverHandle addAdvanceObserver(std::function<void()> observer);

// --- The test clock ------------------------------------------------------------------------------

// Installs a clock that only moves when told to, for as long as the object lives. One at a time.
// Every value not given starts at the machine's current one, so that deadlines taken before the
// install stay meaningful.
//
// advance() moves every reading (steady time, tick, wall time, uptime) by the same amount, wakes
// every waiter, then calls the advance observers. It returns after the task pool's timer threads
// have handed every task that became due to that task's thread (the tasks may not have run yet:
// a test then waits for that thread, e.g. with a task of its own posted behind them).
class TestClock {
public:
    struct Start {
        std::optional<TimePoint> steady;
        std::optional<int64_t> wallSeconds;
        // Start the tick here, e.g. just below 2^32 to test a wrap.
        std::optional<uint32_t> tick;
        std::optional<uint64_t> uptimeSeconds;
        std::optional<std::string> bootId;
    };

    TestClock();
    explicit TestClock(const Start& start);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void advance(std::chrono::milliseconds by);
    void setWallSeconds(int64_t seconds);
    void setUptimeSeconds(uint64_t seconds);
    void setBootId(const std::string& id);
    void setTick(uint32_t tick);

    TimePoint now() const { return steadyNow(); }
};

}  // namespace Clock
