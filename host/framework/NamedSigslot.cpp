#include "host/framework/NamedSigslot.h"

namespace nsNamedSigslot {

namespace {
// The innermost handler call on this thread; each scope links to the one outside it. One
// variable for the whole process, since this library is shared by every module.
thread_local const ObjectBase::CallScope* t_innermostCall = nullptr;
}  // namespace

ObjectBase::ObjectBase(std::string name) : name_(std::move(name)) {}

// The gate pairs "count the call, then look at closed" here with "set closed, then look at the
// count" in close()/waitForCalls(); both sides are sequentially consistent, so either the call
// sees the close and is not made, or the waiter sees the call and waits for it.
ObjectBase::CallScope::CallScope(ObjectBase& object) : object_(nullptr), outer_(nullptr) {
    object.runningCalls_.fetch_add(1, std::memory_order_seq_cst);
    if (object.closed_.load(std::memory_order_seq_cst)) {
        object.leaveCall();
        return;
    }
    object_ = &object;
    outer_ = t_innermostCall;
    t_innermostCall = this;
}

ObjectBase::CallScope::~CallScope() {
    if (object_ == nullptr) return;
    t_innermostCall = outer_;
    object_->leaveCall();
}

void ObjectBase::leaveCall() {
    runningCalls_.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        // Under the mutex, so a waiter that has just found the count too high is already
        // waiting when it is told.
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateDone_.notify_all();
    }
}

void ObjectBase::close() { closed_.store(true, std::memory_order_seq_cst); }

void ObjectBase::waitForCalls() {
    int own = 0;
    for (const CallScope* scope = t_innermostCall; scope != nullptr; scope = scope->outer_) {
        if (scope->object_ == this) ++own;
    }
    std::unique_lock<std::mutex> lock(gateMutex_);
    gateDone_.wait(lock, [this, own] { return runningCalls_.load(std::memory_order_seq_cst) <= own; });
}

SignalBase::SignalBase(std::string name)
    : ObjectBase(std::move(name)), state_(std::make_shared<ListState>()) {
    state_->connections = std::make_shared<const ConnectionList>();
}

SignalBase::~SignalBase() {
    std::shared_ptr<const ConnectionList> last;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->alive = false;
        last = std::atomic_load(&state_->connections);
        std::atomic_store(&state_->connections, std::shared_ptr<const ConnectionList>());
    }
    // Outside the list's mutex: dropping a reference taken here may be the connection's last,
    // and its release takes that mutex.
    for (const Element& element : *last) {
        if (std::shared_ptr<ObjectBase> connection = element.connection.lock()) {
            connection->detached_.store(true, std::memory_order_release);
        }
    }
}

void SignalBase::publishConnection(const std::shared_ptr<ObjectBase>& connection) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->alive) {
        connection->detached_.store(true, std::memory_order_release);
        return;
    }
    auto next = std::make_shared<ConnectionList>(*std::atomic_load(&state_->connections));
    next->push_back(Element{connection.get(), connection});
    std::atomic_store(&state_->connections, std::shared_ptr<const ConnectionList>(std::move(next)));
}

void SignalBase::setEmptiedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onEmptied = std::move(hook);
}

void SignalBase::removeConnection(ListState& state, const ObjectBase* connection) {
    std::function<void()> emptied;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.alive) return;
        const std::shared_ptr<const ConnectionList> current = std::atomic_load(&state.connections);
        auto next = std::make_shared<ConnectionList>();
        next->reserve(current->size());
        for (const Element& element : *current) {
            if (element.id != connection) next->push_back(element);
        }
        if (next->empty() && !current->empty()) emptied = state.onEmptied;
        std::atomic_store(&state.connections, std::shared_ptr<const ConnectionList>(std::move(next)));
    }
    // Outside the mutex: the hook takes the manager's mutex, which ranks before this one.
    if (emptied) emptied();
}

}  // namespace nsNamedSigslot
