#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "host/framework/NamedSigslot.h"
#include "host/framework/SingletonT.h"

namespace Framework {

// The process-wide table of named signals. An emitter names a signal and passes the arguments;
// every handler connected to that name runs at once, on the emitting thread, in connect order.
// A handler may connect to a name before anybody creates it: the name then has a pending signal
// that collects connections but is never emitted, and becomes the created signal when the name
// is created. A created signal lives while somebody holds what createSignal returned.
//
// A pending signal whose connections have all been released is dropped with its entry.
//
// Each name is bound to the signature it was first connected to or created with, for as long
// as its entry exists. A create, connect or emit with another signature is refused with a log
// line ("signal_signature_mismatch") and does nothing: it returns an empty pointer or calls
// no handler.
//
// The mutex is held only for name look-ups and changes of the table, never while a handler
// runs, so a handler may emit (the nested emission ends first), connect, create and release.
// An emission usually takes no lock at all: each thread remembers the names it emitted lately
// together with the table's version, and looks a name up again only after the table changed.
// The manager must outlive every signal created through it; the process's instance
// (SingletonT<SignalManager2>::getInstance) is never destroyed.
class SignalManager2 {
public:
    using PendingPtr =
        std::unique_ptr<nsNamedSigslot::SignalBase, std::function<void(nsNamedSigslot::SignalBase*)>>;

    // Pending: `pendingSignal` owns the signal, `weakSignal` is empty. Created: `pendingSignal`
    // is empty and `weakSignal` refers to the live signal. Stale: the created signal is gone
    // and its entry not yet erased; the name is free.
    struct SignalEntry {
        SignalEntry(nsNamedSigslot::SignalBase* s, PendingPtr pending, std::type_index sig)
            : signal(s), pendingSignal(std::move(pending)), signature(sig) {}

        nsNamedSigslot::SignalBase* signal;  // identity only
        std::weak_ptr<nsNamedSigslot::SignalBase> weakSignal;
        PendingPtr pendingSignal;
        std::type_index signature;  // the function type the name is bound to
    };

    enum class EntryState { Absent, Pending, Created, Stale };

    struct EntryInfo {
        std::string name;
        EntryState state;
        std::type_index signature;
        size_t connections;  // in the signal's current list (0 when stale)
    };

    SignalManager2();
    SignalManager2(const SignalManager2&) = delete;
    SignalManager2& operator=(const SignalManager2&) = delete;
    ~SignalManager2() = default;

    // The one signal of `name`, created now or taken over from its pending entry (with the
    // handlers already connected to it). Empty when the name is bound to another signature.
    template <class Sig>
    std::shared_ptr<nsNamedSigslot::Signal<Sig>> createSignal(std::string name);

    // Connects `handler` under `label` ("TagManager::onBuddyDeleted"); makes a pending signal
    // when the name has none. The caller hands the result to its container at once; dropping
    // it disconnects. Empty when the name is bound to another signature or the handler is empty.
    template <class Sig>
    std::shared_ptr<nsNamedSigslot::Connection<Sig>> connect(std::string name, std::function<Sig> handler,
                                                            std::string label);

    // Calls the handlers of the created signal `name` with the arguments, converted to the
    // parameter types of `Sig`; returns when the last has returned. A name without entry, a
    // pending or a stale one calls nothing and changes nothing.
    template <class Sig, class... A>
    void emitSignal(const std::string& name, const A&... args) {
        emitByName<Sig>(std::string_view(name), args...);
    }
    // The same without making a string of the name.
    template <class Sig, class... A>
    void emitSignal(const char* name, const A&... args) {
        emitByName<Sig>(name ? std::string_view(name) : std::string_view(), args...);
    }
    template <class Sig, class... A>
    void emitSignal(std::string_view name, const A&... args) {
        emitByName<Sig>(name, args...);
    }

    // The release action of a created signal: erases the signal's entry unless a later
    // connect or create has already put another signal in its place. Takes the mutex, so
    // nobody holding it may drop the last reference to a created signal.
    void releaseSignal(nsNamedSigslot::SignalBase* signal);

    // For diagnostics and tests.
    EntryState entryState(const std::string& name) const;
    std::vector<EntryInfo> entries() const;

private:
    using Map = std::map<std::string, SignalEntry, std::less<>>;

    template <class Sig, class... A>
    void emitByName(std::string_view name, const A&... args);

    // For an emission of `name` with the signature `used`: false when the name is bound to
    // another signature (then in `bound`); otherwise true with the created signal in `live`, or
    // `live` empty when there is none to emit. Takes the mutex only when the calling thread has
    // not looked the name up since the table last changed.
    bool resolveForEmit(std::string_view name, std::type_index used, std::shared_ptr<nsNamedSigslot::SignalBase>& live,
                        std::type_index& bound);
    // With the mutex held, after every change of the table: a version never used before by any
    // manager, so a thread's remembered look-ups of the old table (or of a manager that was at
    // this address before) no longer match.
    void tableChanged();

    template <class Sig>
    static void checkSignature();

    // Inserts a pending entry with a new Signal<Sig>; the caller holds the mutex.
    template <class Sig>
    Map::iterator insertSignal(const std::string& name);

