// Status pushes: N pushes of command 294 (one buddy each, two application statuses) handed to
// UserInfoManager's push dispatcher, timed until the logic thread has applied the last one,
// against a bare ParseFromArray loop over the same bodies, in the same run.
// The last lines print the ratio at 5,000 pushes, the share of it that formatting the lines each
// push must log takes by itself, and the cost per push at each size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "bench/harness/BenchHost.h"
#include "bench/harness/Harness.h"
#include "host/basekit/TaskPool.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/UserAppStatus.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/ManagerFakes.h"

namespace {

const int kSizes[] = {1000, 5000, 20000};
constexpr int kBuddies = 1000;

class Fixture {
public:
    Fixture() {
        myInfoClass_ = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal_, "", &myInfos_);
        myInfo_ = getMyInfoManager();
        if (!myInfos_.empty()) myInfos_[0]->myUid = 1;
        // The managers a push consults, as in a signed-in client.
        settingsClass_ = ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal_);
        settings_ = getSettingsManager();
        gamesClass_ = ZefTest::registerFake<ZefTest::UserGameInfoManagerFake>(journal_);
        games_ = getUserGameInfoManager();
        for (int i = 0; i < kBuddies; ++i) {
            Data::UserInfo user;
            user.uid = 1000000 + static_cast<uint64_t>(i);
            user.name = "player" + std::to_string(i);
            user.complete = true;
            user.buddy = true;
            host_.host().databaseManager()->saveUserBasicInfo(user);
            host_.host().databaseManager()->saveBuddyInfo(user);
        }
    }
    ~Fixture() {
        games_.reset();
        gamesClass_.reset();
        settings_.reset();
        settingsClass_.reset();
        myInfo_.reset();
        myInfoClass_.reset();
    }

private:
    Bench::BenchHost host_;
    ZefTest::Journal journal_;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos_;
    std::shared_ptr<void> myInfoClass_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo_;
    std::shared_ptr<void> settingsClass_;
    std::shared_ptr<ZefCore::ISettingsManager> settings_;
    std::shared_ptr<void> gamesClass_;
    std::shared_ptr<ZefCore::IUserGameInfoManager> games_;
};

Fixture& benchHost() {
    static Fixture host;
    return host;
}

// The bodies of `count` pushes: buddy i % kBuddies, its status alternating between two values
// so that every push changes it, and two PC application statuses with properties.
std::vector<std::string> makeBodies(int count) {
    auto props = Data::UserAppStatus::create(1, 1);
    props->setProperty(10001, 7);
    props->setProperty64(10002, 123456789);
    const std::string data = props->getPropertyData();
    std::vector<std::string> bodies;
    bodies.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ZefData::UserStatusNotifyRequest push;
        ZefData::UserStatus* status = push.add_statuses();
        status->set_uid(1000000 + static_cast<uint64_t>(i % kBuddies));
        status->set_online_status((i / kBuddies) % 2 ? 0x1101 : 0x1102);
        ZefData::UserAppStatusList* list = status->add_app_status_lists();
        list->set_app_class(1);
        for (uint32_t app : {100u + static_cast<uint32_t>(i % 3), 200u}) {
            ZefData::UserAppStatus* entry = list->add_app_statuses();
            entry->set_app_id(app);
            entry->set_app_data(data);
        }
        bodies.push_back(push.SerializeAsString());
    }
    return bodies;
}

// Returns once every task posted to the logic thread before the call has run.
void waitForLogicThread() {
    std::promise<void> done;
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        ZefTaskManager::CallbackStruct_t{[&done] { done.set_value(); }, "bench_marker"}, true,
        ZEF_THREADNAME_COMMON_LOGIC);
    done.get_future().wait();
}

void BM_StatusPushes(benchmark::State& state) {
    benchHost();
    NamedSignalHolder signals = createNamedSignals();
    const std::vector<std::string> bodies = makeBodies(static_cast<int>(state.range(0)));
    auto manager = std::make_unique<ZefCore::UserInfoManager>();
    manager->initFromDatabase();
    ZefData::ClientPacketHeader header;
    header.set_cmd(ZefData::Cmd::kUserStatusNotify);
    for (auto _ : state) {
        for (const std::string& body : bodies) {
            manager->onS2CPush(header, body.data(), static_cast<unsigned>(body.size()));
        }
        waitForLogicThread();
    }
    unsigned status = 0;
    if (!manager->getUserStatus(1000000, status) || status == 0) {
        state.SkipWithError("the pushes were not applied");
    }
    manager.reset();
}

void BM_BareParse(benchmark::State& state) {
    const std::vector<std::string> bodies = makeBodies(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const std::string& body : bodies) {
            ZefData::UserStatusNotifyRequest push;
            benchmark::DoNotOptimize(push.ParseFromArray(body.data(), static_cast<int>(body.size())));
        }
    }
}

// What no handling can go below: the three level-0 lines every push logs ("app_udpated" per
// application list, "usr_app_status_list_updated", "user_status-list_updated"), only formatted.
void BM_LineFormattingAlone(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    char line[256];
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const unsigned long long uid = 1000000ULL + static_cast<unsigned long long>(i % kBuddies);
            benchmark::DoNotOptimize(std::snprintf(line, sizeof(line), "app_udpated|uid=%llu, class=%u, size=%u", uid, 1u, 2u));
            benchmark::DoNotOptimize(std::snprintf(line, sizeof(line), "usr_app_status_list_updated|size=%u", 1u));
            benchmark::DoNotOptimize(std::snprintf(line, sizeof(line), "user_status-list_updated|size=%u", 1u));
            benchmark::ClobberMemory();
        }
    }
}

BENCHMARK(BM_StatusPushes)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareParse)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LineFormattingAlone)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatios(const Bench::Results& results) {
    const double ours = results.time("BM_StatusPushes/5000/real_time");
    const double bare = results.time("BM_BareParse/5000/real_time");
    if (ours > 0 && bare > 0) {
        std::printf("ratio status pushes / bare parse, 5000 pushes: %.2f (target <= 2)\n", ours / bare);
    }
    const double lines = results.time("BM_LineFormattingAlone/5000/real_time");
    if (lines > 0 && bare > 0) {
        std::printf("formatting the three lines each push logs, alone / bare parse: %.2f\n", lines / bare);
    }
    const double spread = Bench::costSpread(
        kSizes,
        [&results](int size) {
            // ms per run -> us per push
            return results.time("BM_StatusPushes/" + std::to_string(size) + "/real_time") * 1000.0 / size;
        },
        [](int size, double perPush) { std::printf("cost per status push, %d pushes: %.2f us\n", size, perPush); });
    if (spread > 0) std::printf("largest / smallest cost per push: %.2f (linear: <= 1.5)\n", spread);
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 1, printRatios};
