#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/framework/CallGate.h"

// Typed signals, their connections, and the container through which an object owns its
// connections. The process's signals are kept by name in Framework::SignalManager2; these types
// are shared by every module of the process, so one header serves the host and the module alike.
//
// None of the types has virtual functions: each object is destroyed as its own type by the
// deleter it was made with.
namespace nsNamedSigslot {

// Common base of signals and connections.
class ObjectBase {
public:
    explicit ObjectBase(std::string name);
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    // A signal's name, or a connection's handler label ("TagManager::onBuddyDeleted").
    const std::string& name() const { return name_; }

    // An emission skips a signal or a connection that is not enabled. True from construction.
    bool isEnabled() const { return enabled_.load(std::memory_order_acquire); }
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }

    // Set on a connection when its signal is destroyed: it is never called again, and its
    // release leaves the (gone) signal alone.
    bool isDetached() const { return detached_.load(std::memory_order_acquire); }

    // --- Call gate (used on connections) ---------------------------------------------------
    // Every handler call runs inside a CallScope of its connection. After close() no new call
    // starts; waitForCalls() then returns once the calls running on other threads have ended.
    // Calls of this object further up the waiting thread's own stack are not waited for (they
    // cannot end while the thread waits): a handler may release its own owner. (The rule of
    // Framework::CallGate.)
    class CallScope {
    public:
        explicit CallScope(ObjectBase& object) : scope_(object.gate_) {}
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        // False when the object was closed: the call must not be made.
        bool entered() const { return scope_.entered(); }

    private:
        Framework::CallGate::Scope scope_;
    };

    void close() { gate_.close(); }
    bool isClosed() const { return gate_.isClosed(); }
    void waitForCalls() { gate_.waitForCalls(); }

protected:
    ~ObjectBase() = default;

private:
    friend class SignalBase;

    std::atomic<bool> enabled_{true};
    std::atomic<bool> detached_{false};
    const std::string name_;
    Framework::CallGate gate_;
};

// The untyped part of every signal: the connection list. The list is published as an immutable
// snapshot that emissions walk without any lock: an emission counts itself in as a reader and
// reads the current list's address. A change takes the list's mutex, copies the list, changes
// the copy and publishes it; the replaced list is kept until no emission reads any more (the
// last reader to leave frees it), so a change never waits for an emission. The mutex makes
// overlapping changes (a connect and a removal, two removals) both survive.
//
// The list holds its connections strongly, so an emission needs no reference count per
// handler; the owner's reference is a separate one whose release closes the connection and
// takes it out of the list.
class SignalBase : public ObjectBase {
public:
    // One connection in the list: its address (its identity for removal) and the connection.
    struct Element {
        const ObjectBase* id;
        std::shared_ptr<ObjectBase> connection;
    };
    using ConnectionList = std::vector<Element>;

    // The part of a signal that its connections keep: a connection is released by its owner,
    // possibly after or while the signal is destroyed, and must find out safely which it is.
    struct ListState {
        ListState();

        std::mutex mutex;  // serialises changes of the fields below
        bool alive = true;
        std::shared_ptr<const ConnectionList> connections;  // in connect order
        // Run (outside the mutex) when a removal leaves the list empty.
        std::function<void()> onEmptied;
        // Lists replaced while an emission may still read them; under the mutex.
        std::vector<std::shared_ptr<const ConnectionList>> retired;

        // The emissions' side: the published list and the emissions reading now.
        std::atomic<const ConnectionList*> current{nullptr};
        std::atomic<int> readers{0};
        std::atomic<bool> hasRetired{false};

        // Publishes `next` (under the mutex) and keeps the replaced list until no one reads.
        void publish(std::shared_ptr<const ConnectionList> next);
        // Frees the retired lists if no emission reads now. Takes the mutex; frees outside it.
        void reclaim();
    };

    // What an emission holds while it walks the list.
    class ReadScope {
    public:
        explicit ReadScope(ListState& state) : state_(state) {
            state_.readers.fetch_add(1, std::memory_order_seq_cst);
            list_ = state_.current.load(std::memory_order_seq_cst);
        }
        ~ReadScope() {
            if (state_.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                state_.hasRetired.load(std::memory_order_seq_cst)) {
                state_.reclaim();
            }
        }
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;
        const ConnectionList& list() const { return *list_; }

    private:
        ListState& state_;
        const ConnectionList* list_;
    };

    explicit SignalBase(std::string name);
    // Marks every live connection detached; they stay with their owners and are never called.
    ~SignalBase();

    // The current connection list (a snapshot that never changes).
    std::shared_ptr<const ConnectionList> loadConnections() const;
    size_t connectionCount() const { return loadConnections()->size(); }

