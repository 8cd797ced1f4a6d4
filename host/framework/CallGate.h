#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Framework {

// The one rule for "a removal waits for a running call, except from inside that call".
//
// Every call through the gate runs inside a Scope. After close() no new call enters;
// waitForCalls() then returns once every call running on another thread has ended. Calls of this
// gate further up the waiting thread's own stack are not waited for (they cannot end while the
// thread waits), so a callee may remove itself, or its owner, from inside its own call.
//
// Entering and leaving take no lock (a counter and a thread-local chain of scopes), so the gate
// costs little on a hot path such as a signal emission.
class CallGate {
public:
    class Scope {
    public:
        explicit Scope(CallGate& gate);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // False when the gate was closed: the call must not be made.
        bool entered() const { return gate_ != nullptr; }

    private:
        friend class CallGate;
        CallGate* gate_;
        const Scope* outer_;
    };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    void close();
    bool isClosed() const { return closed_.load(std::memory_order_seq_cst); }
    void waitForCalls();
    // close() then waitForCalls().
    void closeAndWait() {
        close();
        waitForCalls();
    }
    // True when a call of this gate is on the calling thread's stack.
    bool callingOnThisThread() const;

private:
    void leave();

    std::atomic<bool> closed_{false};
    std::atomic<int> running_{0};
    std::mutex mutex_;
    std::condition_variable done_;
};

}  // namespace Framework
