#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/framework/SignalManager2.h"

namespace {

using Framework::SignalManager2;
using Container = nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>;
using Sig = void(int);
using Conn = nsNamedSigslot::Connection<Sig>;

// Two names whose signals are held throughout, two whose signals the workers create and drop
// (so connects meet absent, pending, created and stale entries).
const std::vector<std::string> kNames = {"Steady0", "Steady1", "Churn0", "Churn1"};
constexpr size_t kSteady = 2;
constexpr int kThreads = 8;
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr size_t kMaxLoose = 48;

std::atomic<bool> g_nesting{true};
thread_local int t_depth = 0;

struct Tracked {
    size_t name;
    std::shared_ptr<std::atomic<int>> calls;
    std::weak_ptr<Conn> connection;
};

struct Worker {
    std::vector<std::shared_ptr<Conn>> loose;  // released one at a time
    std::vector<Tracked> tracked;              // every connection this worker made and may still have
    std::shared_ptr<Container> container = std::make_shared<Container>();
    // State the container's handlers write to; freed right after each release of the container,
    // so a handler still running then is a use after free.
    std::unique_ptr<std::atomic<long>> ownerState = std::make_unique<std::atomic<long>>(0);
    std::vector<std::shared_ptr<nsNamedSigslot::Signal<Sig>>> churnHeld = std::vector<std::shared_ptr<nsNamedSigslot::Signal<Sig>>>(kNames.size());
    long iterations = 0;
};

std::function<void(int)> countingHandler(SignalManager2& manager, std::shared_ptr<std::atomic<int>> calls,
                                         std::atomic<long>* ownerState) {
    return [&manager, calls, ownerState](int value) {
        calls->fetch_add(1, std::memory_order_relaxed);
        if (ownerState != nullptr) ownerState->fetch_add(1, std::memory_order_relaxed);
        // Now and then a nested emission of another name, one level deep.
        if (value % 7 == 0 && t_depth == 0 && g_nesting.load()) {
            ++t_depth;
            manager.emitSignal<Sig>(kNames[static_cast<size_t>(value) % kNames.size()], value + 1);
            --t_depth;
        }
    };
}

void runWorker(SignalManager2& manager, Worker& w, unsigned seed, std::chrono::steady_clock::time_point deadline) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<size_t> pickName(0, kNames.size() - 1);
    while (std::chrono::steady_clock::now() < deadline) {
        ++w.iterations;
        const int action = percent(rng);
        const size_t name = pickName(rng);
        if (action < 28 && w.loose.size() < kMaxLoose) {
            auto calls = std::make_shared<std::atomic<int>>(0);
            auto c = manager.connect<Sig>(kNames[name], countingHandler(manager, calls, nullptr), "Worker::onLoose");
            w.tracked.push_back({name, calls, c});
            w.loose.push_back(std::move(c));
        } else if (action < 42) {
            auto calls = std::make_shared<std::atomic<int>>(0);
            auto c = manager.connect<Sig>(kNames[name], countingHandler(manager, calls, w.ownerState.get()),
                                          "Worker::onContained");
            w.tracked.push_back({name, calls, c});
            w.container->add(std::move(c));
        } else if (action < 64) {
            if (!w.loose.empty()) {
                std::swap(w.loose[rng() % w.loose.size()], w.loose.back());
                w.loose.pop_back();
            }
        } else if (action < 67) {
            w.container->release();
            w.ownerState = std::make_unique<std::atomic<long>>(0);
        } else if (action < 95) {
            manager.emitSignal<Sig>(kNames[name], static_cast<int>(rng() % 1000));
        } else if (name >= kSteady) {
            if (w.churnHeld[name]) {
                w.churnHeld[name].reset();
            } else {
                w.churnHeld[name] = manager.createSignal<Sig>(kNames[name]);
            }
        }
        // Forget what is gone for good, so the bookkeeping stays small.
        if (w.tracked.size() > 4 * kMaxLoose) {
            std::vector<Tracked> live;
            for (Tracked& t : w.tracked) {
                if (!t.connection.expired()) live.push_back(std::move(t));
            }
            w.tracked.swap(live);
        }
    }
}

// Connections of each name that are alive and attached to their name's current signal.
std::vector<size_t> expectedCounts(const std::vector<Worker>& workers) {
    std::vector<size_t> counts(kNames.size(), 0);
    for (const Worker& w : workers) {
        for (const Tracked& t : w.tracked) {
            auto c = t.connection.lock();
            if (c && !c->isDetached()) ++counts[t.name];
        }
    }
    return counts;
}

TEST(SignalStress, ConcurrentConnectReleaseAndEmitKeepEveryConnection) {
    SignalManager2 manager;
    std::vector<std::shared_ptr<nsNamedSigslot::Signal<Sig>>> steady;
    for (size_t i = 0; i < kSteady; ++i) steady.push_back(manager.createSignal<Sig>(kNames[i]));

    std::vector<Worker> workers(kThreads);
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(runWorker, std::ref(manager), std::ref(workers[i]), 1000u + i, deadline);
    }
    for (std::thread& t : threads) t.join();
    g_nesting = false;

    for (const Worker& w : workers) EXPECT_GT(w.iterations, 0);

    // Every connection that is alive and attached is in its signal's list, and nothing else is.
    const std::vector<size_t> expected = expectedCounts(workers);
    std::map<std::string, SignalManager2::EntryInfo> entries;
    for (const auto& e : manager.entries()) entries.emplace(e.name, e);
    for (size_t i = 0; i < kNames.size(); ++i) {
        SCOPED_TRACE(kNames[i]);
        auto it = entries.find(kNames[i]);
        if (it == entries.end()) {
            EXPECT_EQ(expected[i], 0u);
            continue;
        }
        EXPECT_NE(it->second.state, SignalManager2::EntryState::Stale);
        EXPECT_EQ(it->second.connections, expected[i]);
    }
    for (size_t i = 0; i < kSteady; ++i) {
        EXPECT_EQ(manager.entryState(kNames[i]), SignalManager2::EntryState::Created);
        EXPECT_EQ(steady[i]->connectionCount(), expected[i]);
    }

    // One more emission of each created name reaches each attached connection exactly once.
    std::vector<std::pair<const Tracked*, int>> before;
    for (const Worker& w : workers) {
        for (const Tracked& t : w.tracked) {
            if (!t.connection.expired()) before.emplace_back(&t, t.calls->load());
        }
    }
    for (const std::string& name : kNames) manager.emitSignal<Sig>(name, 1);
    for (const auto& [t, old] : before) {
        auto c = t->connection.lock();
        ASSERT_TRUE(c);
        const bool created = manager.entryState(kNames[t->name]) == SignalManager2::EntryState::Created;
        const int want = (created && !c->isDetached()) ? 1 : 0;
        EXPECT_EQ(t->calls->load() - old, want) << kNames[t->name];
    }

    // Releasing everything leaves every list empty and no pending entry behind.
    for (Worker& w : workers) {
        w.loose.clear();
        w.container->release();
        for (auto& s : w.churnHeld) s.reset();
    }
    for (const auto& s : steady) EXPECT_EQ(s->connectionCount(), 0u);
    for (size_t i = kSteady; i < kNames.size(); ++i) {
        EXPECT_EQ(manager.entryState(kNames[i]), SignalManager2::EntryState::Absent) << kNames[i];
    }
}

}  // namespace
