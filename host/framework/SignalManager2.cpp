#include "host/framework/SignalManager2.h"

#include <boost/core/demangle.hpp>
#include <memory>

#include "host/basekit/Logger.h"

namespace Framework {

namespace {
const char* const kTag = "ZefSignal";

// Versions of every manager's table come from one counter, so no two tables ever share one.
std::atomic<uint64_t> g_nextVersion{1};

// One thread's recent look-ups for emissions, a few names, placed by a cheap mix of the name.
struct EmitLookup {
    const SignalManager2* manager = nullptr;
    uint64_t version = 0;
    std::string name;
    bool hasEntry = false;  // pending or created when looked up
    std::type_index signature = typeid(void);
    std::weak_ptr<nsNamedSigslot::SignalBase> signal;  // empty unless created
};
constexpr size_t kEmitLookups = 16;
// On the heap, so the library's per-thread block stays small.
thread_local std::unique_ptr<EmitLookup[]> t_emitLookups;

EmitLookup& lookupFor(size_t slot) {
    std::unique_ptr<EmitLookup[]>& lookups = t_emitLookups;
    if (!lookups) lookups.reset(new EmitLookup[kEmitLookups]);
    return lookups[slot];
}

size_t lookupSlot(std::string_view name) {
    size_t h = name.size();
    if (!name.empty()) {
        h = h * 131 + static_cast<unsigned char>(name.front());
        h = h * 131 + static_cast<unsigned char>(name[name.size() / 2]);
        h = h * 131 + static_cast<unsigned char>(name.back());
    }
    return h % kEmitLookups;
}
}  // namespace

SignalManager2::SignalManager2() : version_(g_nextVersion.fetch_add(1)) {}

void SignalManager2::tableChanged() { version_.store(g_nextVersion.fetch_add(1), std::memory_order_release); }

bool SignalManager2::resolveForEmit(std::string_view name, std::type_index used,
                                    std::shared_ptr<nsNamedSigslot::SignalBase>& live, std::type_index& bound) {
    EmitLookup& lookup = lookupFor(lookupSlot(name));
    if (lookup.manager != this || lookup.version != version_.load(std::memory_order_acquire) || lookup.name != name) {
        std::lock_guard<std::mutex> lock(mutex_);
        lookup.manager = this;
        lookup.version = version_.load(std::memory_order_relaxed);
        lookup.name.assign(name.data(), name.size());
        auto it = signals_.find(name);
        // A stale entry (the created signal is gone) counts as none.
        lookup.hasEntry = it != signals_.end() && (it->second.pendingSignal || !it->second.weakSignal.expired());
        lookup.signature = lookup.hasEntry ? it->second.signature : std::type_index(typeid(void));
        if (lookup.hasEntry) {
            lookup.signal = it->second.weakSignal;
        } else {
            lookup.signal.reset();
        }
    }
    if (lookup.hasEntry && lookup.signature != used) {
        bound = lookup.signature;
        return false;
    }
    // Emptied when the signal has gone since: then there is nothing to emit, as for a stale entry.
    live = lookup.signal.lock();
    return true;
}

SignalManager2::Map::iterator SignalManager2::findForUse(const std::string& name,
                                                         std::shared_ptr<nsNamedSigslot::SignalBase>& live) {
    auto it = signals_.find(name);
    if (it == signals_.end()) return it;
    live = it->second.weakSignal.lock();
    if (!live && !it->second.pendingSignal) {
        // Stale: the created signal is gone and its release has not erased the entry yet. The
        // late release finds another signal (or none) under the name and leaves it alone.
        signals_.erase(it);
        tableChanged();
        return signals_.end();
    }
    return it;
}

void SignalManager2::releaseSignal(nsNamedSigslot::SignalBase* signal) {
    if (signal->isDetached()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signals_.find(signal->name());
    if (it != signals_.end() && it->second.signal == signal) {
        signals_.erase(it);
        tableChanged();
    }
}

void SignalManager2::dropPendingWithoutConnections(const std::string& name) {
    PendingPtr dropped;  // destroyed after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signals_.find(name);
    // Checked again under the mutex: a connect may have come in since the list emptied, and
    // the entry may meanwhile have been created, or replaced by another signal.
    if (it == signals_.end() || !it->second.pendingSignal || it->second.pendingSignal->connectionCount() != 0) {
        return;
    }
    dropped = std::move(it->second.pendingSignal);
    signals_.erase(it);
    tableChanged();
}

SignalManager2::EntryState SignalManager2::entryState(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signals_.find(name);
    if (it == signals_.end()) return EntryState::Absent;
    if (it->second.pendingSignal) return EntryState::Pending;
    // expired() takes no reference, so no release can run under the lock.
    return it->second.weakSignal.expired() ? EntryState::Stale : EntryState::Created;
}

std::vector<SignalManager2::EntryInfo> SignalManager2::entries() const {
    std::vector<EntryInfo> result;
    std::vector<std::shared_ptr<nsNamedSigslot::SignalBase>> held;  // dropped after unlocking
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result.reserve(signals_.size());
        for (const auto& [name, entry] : signals_) {
            if (entry.pendingSignal) {
                result.push_back({name, EntryState::Pending, entry.signature, entry.pendingSignal->connectionCount()});
            } else if (std::shared_ptr<nsNamedSigslot::SignalBase> live = entry.weakSignal.lock()) {
                result.push_back({name, EntryState::Created, entry.signature, live->connectionCount()});
                held.push_back(std::move(live));
            } else {
                result.push_back({name, EntryState::Stale, entry.signature, 0});
            }
        }
    }
    return result;
}

void SignalManager2::logSignatureMismatch(const char* operation, const std::string& name, std::type_index bound,
                                          std::type_index used) {
    Logger::LogA(2, kTag, "signal_signature_mismatch|op=%s, name=%s, bound=%s, used=%s", operation, name.c_str(),
                 boost::core::demangle(bound.name()).c_str(), boost::core::demangle(used.name()).c_str());
}

void SignalManager2::logEmptyHandler(const std::string& name, const std::string& label) {
    Logger::LogA(2, kTag, "signal_connect_empty_handler|name=%s, label=%s", name.c_str(), label.c_str());
}

}  // namespace Framework

template <>
const boost::shared_ptr<Framework::SignalManager2>& SingletonT<Framework::SignalManager2>::getInstance() {
    // Never destroyed: modules' statics release their signals during process exit, after this
    // library's own statics may already be gone.
    static const boost::shared_ptr<Framework::SignalManager2>* const instance =
        new boost::shared_ptr<Framework::SignalManager2>(new Framework::SignalManager2());
    return *instance;
}
