// contrast, dcshift, overdrive, earwax and divide through the program: the
// shaper's fixed points, the offset and its limiter, the harmonics of the
// distortion, the filter's impulse response, the quotients; argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using samples_t = std::vector<int32_t>;
// Shorthands for turning samples into the raw bytes the program reads and its raw output back into
// samples.
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

// Runs the program once, in the constructor, and keeps the exit status, the messages and the
// decoded output. It checks nothing itself, so a test should look at the status before it indexes
// `out`, which may be empty after a failure.
struct shape_run {
    zt::scratch_dir dir;
    zt::run_result result;
    samples_t out;

    shape_run(const samples_t& in, unsigned channels, std::vector<std::string> effect, int rate = 8000)
    {
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        // Raw samples have no header, so rate and channel count are given as options. Multichannel
        // input must already be interleaved.
        std::vector<std::string> args = {"-t", "s32", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                         dir.file("in.s32"), "-t", "s32", "-"};
        // The words go straight after the output name, which lets a test put an option such as -V3
        // ahead of the effect.
        args.insert(args.end(), effect.begin(), effect.end());
        result = zt::run("zuv", args);
        out = samples_of(result.out);
    }
};

bool has(const zt::run_result& r, const std::string& text)
{
    return r.err.find(text) != std::string::npos;
}

samples_t sine(size_t n, double hz, double amplitude, double rate = 8000)
{
    samples_t v;
    // The amplitude must stay within the 32-bit range, since the rounded value is cast without
    // clipping.
    for (size_t i = 0; i < n; ++i)
        v.push_back((int32_t)std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return v;
}

// ---------------------------------------------------------------- contrast

TEST(Contrast, BendsThroughTheSineShaper)
{
    const samples_t in = {0, INT32_MIN, INT32_MAX, 1 << 30, -(1 << 30), 123456789};
    shape_run plain(in, 1, {"contrast", "0"});
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    // Full scale is a quarter turn; half scale sin(pi/4).
    EXPECT_EQ(plain.out[0], 0);
    // The shaper scales its sine by INT32_MAX, so the most negative input comes out one step short
    // of INT32_MIN.
    EXPECT_EQ(plain.out[1], -INT32_MAX);
    EXPECT_EQ(plain.out[2], INT32_MAX);
    // The cast truncates toward zero, as the expected output does; rounding here could differ by
    // one.
    EXPECT_EQ(plain.out[3], (int32_t)(std::sqrt(0.5) * INT32_MAX));
    EXPECT_EQ(plain.out[4], -plain.out[3]);

    // The default enhancement (75, so 0.1) raises the middle of the range
    // and leaves full scale where it was.
    shape_run enhanced(in, 1, {"contrast"});
    // The angle is the sample times pi / 2^32, so 1 << 30 gives pi/4. The enhancement term is
    // sin(4b) = sin(pi), practically zero, so this point hardly moves. The sample 123456789 does:
    // its angle of about 0.090 grows to about 0.126, which is why it is used in the comparisons
    // below.
    const double b = (1 << 30) * std::numbers::pi / 4294967296.0;
    EXPECT_EQ(enhanced.out[3], (int32_t)(std::sin(b + 0.1 * std::sin(4 * b)) * INT32_MAX));
    EXPECT_EQ(enhanced.out[2], INT32_MAX);
    EXPECT_GT(enhanced.out[5], plain.out[5]);
    shape_run hundred(in, 1, {"contrast", "100"});
    EXPECT_GT(hundred.out[5], enhanced.out[5]);

    // A number out of range names the parameter, while a word or a surplus argument gets the usage
    // line.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"contrast", "101"}, "contrast: parameter `contrast' must be between 0 and 100"},
             {{"contrast", "x"}, "contrast: usage: [enhancement (75)]"},
             {{"contrast", "50", "50"}, "contrast: usage: [enhancement (75)]"}}) {
        shape_run bad(in, 1, args);
        EXPECT_EQ(bad.result.status, 1);
        EXPECT_TRUE(has(bad.result, message)) << bad.result.err;
    }
}

