/*
 * Puts the defaults from Bench::program before the command line, lets Google Benchmark parse both,
 * and runs the benchmarks with a reporter that copies runs into Results before printing them. The
 * ratio printer, if set, reads those Results after the last run.
 */
#include "bench/harness/Harness.h"

#include <string>
#include <vector>

namespace {

// argv with the program's repetitions and interleaving put before the caller's own arguments.
std::vector<char*> withDefaults(int argc, char** argv, int repetitionCount) {
    // Static because the returned vector holds bare pointers into these strings, which must
    // outlive the call.
    static std::string repetitionArg;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char onlyAggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args;
    args.push_back(argv[0]);
    if (repetitionCount > 1) {
        repetitionArg = "--benchmark_repetitions=" + std::to_string(repetitionCount);
        args.push_back(repetitionArg.data());
        args.push_back(interleave);
        args.push_back(onlyAggregates);
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

// Shows the runs as usual and keeps their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(Bench::Measure measure) : results_(measure) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) results_.add(run);
        ConsoleReporter::ReportRuns(runs);
    }

    const Bench::Results& results() const { return results_; }

private:
    Bench::Results results_;
};

}  // namespace

int main(int argc, char** argv) {
    const Bench::Program& program = Bench::program;
    std::vector<char*> args = withDefaults(argc, argv, program.repetitions);
    // The closing null is not counted: 11 repetitions and no caller arguments give 5 entries, so
    // argc is 4.
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so a leftover argument ends the program before
    // any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(program.measure);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (program.printRatios) program.printRatios(reporter.results());
    benchmark::Shutdown();
    return 0;
}
