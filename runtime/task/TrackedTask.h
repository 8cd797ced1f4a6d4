#pragma once

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/basekit/TaskPool.h"
#include "runtime/ThreadNames.h"
#include "runtime/task/CallbackHolder.h"

namespace Framework {

namespace detail {

// Function wrappers that may hold nothing; such a one posted is run as nothing.
template <class F>
struct MayBeEmpty : std::false_type {};
template <class S>
struct MayBeEmpty<boost::function<S>> : std::true_type {};
template <class S>
struct MayBeEmpty<std::function<S>> : std::true_type {};

// A tracked post's callable, kept in the record itself: one allocation per post.
template <class F>
class TrackedCall final : public TrackedRecord {
public:
    template <class G>
    TrackedCall(const CallbackHolder& holder, G&& callable, const std::string& jobName)
        : TrackedRecord(holder, jobName), callable_(std::forward<G>(callable)) {}

private:
    void invoke() override {
        if constexpr (MayBeEmpty<F>::value) {
            if (!*callable_) return;  // an empty function object: nothing to call
        }
        (*callable_)();
    }
    void releaseCallable() noexcept override { callable_.reset(); }

    std::optional<F> callable_;
};

// Posts the record to the logic thread and hands it to the holder (not templated).
void postTracked(CallbackHolder& holder, bool flag, const boost::shared_ptr<ZefTaskManager::TaskPool>& pool,
                 boost::shared_ptr<TrackedRecord> record);

}  // namespace detail

// Posts `callable` to the logic thread as tracked work of `holder`: the holder keeps the task's
// record until the task has run, and the task does not start once the holder is cancelled.
// `flag` is the pool's run-inline-if-already-there flag; callers pass false.
template <class F>
void runTrackedTask(CallbackHolder& holder, bool flag, const boost::shared_ptr<ZefTaskManager::TaskPool>& pool,
                    F&& callable, const std::string& jobName) {
    using Call = detail::TrackedCall<std::decay_t<F>>;
    detail::postTracked(holder, flag, pool,
                        pool ? boost::make_shared<Call>(holder, std::forward<F>(callable), jobName) : nullptr);
}

// The same with the flag last.
template <class F>
void runTrackedTask(CallbackHolder& holder, const boost::shared_ptr<ZefTaskManager::TaskPool>& pool, F&& callable,
                    const std::string& jobName, bool flag) {
    runTrackedTask(holder, flag, pool, std::forward<F>(callable), jobName);
}

// The first line of every entry point that may be called off the logic thread:
//
//     void TagManager::removeTags(const std::vector<uint64>& ids) {
//         if (Framework::moveToLogicThread(callbacks_, this, &TagManager::removeTags, ids)) return;
//         ...  // runs on the logic thread
//     }
//
// On the logic thread it returns false and the method goes on. Anywhere else it posts a call of
// the same method on the same object, with copies of the arguments, as tracked work of `holder`
// with an empty job name, and returns true: the method returns at once (with its default result,
// if it has one). The copies are made as the method's parameter types without reference or
// const, so a `const std::string&` parameter travels as its own std::string; a C string pointer
// is refused at compile time, since the text it points at may be gone when the call runs.
// `self` must cancel `holder` at the top of its destructor (see CallbackHolder).
template <class Object, class Class, class Result, class... Params, class... Args>
bool moveToLogicThread(CallbackHolder& holder, Object* self, Result (Class::*method)(Params...), Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "pass every argument of the method");
    static_assert(!std::disjunction_v<std::is_same<std::decay_t<Params>, const char*>...,
                                      std::is_same<std::decay_t<Params>, char*>...,
                                      std::is_same<std::decay_t<Params>, const wchar_t*>...,
                                      std::is_same<std::decay_t<Params>, wchar_t*>...>,
                  "a C string parameter cannot be copied into a posted call");
    holder.markOwned();
    const boost::shared_ptr<ZefTaskManager::TaskPool>& pool = ZefTaskManager::TaskPool::getInstance();
    if (pool->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) return false;

    Class* target = self;
    static const std::string kNoJobName;
    runTrackedTask(
        holder, false, pool,
        [target, method, copies = std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)]() mutable {
            std::apply([&](auto&... values) { (target->*method)(values...); }, copies);
        },
        kNoJobName);
    return true;
}

}  // namespace Framework
