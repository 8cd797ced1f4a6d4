// Cost of one avatar look-up by user and avatar id once every record is ready: the avatar cache
// (table lock, record lock, path copied out) against a plain std::unordered_map<uint64_t,
// std::wstring> find plus copy of the same keys, on one and on four threads. Prints the ratios
// at the end (above 1: the cache is slower).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/filesystem.hpp>

#include "bench/harness/Harness.h"
#include "Manager/media/AvatarIdUtil.h"
#include "Manager/media/OldAvatarManager.h"
#include "host/config/ConfigIds.h"
#include "host/config/ZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace {

constexpr uint64_t kUsers = 5000;
constexpr uint32_t kPackedId = 300;

// A configuration store in a temporary folder that ships avatar id 300, so every record is
// ready at its first look-up and nothing is fetched.
struct World {
    World() {
        char pattern[] = "/tmp/zef-bench-avatar-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        fshelper::PathHelper::setProgramDataFolder(folder);
        std::string error;
        config = Config::ZefConfig::open(folder + "/" + Config::ZefConfig::kFileName, &error);
        if (config) {
            config->setIntList(Config::Ids::kPackedAvatarIds, {static_cast<int32_t>(kPackedId)});
            auto held = config;
            registration = Framework::GetObjBase()->registerClass(
                Keys::kConfig, [held]() -> void* { return static_cast<Config::IZefConfig*>(held.get()); },
                [](void*) {});
        }
        ZefCore::AvatarIdUtil::forgetPackedAvatars();
        avatars = std::make_unique<ZefCore::OldAvatarManager>();
        std::wstring path;
        for (uint64_t uid = 1; uid <= kUsers; ++uid) {
            avatars->getAvatar(uid, kPackedId, path);
            plain.emplace(uid, path);
            keys.push_back(uid);
        }
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    }
    ~World() {
        avatars.reset();
        registration.reset();
        config.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::shared_ptr<Config::ZefConfig> config;
    std::shared_ptr<void> registration;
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
    const uint32_t id = kPackedId;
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
    for (const char* threads : {"1", "4"}) {
        const double cache = results.time(std::string("BM_AvatarCache/real_time/threads:") + threads);
        const double plain = results.time(std::string("BM_UnorderedMap/real_time/threads:") + threads);
        if (cache <= 0 || plain <= 0) continue;
        std::printf("ratio OldAvatarManager::getAvatar / unordered_map find+copy, %s thread(s): %.2f%s\n", threads,
                    cache / plain, std::string(threads) == "1" ? " (target <= 3)" : "");
    }
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 1, printRatios};
