/*
 * Drives the capture volume filter block by block on a test clock and checks what it announces.
 * The fixture moves the clock, fills a record with a peak, a level and a gain, and hands it to
 * process(); the results come back as two recorded signals, volume and boost, and as the value of
 * ceiling(). Announcements are not fed back, so the filter's copies of volume and boost stay at
 * what the test last set. A filter keeps timings and a ceiling between blocks, so the table tests
 * make a new one for each case.
 */
#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/voice/VoiceConfig.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::AutoAdjustCaptureVolumeFilter;

constexpr char kVolume[] = "CaptureVolumeAutoAdjusted";
constexpr char kBoost[] = "BoostValueAutoAdjusted";

Clock::TestClock::Start startAt(uint32_t tick) {
    Clock::TestClock::Start s;
    s.tick = tick;
    return s;
}

// Members are built in the order they are declared, so the clock is set before the host and the
// filter exist, and the signals are there before the constructor body starts recording them.
class AutoAdjustTest : public ::testing::Test {
protected:
    explicit AutoAdjustTest(uint32_t tick = 1000000) : clock(startAt(tick)) {
        EXPECT_TRUE(rec.record<void(int)>(kVolume));
        EXPECT_TRUE(rec.record<void(int)>(kBoost));
    }

    // One block after `afterMs` more milliseconds.
    void block(std::chrono::milliseconds afterMs, int32_t peak, double level = 0.0, float gain = 1.0f) {
        // Zero leaves the clock alone, so two blocks can fall on the same tick and differ in their
        // peak alone.
        if (afterMs.count() > 0) clock.advance(afterMs);
        ZefVoice::captureDataInfo_t info;
        info.peak = peak;
        info.level = level;
        info.gain = gain;
        // No audio is passed: the decision has to rest on the record.
        EXPECT_TRUE(filter->process(nullptr, 0, &info));
    }
    std::vector<int> values(const char* name) const {
        std::vector<int> out;
        for (const auto& c : rec.calls<void(int)>(name)) out.push_back(std::get<0>(c));
        return out;
    }
    std::vector<int> volumes() const { return values(kVolume); }
    std::vector<int> boosts() const { return values(kBoost); }
    void withBoost(int minimum, int maximum, int step, int level) {
        filter->setBoostSupported(true);
        filter->setBoostRange(minimum, maximum, step);
        filter->setBoostLevel(level);
    }
    // Starts the timing with a silent block, then clips once 201 ms later at `level`.
    void startThenClip(double level) {
        block(0ms, 0);
        // The wait between clips must be passed, not just reached, and 201 ms is the first whole
        // millisecond beyond 200.
        block(201ms, 32767, level);
    }

    Clock::TestClock clock;
    ZefTest::TestHost host;
    NamedSignalHolder signals = createNamedSignals();  // as the module does while it loads
    ZefTest::SignalRecorder rec;
    std::shared_ptr<AutoAdjustCaptureVolumeFilter> filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
};

TEST_F(AutoAdjustTest, TakesItsPriorityAndActivityFromTheVoiceSettingsAndNeedsARecord) {
    EXPECT_EQ(filter->getPriority(), ZefVoice::voiceConfigGetInt("auto_adjust_priority"));
    EXPECT_EQ(filter->isActivated(), ZefVoice::voiceConfigGetBool("auto_adjust_active"));
    ZefVoice::voiceConfigSetInt("auto_adjust_priority", 33);
    ZefVoice::voiceConfigSetBool("auto_adjust_active", false);
    AutoAdjustCaptureVolumeFilter other;
    EXPECT_EQ(other.getPriority(), 33);
    EXPECT_FALSE(other.isActivated());
    // The settings are reached through free functions and outlast the filters, so they are put
    // back. The checks above are EXPECT ones, which let the test get here even after a failure.
    ZefVoice::voiceConfigReset();
    EXPECT_FALSE(filter->process(nullptr, 0, nullptr));
    EXPECT_EQ(filter->ceiling(), 100);
}

TEST_F(AutoAdjustTest, APeakAbove31000ClipsAndAPeakOf31000IsQuiet) {
    filter->setCaptureVolume(70);
    block(0ms, 0);
    block(201ms, 31000, 730.0);  // quiet branch, inside the raise gate: nothing
    EXPECT_TRUE(volumes().empty());
    EXPECT_EQ(filter->ceiling(), 100);
    // Same tick as the block before, so the peak alone makes the difference: level 730 now takes 5
    // off both the volume (70 to 65) and the ceiling (100 to 95).
    block(0ms, 31001, 730.0);
    EXPECT_EQ(volumes(), std::vector<int>({65}));
    EXPECT_EQ(filter->ceiling(), 95);
}