// ----------------------------------------------------------------- dcshift

double mean(const samples_t& v)
{
    // Summing in double avoids the overflow that 32-bit samples would soon cause. The vector must
    // not be empty.
    double sum = 0;
    for (int32_t s : v)
        sum += s;
    return sum / (double)v.size();
}

TEST(Dcshift, MovesTheMeanByTheAskedAmount)
{
    shape_run zero({0, 0}, 1, {"dcshift", "0.1"});
    // 0.1 of 2^31 is 214748364.8, rounded to the nearest sample value.
    EXPECT_EQ(zero.out, (samples_t{214748365, 214748365}));

    const samples_t in = sine(8000, 50, 5e8);
    // Even the shift of 0.5 leaves room for the sine, 1.07e9 + 5e8 being below 2.15e9, so nothing
    // clips and the mean moves by the full amount. The tolerance of 1 covers rounding each sample.
    for (double shift : {0.1, -0.25, 0.5}) {
        shape_run run(in, 1, {"dcshift", std::to_string(shift)});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(mean(run.out) - mean(in), shift * 2147483648.0, 1) << shift;
    }

    // Beyond full scale the samples clip, and the clips are counted.
    shape_run loud(in, 1, {"dcshift", "0.9"});
    EXPECT_EQ(*std::max_element(loud.out.begin(), loud.out.end()), INT32_MAX);
    EXPECT_TRUE(has(loud.result, "dcshift clipped")) << loud.result.err;

    // A shift of zero takes the effect out of the chain, so the samples pass unchanged. The notice
    // needs the higher verbosity to appear.
    shape_run none({1, 2}, 1, {"-V3", "dcshift", "0"});
    EXPECT_EQ(none.out, (samples_t{1, 2}));
    EXPECT_TRUE(has(none.result, "dcshift: has no effect in this configuration")) << none.result.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dcshift"}, {"dcshift", "x"}, {"dcshift", "0.1", "x"}}) {
        shape_run bad({1}, 1, args);
        EXPECT_EQ(bad.result.status, 1);
        EXPECT_TRUE(has(bad.result, "dcshift: usage: shift [ limitergain ]")) << bad.result.err;
    }
}

