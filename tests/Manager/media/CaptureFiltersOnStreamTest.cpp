/*
 * Runs the two capture filters on a simulated audio stream and checks what each makes of a
 * full-scale square wave and then of silence. The stream is paced by a test clock, so time passes
 * for it only when the test advances it, one 20 ms block at a time. A probe filter behind the
 * other two counts finished blocks and records their thread. The test thread waits on that count,
 * then compares the volume signal and the meter's level with what the blocks must have caused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"
#include "Manager/media/VoiceAmplitudeHelper.h"
#include "host/basekit/Clock.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/IZefAudioCapture.h"
#include "host/voice/sim/SimWorld.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefVoice::sim::DeviceKind;
using ZefVoice::sim::Source;

// Runs last on the stream and notes the capture thread.
class ThreadProbe : public ZefVoice::ZefVoiceCaptureFilterBase {
public:
    ThreadProbe() {
        setPriority(1000);
        setActivate(true);
    }
    // Called on the capture thread while the test reads the counters from its own, hence the
    // mutex. Thread id and count change under one lock.
    bool process(char*, int, ZefVoice::captureDataInfo_t*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        thread_ = std::this_thread::get_id();
        ++blocks_;
        return true;
    }
    int blocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

private:
    mutable std::mutex mutex_;
    std::thread::id thread_;
    int blocks_ = 0;
};

class CaptureFiltersOnStreamTest : public ::testing::Test {
protected:
    Clock::TestClock clock;  // first: the stream is paced by it
    ZefTest::TestHost host;
    // Built from host, so it must stay declared after it.
    std::shared_ptr<ZefVoice::sim::SimWorld> world = host.voiceWorld();
    NamedSignalHolder signals = createNamedSignals();
};

TEST_F(CaptureFiltersOnStreamTest, ClippingIsAnnouncedOnTheCaptureThreadAndTheMeterFollowsTheStream) {
    struct Heard {
        int volume;
        std::thread::id thread;
    };
    // The signal handler captures both by reference, so they are declared before the connection
    // and outlive it.
    std::mutex mutex;
    std::vector<Heard> heard;
    auto connection = SingletonT<Framework::SignalManager2>::getInstance()->connect<void(int)>(
        NamedSignals::CaptureVolumeAutoAdjusted::name,
        std::function<void(int)>([&](int v) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back({v, std::this_thread::get_id()});
        }),
        "CaptureFiltersOnStreamTest");
    ASSERT_TRUE(connection);

    const GUID mic = world->current(DeviceKind::Capture);
    // Set before start, so that the very first block already clips.
    world->setSource(mic, Source::square());
    auto meter = std::make_shared<ZefCore::VoiceCaptureAmplitudeHelper>();
    meter->setActivate(true);
    auto gain = std::make_shared<ZefCore::AutoAdjustCaptureVolumeFilter>();
    gain->setActivate(true);
    gain->setCaptureVolume(70);
    auto probe = std::make_shared<ThreadProbe>();

    auto cap = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioCapture>(Keys::kAudioCapture);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->setFormat(ZefVoice::AudioFormat{24000, 1, 1, 1, -1, 40}));
    ASSERT_TRUE(cap->addFilter(meter));
    ASSERT_TRUE(cap->addFilter(gain));
    ASSERT_TRUE(cap->addFilter(probe));
    ASSERT_TRUE(cap->start(0));

    // The capture thread makes its blocks after advance returns: wait for it, with a generous
    // deadline.
    const auto waitUntil = [&](const std::function<bool()>& done) {
        // Real time, not the test clock: that one stands still during the wait and would never
        // reach a deadline.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return done();
    };
    const auto heardAny = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !heard.empty();
    };
    // Block by block, so that each sees its own tick: the first clipping block is timed, the
    // one more than 200 ms later is handled.
    const auto run = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            // Read before the advance. Read afterwards, it could already include the new block,
            // and the wait would then be for one more that never comes.
            const int target = probe->blocks() + 1;
            clock.advance(20ms);
            if (!waitUntil([&] { return probe->blocks() >= target; })) return false;
        }
        return true;
    };
    // 13 blocks put 240 ms between the first and the last, just past the 200 ms the filter waits
    // for: 11 blocks would span exactly 200 ms, which is not more.
    ASSERT_TRUE(run(13));
    ASSERT_TRUE(waitUntil(heardAny));
    // The level is read after draining the logic thread on each pass, so work queued there for
    // earlier blocks has run.
    ASSERT_TRUE(waitUntil([&] {
        ZefTest::drainLogicThread();
        return meter->level() == 32768u;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard[0].volume, 65);  // the square is far past full level: a step of 5
        EXPECT_EQ(heard[0].thread, probe->thread());
        EXPECT_NE(heard[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(meter->level(), 32768u);
    EXPECT_EQ(meter->levelPercent(), 100);

    world->setSource(mic, Source::silence());
    ASSERT_TRUE(run(25));
    EXPECT_TRUE(waitUntil([&] {
        ZefTest::drainLogicThread();
        return meter->level() < 32768u;
    }));
    const uint32_t afterSilence = meter->level();
    // The second fall must go below the first reading, so a level that dropped once and then stuck
    // would fail. It also means 25 silent blocks, 500 ms, must not bring the level to 0.
    ASSERT_TRUE(run(50));
    EXPECT_TRUE(waitUntil([&] {
        ZefTest::drainLogicThread();
        return meter->level() < afterSilence;
    }));
    cap.reset();
}

}  // namespace
