#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/autotask/AutoTaskManager.h"
#include "host/basekit/Clock.h"
#include "host/linkhub/Keys.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/autotask/AutoTaskRegistrar.h"
#include "module/autotask/HeartbeatAutoTask.h"
#include "module/autotask/TokenUpdateAutoTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/module/autotask/AutoTaskFakes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestHost.h"

namespace {

using namespace AutoTaskFakes;
using namespace std::chrono_literals;
using ZefData::Cmd::kClientDataReport;
using ZefData::Cmd::kHeartbeat;

// A command no one answers, sent after a run: once it has arrived, everything the run sent on
// the same connection has arrived too.
constexpr unsigned kMarker = 60001;

bool connectTo(Net::IZefNetworkManager& network, const ZefTest::LoopbackPeer& peer) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool connected = false;
    };
    auto state = std::make_shared<State>();
    auto listener = boost::make_shared<Net::ConnectionStatusListener>(
        [state](int, Net::ConnectionStatus status, Net::ConnectionType) {
            if (status != Net::kConnected) return;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->connected = true;
            state->cv.notify_all();
        });
    network.addConnectionStatusListener(listener);
    network.setServerAddresses({peer.address()});
    bool ok = network.connect();
    if (ok) {
        std::unique_lock<std::mutex> lock(state->mutex);
        ok = state->cv.wait_for(lock, 10s, [&] { return state->connected; });
    }
    network.removeConnectionStatusListener(listener);
    return ok;
}

std::string reportText(const ZefTest::LoopbackPeer::Packet& packet) {
    ZefData::ClientDataReportRequest request;
    EXPECT_TRUE(request.ParseFromString(packet.body));
    return request.stats_record();
}

class HeartbeatLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connectTo(*host.host().networkManager(), peer));
        host.host().platform()->setConnectionState(3);
    }

    // Everything the peer got before the marker, once the marker is there.
    std::vector<ZefTest::LoopbackPeer::Packet> packetsUpToMarker() {
        EXPECT_TRUE(host.host().networkManager()->sendEmptyRequestAlt(kMarker, Net::StatusCallback(), 0));
        EXPECT_TRUE(peer.waitForCommand(kMarker));
        std::vector<ZefTest::LoopbackPeer::Packet> packets = peer.packets();
        while (!packets.empty() && packets.back().header.cmd() != kMarker) packets.pop_back();
        if (!packets.empty()) packets.pop_back();
        return packets;
    }

    ZefTest::TestHost host;
    ZefTest::LoopbackPeer peer;
    ZefTest::LogCapture log;
};

TEST_F(HeartbeatLoopbackTest, HeartbeatThenOneReportPerNonEmptyRecord) {
    auto stats = std::make_shared<FakeStatsManager>(true, std::vector<std::string>{"a", "", "b"});
    auto key = offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats);

    EXPECT_TRUE(createHeartbeatAutoTask("heartbeat", 60, false)->run(1));

    const auto packets = packetsUpToMarker();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].header.cmd(), kHeartbeat);
    EXPECT_TRUE(packets[0].body.empty());
    EXPECT_EQ(packets[1].header.cmd(), kClientDataReport);
    EXPECT_EQ(reportText(packets[1]), "a");
    EXPECT_EQ(packets[2].header.cmd(), kClientDataReport);
    EXPECT_EQ(reportText(packets[2]), "b");
    EXPECT_EQ(log.count("stats_sent|num=2"), 1u);
    EXPECT_TRUE(stats->restored().empty());
}

// The network manager refuses a report it cannot frame; that text goes back to the statistics
// manager, the others go, and only they count.
TEST_F(HeartbeatLoopbackTest, ARefusedReportGoesBackToTheStatisticsManager) {
    const std::string oversized(Net::ZefNetworkManager::kMaxFrameBytes + 1, 'x');
    auto stats = std::make_shared<FakeStatsManager>(true, std::vector<std::string>{"a", oversized, "b"});
    auto key = offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats);

    EXPECT_TRUE(createHeartbeatAutoTask("heartbeat", 60, false)->run(1));

    const auto packets = packetsUpToMarker();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].header.cmd(), kHeartbeat);
    EXPECT_EQ(reportText(packets[1]), "a");
    EXPECT_EQ(reportText(packets[2]), "b");
    const std::vector<std::string> restored = stats->restored();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored[0] == oversized);
    EXPECT_EQ(log.count("stats_sent|num=2"), 1u);
}

