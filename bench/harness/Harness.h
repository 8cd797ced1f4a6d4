#pragma once

// The main shared by every benchmark program (Harness.cpp). A program keeps only its workloads:
// it registers them with Google Benchmark and defines `Bench::program`, which says how they run
// and which ratio lines they print. The harness runs every registered benchmark with the usual
// console output, keeps each run's time per iteration and hands them to the program's ratio
// printer at the end.
//
// A program that compares our mechanism with an alternative on a machine that other work keeps
// busy asks for repetitions: every benchmark then runs several times, in an order shuffled
// between ours and the alternative, and its ratios compare the medians, so one unlucky stretch of
// the machine does not decide them. Arguments given on the command line come after these defaults
// and override them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

namespace Bench {

// Which time per iteration the ratios compare.
enum class Measure { RealTime, CpuTime };

// Every run's time per iteration (in the run's unit), keyed by the run's name without an
// aggregate's suffix ("BM_Signals2/8", "Latency/TaskPool/real_time", "Load/Manager/5000/real_time").
class Results {
public:
    explicit Results(Measure measure) : measure_(measure) {}

    // The median when the run was repeated, else its single run; 0 when it did not run.
    double time(const std::string& key) const { return find(key).time; }
    // A counter the run set (`state.counters[name]`), taken from the same run; 0 when absent.
    double counter(const std::string& key, const std::string& name) const {
        const Entry& entry = find(key);
        auto it = entry.counters.find(name);
        return it == entry.counters.end() ? 0.0 : it->second;
    }

    void add(const benchmark::BenchmarkReporter::Run& run) {
        using Run = benchmark::BenchmarkReporter::Run;
        if (run.error_occurred) return;
        Entry entry;
        entry.time = measure_ == Measure::RealTime ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        for (const auto& counter : run.counters) entry.counters[counter.first] = counter.second.value;
        const std::string key = run.run_name.str();
        if (run.run_type == Run::RT_Iteration) {
            single_[key] = std::move(entry);
        } else if (run.aggregate_name == "median") {
            median_[key] = std::move(entry);
        }
    }

private:
    struct Entry {
        double time = 0.0;
        std::map<std::string, double> counters;
    };

    const Entry& find(const std::string& key) const {
        static const Entry none;
        auto it = median_.find(key);
        if (it != median_.end()) return it->second;
        it = single_.find(key);
        return it == single_.end() ? none : it->second;
    }

    Measure measure_;
    std::map<std::string, Entry> median_;
    std::map<std::string, Entry> single_;
};

// What a program tells the harness.
struct Program {
    Measure measure = Measure::RealTime;
    // Above 1: each benchmark runs this many times, interleaved, and only the aggregates show.
    // The benchmarks that hand work between two threads take most: their single runs swing most
    // (see ThreadPinning.h).
    int repetitions = 1;
    // Prints the program's ratio lines from the runs' times; called after the last run.
    void (*printRatios)(const Results& results) = nullptr;
};

// Defined by each benchmark program.
extern const Program program;

// Calls `line(size, cost)` for each size that ran, in order, with its cost per item from
// `costOf` (0 or less: the size did not run), and returns the largest cost over the smallest (0
// when none ran): near 1 when the cost grows linearly with the size.
template <class Size, size_t N, class CostOf, class Line>
double costSpread(const Size (&sizes)[N], CostOf costOf, Line line) {
    double least = 0;
    double most = 0;
    for (const Size size : sizes) {
        const double cost = costOf(size);
        if (cost <= 0) continue;
        line(size, cost);
        least = least == 0 ? cost : std::min(least, cost);
        most = std::max(most, cost);
    }
    return least > 0 ? most / least : 0.0;
}

}  // namespace Bench
