// Posting work to the logic thread: our task pool (plain and as a tracked post of an owner)
// against boost::asio::io_context::post with one thread running the context.
//   Latency/...    one task posted, the poster waits until it has run (post-to-run round trip)
//   Throughput/... a batch of tasks posted back to back, then waited for
// The last lines print our figures over io_context's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness/Harness.h"
#include "bench/ThreadPinning.h"
#include "host/basekit/TaskPool.h"
#include "runtime/ThreadNames.h"
#include "runtime/task/TrackedTask.h"


namespace {

using ZefTaskManager::TaskHandle;
using ZefTaskManager::TaskPool;

// Tasks in one Throughput iteration. PoolPoster reserves room for as many handles, and printRatios
// divides by it to get a time per task, so all three uses must keep the same number.
constexpr int kBatch = 1000;

// The target is a running total, not a count per round: after start() it is 1, so the first
// Throughput round waits for 1001 and the second for 2001. The acquire load pairs with the release
// increments in the tasks, so whatever a counted task wrote is visible on return. There is no
// timeout: a task that never runs leaves the poster here for good.
void waitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// One way of getting a task onto one thread.
class Poster {
public:
    virtual ~Poster() = default;
    // Implementations capture the counter by reference, so the caller must wait for every posted
    // task before the counter goes out of scope.
    virtual void post(std::atomic<uint64_t>& counter) = 0;
    // The same, doing `first` on the receiving thread before counting.
    virtual void post(std::atomic<uint64_t>& counter, std::function<void()> first) = 0;
    // Called only after waitFor() has seen all the tasks posted so far, so an implementation may
    // release what it kept for them.
    virtual void endBatch() {}
};

class PoolPoster : public Poster {
public:
    // Reserving here, outside the timed loop, keeps vector growth out of the figures: a full batch
    // of 1000 handles fits without reallocation.
    PoolPoster() : pool_(TaskPool::create()) { handles_.reserve(kBatch); }
    ~PoolPoster() override { pool_->shutdown(); }
    void post(std::atomic<uint64_t>& counter) override {
        // The handle is kept until the task has run: dropping it would cancel the task.
        handles_.push_back(pool_->Run({[&counter] { counter.fetch_add(1, std::memory_order_release); }, std::string()},
                                      true, ZEF_THREADNAME_COMMON_LOGIC));
    }
    void post(std::atomic<uint64_t>& counter, std::function<void()> first) override {
        // `first` is captured by value because the task runs after post() may have returned, when
        // the caller's function object can be gone.
        handles_.push_back(pool_->Run({[&counter, first] {
                                           first();
                                           // Counted last, so a poster that sees the new count
                                           // knows that first() has finished too.
                                           counter.fetch_add(1, std::memory_order_release);
                                       },
                                       std::string()},
                                      true, ZEF_THREADNAME_COMMON_LOGIC));
    }
    // Destroys the handles but keeps the vector's capacity for the next batch. Calling it before
    // the wait would cancel tasks that have not run, and the count would never be reached.
    void endBatch() override { handles_.clear(); }

private:
    boost::shared_ptr<TaskPool> pool_;
    std::vector<TaskHandle> handles_;
};

class TrackedPoster : public Poster {
public:
    TrackedPoster() : pool_(TaskPool::create()) {}
    ~TrackedPoster() override {
        // The holder is emptied of its posts while the pool still exists. Members are destroyed in
        // reverse order, so holder_ also goes before pool_.
        holder_.cancelAll();
        pool_->shutdown();
    }
    void post(std::atomic<uint64_t>& counter) override {
        // Nothing is kept per post on this side: the holder goes into each call in place of a
        // returned handle, so endBatch() keeps its empty default.
        Framework::runTrackedTask(
            holder_, false, pool_, [&counter] { counter.fetch_add(1, std::memory_order_release); }, std::string());
    }
    void post(std::atomic<uint64_t>& counter, std::function<void()> first) override {
        Framework::runTrackedTask(
            holder_, false, pool_,
            [&counter, first] {
                first();
                counter.fetch_add(1, std::memory_order_release);
            },
            std::string());
    }

private:
    boost::shared_ptr<TaskPool> pool_;
    Framework::CallbackHolder holder_;
};

class AsioPoster : public Poster {
public:
    // Members are initialised in the order they are declared, so io_ and its work guard exist
    // before the thread enters run(). Without the guard, run() could find no work and return
    // before the first post, and later tasks would never run.
    AsioPoster() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~AsioPoster() override {
        work_.reset();
        // stop() makes run() return even if handlers are still queued. The join must follow before
        // the members are destroyed: the thread uses io_, and destroying a joinable std::thread
        // terminates the program.
        io_.stop();
        thread_.join();
    }
    void post(std::atomic<uint64_t>& counter) override {
        // boost::asio::post never runs the handler inside the call, so the task always goes
        // through the context's queue to the other thread.
        boost::asio::post(io_, [&counter] { counter.fetch_add(1, std::memory_order_release); });
    }
    void post(std::atomic<uint64_t>& counter, std::function<void()> first) override {
        boost::asio::post(io_, [&counter, first] {
            first();
            counter.fetch_add(1, std::memory_order_release);
        });
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Starts the receiving thread outside the measurement and places both threads (ThreadPinning.h).
void start(Poster& poster, std::atomic<uint64_t>& counter, uint64_t& expected) {
    const BenchPin::Placement where = BenchPin::placement();
    BenchPin::pinCurrentThread(where.poster);
    // A thread can only pin itself with pinCurrentThread(), so the receiver's placement travels to
    // it as a task.
    poster.post(counter, [cpu = where.receiver] { BenchPin::pinCurrentThread(cpu); });
    // Raises expected to 1 along with the counter; the timed loops go on from there.
    waitFor(counter, ++expected);
    poster.endBatch();
}

template <class P>
void Latency(benchmark::State& state) {
    P poster;
    // Declared after the poster and so destroyed before it: no task may still be pending when the
    // function ends.
    std::atomic<uint64_t> counter{0};
    uint64_t expected = 0;
    start(poster, counter, expected);
    for (auto _ : state) {
        poster.post(counter);
        waitFor(counter, ++expected);
        // Inside the timed loop, so releasing the handle is part of the measured round trip.
        poster.endBatch();
    }
    state.SetItemsProcessed(state.iterations());
}

template <class P>
void Throughput(benchmark::State& state) {
    P poster;
    std::atomic<uint64_t> counter{0};
    uint64_t expected = 0;
    start(poster, counter, expected);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) poster.post(counter);
        expected += kBatch;
        waitFor(counter, expected);
        poster.endBatch();
    }
    // One iteration covers kBatch tasks, so the items are tasks here as they are in Latency.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The tasks run on another thread, so wall time is measured rather than the poster's CPU time.
// UseRealTime() also adds "/real_time" to the reported name, which printRatios appends when it
// looks a result up; the names given here must match the ones it builds.
BENCHMARK_TEMPLATE(Latency, PoolPoster)->Name("Latency/TaskPool")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(Latency, TrackedPoster)->Name("Latency/TrackedPost")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(Latency, AsioPoster)->Name("Latency/AsioPost")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, PoolPoster)->Name("Throughput/TaskPool")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, TrackedPoster)
    ->Name("Throughput/TrackedPost")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, AsioPoster)->Name("Throughput/AsioPost")->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios(const Bench::Results& results) {
    // By the name without "/real_time": "Latency/TaskPool".
    auto find = [&results](const std::string& name) { return results.time(name + "/real_time"); };
    for (const char* kind : {"Latency", "Throughput"}) {
        const double asio = find(std::string(kind) + "/AsioPost");
        // Without a positive time for io_context there is nothing to divide by, so the whole kind
        // is left out; a missing time of ours drops just that line.
        if (asio <= 0) continue;
        for (const char* ours : {"TaskPool", "TrackedPost"}) {
            const double mine = find(std::string(kind) + "/" + ours);
            if (mine <= 0) continue;
            // The 'T' of "Throughput" selects the division by the batch: 300 us against 200 us for
            // 1000 tasks prints 0.300 and 0.200 us per task, ratio 1.50. A Latency time already
            // covers one task. A ratio above 1 means ours is slower.
            const double perTaskOurs = mine / (kind[0] == 'T' ? kBatch : 1);
            const double perTaskAsio = asio / (kind[0] == 'T' ? kBatch : 1);
            std::printf("%s: %s %.3f us per task, io_context::post %.3f us per task, ratio %.2f\n", kind, ours,
                        perTaskOurs, perTaskAsio, perTaskOurs / perTaskAsio);
        }
    }
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 11, printRatios};
