/*
 * Exercises the capture and render amplitude meters: the percent scale, peak detection with decay,
 * the interval gate that thins out blocks, and the task that measures on the logic thread. Fixture
 * tests run on a controllable clock, so time moves only when a test advances it. Since measuring
 * is asynchronous, a test drains the logic thread before it reads level(). The gating tests call
 * isTimeToProcess() directly, while process() is tested with gate and measurement combined.
 */
#include "Manager/media/VoiceAmplitudeHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/basekit/TaskPool.h"
#include "host/voice/VoiceConfig.h"
#include "runtime/ThreadNames.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::AmplitudeBlock;
using ZefCore::VoiceCaptureAmplitudeHelper;
using ZefCore::VoiceRenderAmplitudeHelper;

// Packs samples low byte first, so -1000 (0xFC18) becomes 0x18, 0xFC. Going through uint16_t keeps
// the sign bits out of the shift.
AmplitudeBlock blockOf(const std::vector<int16_t>& samples) {
    AmplitudeBlock b(new std::vector<unsigned char>());
    for (int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        b->push_back(static_cast<unsigned char>(u & 0xff));
        b->push_back(static_cast<unsigned char>(u >> 8));
    }
    return b;
}

Clock::TestClock::Start startAt(uint32_t tick) {
    Clock::TestClock::Start s;
    s.tick = tick;
    return s;
}

class MeterTest : public ::testing::Test {
protected:
    // The drain makes the result visible to the caller's next level() call. A failed ASSERT
    // returns only from this helper, so the calling test carries on.
    void measure(ZefCore::AmplitudeMeter& meter, AmplitudeBlock block) {
        meter.computeAmplitude(std::move(block));  // posts itself to the logic thread
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Offers `count` blocks 20 ms apart; the indices the gate took.
    std::vector<int> gate(ZefCore::AmplitudeMeter& meter, int count) {
        std::vector<int> taken;
        for (int i = 0; i < count; ++i) {
            // The first block is offered at the current time, so a test that calls gate() again
            // must advance 20 ms itself to keep the spacing.
            if (i > 0) clock.advance(20ms);
            if (meter.isTimeToProcess()) taken.push_back(i);
        }
        return taken;
    }

    // Declared before host, so the test clock exists before the host is built and outlives it.
    Clock::TestClock clock{startAt(5000000)};
    ZefTest::TestHost host;
};

// The expected values fit 100 * log10(1 + 9 * level / 32768), truncated: 16384 gives log10(5.5) =
// 0.740, hence 74.
TEST(AmplitudePercent, FollowsTheLogarithmicScale) {
    const struct {
        uint32_t level;
        int percent;
    } cases[] = {{0, 0}, {1, 0}, {3641, 30}, {5243, 38}, {13107, 66}, {16384, 74}, {32768, 100}};
    for (const auto& c : cases) EXPECT_EQ(ZefCore::amplitudePercent(c.level), c.percent) << c.level;
}

TEST_F(MeterTest, TakesPrioritiesFromTheVoiceSettingsAndStartsAtZero) {
    ZefVoice::voiceConfigSetInt("voice_capture_amplitude_priority", 3);
    ZefVoice::voiceConfigSetInt("voice_render_amplitude_priority", 4);
    VoiceCaptureAmplitudeHelper capture;
    VoiceRenderAmplitudeHelper render;
    // Resetting before the checks shows that the priorities were picked up at construction.
    ZefVoice::voiceConfigReset();
    EXPECT_EQ(capture.getPriority(), 3);
    EXPECT_EQ(render.getPriority(), 4);
    EXPECT_EQ(capture.level(), 0u);
    EXPECT_EQ(capture.levelPercent(), 0);
}

TEST_F(MeterTest, RisesAtOnceAndDecaysSmoothly) {
    VoiceCaptureAmplitudeHelper meter;
    measure(meter, blockOf({0, 0, 32767, 0}));
    EXPECT_EQ(meter.level(), 32768u);
    // Each step fits 0.4 * old + 0.6 * new, truncated, where silence measures 1: 32768 gives
    // 13107.8, hence 13107. The level therefore settles at 1, not 0.
    const std::vector<uint32_t> decay = {13107, 5243, 2097, 839, 336, 135, 54, 22, 9, 4, 2, 1, 1};
    for (uint32_t expected : decay) {
        measure(meter, blockOf({0, 0, 0, 0}));
        EXPECT_EQ(meter.level(), expected);
    }
    measure(meter, blockOf({-1000, 0}));
    EXPECT_EQ(meter.level(), 1001u);
}

// A level is the largest magnitude among the samples read, plus 1, so 100 and -200 give 201. A
// block without a complete two-sample group counts as silence, which is why three bytes yield 1.
TEST_F(MeterTest, ReadsEveryOtherSampleAndNeverCountsTheMostNegative) {
    const struct {
        const char* name;
        AmplitudeBlock block;
        uint32_t level;
    } cases[] = {
        {"lone -32768", blockOf({-32768, 0, 0, 0}), 1},
        {"three bytes", AmplitudeBlock(new std::vector<unsigned char>({0xff, 0x7f, 0xff})), 1},
        {"odd samples ignored", blockOf({100, 30000, -200, 30000}), 201},
        {"empty", AmplitudeBlock(new std::vector<unsigned char>()), 1},
        {"-32767", blockOf({0, 0, -32767, 0}), 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceRenderAmplitudeHelper meter;
        measure(meter, c.block);
        EXPECT_EQ(meter.level(), c.level);
    }
}

TEST_F(MeterTest, TakesABlockOnlyWhenMoreThanTheIntervalHasPassed) {
    VoiceCaptureAmplitudeHelper meter;
    // Block 5 arrives after exactly 100 ms and is refused; block 6, at 120 ms, is taken.
    EXPECT_EQ(gate(meter, 31), std::vector<int>({0, 6, 12, 18, 24, 30}));
}

TEST_F(MeterTest, TheConfiguredIntervalIsReadOnceAndAStoredZeroIsReadAgain) {
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kAmplitudeMeterIntervalMs, 250));
    VoiceCaptureAmplitudeHelper meter;
    EXPECT_EQ(gate(meter, 27), std::vector<int>({0, 13, 26}));
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kAmplitudeMeterIntervalMs, 100));
    clock.advance(20ms);
    // Index 12 falls 260 ms after the last accepted block; an interval of 100 would have accepted
    // index 5.
    EXPECT_EQ(gate(meter, 14), std::vector<int>({12}));  // still 250: cached

    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kAmplitudeMeterIntervalMs, 0));
    VoiceRenderAmplitudeHelper render;
    EXPECT_EQ(gate(render, 3), std::vector<int>({0, 1, 2}));
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kAmplitudeMeterIntervalMs, 100));
    clock.advance(20ms);
    // The zero was not cached, so the new 100 applies: index 5 is 120 ms after the last accepted
    // block.
    EXPECT_EQ(gate(render, 7), std::vector<int>({5}));
}

