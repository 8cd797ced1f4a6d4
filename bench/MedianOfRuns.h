#pragma once

// Shared by the benchmarks that compare our mechanism with an alternative on a machine that other
// work keeps busy: every benchmark runs several times, in an order shuffled between ours and the
// alternative, and a ratio compares the medians, so one unlucky stretch of the machine does not
// decide it. Arguments given on the command line come after these defaults and override them.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace BenchMedian {

// argv with the default repetitions and interleaving put before the caller's own arguments.
// The benchmarks that hand work between two threads take more repetitions: their single runs
// swing most (see ThreadPinning.h).
inline std::vector<char*> withDefaults(int argc, char** argv, int repetitionCount = 5) {
    static std::string repetitionArg;
    repetitionArg = "--benchmark_repetitions=" + std::to_string(repetitionCount);
    char* repetitions = repetitionArg.data();
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char onlyAggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args;
    args.push_back(argv[0]);
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(onlyAggregates);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

// Collects each benchmark's time (real or CPU, per iteration): the median aggregate when it ran
// repeatedly, else its single run. Keyed by the run's name without the aggregate's suffix
// ("BM_Signals2/8", "Latency/TaskPool/real_time").
class Times {
public:
    template <class Run>
    void add(const Run& run, bool realTime) {
        if (run.error_occurred) return;
        const double time = realTime ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        const std::string key = run.run_name.str();
        if (run.run_type == Run::RT_Iteration) {
            single_[key] = time;
        } else if (run.aggregate_name == "median") {
            median_[key] = time;
        }
    }

    // 0 when `key` did not run.
    double get(const std::string& key) const {
        auto it = median_.find(key);
        if (it != median_.end()) return it->second;
        it = single_.find(key);
        return it == single_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

}  // namespace BenchMedian
