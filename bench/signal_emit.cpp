// Cost of one emission with 1 and 8 handlers: the named signals (by name through the process's
// manager, as the module emits, and on a held signal) against boost::signals2 in the same run.
// Prints the ratios of the medians at the end (above 1: the named signal is slower).

#include <benchmark/benchmark.h>

#include <boost/signals2.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness/Harness.h"
#include "runtime/signal/NamedSignals.h"

namespace {

using Container = nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>;
const char* const kName = "BenchSignalEmitted";

void BM_NamedByName(benchmark::State& state) {
    auto& manager = *SingletonT<Framework::SignalManager2>::getInstance();
    auto signal = manager.createSignal<void(int)>(kName);
    long sum = 0;
    Container container;
    for (int i = 0; i < state.range(0); ++i) {
        container.add(manager.connect<void(int)>(kName, [&sum](int v) { sum += v; }, "Bench::onEmitted"));
    }
    for (auto _ : state) emitNamedSignal<void(int)>(kName, 1);
    benchmark::DoNotOptimize(sum);
}

void BM_NamedHeld(benchmark::State& state) {
    auto& manager = *SingletonT<Framework::SignalManager2>::getInstance();
    auto signal = manager.createSignal<void(int)>(kName);
    long sum = 0;
    Container container;
    for (int i = 0; i < state.range(0); ++i) {
        container.add(manager.connect<void(int)>(kName, [&sum](int v) { sum += v; }, "Bench::onEmitted"));
    }
    for (auto _ : state) signal->emit(1);
    benchmark::DoNotOptimize(sum);
}

void BM_Signals2(benchmark::State& state) {
    boost::signals2::signal<void(int)> signal;
    long sum = 0;
    std::vector<boost::signals2::scoped_connection> connections;
    for (int i = 0; i < state.range(0); ++i) {
        connections.emplace_back(signal.connect([&sum](int v) { sum += v; }));
    }
    for (auto _ : state) signal(1);
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_NamedByName)->Arg(1)->Arg(8);
BENCHMARK(BM_NamedHeld)->Arg(1)->Arg(8);
BENCHMARK(BM_Signals2)->Arg(1)->Arg(8);

// The ratios compare CPU time per emission.
void printRatios(const Bench::Results& results) {
    for (const char* handlers : {"1", "8"}) {
        const double alternative = results.time(std::string("BM_Signals2/") + handlers);
        const double byName = results.time(std::string("BM_NamedByName/") + handlers);
        const double held = results.time(std::string("BM_NamedHeld/") + handlers);
        if (alternative <= 0) continue;
        if (byName > 0) {
            std::printf("ratio emitNamedSignal / boost::signals2, %s handler(s): %.2f\n", handlers, byName / alternative);
        }
        if (held > 0) {
            std::printf("ratio Signal::emit / boost::signals2, %s handler(s): %.2f\n", handlers, held / alternative);
        }
    }
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::CpuTime, 5, printRatios};