// Above the threshold, 2147483647 x (1 - (|shift| - gain)), samples on the
// side of the shift are squeezed by the limiter's gain and shifted; the rest
// are only shifted.
TEST(Dcshift, LimiterTakesThePeaksOnTheSideOfTheShift)
{
    // With these arguments the threshold is about 2040109465: two of the five inputs lie above it,
    // and 1 << 30 lies below.
    const double threshold = 2147483647 * 0.95;
    const samples_t in = {0, 1 << 30, 2100000000, INT32_MAX, -2100000000};
    shape_run run(in, 1, {"dcshift", "0.1", "0.05"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // The limiter path works with 2147483647 and truncates, so silence becomes 214748364, one less
    // than the rounded result of the plain shift above.
    const double shift = 0.1 * 2147483647;
    EXPECT_EQ(run.out[0], (int32_t)shift);
    EXPECT_EQ(run.out[1], (int32_t)((1 << 30) + shift));
    EXPECT_EQ(run.out[4], (int32_t)(-2100000000 + shift));
    // 2100000000 lies above the threshold: limited, and still beyond full scale.
    EXPECT_GT(2100000000, threshold);
    EXPECT_EQ(run.out[2], INT32_MAX);
    EXPECT_EQ(run.out[3], INT32_MAX);
    // Two of five samples were limited: 2100000000 and INT32_MAX.
    EXPECT_TRUE(has(run.result, "dcshift: DCSHIFT limited 2 values (40 percent).")) << run.result.err;
    EXPECT_TRUE(has(run.result, "dcshift clipped 2 samples")) << run.result.err;

    // A negative shift limits the negative peaks only.
    shape_run down(in, 1, {"dcshift", "-0.1", "0.05"});
    // Here -2100000000 is the one sample beyond the threshold on the negative side, 1 of 5. The
    // large positive samples are merely shifted.
    EXPECT_TRUE(has(down.result, "DCSHIFT limited 1 values (20 percent).")) << down.result.err;
    EXPECT_EQ(down.out[2], (int32_t)(2100000000 - shift));
}

// --------------------------------------------------------------- overdrive

// The level of the k-th harmonic of `hz` (a whole number of periods).
double harmonic(const samples_t& v, double hz, int k, double rate = 8000)
{
    // Multiplying by a rotating phase and averaging picks out one frequency. Over whole periods
    // the other harmonics cancel; a broken period would leak into the result. A sine of amplitude
    // A gives A/2, so results are meant to be compared with each other.
    std::complex<double> sum = 0;
    for (size_t i = 0; i < v.size(); ++i)
        sum += (double)v[i] * std::polar(1.0, -2 * std::numbers::pi * k * hz * i / rate);
    return std::abs(sum) / (double)v.size();
}

TEST(Overdrive, RaisesOddHarmonicsAndColourAddsEvenOnes)
{
    const samples_t in = sine(8000, 100, 1e9);
    shape_run driven(in, 1, {"overdrive", "20", "0"});
    ASSERT_EQ(driven.result.status, 0) << driven.result.err;
    // Skip the high-pass filter's settling.
    const samples_t settled(driven.out.begin() + 4000, driven.out.end());
    // Both halves hold 4000 samples, exactly 50 periods of 100 Hz at 8000 Hz, as `harmonic`
    // requires.
    const samples_t in_settled(in.begin() + 4000, in.end());
    // The input is checked first to have practically no third harmonic, so what the output shows
    // must come from the distortion. With colour 0 the curve is symmetric and the second harmonic
    // stays near zero.
    const double fundamental = harmonic(settled, 100, 1);
    EXPECT_LT(harmonic(in_settled, 100, 3), fundamental * 1e-6);
    EXPECT_GT(harmonic(settled, 100, 3), fundamental * 0.1);
    EXPECT_GT(harmonic(settled, 100, 5), fundamental * 0.03);
    EXPECT_LT(harmonic(settled, 100, 2), fundamental * 1e-3);

    shape_run coloured(in, 1, {"overdrive"});
    const samples_t coloured_settled(coloured.out.begin() + 4000, coloured.out.end());
    EXPECT_GT(harmonic(coloured_settled, 100, 2), harmonic(coloured_settled, 100, 1) * 0.01);

    // The first samples follow the formula step by step.
    shape_run first({1 << 29, 1 << 29}, 1, {"overdrive", "0.001", "0"});
    // x is 2^29 / 2^31 = 0.25 and the gain is almost 1, so d is about 0.2448 and the first output
    // about 0.125 + 0.1836 = 0.3086 of full scale. A gain of 0 can't be used, as it disables the
    // effect.
    const double gain = std::pow(10, 0.001 / 20), x = 0.25, d = x * gain - std::pow(x * gain, 3) / 3;
    EXPECT_EQ(first.out[0], (int32_t)std::lround((x * 0.5 + d * 0.75) * 2147483648.0));
    // The second input equals the first, so the high-pass filter sees no change and its output
    // just decays by 0.995.
    EXPECT_EQ(first.out[1], (int32_t)std::lround((x * 0.5 + d * 0.995 * 0.75) * 2147483648.0));
}

TEST(Overdrive, RefusesBadArguments)
{
    shape_run none({1, 2}, 1, {"-V3", "overdrive", "0"});
    EXPECT_EQ(none.out, (samples_t{1, 2}));
    EXPECT_TRUE(has(none.result, "overdrive: has no effect in this configuration")) << none.result.err;
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"overdrive", "20", "150"}, "overdrive: parameter `colour' must be between 0 and 100"},
             {{"overdrive", "101"}, "overdrive: parameter `gain' must be between 0 and 100"},
             {{"overdrive", "20", "20", "20"}, "overdrive: usage: [gain [colour]]"},
             {{"overdrive", "loud"}, "overdrive: usage: [gain [colour]]"}}) {
        shape_run bad({1}, 1, args);
        EXPECT_EQ(bad.result.status, 1);
        EXPECT_TRUE(has(bad.result, message)) << bad.result.err;
    }
}

