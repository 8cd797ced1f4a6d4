#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace Framework {

// The one rule for "a removal waits for a running call, except from inside that call".
//
// Every call through the gate runs inside a Scope. After close() no new call enters;
// waitForCalls() then returns once every call running on another thread has ended. Calls of this
// gate further up the waiting thread's own stack are not waited for (they cannot end while the
// thread waits), so a callee may remove itself, or its owner, from inside its own call.
//
// waitForEarlierCalls() waits the same way, without closing, for the calls that entered before
// it; calls that enter while it waits go on and are not waited for, so a steady stream of calls
// cannot hold it up. (A call that enters at the same instant may fall on either side.)
//
// Entering and leaving take no lock (a counter and a thread-local chain of scopes) while no one
// waits, so the gate costs little on a hot path such as a signal emission.
class CallGate {
public:
    class Scope {
    public:
        explicit Scope(CallGate& gate);  // inline, below
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // False when the gate was closed: the call must not be made.
        bool entered() const { return gate_ != nullptr; }

    private:
        friend class CallGate;
        CallGate* gate_;
        const Scope* outer_;
        // 0: entered while no one waited. Otherwise one more than the number of
        // waitForEarlierCalls() begun before this call entered.
        uint64_t lateAfter_ = 0;
    };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    void close();
    bool isClosed() const { return (state_.load(std::memory_order_seq_cst) & kClosed) != 0; }
    void waitForCalls();
    // close() then waitForCalls().
    void closeAndWait() {
        close();
        waitForCalls();
    }
    // Returns once every call that entered before it, on another thread, has left. Leaves the
    // gate open.
    void waitForEarlierCalls();
    // True when a call of this gate is on the calling thread's stack.
    bool callingOnThisThread() const;

private:
    friend class Scope;
    static constexpr uint64_t kClosed = 1;
    static constexpr uint64_t kOneWaiter = 2;  // the rest of the state counts earlier-call waiters

    void leave() {
        running_.fetch_sub(1, std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) != 0) notifyWaiters();
    }
    void notifyWaiters();
    void enterRefused();
    void enterLate(Scope& scope);
    void leaveLate(const Scope& scope);
    int ownCalls() const;

    std::atomic<uint64_t> state_{0};
    std::atomic<int> running_{0};  // every call inside, late ones included
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t waitsBegun_ = 0;                   // under mutex_
    std::map<uint64_t, int> lateByWaitsBegun_;  // calls inside that entered while someone waited; under mutex_
};

namespace detail {
// The innermost call on this thread; each scope links to the one outside it. One variable for
// the whole process (defined in the host library, which every module shares); initial-exec,
// since that library is loaded with the program and every handler call reads it twice.
extern __thread const CallGate::Scope* t_innermostCall __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Entering and leaving are inline: a signal emission goes through them once per handler.
//
// The gate pairs "count the call, then look at the state" here with "change the state, then look
// at the count" in close() and the waits; both sides are sequentially consistent, so either the
// call sees the close (or a waiter) or the waiter sees the call and waits for it.
// A scope stores its own address for the time it lives on the stack; the compiler's dangling-
// pointer check cannot see that the destructor takes it out again.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
inline CallGate::Scope::Scope(CallGate& gate) : gate_(nullptr), outer_(nullptr) {
    gate.running_.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t state = gate.state_.load(std::memory_order_seq_cst);
    if (state != 0) {
        if (state & kClosed) {
            gate.enterRefused();
            return;
        }
        gate.enterLate(*this);
    }
    gate_ = &gate;
    outer_ = detail::t_innermostCall;
    detail::t_innermostCall = this;
}

inline CallGate::Scope::~Scope() {
    if (gate_ == nullptr) return;
    detail::t_innermostCall = outer_;
    if (lateAfter_ != 0) {
        gate_->leaveLate(*this);
    } else {
        gate_->leave();
    }
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

}  // namespace Framework
