#include "host/framework/NamedSigslot.h"

namespace nsNamedSigslot {

ObjectBase::ObjectBase(std::string name) : name_(std::move(name)) {}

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
