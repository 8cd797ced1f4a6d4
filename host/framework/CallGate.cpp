#include "host/framework/CallGate.h"

namespace Framework {

namespace {
// The innermost call on this thread; each scope links to the one outside it. One variable for
// the whole process, since this library is shared by every module.
thread_local const CallGate::Scope* t_innermost = nullptr;
}  // namespace

// The gate pairs "count the call, then look at the state" here with "change the state, then look
// at the count" in close() and the waits; both sides are sequentially consistent, so either the
// call sees the close (or a waiter) or the waiter sees the call and waits for it.
CallGate::Scope::Scope(CallGate& gate) : gate_(nullptr), outer_(nullptr) {
    gate.running_.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t state = gate.state_.load(std::memory_order_seq_cst);
    if (state & kClosed) {
        gate.leave();
        return;
    }
    if (state != 0) gate.enterLate(*this);
    gate_ = &gate;
    outer_ = t_innermost;
    t_innermost = this;
}

CallGate::Scope::~Scope() {
    if (gate_ == nullptr) return;
    t_innermost = outer_;
    if (lateAfter_ != 0) {
        gate_->leaveLate(*this);
    } else {
        gate_->leave();
    }
}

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

void CallGate::leave() {
    running_.fetch_sub(1, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) != 0) {
        // Under the mutex, so a waiter that has just found the count too high is already
        // waiting when it is told.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
    }
}

void CallGate::close() { state_.fetch_or(kClosed, std::memory_order_seq_cst); }

bool CallGate::callingOnThisThread() const {
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) return true;
    }
    return false;
}

int CallGate::ownCalls() const {
    int own = 0;
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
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