    // With the mutex held: the entry of `name`, with a strong reference to its created signal
    // in `live`. A stale entry is erased on the way and reported as absent (end()). The caller
    // drops `live` only after unlocking.
    Map::iterator findForUse(const std::string& name, std::shared_ptr<nsNamedSigslot::SignalBase>& live);

    // With the mutex held: the entry of `name` for a create or connect with `Sig`, made pending
    // when there is none. end() when the name is bound to another signature, which is then in
    // `bound`.
    template <class Sig>
    Map::iterator entryForUse(const std::string& name, std::shared_ptr<nsNamedSigslot::SignalBase>& live,
                              std::type_index& bound);

    // Erases the entry of `name` when it is pending and its signal has no connection left, so
    // the name (and its signature) is free again.
    void dropPendingWithoutConnections(const std::string& name);

    static void logSignatureMismatch(const char* operation, const std::string& name, std::type_index bound,
                                     std::type_index used);
    static void logEmptyHandler(const std::string& name, const std::string& label);

    mutable std::mutex mutex_;
    Map signals_;
    std::atomic<uint64_t> version_;
};

template <class Sig>
void SignalManager2::checkSignature() {
    static_assert(std::is_function<Sig>::value, "a named signal's signature is a function type");
    static_assert(std::is_void<typename std::function<Sig>::result_type>::value,
                  "a named signal returns nothing");
}

template <class Sig>
SignalManager2::Map::iterator SignalManager2::insertSignal(const std::string& name) {
    auto* signal = new nsNamedSigslot::Signal<Sig>(name);
    PendingPtr pending(signal, [](nsNamedSigslot::SignalBase* s) { delete static_cast<nsNamedSigslot::Signal<Sig>*>(s); });
    signal->setEmptiedHook([this, name] { dropPendingWithoutConnections(name); });
    tableChanged();
    return signals_.emplace(name, SignalEntry(signal, std::move(pending), std::type_index(typeid(Sig)))).first;
}

template <class Sig>
SignalManager2::Map::iterator SignalManager2::entryForUse(const std::string& name,
                                                          std::shared_ptr<nsNamedSigslot::SignalBase>& live,
                                                          std::type_index& bound) {
    auto it = findForUse(name, live);
    if (it == signals_.end()) return insertSignal<Sig>(name);
    if (it->second.signature != std::type_index(typeid(Sig))) {
        bound = it->second.signature;
        return signals_.end();
    }
    return it;
}

template <class Sig>
std::shared_ptr<nsNamedSigslot::Signal<Sig>> SignalManager2::createSignal(std::string name) {
    checkSignature<Sig>();
    using SignalT = nsNamedSigslot::Signal<Sig>;
    const std::type_index used(typeid(Sig));
    std::shared_ptr<nsNamedSigslot::SignalBase> live;  // dropped after unlocking
    std::shared_ptr<SignalT> result;
    bool refused = false;
    std::type_index bound = used;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entryForUse<Sig>(name, live, bound);
        refused = it == signals_.end();
        if (!refused) {
            if (live) {
                result = std::static_pointer_cast<SignalT>(live);
            } else {
                it->second.pendingSignal->setEmptiedHook(nullptr);
                auto* signal = static_cast<SignalT*>(it->second.pendingSignal.release());
                result = std::shared_ptr<SignalT>(signal, [this](SignalT* s) {
                    releaseSignal(s);
                    delete s;
                });
                it->second.weakSignal = result;
                tableChanged();
            }
        }
    }
    if (refused) logSignatureMismatch("create", name, bound, used);
    return result;
}

template <class Sig>
std::shared_ptr<nsNamedSigslot::Connection<Sig>> SignalManager2::connect(std::string name, std::function<Sig> handler,
                                                                        std::string label) {
    checkSignature<Sig>();
    if (!handler) {
        logEmptyHandler(name, label);
        return nullptr;
    }
    const std::type_index used(typeid(Sig));
    std::shared_ptr<nsNamedSigslot::SignalBase> live;  // dropped after unlocking
    std::shared_ptr<nsNamedSigslot::Connection<Sig>> connection;
    bool refused = false;
    std::type_index bound = used;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entryForUse<Sig>(name, live, bound);
        refused = it == signals_.end();
        if (!refused) {
            nsNamedSigslot::SignalBase* target = live ? live.get() : it->second.pendingSignal.get();
            connection = static_cast<nsNamedSigslot::Signal<Sig>*>(target)->addConnection(std::move(handler),
                                                                                           std::move(label));
        }
    }
    if (refused) logSignatureMismatch("connect", name, bound, used);
    return connection;
}

template <class Sig, class... A>
void SignalManager2::emitByName(std::string_view name, const A&... args) {
    checkSignature<Sig>();
    const std::type_index used(typeid(Sig));
    std::shared_ptr<nsNamedSigslot::SignalBase> live;  // held for the emission
    std::type_index bound = used;
    if (!resolveForEmit(name, used, live, bound)) {
        logSignatureMismatch("emit", std::string(name), bound, used);
        return;
    }
    if (live) static_cast<nsNamedSigslot::Signal<Sig>&>(*live).emit(args...);
}

}  // namespace Framework

template <>
const boost::shared_ptr<Framework::SignalManager2>& SingletonT<Framework::SignalManager2>::getInstance();
