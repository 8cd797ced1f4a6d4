// The per-block loops against straightforward sample-by-sample forms of the same arithmetic, on
// the values where saturating code goes wrong: both 16-bit limits, gains that overflow 16 and 32
// bits, negative gains, mute, lengths around the vector width and unaligned buffers.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/voice/BlockProcessing.h"

namespace {

using namespace ZefVoice;

// Both limits are inclusive and low must not exceed high. The arguments are 64 bits wide, so the
// caller's sum or product is still exact when it gets here.
int64_t clampWide(int64_t v, int64_t low, int64_t high) { return v < low ? low : (v > high ? high : v); }

// The product cannot overflow: the largest, -32768 times INT_MIN, is 2^46. Division drops the
// fraction toward zero, so -99 at gain 125 gives -123. The lower limit is -32767, so -32768 at
// gain 101 becomes -33095 and then -32767. Gain 100 skips the step altogether, which lets -32768
// through unchanged.
void referenceGain(std::vector<int16_t>& s, int gain, bool mute) {
    for (int16_t& v : s) {
        if (mute) {
            v = 0;
        } else if (gain != 100) {
            v = static_cast<int16_t>(clampWide(static_cast<int64_t>(v) * gain / 100, -32767, 32767));
        }
    }
}

// Peak is the largest magnitude and level the root mean square on a scale where 32768 is 1000. The
// gain is only reported, as 1.25 for 125, and never applied to the samples. Since the test
// compares levels bit for bit, the order of the floating-point operations matters.
captureDataInfo_t referenceMeasure(const std::vector<int16_t>& s, int gain) {
    captureDataInfo_t info;
    int64_t peak = 0;
    double sum = 0.0;
    for (int16_t v : s) {
        // Widened before the sign is dropped, because 32768 does not fit in 16 bits. The result is
        // capped at 32767 below.
        peak = std::max<int64_t>(peak, std::llabs(v));
        sum += static_cast<double>(v) * v;
    }
    info.peak = static_cast<int32_t>(std::min<int64_t>(peak, 32767));
    // An empty block has level 0; without this case the division would be 0 by 0 and give NaN.
    info.level = s.empty() ? 0.0 : 1000.0 * std::sqrt(sum / static_cast<double>(s.size())) / 32768.0;
    info.gain = static_cast<float>(gain) / 100.0f;
    return info;
}

// Clamps to the full 16-bit range, down to -32768, unlike the gain step. src must hold at least as
// many samples as dst.
void referenceMix(std::vector<int16_t>& dst, const std::vector<int16_t>& src) {
    for (size_t i = 0; i < dst.size(); ++i)
        dst[i] = static_cast<int16_t>(clampWide(static_cast<int64_t>(dst[i]) + src[i], -32768, 32767));
}

// Volume only attenuates: from 100 upwards the samples stay as they are, and zero or less is
// silence. Since no magnitude can grow, no clamp is needed. -99 at volume 50 gives -49.
void referenceVolume(std::vector<int16_t>& s, int volume, bool mute) {
    for (int16_t& v : s) {
        if (mute || volume <= 0) {
            v = 0;
        } else if (volume < 100) {
            v = static_cast<int16_t>(static_cast<int64_t>(v) * volume / 100);
        }
    }
}

// Edge values first, then a deterministic spread over the whole range.
std::vector<int16_t> samples(size_t count, uint32_t seed) {
    static const int16_t kEdges[] = {-32768, 32767, -32767, 0, 1, -1, 327, -328, 16384, -16384, 100, -99};
    std::vector<int16_t> s(count);
    // Unsigned arithmetic wraps by definition, so the same seed gives the same samples on every
    // platform and a failure can be repeated.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        // The table has 12 entries, so the index runs through 16 positions: 12 take an edge value
        // and 4 a generated one. The seed shifts the start, so two blocks with different seeds
        // line up different edges.
        const size_t edge = (i + seed) % (sizeof kEdges / sizeof kEdges[0] + 4);
        // Takes the upper half of the state, since the low bits of such a generator repeat after
        // short periods.
        s[i] = edge < sizeof kEdges / sizeof kEdges[0] ? kEdges[edge] : static_cast<int16_t>(x >> 16);
    }
    return s;
}

// The samples in a byte buffer that starts `offset` bytes into its allocation.
struct Bytes {
    // The extra byte at the end is a guard. The vector starts zeroed and no sample is stored
    // there, so a loop that writes past the block changes it. An odd offset puts the samples at
    // odd places within the allocation.
    Bytes(const std::vector<int16_t>& s, size_t offset) : raw(offset + 2 * s.size() + 1), at(offset) {
        for (size_t i = 0; i < s.size(); ++i) Block::storeSample(data(), i, s[i]);
    }
    char* data() { return raw.data() + at; }
    std::vector<int16_t> values(size_t count) {
        std::vector<int16_t> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = Block::loadSample(data(), i);
        return v;
    }
    std::vector<char> raw;
    size_t at;
};

// Zero must do nothing, and the lengths on both sides of 8, 16 and 32 leave remainders for the end
// of a vector loop.
const size_t kLengths[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 480, 961};

