#include "host/framework/CallGate.h"

namespace Framework {

namespace {
// The innermost call on this thread; each scope links to the one outside it. One variable for
// the whole process, since this library is shared by every module.
thread_local const CallGate::Scope* t_innermost = nullptr;
}  // namespace

// The gate pairs "count the call, then look at closed" here with "set closed, then look at the
// count" in close()/waitForCalls(); both sides are sequentially consistent, so either the call
// sees the close and is not made, or the waiter sees the call and waits for it.
CallGate::Scope::Scope(CallGate& gate) : gate_(nullptr), outer_(nullptr) {
    gate.running_.fetch_add(1, std::memory_order_seq_cst);
    if (gate.closed_.load(std::memory_order_seq_cst)) {
        gate.leave();
        return;
    }
    gate_ = &gate;
    outer_ = t_innermost;
    t_innermost = this;
}

CallGate::Scope::~Scope() {
    if (gate_ == nullptr) return;
    t_innermost = outer_;
    gate_->leave();
}

void CallGate::leave() {
    running_.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        // Under the mutex, so a waiter that has just found the count too high is already
        // waiting when it is told.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
    }
}

void CallGate::close() { closed_.store(true, std::memory_order_seq_cst); }

bool CallGate::callingOnThisThread() const {
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) return true;
    }
    return false;
}

void CallGate::waitForCalls() {
    int own = 0;
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
        if (scope->gate_ == this) ++own;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this, own] { return running_.load(std::memory_order_seq_cst) <= own; });
}

}  // namespace Framework