// ------------------------------------------------------------------ earwax

TEST(Earwax, ImpulseResponseIsTheFilterOverInterleavedSamples)
{
    // A tap's index is its delay in interleaved samples, so even taps act on the same channel and
    // odd taps cross to the other.
    static const int filt[64] = {4,   -6, 4,  -11, -1, -5,  3,  3,  -2,  5,   -5, 0,  9,   1,   6,  3,
                                 -4,  -1, -5, -3,  -2, -5,  -7, 1,  6,   -7,  30, -29, 12, -3,  -11, 4,
                                 -3,  7,  -20, 23, 2,  0,   1,  -6, -14, -5,  15, -18, 6,  7,   15, -10,
                                 -14, 22, -7, -2,  -4, 9,   6,  -12, 6,  -6,  0,  -11, 0,  -5,  4,  0};
    // A click on the right channel: the taps alternate between channels.
    samples_t in(200, 0);
    // The extra 63 shows when the division happens. Dividing first gives exactly 1000000 and a
    // first output of 4000000; multiplying by 4 first would give 4000003.
    in[1] = 64 * 1000000 + 63;  // the taps hold the input divided by 64, truncated
    shape_run run(in, 2, {"earwax"}, 44100);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.out.size(), in.size());
    EXPECT_EQ(run.out[0], 0);
    // The click sits at index 1, so output 1 + n is tap n: right channel for even n, left for odd
    // n. After 64 outputs it has left the delay line.
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(run.out[1 + n], filt[n] * 1000000) << n;
    for (size_t n = 65; n < run.out.size(); ++n)
        EXPECT_EQ(run.out[n], 0) << n;

    for (const auto& [rate, channels] : std::vector<std::pair<int, unsigned>>{{48000, 2}, {44100, 1}}) {
        shape_run refused({1, 2}, channels, {"earwax"}, rate);
        // Unsuitable audio is found when the effect starts and ends with status 2, while a surplus
        // argument ends with status 1.
        EXPECT_EQ(refused.result.status, 2);
        EXPECT_TRUE(has(refused.result, "earwax: works only with stereo audio sampled at 44100Hz (i.e. CDDA)"))
            << refused.result.err;
    }
    shape_run arguments({1, 2}, 2, {"earwax", "1"}, 44100);
    EXPECT_EQ(arguments.result.status, 1);
    EXPECT_TRUE(has(arguments.result, "earwax: this effect takes no parameters")) << arguments.result.err;
}

// ------------------------------------------------------------------ divide

TEST(Divide, DividesLaterChannelsByTheFirst)
{
    // Four stereo frames, the first channel being the divisor as a fraction of full scale: 1000 /
    // 0.5 = 2000 and 1000 / -0.25 = -4000. The second frame divides by zero and repeats the last
    // quotient, 2000. The fourth divides full scale by 1/2048 and clips. The first channel passes
    // unchanged.
    shape_run run({1073741824, 1000, 0, 5, -536870912, 1000, 1 << 20, INT32_MAX}, 2, {"divide"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out, (samples_t{1073741824, 2000, 0, 2000, -536870912, -4000, 1 << 20, INT32_MAX}));
    EXPECT_TRUE(has(run.result, "divide clipped 1 samples")) << run.result.err;

    // With one channel there is nothing to divide, so the samples come out as they went in.
    shape_run mono({1, -2, 3}, 1, {"divide"});
    EXPECT_EQ(mono.out, (samples_t{1, -2, 3}));

    // Each later channel keeps its own last quotient: at the zero divisor they repeat 200 and
    // -200, not a shared value.
    shape_run three({1 << 30, 100, -100, 0, 1, 1}, 3, {"divide"});
    EXPECT_EQ(three.out, (samples_t{1 << 30, 200, -200, 0, 200, -200}));
}

}  // namespace
