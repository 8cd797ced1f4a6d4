/*
 * Keeps one task's schedule from an interval, an anchor time and a first-run flag. markStarted()
 * sets the anchor, markRun() moves it to the start of each run, and timeUntilDue() subtracts the
 * time since the anchor from the interval. Changing the interval leaves the anchor alone, so a new
 * value still counts from the previous start.
 */
#include "host/autotask/BaseAutoTask.h"

#include "host/basekit/Clock.h"

namespace AutoTask {

namespace {

BaseAutoTask::Clock::rep secondsToRep(unsigned seconds) {
    // 2^32 s in nanoseconds still fits the steady clock's 64-bit count.
    return std::chrono::duration_cast<BaseAutoTask::Clock::duration>(std::chrono::seconds(seconds)).count();
}

}  // namespace

BaseAutoTask::BaseAutoTask(const std::string& name, const std::string& text, unsigned number, bool flag)
    : name_(name),
      text_(text),
      runAtStart_(flag),
      interval_(secondsToRep(number != 0 ? number : kDefaultIntervalSeconds)) {}

BaseAutoTask::~BaseAutoTask() = default;

BaseAutoTask::Clock::duration BaseAutoTask::interval() const { return Clock::duration(interval_.load()); }

unsigned BaseAutoTask::intervalSeconds() const {
    // Rounded up, so that a finer test interval never reads as 0.
    const auto d = interval();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    if (s < d) ++s;
    return static_cast<unsigned>(s.count());
}

bool BaseAutoTask::setIntervalSeconds(unsigned seconds) {
    if (seconds == 0) return false;
    interval_.store(secondsToRep(seconds));
    return true;
}

bool BaseAutoTask::setInterval(Clock::duration interval) {
    if (interval <= Clock::duration::zero()) return false;
    interval_.store(interval.count());
    return true;
}

void BaseAutoTask::setClock(ClockFn clock) { clock_ = std::move(clock); }

BaseAutoTask::Clock::time_point BaseAutoTask::now() const { return clock_ ? clock_() : ::Clock::steadyNow(); }

// started_ is stored last, so a thread that sees it true also sees the anchor and the first-run
// flag stored here.
void BaseAutoTask::markStarted() {
    anchor_.store(now().time_since_epoch().count());
    firstRunPending_.store(runAtStart_);
    started_.store(true);
}

uint32_t BaseAutoTask::markRun() {
    anchor_.store(now().time_since_epoch().count());
    firstRunPending_.store(false);
    // fetch_add() gives the count before the addition, so the first run gets 1.
    return runCount_.fetch_add(1) + 1;
}

BaseAutoTask::Clock::duration BaseAutoTask::timeUntilDue() const {
    if (!started_.load()) return Clock::duration::max();
    if (firstRunPending_.load()) return Clock::duration::zero();
    // With a 60 s interval and an anchor at 100 s, 30 s are left at 130 s; at 170 s the difference
    // is -10 s and is raised to zero.
    const Clock::duration elapsed = now().time_since_epoch() - Clock::duration(anchor_.load());
    const Clock::duration left = interval() - elapsed;
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool BaseAutoTask::isTimeToExecute() { return timeUntilDue() == Clock::duration::zero(); }

}  // namespace AutoTask