class MeterWrapTest : public MeterTest {
protected:
    // Starts 256 ticks before the 32-bit wrap, so the tick overflows between blocks 12 and 13 and
    // block 18 is timed across it.
    MeterWrapTest() { clock.setTick(0xFFFFFF00u); }
};

TEST_F(MeterWrapTest, KeepsMeasuringAcrossTheTickWrap) {
    VoiceCaptureAmplitudeHelper meter;
    EXPECT_EQ(gate(meter, 49), std::vector<int>({0, 6, 12, 18, 24, 30, 36, 42, 48}));
}

TEST_F(MeterTest, ProcessCopiesTheBlockSoTheBufferMayBeReused) {
    VoiceCaptureAmplitudeHelper meter;
    std::vector<int16_t> pcm = {12000, 0, -5, 0};
    AmplitudeBlock bytes = blockOf(pcm);
    std::vector<char> buffer(bytes->begin(), bytes->end());
    EXPECT_TRUE(meter.process(buffer.data(), static_cast<int>(buffer.size()), nullptr));
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(meter.level(), 12001u);
    // Still returns true although the block is skipped; measuring these zeros would have lowered
    // the level to 4801.
    EXPECT_TRUE(meter.process(buffer.data(), static_cast<int>(buffer.size()), nullptr));  // inside the interval
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(meter.level(), 12001u);
}

TEST_F(MeterTest, AMeterDestroyedWithAPendingMeasurementDropsIt) {
    ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
    // The logic thread must be occupied before the measurement is posted, or the task could run
    // before the meter is destroyed.
    ASSERT_TRUE(blocker.waitStarted());
    auto meter = std::make_unique<VoiceCaptureAmplitudeHelper>();
    meter->computeAmplitude(blockOf({1000, 0}));
    meter.reset();  // must not wait for the blocked logic thread nor run later on freed memory
    blocker.release();
    // Draining after the release gives the leftover task its turn with the meter already gone.
    EXPECT_TRUE(ZefTest::drainLogicThread());
}

}  // namespace
