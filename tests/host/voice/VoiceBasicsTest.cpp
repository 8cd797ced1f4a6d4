/*
 * Pins down the parts of the voice code that need no host or device: the text form of a GUID, the
 * configuration values and the arithmetic on blocks of 16-bit samples. The block tests turn sample
 * values into raw bytes, let a function work on those bytes, and turn them back to compare. The
 * configuration is shared by the whole process, so its test resets it at both ends.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/uibase/VoiceGuidText.h"
#include "host/voice/BlockProcessing.h"
#include "host/voice/VoiceConfig.h"

namespace {

using namespace ZefVoice;

// Goes through storeSample, so the tests need not know how a sample is laid out in the two bytes.
std::vector<char> samplesOf(const std::vector<int16_t>& values) {
    std::vector<char> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) Block::storeSample(bytes.data(), i, values[i]);
    return bytes;
}

// The way back from samplesOf. An odd last byte would be dropped by the division.
std::vector<int16_t> valuesOf(const std::vector<char>& bytes) {
    std::vector<int16_t> values(bytes.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) values[i] = Block::loadSample(bytes.data(), i);
    return values;
}

TEST(VoiceGuidText, RoundTripsInLowerCaseByteOrder) {
    GUID g;
    // Gives sixteen different bytes from a0 to cd, so a swapped pair or a reversed group would
    // show in the text.
    for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(0xA0 + i * 3);
    const std::string text = TextHelper::getVoiceDeviceGuidString(g);
    // The groups follow the bytes from first to last; no group is byte-swapped.
    EXPECT_EQ(text, "a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7cacd");
    EXPECT_EQ(TextHelper::getVoiceDeviceGUIDFromString(text), g);
    EXPECT_EQ(TextHelper::getVoiceDeviceGUIDFromString("A0A3A6A9-ACAF-B2B5-B8BB-BEC1C4C7CACD"), g);
    EXPECT_EQ(TextHelper::getVoiceDeviceGuidString(GUID()), "00000000-0000-0000-0000-000000000000");
}

TEST(VoiceGuidText, OtherTextGivesTheZeroGuid) {
    // Several of these, such as the one with the missing dash and the one in braces, are exactly
    // 36 characters long. A length check alone would let them through.
    const char* bad[] = {
        "",
        "a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7cac",     // short
        "a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7cacdd",   // long
        "a0a3a6a9acaf-b2b5-b8bb-bec1c4c7cacd0",    // dash missing
        "a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7cacg",    // not hex
        "{a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7ca}",    // braces
        "a0a3a6a9_acaf_b2b5_b8bb_bec1c4c7cacd",
    };
    for (const char* text : bad) EXPECT_TRUE(TextHelper::getVoiceDeviceGUIDFromString(text).isNull()) << text;
}

TEST(VoiceGuid, ComparesEveryByte) {
    GUID a, b;
    // The difference is put in the last byte and then in the first, so a comparison that stops
    // early or skips an end would fail.
    b.bytes[15] = 1;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    b.bytes[15] = 0;
    b.bytes[0] = 1;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.isNull());
    EXPECT_FALSE(b.isNull());
}

TEST(VoiceConfig, DefaultsCanBeChangedAndReset) {
    // Clears whatever earlier code in the same process may have set.
    voiceConfigReset();
    EXPECT_EQ(voiceConfigGetInt("default_hardward_boost_value"), 0);
    EXPECT_EQ(voiceConfigGetInt("auto_adjust_priority"), 20);
    EXPECT_TRUE(voiceConfigGetBool("auto_adjust_active"));
    EXPECT_EQ(voiceConfigGetInt("voice_capture_amplitude_priority"), 10);
    EXPECT_EQ(voiceConfigGetInt("voice_render_amplitude_priority"), 10);
    // An unknown key is no error: it reads as 0 or false, just like a key that holds that value.
    EXPECT_EQ(voiceConfigGetInt("no_such_key"), 0);
    EXPECT_FALSE(voiceConfigGetBool("no_such_key"));

    voiceConfigSetInt("auto_adjust_priority", 5);
    voiceConfigSetBool("auto_adjust_active", false);
    EXPECT_EQ(voiceConfigGetInt("auto_adjust_priority"), 5);
    EXPECT_FALSE(voiceConfigGetBool("auto_adjust_active"));
    voiceConfigReset();
    EXPECT_EQ(voiceConfigGetInt("auto_adjust_priority"), 20);
    EXPECT_TRUE(voiceConfigGetBool("auto_adjust_active"));
}

TEST(VoiceBlock, SizeIsTwentyMillisecondsOfTheRow) {
    // Rate times channels over 50: 24000 / 50 = 480, 48000 * 2 / 50 = 1920 and 44100 * 2 / 50 =
    // 1764. Samples of both channels are counted, and a rate of 0 gives an empty block.
    EXPECT_EQ(Block::samplesPerBlock(AudioFormat{24000, 1, 1, 1, -1, 40}), 480u);
    EXPECT_EQ(Block::samplesPerBlock(AudioFormat{48000, 2, 1, 1, 96000, 40}), 1920u);
    EXPECT_EQ(Block::samplesPerBlock(AudioFormat{44100, 2, 0, 0, -1, 40}), 1764u);
    EXPECT_EQ(Block::samplesPerBlock(AudioFormat{0, 1, 0, 0, 0, 0}), 0u);
}

TEST(VoiceBlock, GainSaturatesAndMuteSilences) {
    // Gain is in percent. At 125, 1000 becomes 1250, while both extremes stop at 32767 and -32767.
    // At 100, -32768 passes unchanged. At 50, 1001 becomes 500 and -3 becomes -1, so fractions are
    // cut towards zero. Mute wins over the gain.
    struct Case {
        int gain;
        bool mute;
        std::vector<int16_t> in, out;
    } cases[] = {
        {100, false, {1000, -1000, 32767, -32768}, {1000, -1000, 32767, -32768}},
        {125, false, {1000, -1000, 32767, -32768}, {1250, -1250, 32767, -32767}},
        {50, false, {1001, -1001, 2, -3}, {500, -500, 1, -1}},
        {0, false, {1000, -1000}, {0, 0}},
        {150, true, {1000, -1000}, {0, 0}},
    };
    for (const auto& c : cases) {
        auto bytes = samplesOf(c.in);
        Block::applyGainAndMute(bytes.data(), c.in.size(), c.gain, c.mute);
        EXPECT_EQ(valuesOf(bytes), c.out) << "gain " << c.gain << " mute " << c.mute;
    }
}

TEST(VoiceBlock, RecordHoldsPeakLevelAndGain) {
    auto square = samplesOf({32767, -32767, 32767, -32767});
    // The gain goes in as a percentage and is recorded as a factor, 125 as 1.25.
    auto info = Block::measure(square.data(), 4, 125);
    EXPECT_EQ(info.peak, 32767);
    EXPECT_GT(info.level, 999.0);
    EXPECT_FLOAT_EQ(info.gain, 1.25f);

    auto lowest = samplesOf({-32768, 0});
    // The magnitude of -32768 is 32768, one more than a 16-bit sample can hold, so the peak is
    // kept at 32767.
    EXPECT_EQ(Block::measure(lowest.data(), 2, 100).peak, 32767);

    auto quiet = samplesOf({0, 0, 0});
    info = Block::measure(quiet.data(), 3, 100);
    EXPECT_EQ(info.peak, 0);
    EXPECT_EQ(info.level, 0.0);
    // An empty block may come with a null pointer; nothing is read and the level is 0.
    EXPECT_EQ(Block::measure(nullptr, 0, 100).level, 0.0);
}

TEST(VoiceBlock, MixSaturatesAndVolumeScales) {
    auto dst = samplesOf({30000, -30000, 100});
    auto src = samplesOf({30000, -30000, -50});
    Block::mixInto(dst.data(), src.data(), 3);
    // 60000 and -60000 are held at the ends of the 16-bit range. Here the lower end is -32768, not
    // the -32767 that the gain stops at.
    EXPECT_EQ(valuesOf(dst), (std::vector<int16_t>{32767, -32768, 50}));

    auto v = samplesOf({1000, -1000});
    Block::applyVolume(v.data(), 2, 30, false);
    EXPECT_EQ(valuesOf(v), (std::vector<int16_t>{300, -300}));
    // Works on the 300 and -300 left by the call before; mute silences them even at full volume.
    Block::applyVolume(v.data(), 2, 100, true);
    EXPECT_EQ(valuesOf(v), (std::vector<int16_t>{0, 0}));
}

TEST(VoiceBlock, OrderIsAscendingPriorityThenAddingOrder) {
    struct E {
        int priority;
        size_t order;
    };
    // The second number is the position in the list. INT_MIN goes first, then 5; the three entries
    // at 10 keep their order 1, 2, 6, and the two at 20 keep 0, 4. An unstable sort could break
    // this.
    std::vector<E> entries = {{20, 0}, {10, 1}, {10, 2}, {INT_MIN, 3}, {20, 4}, {5, 5}, {10, 6}};
    Block::orderByPriority(entries);
    std::vector<size_t> got;
    for (const auto& e : entries) got.push_back(e.order);
    EXPECT_EQ(got, (std::vector<size_t>{3, 5, 1, 2, 6, 0, 4}));
}

}  // namespace
