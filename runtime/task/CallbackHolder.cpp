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
    // The previous handle (normally empty) is released here, outside the pointer's lock.
    boost::shared_ptr<void> previous = handle_.exchange(std::move(handle));
}

void CallbackInfo::dropHandle() {
    // Released outside the pointer's lock: dropping it may destroy the task's callable.
    boost::shared_ptr<void> dropped = handle_.exchange(boost::shared_ptr<void>());
}

bool CallbackInfo::hasHandle() const { return static_cast<bool>(handle_.load()); }

void markCallbackDone(const boost::weak_ptr<CallbackInfo>& info) {
    boost::shared_ptr<CallbackInfo> record = info.lock();
    if (!record) return;
    record->done.store(true);
    record->dropHandle();
}

struct CallbackHolder::Shared {
    // The posting side. Apart from the running side's fields (below), so that a poster and the
    // logic thread do not take each other's cache lines on every post.
    //
    // Guards the records and `enabled`: taken by the posting threads.
    alignas(64) mutable std::mutex mutex;
    // In no order; a record is held once (CallbackInfo::heldBy_). A vector, so that a steady flow
    // of posts and purges reuses its storage.
    std::vector<boost::shared_ptr<CallbackInfo>> records;
    bool enabled = true;
    std::atomic<bool> owned{false};
    size_t scanAt = kPurgeThreshold;  // under mutex
    uint64_t posts = 0;  // under mutex

    // The running side.
    //
    // When to scan for finished records (from kPurgeThreshold held on): when the set has doubled
    // since the last scan (`scanAt`), or when at least half of it may have finished since
    // (`doneHint` counts the tracked tasks that finished, an upper bound). So a burst of posts
    // that the logic thread has not caught up with costs no scan of the whole set per add.
    alignas(64) std::atomic<size_t> doneHint{0};
    // The guarded tasks run through it: cancelAll closes it and waits for the ones running on
    // other threads. No lock of its own on the running path, so posting and running do not
    // contend.
    alignas(64) CallGate gate;
};

CallbackHolder::CallbackHolder() : shared_(std::make_shared<Shared>()) {}

CallbackHolder::~CallbackHolder() {
    if (shared_->owned.load() && enabled()) Framework::reportNotDetached("Framework::CallbackHolder (cancelAll first)");
    cancelAll();
}

void CallbackHolder::markOwned() {
    if (!shared_->owned.load(std::memory_order_relaxed)) shared_->owned.store(true);
}

void CallbackHolder::add(boost::shared_ptr<CallbackInfo> info) {
    if (!info) return;
    std::vector<boost::shared_ptr<CallbackInfo>> purged;  // released after the lock
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->enabled) return;  // `info` (and the task's handle) goes with the caller's copy
    if (info->heldBy_.load(std::memory_order_relaxed) == shared_.get()) return;
    auto& records = shared_->records;
    if (records.size() >= kPurgeThreshold &&
        (records.size() >= shared_->scanAt || shared_->doneHint.load() >= records.size() / 2)) {
        // Cleared before the scan: a record marked done after it was read counts again.
        shared_->doneHint.store(0);
        auto finished = std::partition(records.begin(), records.end(),
                                       [](const boost::shared_ptr<CallbackInfo>& r) { return !r->done.load(); });
        purged.assign(std::make_move_iterator(finished), std::make_move_iterator(records.end()));
        records.erase(finished, records.end());
        for (const auto& record : purged) record->heldBy_.store(nullptr, std::memory_order_relaxed);
        shared_->scanAt = std::max(kPurgeThreshold, 2 * records.size());
    }
    info->heldBy_.store(shared_.get(), std::memory_order_relaxed);
    records.push_back(std::move(info));
    ++shared_->posts;
}

void CallbackHolder::cancelAll() {
    std::vector<boost::shared_ptr<CallbackInfo>> dropped;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->enabled = false;
        dropped.swap(shared_->records);
        for (const auto& record : dropped) record->heldBy_.store(nullptr, std::memory_order_relaxed);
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

uint64_t CallbackHolder::postCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->posts;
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

TrackedRecord::TrackedRecord(const CallbackHolder& holder, const std::string& jobName)
    : holder_(holder.shared_), jobName_(jobName) {}

void TrackedRecord::run() {
    // Also when the task throws (the pool logs it) or does not run: the callable goes on this
    // thread, then the record counts as done.
    struct Finish {
        TrackedRecord& record;
        ~Finish() {
            record.releaseCallable();
            record.done.store(true);
            record.holder_->doneHint.fetch_add(1);
        }
    } finish{*this};
    // Either this scope enters before cancelAll closed the gate, and cancelAll waits for the
    // task, or after, and the task does not run.
    CallGate::Scope scope(holder_->gate);
    if (!scope.entered()) return;
    invoke();
}

}  // namespace Framework
