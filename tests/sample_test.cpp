// Sample conversions, precision rules and the encodings table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zuv.h"

namespace {

// clips is the count after one conversion that starts from 0. The 32-bit unsigned rows reach
// 0xFFFFFFFF, so expected needs a 64-bit long.
struct IntCase {
    unsigned bits;
    zuv_sample_t sample;
    long expected;
    unsigned clips;
};

TEST(SampleToInteger, RoundsTiesUpAndClipsOnlyAtTheTop)
{
    // The codes follow from adding half of the last kept step and dropping the low bits. At 8 bits
    // the half is 0x00800000: 0x7F7FFFFF becomes 0x7FFFFFFF, code 127, and one more would
    // overflow, so it is held at 127 and counted. A negative tie goes up, -0x00800000 to 0. At 32
    // bits nothing is dropped, so even the top is exact.
    const IntCase signed_cases[] = {
        {8, 0x7F7FFFFF, 127, 0},
        {8, 0x7F800000, 127, 1},
        {8, ZUV_SAMPLE_MAX, 127, 1},
        {8, ZUV_SAMPLE_MIN, -128, 0},
        {8, 0x00800000, 1, 0},
        {8, -0x00800000, 0, 0},
        {8, -0x00800001, -1, 0},
        {16, 0x7FFF7FFF, 32767, 0},
        {16, 0x7FFF8000, 32767, 1},
        {16, 0x8000, 1, 0},
        {16, 0x7FFF, 0, 0},
        {16, ZUV_SAMPLE_MIN, -32768, 0},
        {24, 0x7FFFFF7F, 8388607, 0},
        {24, 0x7FFFFF80, 8388607, 1},
        {24, 0x80, 1, 0},
        {24, ZUV_SAMPLE_MIN, -8388608, 0},
        {32, ZUV_SAMPLE_MAX, ZUV_SAMPLE_MAX, 0},
        {32, ZUV_SAMPLE_MIN, ZUV_SAMPLE_MIN, 0},
    };
    for (const IntCase& c : signed_cases) {
        zuv_uint64_t clips = 0;
        EXPECT_EQ(ZUV_SAMPLE_TO_SIGNED(c.bits, c.sample, clips), c.expected)
            << c.bits << " bits, sample " << c.sample;
        EXPECT_EQ(clips, c.clips) << c.bits << " bits, sample " << c.sample;
    }

    // The unsigned code is the signed one moved up by half the range: at 8 bits sample 0 gives
    // 0x80, and the lowest sample 0. Rounding and clipping stay as above, so 0x7FFFFF80 at 24 bits
    // still clips.
    const IntCase unsigned_cases[] = {
        {8, 0, 0x80, 0},
        {8, ZUV_SAMPLE_MAX, 0xFF, 1},
        {8, ZUV_SAMPLE_MIN, 0, 0},
        {16, 0, 0x8000, 0},
        {16, ZUV_SAMPLE_MAX, 0xFFFF, 1},
        {16, ZUV_SAMPLE_MIN, 0, 0},
        {24, 0, 0x800000, 0},
        {24, 0x7FFFFF80, 0xFFFFFF, 1},
        {32, 0, 0x80000000L, 0},
        {32, ZUV_SAMPLE_MAX, 0xFFFFFFFFL, 0},
    };
    for (const IntCase& c : unsigned_cases) {
        zuv_uint64_t clips = 0;
        EXPECT_EQ((long)ZUV_SAMPLE_TO_UNSIGNED(c.bits, c.sample, clips), c.expected)
            << c.bits << " bits, sample " << c.sample;
        EXPECT_EQ(clips, c.clips) << c.bits << " bits, sample " << c.sample;
    }
}

// Widening shifts the code into the top bits: 24-bit 0x7FFFFF becomes 0x7FFFFF00. Unsigned codes
// lose half the range first, so 16-bit 0xFFFF is 0x7FFF and then 0x7FFF0000.
TEST(IntegerToSample, IsExact)
{
    EXPECT_EQ(ZUV_SIGNED_TO_SAMPLE(24, (zuv_int32_t)0xFF800000), ZUV_SAMPLE_MIN);  // 0x800000 sign-extended
    EXPECT_EQ(ZUV_SIGNED_TO_SAMPLE(24, 0x7FFFFF), 0x7FFFFF00);
    EXPECT_EQ(ZUV_SIGNED_TO_SAMPLE(8, -128), ZUV_SAMPLE_MIN);
    EXPECT_EQ(ZUV_SIGNED_TO_SAMPLE(16, 1), 0x10000);
    EXPECT_EQ(ZUV_SIGNED_TO_SAMPLE(32, -5), -5);
    EXPECT_EQ(ZUV_UNSIGNED_TO_SAMPLE(8, 0x80), 0);
    EXPECT_EQ(ZUV_UNSIGNED_TO_SAMPLE(8, 0), ZUV_SAMPLE_MIN);
    EXPECT_EQ(ZUV_UNSIGNED_TO_SAMPLE(16, 0xFFFF), 0x7FFF0000);
    EXPECT_EQ(ZUV_UNSIGNED_TO_SAMPLE(32, 0xFFFFFFFFu), ZUV_SAMPLE_MAX);

    // Every 16-bit code survives the trip out and back.
    for (int x = -32768; x <= 32767; ++x) {
        zuv_uint64_t clips = 0;
        // The top code widens to 0x7FFF0000, below the 0x7FFF8000 where clipping starts, so no
        // code may add to clips.
        ASSERT_EQ(ZUV_SAMPLE_TO_SIGNED(16, ZUV_SIGNED_TO_SAMPLE(16, x), clips), x);
        ASSERT_EQ(clips, 0u);
    }
}

// value is a fraction of full scale in the two FloatToSample tests and a number of sample steps in
// the RoundClipCount test.
struct FloatCase {
    double value;
    zuv_sample_t expected;
    unsigned clips;
};

TEST(FloatToSample, DoubleRoundsHalfAwayFromZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1.0 scales to 2^31, one past the largest sample, yet is held there without counting as a
    // clip. -1.0000000003 scales to -2147483648.64, which rounds below the lowest sample and does
    // count. A NaN of either sign gives 0 and no clip.
    const FloatCase cases[] = {
        {1.0, ZUV_SAMPLE_MAX, 0},
        {1.0000001, ZUV_SAMPLE_MAX, 1},
        {-1.0, ZUV_SAMPLE_MIN, 0},
        {-1.0000000003, ZUV_SAMPLE_MIN, 1},
        {0.5, 1073741824, 0},
        {1.5 / 2147483648.0, 2, 0},
        {-1.5 / 2147483648.0, -2, 0},
        {0.49 / 2147483648.0, 0, 0},
        {inf, ZUV_SAMPLE_MAX, 1},
        {-inf, ZUV_SAMPLE_MIN, 1},
        {nan, 0, 0},
        {-nan, 0, 0},
    };
    for (const FloatCase& c : cases) {
        zuv_uint64_t clips = 0;
        EXPECT_EQ(ZUV_FLOAT_64BIT_TO_SAMPLE(c.value, clips), c.expected) << c.value;
        EXPECT_EQ(clips, c.clips) << c.value;
    }
}

TEST(FloatToSample, SingleTruncatesTowardZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FloatCase cases[] = {
        {0.5, 1073741824, 0},
        {1.0, ZUV_SAMPLE_MAX, 0},
        {1.5, ZUV_SAMPLE_MAX, 1},
        {-1.0, ZUV_SAMPLE_MIN, 0},
        {-1.5, ZUV_SAMPLE_MIN, 1},
        {-0.25, -536870912, 0},
        {nan, 0, 0},
    };
    for (const FloatCase& c : cases) {
        zuv_uint64_t clips = 0;
        EXPECT_EQ(ZUV_FLOAT_32BIT_TO_SAMPLE((float)c.value, clips), c.expected) << c.value;
        EXPECT_EQ(clips, c.clips) << c.value;
    }
}

TEST(SampleToFloat, SingleRoundsToRepresentableValues)
{
    zuv_uint64_t clips = 0;
    // A float has 24 significant bits, so the result is a multiple of 128 steps, as if by adding
    // 64 and clearing 7 bits. The largest sample would pass the top that way: it gives 1.0 and
    // counts a clip.
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(ZUV_SAMPLE_MAX, clips), 1.0f);
    EXPECT_EQ(clips, 1u);
    // From here the count runs on through the calls below, which must not add to it. 0x7FFFFFBF is
    // the largest sample that does not clip: plus 64 it is 0x7FFFFFFF, then 0x7FFFFF80.
    clips = 0;
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(0x7FFFFFBF, clips), 0x7FFFFF80 / 2147483648.0f);
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(ZUV_SAMPLE_MIN, clips), -1.0f);
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(1073741824, clips), 0.5f);
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(64, clips), 128 / 2147483648.0f);  // tie rounds upward
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_32BIT(63, clips), 0.0f);
    EXPECT_EQ(clips, 0u);
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_64BIT(ZUV_SAMPLE_MIN), -1.0);
    EXPECT_EQ(ZUV_SAMPLE_TO_FLOAT_64BIT(1), 1.0 / 2147483648.0);

    // Every float result converts back to the sample it was rounded to.
    for (zuv_sample_t s : {ZUV_SAMPLE_MIN, -123456789, -128, 0, 128, 987654321, 0x7FFFFF80}) {
        const float f = ZUV_SAMPLE_TO_FLOAT_32BIT(s, clips);
        // For -123456789, adding 64 and clearing 7 bits gives -123456768, the nearest multiple of
        // 128.
        EXPECT_EQ(ZUV_FLOAT_32BIT_TO_SAMPLE(f, clips), (s + 64) & ~127) << s;
    }
    EXPECT_EQ(clips, 0u);
}

