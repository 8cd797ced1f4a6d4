// Cost of one emission with 1 and 8 handlers: the named signals (by name through the process's
// manager, as the module emits, and on a held signal) against boost::signals2 in the same run.
// Prints the ratios of the medians at the end (above 1: the named signal is slower).

#include <benchmark/benchmark.h>

#include <boost/signals2.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/MedianOfRuns.h"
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

// Shows the runs as usual and keeps each one's CPU time per emission.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times_.add(run, false);
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        for (const char* handlers : {"1", "8"}) {
            const double alternative = find(std::string("BM_Signals2/") + handlers);
            const double byName = find(std::string("BM_NamedByName/") + handlers);
            const double held = find(std::string("BM_NamedHeld/") + handlers);
            if (alternative <= 0) continue;
            if (byName > 0) {
                std::printf("ratio emitNamedSignal / boost::signals2, %s handler(s): %.2f\n", handlers, byName / alternative);
            }
            if (held > 0) {
                std::printf("ratio Signal::emit / boost::signals2, %s handler(s): %.2f\n", handlers, held / alternative);
            }
        }
    }

private:
    double find(const std::string& name) const { return times_.get(name); }
    BenchMedian::Times times_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = BenchMedian::withDefaults(argc, argv);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
