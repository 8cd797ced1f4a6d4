#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace Framework {

class CallGate;

namespace detail {
// The calls of one thread: the gates it is inside, innermost last. Made on a thread's first call
// and handed to a later thread once this one has ended; never freed, so a waiter may walk the
// list of records at any time.
struct alignas(64) ThreadRecord {
    static constexpr unsigned kSlots = 16;
    std::atomic<const CallGate*> slots[kSlots] = {};
    unsigned depth = 0;   // slots in use; the owning thread's alone
    bool fenced = false;  // no membarrier: calls order their slot and their read themselves
    std::atomic<bool> inUse{false};
    ThreadRecord* next = nullptr;  // the list of every record; fixed once published
};
ThreadRecord* attachThread();
}  // namespace detail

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
// A call is cheap, since a signal emission makes one per handler: it writes the gate's address
// into a slot of its own thread's record and reads the gate's state, with no locked instruction
// and no write to memory another thread uses. The rare side pays instead: a close or a wait
// changes the state, makes every thread of the process pass a full memory barrier (membarrier),
// and then looks through the records of the other threads. Where the kernel has no membarrier
// (and under ThreadSanitizer, which cannot see it) a call orders its slot and its read with
// sequentially consistent atomics instead. Calls nested deeper than a thread's slots, and calls
// that come while someone waits for the earlier ones, are counted on the gate instead.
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
        void enterCounted(CallGate& gate);
        CallGate* gate_ = nullptr;
        // Entered by slot: the thread's record, and the slot (depth_) it holds.
        detail::ThreadRecord* record_ = nullptr;
        unsigned depth_ = 0;
        // Entered by count: the next counted scope outside this one on the thread.
        const Scope* outer_ = nullptr;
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
    // Waits under mutex_ until `done` holds: counted calls notify, calls by slot are polled.
    template <class Done>
    void waitUntil(std::unique_lock<std::mutex>& lock, const Done& done);

    std::atomic<uint64_t> state_{0};
    std::atomic<int> running_{0};  // every counted call inside, late ones included
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t waitsBegun_ = 0;                   // under mutex_
    std::map<uint64_t, int> lateByWaitsBegun_;  // calls inside that entered while someone waited; under mutex_
};

namespace detail {
// The innermost counted call on this thread, and this thread's record; each counted scope links
// to the one outside it. One variable each for the whole process (defined in the host library,
// which every module shares); initial-exec, since that library is loaded with the program and
// every handler call reads them.
extern __thread const CallGate::Scope* t_innermostCall __attribute__((tls_model("initial-exec")));
extern __thread ThreadRecord* t_record __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Entering and leaving are inline: a signal emission goes through them once per handler.
//
// The gate pairs "publish the call, then look at the state" here with "change the state, then
// look for calls" in close() and the waits. Between the two steps of the rare side every thread
// passes a full barrier (or, without membarrier, both sides are sequentially consistent), so
// either the call sees the close (or a waiter) or the waiter sees the call and waits for it.
// A counted scope stores its own address for the time it lives on the stack; the compiler's
// dangling-pointer check cannot see that the destructor takes it out again.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
inline CallGate::Scope::Scope(CallGate& gate) {
    detail::ThreadRecord* record = detail::t_record;
    if (__builtin_expect(record == nullptr, 0)) record = detail::attachThread();
    const unsigned depth = record->depth;
    if (__builtin_expect(depth < detail::ThreadRecord::kSlots, 1)) {
        uint64_t state;
        if (__builtin_expect(!record->fenced, 1)) {
            record->slots[depth].store(&gate, std::memory_order_relaxed);
            // The compiler keeps the order; the processor's is the closer's membarrier's work.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            state = gate.state_.load(std::memory_order_relaxed);
        } else {
            record->slots[depth].store(&gate, std::memory_order_seq_cst);
            state = gate.state_.load(std::memory_order_seq_cst);
        }
        if (__builtin_expect(state == 0, 1)) {
            record->depth = depth + 1;
            gate_ = &gate;
            record_ = record;
            depth_ = depth;
            return;
        }
        record->slots[depth].store(nullptr, std::memory_order_release);
        if (state & kClosed) return;
        // Someone waits for the calls before theirs: this one is counted, so that it is not
        // taken for one of them.
    }
    enterCounted(gate);
}

inline void CallGate::Scope::enterCounted(CallGate& gate) {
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
    if (record_ != nullptr) {
        // Release: what the call did is seen by the waiter that finds the slot empty.
        record_->slots[depth_].store(nullptr, std::memory_order_release);
        record_->depth = depth_;
        return;
    }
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
