#include "runtime/task/CallbackHolder.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "host/framework/CallGate.h"
#include "host/framework/Checks.h"

namespace Framework {

void CallbackInfo::setHandle(boost::shared_ptr<void> handle) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    handle_.swap(handle);
    // The previous handle (normally empty) goes when `handle` leaves scope, after the lock.
}

void CallbackInfo::dropHandle() {
    boost::shared_ptr<void> dropped;
    std::lock_guard<std::mutex> lock(handleMutex_);
    dropped.swap(handle_);
    // Declared before the lock, `dropped` is released after it.
}

bool CallbackInfo::hasHandle() const {
    std::lock_guard<std::mutex> lock(handleMutex_);
    return static_cast<bool>(handle_);
}

void markCallbackDone(const boost::weak_ptr<CallbackInfo>& info) {
    boost::shared_ptr<CallbackInfo> record = info.lock();
    if (!record) return;
    record->done.store(true);
    record->dropHandle();
}

struct CallbackHolder::Shared {
    // Guards the records and `enabled`: taken by the posting threads.
    mutable std::mutex mutex;
    std::set<boost::shared_ptr<CallbackInfo>, ByAddress> records;
    bool enabled = true;
    std::atomic<bool> owned{false};
    // When to scan for finished records (from kPurgeThreshold held on): when the set has doubled
    // since the last scan, or when at least half of it may have finished since (`doneHint`
    // counts the tracked tasks that finished, an upper bound). So a burst of posts that the logic
    // thread has not caught up with costs no scan of the whole set per add.
    std::atomic<size_t> doneHint{0};
    size_t scanAt = kPurgeThreshold;  // under mutex

    // The guarded tasks run through it: cancelAll closes it and waits for the ones running on
    // other threads. No lock of its own on the running path, so posting and running do not
    // contend.
    CallGate gate;
};

CallbackHolder::CallbackHolder() : shared_(std::make_shared<Shared>()) {}

CallbackHolder::~CallbackHolder() {
    if (shared_->owned.load() && enabled()) Framework::reportNotDetached("Framework::CallbackHolder (cancelAll first)");
    cancelAll();
}

void CallbackHolder::markOwned() { shared_->owned.store(true); }

void CallbackHolder::add(boost::shared_ptr<CallbackInfo> info) {
    if (!info) return;
    std::vector<boost::shared_ptr<CallbackInfo>> purged;  // released after the lock
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->enabled) return;  // `info` (and the task's handle) goes with the caller's copy
    auto& records = shared_->records;
    if (records.size() >= kPurgeThreshold &&
        (records.size() >= shared_->scanAt || shared_->doneHint.load() >= records.size() / 2)) {
        // Cleared before the scan: a record marked done after it was read counts again.
        shared_->doneHint.store(0);
        for (auto it = records.begin(); it != records.end();) {
            if ((*it)->done.load()) {
                purged.push_back(*it);
                it = records.erase(it);
            } else {
                ++it;
            }
        }
        shared_->scanAt = std::max(kPurgeThreshold, 2 * records.size());
    }
    records.insert(std::move(info));
}

void CallbackHolder::cancelAll() {
    std::set<boost::shared_ptr<CallbackInfo>, ByAddress> dropped;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->enabled = false;
        dropped.swap(shared_->records);
    }
    shared_->gate.close();
    // Dropping the records drops the task handles: queued tasks never start. Their callables may
    // be destroyed here, so no lock is held.
    dropped.clear();
    // A task of this holder further up this thread's stack is not waited for.
    shared_->gate.waitForCalls();
}

bool CallbackHolder::enabled() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->enabled;
}

size_t CallbackHolder::size() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->records.size();
}

boost::function<void()> CallbackHolder::guard(boost::function<void()> task) const {
    std::weak_ptr<Shared> weak = shared_;
    return [weak, task = std::move(task)]() {
        std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        // Either this scope enters before cancelAll closed the gate, and cancelAll waits for the
        // task, or after, and the task does not run. `shared` is kept alive by the task itself.
        CallGate::Scope scope(shared->gate);
        if (!scope.entered()) return;
        if (task) task();
    };
}

boost::function<void()> CallbackHolder::guardAndMarkDone(boost::function<void()> task,
                                                         boost::weak_ptr<CallbackInfo> record) const {
    std::weak_ptr<Shared> weak = shared_;
    return [weak, task = std::move(task), record = std::move(record)]() {
        std::shared_ptr<Shared> shared = weak.lock();
        // Also when the task throws (the pool logs it) or does not run.
        struct MarkDone {
            const boost::weak_ptr<CallbackInfo>& record;
            Shared* holder;
            ~MarkDone() {
                markCallbackDone(record);
                if (holder) holder->doneHint.fetch_add(1);
            }
        } markDone{record, shared.get()};
        if (!shared) return;
        CallGate::Scope scope(shared->gate);
        if (!scope.entered()) return;
        if (task) task();
    };
}

}  // namespace Framework
