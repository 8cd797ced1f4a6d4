#pragma once

#include <atomic>
#include <cstdint>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/atomic_shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/basekit/TaskPool.h"

namespace Framework {

class CallbackHolder;

// The record of one tracked post: whether it has run and, for a record made apart from its task,
// the pool's handle of the task. The holder keeps it. A tracked post is its own record (see
// TrackedRecord); the handle is for records made on their own.
class CallbackInfo {
public:
    CallbackInfo() = default;
    CallbackInfo(const CallbackInfo&) = delete;
    CallbackInfo& operator=(const CallbackInfo&) = delete;

    void setHandle(boost::shared_ptr<void> handle);
    // Drops the handle. Dropping it may destroy the task's callable, so it is released outside
    // the record's lock.
    void dropHandle();
    bool hasHandle() const;

    std::atomic<bool> done{false};

private:
    friend class CallbackHolder;
    // The holder that keeps this record (so that it keeps it once); written under its mutex.
    std::atomic<const void*> heldBy_{nullptr};
    // The completion and the poster may touch the handle at once.
    boost::atomic_shared_ptr<void> handle_;
};

// An owner's record of the work it has posted, so that it can drop all of it when it goes.
//
// The rule every owner follows: make a CallbackHolder a member, post through runTrackedTask or
// moveToLogicThread (runtime/task/TrackedTask.h), and call cancelAll() as the first statement
// of the destructor. From then on none of the owner's posted work starts, and cancelAll does not
// return while a tracked task of this holder is still running on another thread, so nothing can
// reach the half-destroyed owner. (Called from inside one of its own tasks, cancelAll does not
// wait for that task.) The holder's own destructor calls cancelAll too, but by then the owner's
// other members are already gone: that is too late to rely on, and checked builds report it for
// an owner's holder.
class CallbackHolder {
public:
    CallbackHolder();
    ~CallbackHolder();
    CallbackHolder(const CallbackHolder&) = delete;
    CallbackHolder& operator=(const CallbackHolder&) = delete;

    // Keeps a record while the holder is enabled; a disabled holder drops it, and with it the
    // task's handle. Once 1000 or more records are held, finished ones are erased first, in bulk:
    // when the set has doubled since the last purge (so at the 1000th), or when about half of it
    // has finished since.
    void add(boost::shared_ptr<CallbackInfo> info);

    // Disables the holder for good, drops every record with its task handle (tasks that have
    // not started never run), then waits until no task of this holder runs on another thread.
    void cancelAll();

    bool enabled() const;
    // Marks the holder as an owner's (moveToLogicThread does so): such a holder that is destroyed
    // before cancelAll() was called reports it in checked builds (host/framework/Checks.h), since
    // its owner's members were going while its work could still run.
    void markOwned();
    // Records held now.
    size_t size() const;
    // Records taken so far (every tracked post of the holder): an owner that keeps a post's count
    // can tell later whether it has posted anything since.
    uint64_t postCount() const;

    // Wraps a task so that it runs only while the holder is enabled and so that cancelAll can
    // wait for it. Tracked tasks (runTrackedTask) run through the same gate.
    boost::function<void()> guard(boost::function<void()> task) const;

    // Purge threshold: add erases finished records once this many are held (see add).
    static constexpr size_t kPurgeThreshold = 1000;

private:
    friend class TrackedRecord;
    struct Shared;
    // Shared with the tasks: guard()'s see it weakly (a task of a holder that is gone does
    // nothing), tracked records hold it (see TrackedRecord).
    std::shared_ptr<Shared> shared_;
};

// One tracked post as one object: the holder's record, the job the pool runs and (in the
// derived TrackedCall) the callable. The holder keeps it by its record and the pool's queue only
// weakly, so dropping the record cancels a job that has not started; it runs through the holder's
// gate, then frees its callable and marks itself done, so the record left until the next purge
// holds nothing the task had bound.
class TrackedRecord : public CallbackInfo, public ZefTaskManager::TaskPool::Job {
public:
    void run() final;
    const std::string& jobName() const final { return jobName_; }

protected:
    TrackedRecord(const CallbackHolder& holder, const std::string& jobName);
    // The task itself, and the release of its callable (after the task, or when it never runs).
    virtual void invoke() = 0;
    virtual void releaseCallable() noexcept = 0;

private:
    // Kept strongly: the holder may go while this runs (cancelAll does not wait for a task that
    // has not entered the gate yet). The posting thread copies it and (at a purge) drops it, so
    // the running thread does not touch its count. Records go with the holder's cancelAll,
    // which breaks the cycle through the holder's record list.
    std::shared_ptr<CallbackHolder::Shared> holder_;
    std::string jobName_;
};

// The completion of every tracked post: marks the record done and drops its handle, if the
// record is still there.
void markCallbackDone(const boost::weak_ptr<CallbackInfo>& info);

}  // namespace Framework
