#include "host/framework/CallGate.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Framework {

namespace detail {
__thread const CallGate::Scope* t_innermostCall __attribute__((tls_model("initial-exec"))) = nullptr;
__thread ThreadRecord* t_record __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

using detail::t_innermostCall;
using detail::t_record;
using detail::ThreadRecord;

namespace {

std::atomic<ThreadRecord*> g_records{nullptr};

long membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }

// Decided once, before the first call or wait of the process, and never changed: calls made
// without ordering of their own rely on every wait's barrier. ThreadSanitizer cannot see the
// barrier, so its builds keep the ordered calls.
bool barriersAvailable() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    static const bool available = [] {
        const long supported = membarrier(MEMBARRIER_CMD_QUERY);
        return supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }();
    return available;
#endif
}

// Makes every thread of the process pass a full memory barrier. Without membarrier there is
// nothing to do: the calls' slot and state accesses and the waits' are sequentially consistent.
void barrierOnEveryThread() {
    if (!barriersAvailable()) return;
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    // A process made by fork() may have to register again.
    if (errno == EPERM && membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    // Calls were made counting on it; going on would let a removal free what a call still uses.
    std::fputs("CallGate: membarrier failed after it was registered\n", stderr);
    std::abort();
}

// A thread hands its record back when it ends.
__thread bool t_ended = false;
struct RecordRelease {
    ~RecordRelease() {
        t_ended = true;
        if (ThreadRecord* record = t_record) {
            t_record = nullptr;
            record->inUse.store(false, std::memory_order_release);
        }
    }
};

// Calls `visit(slot)` for every slot of every other thread's record that holds `gate`.
template <class Visit>
void forSlotsOf(const CallGate* gate, const Visit& visit) {
    const ThreadRecord* own = t_record;
    for (ThreadRecord* record = g_records.load(std::memory_order_acquire); record; record = record->next) {
        if (record == own) continue;  // the own thread's calls are on its own stack
        for (std::atomic<const CallGate*>& slot : record->slots) {
            if (slot.load(std::memory_order_seq_cst) == gate) visit(slot);
        }
    }
}

}  // namespace

namespace detail {

ThreadRecord* attachThread() {
    const bool fenced = !barriersAvailable();
    ThreadRecord* record = nullptr;
    for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (!r->inUse.load(std::memory_order_relaxed) &&
            r->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            record = r;
            break;
        }
    }
    if (record == nullptr) {
        record = new ThreadRecord();
        record->inUse.store(true, std::memory_order_relaxed);
        ThreadRecord* head = g_records.load(std::memory_order_relaxed);
        do {
            record->next = head;
        } while (!g_records.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
    }
    record->fenced = fenced;
    record->depth = 0;
    t_record = record;
    // A call made while the thread's own objects are destroyed at its end keeps its record.
    if (!t_ended) {
        static thread_local RecordRelease release;
        (void)&release;
    }
    return record;
}

}  // namespace detail

void CallGate::enterRefused() { leave(); }

// Someone waits for the calls before theirs: this one is not among them. It counts as entered
// once it is recorded here, after every wait already begun.
void CallGate::enterLate(Scope& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    scope.lateAfter_ = waitsBegun_ + 1;
    ++lateByWaitsBegun_[waitsBegun_];
    // A waiter may have counted this call as an earlier one while it was not recorded yet.
    done_.notify_all();
}

void CallGate::leaveLate(const Scope& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lateByWaitsBegun_.find(scope.lateAfter_ - 1);
    if (it != lateByWaitsBegun_.end() && --it->second == 0) lateByWaitsBegun_.erase(it);
    running_.fetch_sub(1, std::memory_order_seq_cst);
    done_.notify_all();
}

void CallGate::notifyWaiters() {
    // Under the mutex, so a waiter that has just found the count too high is already waiting
    // when it is told.
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_all();
}

void CallGate::close() { state_.fetch_or(kClosed, std::memory_order_seq_cst); }

bool CallGate::callingOnThisThread() const {
    if (const ThreadRecord* record = t_record) {
        for (unsigned i = 0; i < record->depth; ++i) {
            if (record->slots[i].load(std::memory_order_relaxed) == this) return true;
        }
    }
    return ownCalls() > 0;
}

int CallGate::ownCalls() const {
    int own = 0;
    for (const Scope* scope = t_innermostCall; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) ++own;
    }
    return own;
}

template <class Done>
void CallGate::waitUntil(std::unique_lock<std::mutex>& lock, const Done& done) {
    // A call by slot does not tell when it leaves: look again, soon at first, then less often.
    for (unsigned round = 0; !done(); ++round) {
        done_.wait_for(lock, std::chrono::microseconds(std::min(1000u, 5u << std::min(round, 8u))));
    }
}

void CallGate::waitForCalls() {
    const int own = ownCalls();
    barrierOnEveryThread();
    std::unique_lock<std::mutex> lock(mutex_);
    waitUntil(lock, [this, own] {
        if (running_.load(std::memory_order_seq_cst) > own) return false;
        bool inside = false;
        forSlotsOf(this, [&](std::atomic<const CallGate*>&) { inside = true; });
        return !inside;
    });
}

void CallGate::waitForEarlierCalls() {
    // The own calls entered before this wait, so none of them is recorded as a later one.
    const int own = ownCalls();
    state_.fetch_add(kOneWaiter, std::memory_order_seq_cst);
    barrierOnEveryThread();
    {
        // From here on every new call is counted; the slots holding this gate now are earlier
        // calls, and a slot that lets go of it does not take it again while this wait lasts.
        std::vector<std::atomic<const CallGate*>*> earlier;
        forSlotsOf(this, [&](std::atomic<const CallGate*>& slot) { earlier.push_back(&slot); });
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t begun = waitsBegun_++;
        waitUntil(lock, [&] {
            int later = 0;
            for (auto it = lateByWaitsBegun_.upper_bound(begun); it != lateByWaitsBegun_.end(); ++it) later += it->second;
            if (running_.load(std::memory_order_seq_cst) - later > own) return false;
            return std::none_of(earlier.begin(), earlier.end(), [this](std::atomic<const CallGate*>* slot) {
                return slot->load(std::memory_order_seq_cst) == this;
            });
        });
    }
    state_.fetch_sub(kOneWaiter, std::memory_order_seq_cst);
}

}  // namespace Framework
