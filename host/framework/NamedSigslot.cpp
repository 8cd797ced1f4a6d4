#include "host/framework/NamedSigslot.h"

namespace nsNamedSigslot {

ObjectBase::ObjectBase(std::string name) : name_(std::move(name)) {}

SignalBase::ListState::ListState() : connections(std::make_shared<const ConnectionList>()) {
    current.store(connections.get(), std::memory_order_seq_cst);
}

void SignalBase::ListState::publish(std::shared_ptr<const ConnectionList> next) {
    current.store(next.get(), std::memory_order_seq_cst);
    retired.push_back(std::move(connections));
    connections = std::move(next);
    hasRetired.store(true, std::memory_order_seq_cst);
}

void SignalBase::ListState::reclaim() {
    std::vector<std::shared_ptr<const ConnectionList>> freed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every retired list was replaced before this check; an emission that starts after it
        // reads a newer list, and one that started before has left when the count is zero.
        if (readers.load(std::memory_order_seq_cst) != 0) return;  // the last one to leave frees them
        freed.swap(retired);
        hasRetired.store(false, std::memory_order_seq_cst);
    }
    // Outside the mutex: freeing a list may drop a connection's last reference.
    freed.clear();
}

SignalBase::SignalBase(std::string name) : ObjectBase(std::move(name)), state_(std::make_shared<ListState>()) {}

SignalBase::~SignalBase() {
    std::shared_ptr<const ConnectionList> last;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->alive = false;
        last = state_->connections;
        state_->publish(std::make_shared<const ConnectionList>());
    }
    state_->reclaim();
    // Outside the list's mutex: dropping a reference taken here may be the connection's last.
    for (const Element& element : *last) element.connection->detached_.store(true, std::memory_order_release);
}

std::shared_ptr<const SignalBase::ConnectionList> SignalBase::loadConnections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
}

void SignalBase::publishConnection(const std::shared_ptr<ObjectBase>& connection) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->alive) {
            connection->detached_.store(true, std::memory_order_release);
            return;
        }
        auto next = std::make_shared<ConnectionList>(*state_->connections);
        next->push_back(Element{connection.get(), connection});
        state_->publish(std::move(next));
    }
    state_->reclaim();
}

void SignalBase::setEmptiedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onEmptied = std::move(hook);
}

void SignalBase::removeConnection(ListState& state, ObjectBase* connection) {
    // From here on no emission calls it, also not one that is walking an older list.
    connection->close();
    std::function<void()> emptied;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.alive) return;
        const std::shared_ptr<const ConnectionList>& current = state.connections;
        auto next = std::make_shared<ConnectionList>();
        next->reserve(current->size());
        for (const Element& element : *current) {
            if (element.id != connection) next->push_back(element);
        }
        if (next->empty() && !current->empty()) emptied = state.onEmptied;
        state.publish(std::move(next));
    }
    state.reclaim();
    // Outside the mutex: the hook takes the manager's mutex, which ranks before this one.
    if (emptied) emptied();
}

}  // namespace nsNamedSigslot
