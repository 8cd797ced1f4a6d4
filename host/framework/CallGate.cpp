#include "host/framework/CallGate.h"

namespace Framework {

namespace detail {
__thread const CallGate::Scope* t_innermostCall __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

using detail::t_innermostCall;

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
    for (const Scope* scope = t_innermostCall; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) return true;
    }
    return false;
}

int CallGate::ownCalls() const {
    int own = 0;
    for (const Scope* scope = t_innermostCall; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) ++own;
    }
    return own;
}

void CallGate::waitForCalls() {
    const int own = ownCalls();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this, own] { return running_.load(std::memory_order_seq_cst) <= own; });
}

void CallGate::waitForEarlierCalls() {
    // The own calls entered before this wait, so none of them is recorded as a later one.
    const int own = ownCalls();
    state_.fetch_add(kOneWaiter, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t begun = waitsBegun_++;
        done_.wait(lock, [&] {
            int later = 0;
            for (auto it = lateByWaitsBegun_.upper_bound(begun); it != lateByWaitsBegun_.end(); ++it) later += it->second;
            return running_.load(std::memory_order_seq_cst) - later <= own;
        });
    }
    state_.fetch_sub(kOneWaiter, std::memory_order_seq_cst);
}

}  // namespace Framework