TEST(RoundClipCount, CountsFromHalfAboveTheTop)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Clipping is judged after rounding: 2147483647.4 rounds to the top sample, 2147483647.5 to
    // one above. Ties go away from zero, so -2147483648.5 falls below the bottom. 1e300 fits no
    // integer type, so the range has to be tested before converting.
    const FloatCase cases[] = {
        {2147483647.4, ZUV_SAMPLE_MAX, 0},
        {2147483647.5, ZUV_SAMPLE_MAX, 1},
        {-2147483648.4, ZUV_SAMPLE_MIN, 0},
        {-2147483648.5, ZUV_SAMPLE_MIN, 1},
        {2.5, 3, 0},
        {-2.5, -3, 0},
        {-0.4, 0, 0},
        {1e300, ZUV_SAMPLE_MAX, 1},
        {nan, 0, 0},
    };
    for (const FloatCase& c : cases) {
        zuv_uint64_t clips = 0;
        EXPECT_EQ(ZUV_ROUND_CLIP_COUNT(c.value, clips), c.expected) << c.value;
        EXPECT_EQ(clips, c.clips) << c.value;
    }
}

TEST(Precision, FollowsEncodingAndSize)
{
    // A precision of 0 means that the encoding does not come in that size: 12 bits work signed but
    // not unsigned. Floats count their significand and a sign, 24 + 1 and 53 + 1. Codings such as
    // GSM and Vorbis expect a size of 0. The values 30 and 99 lie past the table and must give 0
    // too.
    struct Case {
        zuv_encoding_t encoding;
        unsigned bits;
        unsigned precision;
    } cases[] = {
        {ZUV_ENCODING_SIGN2, 0, 0},       {ZUV_ENCODING_SIGN2, 12, 12},
        {ZUV_ENCODING_SIGN2, 32, 32},     {ZUV_ENCODING_SIGN2, 33, 0},
        {ZUV_ENCODING_UNSIGNED, 12, 0},   {ZUV_ENCODING_UNSIGNED, 24, 24},
        {ZUV_ENCODING_FLAC, 16, 16},      {ZUV_ENCODING_WAVPACK, 20, 0},
        {ZUV_ENCODING_FLOAT, 32, 25},     {ZUV_ENCODING_FLOAT, 64, 54},
        {ZUV_ENCODING_FLOAT, 16, 0},      {ZUV_ENCODING_WAVPACKF, 32, 25},
        {ZUV_ENCODING_FLOAT_TEXT, 0, 54}, {ZUV_ENCODING_FLOAT_TEXT, 8, 0},
        {ZUV_ENCODING_HCOM, 8, 8},        {ZUV_ENCODING_ULAW, 8, 14},
        {ZUV_ENCODING_ALAW, 8, 13},       {ZUV_ENCODING_ALAW, 16, 0},
        {ZUV_ENCODING_G721, 4, 12},       {ZUV_ENCODING_OKI_ADPCM, 4, 12},
        {ZUV_ENCODING_G723, 3, 8},        {ZUV_ENCODING_G723, 5, 14},
        {ZUV_ENCODING_G723, 4, 0},        {ZUV_ENCODING_CL_ADPCM, 3, 8},
        {ZUV_ENCODING_CL_ADPCM, 0, 0},    {ZUV_ENCODING_CL_ADPCM16, 4, 13},
        {ZUV_ENCODING_IMA_ADPCM, 4, 13},  {ZUV_ENCODING_MS_ADPCM, 4, 14},
        {ZUV_ENCODING_DPCM, 7, 7},        {ZUV_ENCODING_DWVW, 12, 12},
        {ZUV_ENCODING_DSD, 1, 1},         {ZUV_ENCODING_DWVWN, 0, 16},
        {ZUV_ENCODING_GSM, 0, 16},        {ZUV_ENCODING_GSM, 8, 0},
        {ZUV_ENCODING_VORBIS, 0, 16},     {ZUV_ENCODING_OPUS, 0, 16},
        {ZUV_ENCODING_CVSD, 1, 16},       {ZUV_ENCODING_CVSD, 0, 0},
        {ZUV_ENCODING_MP3, 0, 0},         {ZUV_ENCODING_UNKNOWN, 16, 0},
        {(zuv_encoding_t)30, 16, 0},      {(zuv_encoding_t)99, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zuv_precision(c.encoding, c.bits), c.precision) << c.encoding << "/" << c.bits;
}

TEST(Encodings, TableAndDefaults)
{
    const zuv_encodings_info_t* info = zuv_get_encodings_info();
    EXPECT_STREQ(info[ZUV_ENCODING_UNKNOWN].name, "n/a");
    EXPECT_STREQ(info[ZUV_ENCODING_FLOAT_TEXT].desc, "Floating Point (text) PCM");
    EXPECT_STREQ(info[ZUV_ENCODING_MP3].desc, "MPEG audio (layer I, II or III)");
    EXPECT_STREQ(info[ZUV_ENCODING_DSD].desc, "Direct Stream Digital");
    EXPECT_EQ(info[ZUV_ENCODING_ULAW].flags, zuv_encodings_lossy1);
    EXPECT_EQ(info[ZUV_ENCODING_GSM].flags, zuv_encodings_lossy2);
    EXPECT_EQ(info[ZUV_ENCODING_DWVW].flags, zuv_encodings_none);
    EXPECT_EQ(ZUV_ENCODINGS, 30);

    zuv_encodinginfo_t e{};
    // These three are set before the call because the initialiser must leave them alone; it fills
    // in the reverse options and the compression.
    e.encoding = ZUV_ENCODING_SIGN2;
    e.bits_per_sample = 16;
    e.opposite_endian = zuv_true;
    zuv_init_encodinginfo(&e);
    EXPECT_EQ(e.encoding, ZUV_ENCODING_SIGN2);
    EXPECT_EQ(e.bits_per_sample, 16u);
    EXPECT_EQ(e.opposite_endian, zuv_true);
    EXPECT_EQ(e.reverse_bytes, zuv_option_default);
    EXPECT_EQ(e.reverse_nibbles, zuv_option_default);
    EXPECT_EQ(e.reverse_bits, zuv_option_default);
    EXPECT_TRUE(std::isinf(e.compression) && e.compression > 0);
}

}  // namespace