    // Sets (or, with an empty function, clears) what runs when a removal leaves the list
    // empty. The signal manager uses it to drop a pending signal nobody listens to any more.
    void setEmptiedHook(std::function<void()> hook);

protected:
    const std::shared_ptr<ListState>& listState() const { return state_; }
    // Appends a connection at the end of the list.
    void publishConnection(const std::shared_ptr<ObjectBase>& connection);
    // Closes a connection and takes it out of the list, unless the signal is already destroyed.
    // Runs where the owner's last reference to the connection goes.
    static void removeConnection(ListState& state, ObjectBase* connection);

private:
    std::shared_ptr<ListState> state_;
};

template <class Sig>
class Connection;
template <class Sig>
class Signal;

// One handler connected to a signal. Owned by the container of the object that connected it;
// dropping the last reference disconnects it.
template <class... Args>
class Connection<void(Args...)> : public ObjectBase {
public:
    using Sig = void(Args...);

    Connection(std::string label, std::string signalName, std::function<Sig> slot)
        : ObjectBase(std::move(label)), signalName_(std::move(signalName)), slot_(std::move(slot)) {}

    const std::string& signalName() const { return signalName_; }
    const std::function<Sig>& slot() const { return slot_; }

private:
    const std::string signalName_;
    const std::function<Sig> slot_;
};

template <class... Args>
class Signal<void(Args...)> : public SignalBase {
public:
    using Sig = void(Args...);

    explicit Signal(std::string name) : SignalBase(std::move(name)) {}

    // Makes a connection and appends it to the list. Its shared pointer's release takes it out
    // of the list again.
    std::shared_ptr<Connection<Sig>> addConnection(std::function<Sig> handler, std::string label) {
        std::shared_ptr<ListState> state = listState();
        // The list's reference keeps the object; the owner's (returned) reference only decides
        // when the connection leaves the list.
        std::shared_ptr<Connection<Sig>> listed(new Connection<Sig>(std::move(label), name(), std::move(handler)));
        std::shared_ptr<Connection<Sig>> owned(listed.get(), [state, listed](Connection<Sig>* c) mutable {
            SignalBase::removeConnection(*state, c);
            listed.reset();
        });
        publishConnection(listed);
        return owned;
    }

    // Calls every enabled, open connection of the current list in connect order, on this
    // thread. A connection added meanwhile is first called by the next emission; one released
    // meanwhile is skipped once it is gone (or closed). Each handler gets its own copies of the
    // arguments. A handler's exception ends the emission and reaches the caller.
    void emit(const Args&... args) const {
        if (!isEnabled()) return;
        const ReadScope read(*listState());
        for (const Element& element : read.list()) {
            ObjectBase& connection = *element.connection;
            if (!connection.isEnabled()) continue;
            // A connection its owner let go of is closed before it leaves the list.
            ObjectBase::CallScope scope(connection);
            if (!scope.entered()) continue;
            static_cast<const Connection<Sig>&>(connection).slot()(args...);
        }
    }
};

// Holds the signals or connections of one object. An object that connects handlers makes one
// in its constructor and adds every connection to it.
//
// Rule for owners: release() the container at the top of the destructor, before any state the
// handlers use goes. release() stops every handler of the container from starting again and
// waits for the calls that other threads are making at that moment; a call on the releasing
// thread's own stack (the owner released from within one of its handlers) is not waited for, so
// such a handler must not touch its owner after the release returns. A handler must not release
// a container whose handlers may be waiting on it in turn.
template <class T>
class ObjectContainer {
    static_assert(std::is_base_of<ObjectBase, T>::value, "ObjectContainer holds named-sigslot objects");

public:
    ObjectContainer() = default;
    ObjectContainer(const ObjectContainer&) = delete;
    ObjectContainer& operator=(const ObjectContainer&) = delete;
    ~ObjectContainer() { release(); }

    // Appends an object. An empty pointer (a refused connect or create) is ignored.
    void add(std::shared_ptr<T> object) {
        if (!object) return;
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.push_back(std::move(object));
    }

    // Closes every object, waits for the handler calls running on other threads, then drops
    // the objects in the order they were added. The container may be used again afterwards.
    void release() {
        std::list<std::shared_ptr<T>> objects;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            objects.swap(objects_);
        }
        for (const std::shared_ptr<T>& object : objects) object->close();
        for (const std::shared_ptr<T>& object : objects) object->waitForCalls();
        while (!objects.empty()) objects.pop_front();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_.size();
    }

    // A copy of the held objects, in the order added.
    std::vector<std::shared_ptr<T>> objects() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<std::shared_ptr<T>>(objects_.begin(), objects_.end());
    }

private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<T>> objects_;
};

}  // namespace nsNamedSigslot
