// One server push of a buddy's status (about 200 bytes) from the network thread to a manager's
// typed handler on the logic thread: through the network manager's handler set, a tunnel's
// dispatch by command, and the handler's move to the logic thread. Against a bare
// ParseFromArray of the same bytes plus one io_context::post to a thread running the context.
// Both sides deliver batches of pushes and wait until the last has arrived; the last line prints
// our time per push over the alternative's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/harness/Harness.h"
#include "bench/ThreadPinning.h"
#include "host/net/HandlerSet.h"
#include "host/net/IZefNetworkManager.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"


namespace {

constexpr int kBatch = 1000;

void waitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// A push of statuses as the server sends it when buddies come online (195 bytes).
std::string statusPushBytes() {
    ZefData::UserStatusNotifyRequest push;
    for (int i = 0; i < 13; ++i) {
        ZefData::UserStatus* status = push.add_statuses();
        status->set_uid(100000000000ULL + static_cast<uint64_t>(i) * 7919);
        status->set_online_status(1 + i % 3);
        ZefData::UserAppStatusList* list = status->add_app_status_lists();
        list->set_app_class(2);
    }
    return push.SerializeAsString();
}

// A manager's push path: the tunnel's dispatcher picks the command, the typed handler moves
// itself to the logic thread and handles the message there.
class StatusManager {
public:
    explicit StatusManager(std::atomic<uint64_t>& handled) : handled_(handled) {}
    ~StatusManager() { callbacks_.cancelAll(); }

    void onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
        switch (header.cmd()) {
            case ZefData::Cmd::kUserStatusNotify:
                Net::dispatchPush<ZefData::Cmd::kUserStatusNotify>(this, &StatusManager::onStatusPush, header, body,
                                                                     length);
                break;
            default:
                break;
        }
    }

    void onStatusPush(unsigned command, unsigned result, unsigned serverTime,
                      boost::shared_ptr<ZefData::UserStatusNotifyRequest> push) {
        if (Framework::moveToLogicThread(callbacks_, this, &StatusManager::onStatusPush, command, result, serverTime,
                                         push)) {
            return;
        }
        statuses_ += push->statuses_size();
        handled_.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<uint64_t>& handled_;
    long statuses_ = 0;
    Framework::CallbackHolder callbacks_;
};

// Pins the process's logic thread, where the managers' handlers run.
void pinLogicThread(int cpu) {
    std::atomic<bool> pinned{false};
    ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[&pinned, cpu] {
             BenchPin::pinCurrentThread(cpu);
             pinned = true;
         },
         std::string()},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    while (handle && !pinned.load()) std::this_thread::yield();
}

void BM_Ours(benchmark::State& state) {
    const std::string bytes = statusPushBytes();
    ZefData::ClientPacketHeader header;
    header.set_cmd(ZefData::Cmd::kUserStatusNotify);
    std::atomic<uint64_t> handled{0};
    StatusManager manager(handled);

    Net::DeliveryGate gate;
    Net::HandlerSet<Net::PushHandlerPtr> pushes(gate);
    auto handler = boost::make_shared<Net::PushHandler>(
        [&manager](const ZefData::ClientPacketHeader& h, const char* body, unsigned length) {
            manager.onS2CPush(h, body, length);
        });
    pushes.add(handler);
    auto deliver = [&] {
        pushes.deliver([&](const Net::PushHandler& h) { h(header, bytes.data(), static_cast<unsigned>(bytes.size())); },
                       [](const char*) {});
    };
    uint64_t expected = 0;
    deliver();  // starts the logic thread outside the measurement
    waitFor(handled, ++expected);
    // Both sides alike: this thread stands for the network thread (ThreadPinning.h).
    const BenchPin::Placement where = BenchPin::placement();
    BenchPin::pinCurrentThread(where.poster);
    pinLogicThread(where.receiver);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) deliver();
        expected += kBatch;
        waitFor(handled, expected);
    }
    pushes.remove(handler);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_ParseAndAsioPost(benchmark::State& state) {
    const std::string bytes = statusPushBytes();
    std::atomic<uint64_t> handled{0};
    long statuses = 0;  // touched only on the context's thread
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    auto deliver = [&] {
        ZefData::UserStatusNotifyRequest push;
        push.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        const int count = push.statuses_size();
        boost::asio::post(io, [&handled, &statuses, count] {
            statuses += count;
            handled.fetch_add(1, std::memory_order_release);
        });
    };
    uint64_t expected = 0;
    deliver();
    waitFor(handled, ++expected);
    const BenchPin::Placement where = BenchPin::placement();
    BenchPin::pinCurrentThread(where.poster);
    std::atomic<bool> pinned{false};
    boost::asio::post(io, [&pinned, cpu = where.receiver] {
        BenchPin::pinCurrentThread(cpu);
        pinned = true;
    });
    while (!pinned.load()) std::this_thread::yield();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) deliver();
        expected += kBatch;
        waitFor(handled, expected);
    }
    work.reset();
    io.stop();
    thread.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Ours)->Name("PushToLogicThread/Ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ParseAndAsioPost)->Name("PushToLogicThread/ParseAndAsioPost")->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios(const Bench::Results& results) {
    const double ours = results.time("PushToLogicThread/Ours/real_time");
    const double alternative = results.time("PushToLogicThread/ParseAndAsioPost/real_time");
    if (ours <= 0 || alternative <= 0) return;
    std::printf("Packet dispatch: %.3f us per push, ParseFromArray + io_context::post %.3f us, ratio %.2f\n",
                ours / kBatch, alternative / kBatch, ours / alternative);
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::RealTime, 11, printRatios};
