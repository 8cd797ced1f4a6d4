#pragma once

// Shared by the benchmarks that hand work from one thread to another. Where the two threads run
// decides much of the cost of the hand-off (two processors that share a cache pass a line far
// sooner than two that do not), and the scheduler picks afresh for every thread a run starts, so
// unpinned figures swing between runs. Both sides of a comparison are pinned alike: the posting
// thread to one processor and the receiving thread to another, the last two this process may
// use. With fewer than two, nothing is pinned.

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace BenchPin {

struct Placement {
    int poster = -1;
    int receiver = -1;
};

inline Placement choose() {
    if (std::getenv("ZEF_BENCH_NO_PIN")) return {};
    // ZEF_BENCH_CPUS="poster,receiver" names the two processors (to compare placements).
    if (const char* named = std::getenv("ZEF_BENCH_CPUS")) {
        Placement chosen;
        if (std::sscanf(named, "%d,%d", &chosen.poster, &chosen.receiver) == 2) return chosen;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return {};
    return {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
}

// Read once, before any thread of the process is pinned (a pinned thread's own affinity would
// name one processor only). ZEF_BENCH_NO_PIN in the environment turns pinning off.
inline Placement placement() {
    static const Placement chosen = choose();
    return chosen;
}

// Pins the calling thread to `cpu` (nothing for -1).
inline void pinCurrentThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
}

}  // namespace BenchPin