// The host's own auto-task manager runs a registered and started heartbeat once per configured
// interval on its thread, and never again once it is shut down.
TEST_F(HeartbeatLoopbackTest, TheHostSchedulerRunsTheHeartbeatAtItsIntervalUntilShutdown) {
    ::Clock::TestClock clock;
    auto stats = std::make_shared<FakeStatsManager>(true, std::vector<std::string>());
    stats->setTextSource([](int call) { return std::vector<std::string>{"s" + std::to_string(call)}; });
    auto key = offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats);
    auto manager = host.host().autoTaskManager();
    // Moves the clock, then waits until the scheduler looked at its tasks at the new time.
    auto step = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        return manager->waitForPass(20s);
    };

    AutoTaskRegistrar registrar(ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask);
    ASSERT_TRUE(registrar.isRegistered());
    ASSERT_TRUE(manager->configureTask("heartbeat", 1));
    const auto started = clock.now();
    ASSERT_TRUE(manager->startTask("heartbeat"));
    ASSERT_TRUE(manager->waitForPass(20s));  // the scheduler takes the task up

    // Not started at once: each run is due one interval after the start or the last run.
    for (int run = 1; run <= 3; ++run) {
        ASSERT_TRUE(step(999ms));
        EXPECT_EQ(stats->collectCalls(), run - 1);
        ASSERT_TRUE(step(1ms));
        EXPECT_EQ(stats->collectCalls(), run);
    }
    const auto times = stats->collectTimes();
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i] - started, (i + 1) * 1000ms) << i;

    // A run is counted when it returns, which is after its report went out: wait for the count.
    AutoTask::AutoTaskManager::TaskStats taskStats;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        ASSERT_TRUE(manager->taskStats("heartbeat", &taskStats));
        if (taskStats.runs >= 3u || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taskStats.intervalSeconds, 1u);
    EXPECT_EQ(taskStats.runs, 3u);
    EXPECT_EQ(taskStats.failedRuns, 0u);

    manager->shutdown();
    clock.advance(5s);
    // Everything the runs sent has arrived once the marker has.
    const auto packets = packetsUpToMarker();
    EXPECT_EQ(stats->collectCalls(), 3);
    ASSERT_EQ(peer.packetsOf(kHeartbeat).size(), 3u);

    // Each run: a heartbeat, then that run's report.
    ASSERT_EQ(packets.size(), 6u);
    for (size_t run = 0; run < 3; ++run) {
        EXPECT_EQ(packets[2 * run].header.cmd(), kHeartbeat);
        EXPECT_EQ(reportText(packets[2 * run + 1]), "s" + std::to_string(run + 1));
    }
}

// A run that throws counts as a failed run in the host's manager, not as a success.
TEST_F(HeartbeatLoopbackTest, AThrowingRunCountsAsFailedInTheHostScheduler) {
    ::Clock::TestClock clock;
    auto session = std::make_shared<FakeSessionManager>(Behaviour::kThrowStd);
    auto key = offer<ZefCore::ISessionManager>(Keys::kSessionManager, session);
    auto manager = host.host().autoTaskManager();

    AutoTaskRegistrar registrar(ZefCore::TokenUpdateAutoTask::kName, &createTokenUpdateAutoTask);
    ASSERT_TRUE(manager->configureTask("token_update", 1));
    ASSERT_TRUE(manager->startTask("token_update"));
    ASSERT_TRUE(manager->waitForPass(20s));
    for (int i = 0; i < 2; ++i) {
        clock.advance(1s);
        ASSERT_TRUE(manager->waitForPass(20s));
    }
    AutoTask::AutoTaskManager::TaskStats taskStats;
    ASSERT_TRUE(manager->taskStats("token_update", &taskStats));
    manager->shutdown();

    EXPECT_EQ(taskStats.runs, 2u);
    EXPECT_EQ(taskStats.failedRuns, 2u);
    // The task reported the exception itself; none reached the manager.
    EXPECT_EQ(taskStats.exceptions, 0u);
    EXPECT_EQ(session->calls(), 2);
    EXPECT_EQ(log.count("tk_upd_failed|err=link down"), 2u);
}

}  // namespace