TEST_F(AutoAdjustTest, ClippingLevelSetsTheStepAndTheCeilingDrop) {
    // The factor f is 0 at level 130 and 1 from level 730 on: (430 - 130) / 600 = 0.5. The ceiling
    // drops by 0, 1, 3, 5 and 5 in these rows, so at full strength the drop equals the step and is
    // not one more.
    struct Case {
        double level;
        std::vector<int> announced;
        int ceiling;
    } cases[] = {
        {130.0, {}, 100},  // f = 0: nothing at all
        {140.0, {}, 99},   // step 0, the ceiling still drops by one
        {430.0, {68}, 97}, // f = 0.5: step 2, ceiling - 2 - 1
        {730.0, {65}, 95},
        {5000.0, {65}, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        rec.clear();
        filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
        filter->setCaptureVolume(70);
        startThenClip(c.level);
        EXPECT_EQ(volumes(), c.announced);
        EXPECT_EQ(filter->ceiling(), c.ceiling);
    }
}

TEST_F(AutoAdjustTest, ClippingIsHandledAtMostOnceIn200MsAndRepeatsTheStaleCopy) {
    filter->setCaptureVolume(70);
    startThenClip(730.0);
    block(200ms, 32767, 730.0);
    EXPECT_EQ(volumes(), std::vector<int>({65}));
    EXPECT_EQ(filter->ceiling(), 95);
    block(1ms, 32767, 730.0);
    // The filter still holds 70, so it announces 70 - 5 = 65 again. The ceiling is its own state
    // and does drop a second time, from 95 to 90.
    EXPECT_EQ(volumes(), std::vector<int>({65, 65}));
    EXPECT_EQ(filter->ceiling(), 90);
}

TEST_F(AutoAdjustTest, AVolumeThatWouldFallBelow50TriesTheBoostFirst) {
    // 52 - 5 = 47 is under the floor of 50, so the volume is not simply lowered.
    filter->setCaptureVolume(52);
    startThenClip(730.0);
    EXPECT_TRUE(volumes().empty());  // no hardware boost: nothing
    EXPECT_TRUE(boosts().empty());

    filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
    filter->setCaptureVolume(52);
    // A maximum of 20 is below 30, so level 10 may go down to 10 - 10 = 0.
    withBoost(0, 20, 10, 10);
    startThenClip(730.0);
    EXPECT_EQ(boosts(), std::vector<int>({0}));
    EXPECT_EQ(volumes(), std::vector<int>({80}));
    EXPECT_EQ(rec.sequence(), std::vector<std::string>({kBoost, kVolume}));
    EXPECT_EQ(filter->ceiling(), 100);  // the boost step puts the ceiling back
}

TEST_F(AutoAdjustTest, AQuietWindowRaisesTheVolumeThroughTheBoostOrUpToTheCeiling) {
    filter->setCaptureVolume(95);
    block(0ms, 0);
    block(500ms, 0);
    EXPECT_TRUE(volumes().empty());  // the raise waits more than 500 ms
    block(1ms, 0);
    EXPECT_EQ(volumes(), std::vector<int>({100}));  // 95 + 10, capped

    rec.clear();
    filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
    filter->setCaptureVolume(95);
    // Half of 30 is 15, which rounds up to 20 in steps of 10, so level 10 may go up once. The
    // volume is then announced as 80, below the 95 it had.
    withBoost(0, 30, 10, 10);
    block(0ms, 0);
    block(501ms, 0);
    EXPECT_EQ(boosts(), std::vector<int>({20}));
    EXPECT_EQ(volumes(), std::vector<int>({80}));
}

TEST_F(AutoAdjustTest, AWindowPeakBelow16000RaisesAndTheCeilingCapsTheResult) {
    for (int32_t peak : {15999, 16000}) {
        SCOPED_TRACE(peak);
        rec.clear();
        filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
        filter->setCaptureVolume(98);
        // The clip also announces 98 - 5 = 93, which is why the recorder is cleared again below.
        startThenClip(730.0);  // ceiling 95; the clip fills the window
        ASSERT_EQ(filter->ceiling(), 95);
        rec.clear();
        block(300ms, 0);  // 501 ms: the full window is refused, then it resets
        EXPECT_TRUE(volumes().empty());
        // A raise is possible 1 ms after the reset, so clearing the window does not restart the
        // 500 ms wait. For 15999 the 98 is cut to the ceiling of 95: this branch can lower the
        // volume too.
        block(1ms, peak);
        if (peak == 15999) {
            EXPECT_EQ(volumes(), std::vector<int>({95}));  // raise 0, then the ceiling
        } else {
            EXPECT_TRUE(volumes().empty());
        }
    }
}

TEST_F(AutoAdjustTest, ABlockAtAnotherGainNeitherRaisesNorRecoversButTheWindowStillResets) {
    // NaN is tried as well because it compares unequal to every number, itself included.
    for (float gain : {1.25f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(gain);
        rec.clear();
        filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
        filter->setCaptureVolume(50);
        // 20000 is too loud for a raise but does not clip. Had it stayed in the window, the silent
        // block at 502 ms would be refused instead of giving 50 + 10 = 60.
        block(0ms, 20000, 0.0, gain);
        block(501ms, 0, 0.0, gain);
        EXPECT_TRUE(volumes().empty());
        block(1ms, 0);  // the loud window is gone: a raise of 10
        EXPECT_EQ(volumes(), std::vector<int>({60}));

        filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
        filter->setCaptureVolume(0);
        startThenClip(730.0);
        // 3000 ms is well past the recovery wait, so the ceiling staying at 95 is down to the
        // gain.
        block(3000ms, 0, 0.0, gain);
        EXPECT_EQ(filter->ceiling(), 95);
    }
}

TEST_F(AutoAdjustTest, AVolumeOfZeroIsNeverRaised) {
    filter->setCaptureVolume(0);
    block(0ms, 0);
    block(501ms, 0);
    block(501ms, 0);
    EXPECT_TRUE(volumes().empty());
}

TEST_F(AutoAdjustTest, TheCeilingRecoversFiveEveryTwoSeconds) {
    filter->setCaptureVolume(0);
    block(0ms, 0);  // the recovery clock starts here
    // At volume 0 nothing is announced, but the four clips still take the ceiling from 100 to 80.
    for (int i = 0; i < 4; ++i) block(201ms, 32767, 730.0);
    ASSERT_EQ(filter->ceiling(), 80);
    // The clips used up 804 ms, so this block lands exactly 2000 ms after the start. They have not
    // restarted the recovery wait, which must be passed, not just reached.
    block(2000ms - 4 * 201ms, 0);
    EXPECT_EQ(filter->ceiling(), 80);
    block(1ms, 0);
    EXPECT_EQ(filter->ceiling(), 85);
    block(2000ms, 0);
    EXPECT_EQ(filter->ceiling(), 85);
    block(1ms, 0);
    EXPECT_EQ(filter->ceiling(), 90);
    // The first two blocks give 95 and 100; the other two show that the ceiling stops there.
    for (int i = 0; i < 4; ++i) block(2001ms, 0);
    EXPECT_EQ(filter->ceiling(), 100);
}

TEST_F(AutoAdjustTest, BoostStepsFollowTheRangeAndTheLevelCopy) {
    // Direction 0 steps up, 1 steps down and 2 is refused. The announced value counts where a step
    // is expected and is ignored in refused rows. With a minimum of 5, 10 - 10 = 0 is refused and
    // not cut to 5.
    struct Case {
        int minimum, maximum, step, level, direction;
        bool stepped;
        int announced;
    } cases[] = {
        {0, 30, 10, 10, 0, true, 20},   // limit 15 rounds up to 20
        {0, 30, 10, 20, 0, false, 0},
        {0, 30, 10, 20, 1, true, 10},   // 20 > 15
        {0, 30, 10, 10, 1, false, 0},   // 10 <= 15
        {0, 20, 10, 10, 1, true, 0},    // below 30: down to the minimum
        {0, 20, 10, 0, 1, false, 0},
        {5, 20, 10, 10, 1, false, 0},   // would pass the minimum
        {0, 30, 10, 10, 2, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.maximum << " level " << c.level << " dir " << c.direction);
        rec.clear();
        // The wait between steps would otherwise carry over from one row to the next.
        filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
        withBoost(c.minimum, c.maximum, c.step, c.level);
        EXPECT_EQ(filter->adjustBoost(c.direction), c.stepped);
        EXPECT_EQ(boosts(), c.stepped ? std::vector<int>({c.announced}) : std::vector<int>());
    }
    rec.clear();
    filter = std::make_shared<AutoAdjustCaptureVolumeFilter>();
    filter->setBoostRange(0, 30, 10);
    EXPECT_FALSE(filter->adjustBoost(0));  // no hardware boost
    EXPECT_TRUE(boosts().empty());
}

TEST_F(AutoAdjustTest, BoostStepsAreTwoSecondsApartAndAStaleCopyIsAnnouncedAgain) {
    withBoost(0, 30, 10, 10);
    EXPECT_TRUE(filter->adjustBoost(0));  // the first step needs no wait
    clock.advance(2000ms);
    EXPECT_FALSE(filter->adjustBoost(0));
    filter->setBoostLevel(20);
    // Level 20 is above 15, so the range would allow a step down; the refusal shows that both
    // directions share one wait.
    EXPECT_FALSE(filter->adjustBoost(1));
    filter->setBoostLevel(10);
    clock.advance(1ms);
    EXPECT_TRUE(filter->adjustBoost(0));
    EXPECT_EQ(boosts(), std::vector<int>({20, 20}));
}

class AutoAdjustLateTickTest : public AutoAdjustTest {
protected:
    // This tick has its top bit set and is negative as a signed 32-bit number. A filter that has
    // not stepped yet must still allow its first step, so a signed difference from zero would not
    // do as the test for the wait.
    AutoAdjustLateTickTest() : AutoAdjustTest(0x90000000u) {}
};

TEST_F(AutoAdjustLateTickTest, AFirstStepDownIsAllowedAfterLongUptime) {
    withBoost(0, 30, 10, 20);
    EXPECT_TRUE(filter->adjustBoost(1));
    EXPECT_EQ(boosts(), std::vector<int>({10}));
}

}  // namespace
