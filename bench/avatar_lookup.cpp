// Cost of one avatar look-up by user and avatar id once every record is ready: the avatar cache
// (the published record read without a lock, its path copied out) against a plain
// std::unordered_map<uint64_t, std::wstring> find plus copy of the same keys and paths, on one and
// on four threads, where the plain map (read only) is the baseline of the same thread count. Each
// user shows an own picture, so every user has a record and a path of their own. Prints the ratios
// at the end (above 1: the cache is slower).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/harness/BenchHost.h"
#include "bench/harness/Harness.h"
#include "Manager/media/AvatarIdUtil.h"
#include "Manager/media/OldAvatarManager.h"
#include "host/basekit/StringUtil.h"

namespace {

constexpr uint64_t kUsers = 5000;
// A user's own picture (bit 31 set): its file name carries the user id.
constexpr uint32_t kOwnId = 0x8000012C;

// The host in a temporary folder whose avatar cache already holds every user's picture, so that
// every record is ready at its first look-up and nothing is fetched.
struct World {
    World() {
        for (uint64_t uid = 1; uid <= kUsers; ++uid) {
            std::ofstream(ZefUtils::WideToUtf8(ZefCore::AvatarIdUtil::getLocalPath(kOwnId, uid)));
        }
        avatars = std::make_unique<ZefCore::OldAvatarManager>();
        std::wstring path;
        for (uint64_t uid = 1; uid <= kUsers; ++uid) {
            avatars->getAvatar(uid, kOwnId, path);
            plain.emplace(uid, path);
            keys.push_back(uid);
        }
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    }

    Bench::BenchHost host;
    std::unique_ptr<ZefCore::OldAvatarManager> avatars;
    std::unordered_map<uint64_t, std::wstring> plain;
    std::vector<uint64_t> keys;
};

World& world() {
    static World instance;
    return instance;
}

void BM_AvatarCache(benchmark::State& state) {
    World& w = world();
    std::wstring path;
    size_t i = static_cast<size_t>(state.thread_index()) * 977;
    const uint32_t id = kOwnId;
    for (auto _ : state) {
        w.avatars->getAvatar(w.keys[i % w.keys.size()], id, path);
        benchmark::DoNotOptimize(path.data());
        ++i;
    }
}

void BM_UnorderedMap(benchmark::State& state) {
    World& w = world();
    std::wstring path;
    size_t i = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        auto found = w.plain.find(w.keys[i % w.keys.size()]);
        if (found != w.plain.end()) path = found->second;
        benchmark::DoNotOptimize(path.data());
        ++i;
    }
}

BENCHMARK(BM_AvatarCache)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_UnorderedMap)->Threads(1)->Threads(4)->UseRealTime();

void printRatios(const Bench::Results& results) {
    struct Line {
        const char* threads;
        const char* target;
    };
    for (const Line& line : {Line{"1", "1.5"}, Line{"4", "3"}}) {
        const double cache = results.time(std::string("BM_AvatarCache/real_time/threads:") + line.threads);
        const double plain = results.time(std::string("BM_UnorderedMap/real_time/threads:") + line.threads);
        if (cache <= 0 || plain <= 0) continue;
        std::printf("ratio OldAvatarManager::getAvatar / unordered_map find+copy, %s thread(s): %.2f (target <= %s)\n",
                    line.threads, cache / plain, line.target);
    }
}

}  // namespace

// Repeated and interleaved: a look-up is a few cache misses, which other work on the machine
// moves more than the mechanism does.
const Bench::Program Bench::program{Bench::Measure::RealTime, 7, printRatios};