TEST(VoiceBlockArithmetic, GainAndMuteMatchTheWideForm) {
    // Some of these sit right at the 32-bit limit: -32768 times -65535 still fits, while -32768
    // times -65536 is 2^31, one more than an int can hold. 32767 times 100000 is far past it.
    const int gains[] = {0,      1,     50,      99,     100,   101,   125,     200,     1000,
                         32767,  65535, 65536,   100000, -1,    -100,  -150,    -65535,  -65536,
                         INT_MAX, INT_MIN};
    for (size_t length : kLengths) {
        for (int gain : gains) {
            for (bool mute : {false, true}) {
                const std::vector<int16_t> in = samples(length, static_cast<uint32_t>(length));
                std::vector<int16_t> expected = in;
                referenceGain(expected, gain, mute);
                // Odd lengths also start at an odd offset, so both alignments are covered without
                // another loop.
                Bytes bytes(in, length % 2);
                Block::applyGainAndMute(bytes.data(), length, gain, mute);
                ASSERT_EQ(bytes.values(length), expected) << "length " << length << " gain " << gain << " mute " << mute;
                // Nothing past the block is touched.
                ASSERT_EQ(bytes.raw.back(), 0) << "length " << length << " gain " << gain;
            }
        }
    }
}

TEST(VoiceBlockArithmetic, RecordMatchesTheSampleBySampleForm) {
    struct Case {
        std::string name;
        std::vector<int16_t> in;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"lone lowest", {-32768}},
        {"lowest among small", {3, -32768, 5, 32766}},
        {"highest", {0, 32767, -32767}},
        {"all lowest", std::vector<int16_t>(480, -32768)},
        {"all highest", std::vector<int16_t>(481, 32767)},
        {"negative only", {-5, -9, -2}},
        {"silence", std::vector<int16_t>(480, 0)},
    };
    for (size_t length : kLengths) cases.push_back({"spread " + std::to_string(length), samples(length, 7)});
    for (const Case& c : cases) {
        // The same samples must give the same record whether or not they are aligned.
        for (size_t offset : {0, 1}) {
            Bytes bytes(c.in, offset);
            // The gain of 125 must show up in the record only; peak and level describe the samples
            // as they stand.
            const captureDataInfo_t got = Block::measure(bytes.data(), c.in.size(), 125);
            const captureDataInfo_t want = referenceMeasure(c.in, 125);
            EXPECT_EQ(got.peak, want.peak) << c.name;
            EXPECT_EQ(got.level, want.level) << c.name;  // bit for bit, not nearly
            EXPECT_EQ(got.gain, want.gain) << c.name;
        }
    }
}

// The longest block whose sum of squares is summed in integers: every square at its largest,
// so the sum reaches 2^53 exactly, plus a mixed block of the same length and one past it.
TEST(VoiceBlockArithmetic, RecordOfTheLongestBlocksMatches) {
    // 2^23 samples with squares of at most 2^30 add up to at most 2^53. Up to there a double holds
    // every whole number, so an integer sum and the reference's sum of doubles agree exactly.
    const size_t longest = size_t(1) << 23;
    for (const std::vector<int16_t>& in : {std::vector<int16_t>(longest, -32768), samples(longest, 3),
                                           samples(longest + 1, 5)}) {
        Bytes bytes(in, 0);
        const captureDataInfo_t got = Block::measure(bytes.data(), in.size(), 100);
        const captureDataInfo_t want = referenceMeasure(in, 100);
        EXPECT_EQ(got.peak, want.peak) << in.size();
        EXPECT_EQ(got.level, want.level) << in.size();
    }
}

TEST(VoiceBlockArithmetic, MixAndVolumeMatchTheWideForm) {
    for (size_t length : kLengths) {
        const std::vector<int16_t> a = samples(length, 11);
        const std::vector<int16_t> b = samples(length, 12);
        std::vector<int16_t> expected = a;
        referenceMix(expected, b);
        // The two buffers are aligned differently, so the loop cannot assume that source and
        // destination share an alignment.
        Bytes dst(a, 1);
        Bytes src(b, 0);
        Block::mixInto(dst.data(), src.data(), length);
        ASSERT_EQ(dst.values(length), expected) << "mix, length " << length;

        // Goes past both ends: -1 must act like 0, and 101 like 100.
        for (int volume : {-1, 0, 1, 33, 50, 99, 100, 101}) {
            for (bool mute : {false, true}) {
                std::vector<int16_t> want = a;
                referenceVolume(want, volume, mute);
                Bytes bytes(a, length % 2);
                Block::applyVolume(bytes.data(), length, volume, mute);
                ASSERT_EQ(bytes.values(length), want) << "length " << length << " volume " << volume << " mute " << mute;
            }
        }
    }
}

// Both limits against each other: the sums that leave 16 bits in either direction.
TEST(VoiceBlockArithmetic, MixSaturatesAtBothLimits) {
    const std::vector<int16_t> a = {32767, -32768, 32767, -32768, 1, -1, 16384, -16384, 0};
    const std::vector<int16_t> b = {32767, -32768, -32768, 32767, 32767, -32768, 16384, -16385, -32768};
    Bytes dst(a, 0);
    Bytes src(b, 1);
    // For example, 16384 + 16384 is 32768 and becomes 32767, and -16384 - 16385 is -32769 and
    // becomes -32768. 32767 - 32768 is -1 and must not be clamped, and 0 - 32768 lands on the
    // limit itself.
    Block::mixInto(dst.data(), src.data(), a.size());
    EXPECT_EQ(dst.values(a.size()), (std::vector<int16_t>{32767, -32768, -1, -1, 32767, -32768, 32767, -32768, -32768}));
}

}  // namespace
