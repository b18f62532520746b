// synth and tremolo through the program: every wave shape and sweep against
// its formula worked out here, the combine modes on a known input, channel
// assignment, keys, lengths, headroom, the noises' statistics (with numpy),
// the plucked string, and the argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace
{

// Fixing the element type lets plain int32_t vectors be passed by name. The two are a pair, for
// writing input files and for reading the program's output back.
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

// The largest 32-bit sample. A wave of -1 therefore becomes -2147483647, one above the lowest
// value the type holds.
constexpr double full_scale = 2147483647.;
constexpr double two_pi = 6.283185307179586476925286766559;

// Halves away from zero, as the output sample is made.
int32_t to_sample(double value)
{
    // Half is added away from zero and the fraction then dropped, so 2.5 gives 3 and -2.5 gives
    // -3. The clamp must come before the cast, since converting a double beyond the range of
    // int32_t is undefined.
    return (int32_t)std::clamp(std::trunc(value + (value < 0 ? -.5 : .5)), -2147483648.,
                               full_scale);
}

// Runs zuv with a null input (or the given 32-bit samples) at rate and
// channels, writing 32-bit raw to standard output.
struct synth_run {
    zt::scratch_dir dir;
    zt::run_result result;
    // Samples as the program wrote them, interleaved: frame t of channel c is at t * channels + c.
    // Left empty when the run writes no audio.
    std::vector<int32_t> out;

    // By default -R is passed, which makes the noise repeatable. The pluck test passes an empty
    // list instead, to show that its output repeats without it. The input is read during
    // construction, and the pointer is not kept.
    synth_run(double rate, unsigned channels, const std::vector<std::string>& effects,
              const std::vector<int32_t>* input = nullptr,
              const std::vector<std::string>& options = {"-R"})
    {
        std::vector<std::string> args = options;
        // The rate is cut to whole Hz on its way to the command line, so a fractional rate would
        // not match the formulas.
        for (const std::string& a : {std::string("-r"), std::to_string((long)rate),
                                     std::string("-c"), std::to_string(channels)})
            args.push_back(a);
        // The rate and channel options above describe whichever input follows, so they also set
        // the format of a tone made from the null input.
        if (input) {
            zt::write_file(dir.file("in.s32"), bytes_of(*input));
            args.push_back("-t");
            args.push_back("s32");
            args.push_back(dir.file("in.s32"));
        } else {
            args.push_back("-n");
        }
        for (const char* a : {"-t", "s32", "-"})
            args.push_back(a);
        args.insert(args.end(), effects.begin(), effects.end());
        result = zt::run("zuv", args);
        out = samples_of(result.out);
    }
};

// Runs of spaces yield no empty words. When no further space is found, end becomes the text's
// size, and pos moves past it to finish the loop.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find(' ', pos), text.size());
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Floor rather than truncation keeps the result in [0, 1) for negative values as well: -0.25 gives
// 0.75.
double fraction(double v)
{
    return v - std::floor(v);
}

// ------------------------------------------------------------- wave shapes

struct shape_case {
    const char* args;                      // after "synth 80s" at 8000 Hz, mono
    double tolerance;                      // in sample units
    std::function<double(double x)> wave;  // of the cycle position
    // The offset is a fraction of full scale and the phase a fraction of a cycle, whereas the
    // arguments in args are in percent: "50 25" stands for .5 and .25.
    double freq, offset, phase;
};

// Rises from -1 to 1 up to p1, holds until p2, falls to -1 at p3 and stays there. With x in [0,
// 1), equal points skip their segment, so neither a p1 of 0 nor p2 equal to p3 leads to a division
// by zero. For .1, .5, .6 the wave crosses zero at x = .05 and x = .55.
double trapezium(double x, double p1, double p2, double p3)
{
    if (x < p1)
        return 2 * x / p1 - 1;
    if (x < p2)
        return 1;
    if (x < p3)
        return 1 - 2 * (x - p2) / (p3 - p2);
    return -1;
}

// Here p2 sets the depth as a part of 200 dB: .5 gives a = 1e-5 and .2 gives a = .01. The wave
// climbs from 2a - 1 at the start of the cycle to exactly 1 at p1, then falls back along the
// mirrored curve.
double exp_wave(double x, double p1, double p2)
{
    const double a = std::pow(10., -200 * p2 / 20);
    const double rise = std::log(1 / a);
    return x < p1 ? 2 * a * std::exp(rise * x / p1) - 1
                  : 2 * a * std::exp(rise * (1 - x) / (1 - p1)) - 1;
}

TEST(SynthShapes, EachWaveMatchesItsFormula)
{
    // Points left out of a trapezium depend on those given: none gives .1, .5, .6; 20 alone gives
    // .2, .3, .5; 70 alone gives .7, .7, 1; and 10 with 40 ends at 1. The piecewise linear shapes
    // must match to the last bit, while those using sin or exp may differ by a unit or two.
    const shape_case cases[] = {
        {"sine 440", 1, [](double x) { return std::sin(two_pi * x); }, 440, 0, 0},
        {"sine 100 50 25", 1, [](double x) { return std::sin(two_pi * x); }, 100, .5, .25},
        {"sine 1k -20", 1, [](double x) { return std::sin(two_pi * x); }, 1000, -.2, 0},
        {"square 300", 0, [](double x) { return x < .5 ? 1. : -1.; }, 300, 0, 0},
        {"square 1000 0 0 25", 0, [](double x) { return x < .25 ? 1. : -1.; }, 1000, 0, 0},
        {"sawtooth 300 0 10", 0, [](double x) { return 2 * x - 1; }, 300, 0, .1},
        {"triangle 300", 0, [](double x) { return x < .5 ? 4 * x - 1 : 1 - 4 * (x - .5); }, 300, 0,
         0},
        {"triangle 250 0 0 20", 0,
         [](double x) { return x < .2 ? 2 * x / .2 - 1 : 1 - 2 * (x - .2) / .8; }, 250, 0, 0},
        {"trapezium 300", 0, [](double x) { return trapezium(x, .1, .5, .6); }, 300, 0, 0},
        {"trapetz 300 0 0 20", 0, [](double x) { return trapezium(x, .2, .3, .5); }, 300, 0, 0},
        {"trapezium 300 0 0 70", 0, [](double x) { return trapezium(x, .7, .7, 1); }, 300, 0, 0},
        {"trapezium 300 0 0 10 40", 0, [](double x) { return trapezium(x, .1, .4, 1); }, 300, 0, 0},
        {"exp 300", 2, [](double x) { return exp_wave(x, .5, .5); }, 300, 0, 0},
        {"exp 200 0 0 30 20", 2, [](double x) { return exp_wave(x, .3, .2); }, 200, 0, 0},
    };
    const double rate = 8000;
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.args);
        // The s suffix counts samples, so this is 80 samples and not 80 seconds.
        std::vector<std::string> args = {"synth", "80s"};
        for (const std::string& w : words(c.args))
            args.push_back(w);
        synth_run run(rate, 1, args);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), 80u);
        for (size_t t = 0; t < run.out.size(); ++t) {
            // The phase is in cycles, so it is added before the whole cycles are removed.
            const double x = fraction(c.freq * t / rate + c.phase);
            // The swing shrinks by the size of the offset to keep the peak within full scale: an
            // offset of .5 leaves .5, and the wave runs from 0 to 1.
            const double e = c.offset + c.wave(x) * (1 - std::fabs(c.offset));
            ASSERT_NEAR(run.out[t], to_sample(e * full_scale), c.tolerance) << "t=" << t;
        }
    }
}

// ------------------------------------------------------------------ sweeps

TEST(SynthSweeps, PhaseFollowsTheSweepLaw)
{
    // T is the sweep's length in samples, the 0.5 s given to synth at 8000 Hz. k is the natural
    // logarithm of the frequency ratio 11.
    const double rate = 8000, T = 4000, f1 = 100, f2 = 1100;
    const double k = std::log(f2 / f1);
    struct sweep_case {
        const char* freq;
        // Cycles completed by sample t, the integral of the frequency over time. A colon changes
        // the frequency linearly, which gives a squared term; a plus changes it with the square of
        // the time, which gives a cubed one. For 100:1100 the end is at 50 + 250 = 300 cycles,
        // matching a mean of 600 Hz for half a second. The slash form does not start at phase zero
        // but at f1 * T / (rate * k), about 20.85 cycles.
        std::function<double(double t)> cycles;
    } cases[] = {
        {"100:1100", [&](double t) { return f1 * t / rate + (f2 - f1) * t * t / (2 * T * rate); }},
        {"100+1100",
         [&](double t) { return f1 * t / rate + (f2 - f1) * t * t * t / (3 * T * T * rate); }},
        {"1100+100",
         [&](double t) { return f2 * t / rate - (f2 - f1) * t * t * t / (3 * T * T * rate); }},
        {"100/1100", [&](double t) { return f1 * T / (rate * k) * std::exp(k * t / T); }},
    };
    for (const sweep_case& c : cases) {
        SCOPED_TRACE(c.freq);
        synth_run run(rate, 1, {"synth", "0.5", "sine", c.freq});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), (size_t)T);
        // Every seventh sample is compared, within about 4295 units of the 32-bit range.
        for (size_t t = 0; t < run.out.size(); t += 7)
            ASSERT_NEAR(run.out[t], full_scale * std::sin(two_pi * fraction(c.cycles(t))),
                        2e-6 * full_scale)
                << "t=" << t;
    }
}

// Frequency from the rising zero crossings in a window of samples.
double crossings_per_second(const std::vector<int32_t>& s, size_t from, size_t to, double rate,
                            size_t step = 1, size_t channel = 0)
{
    // The window bounds from and to count frames, and step is the number of channels, so i * step
    // + channel picks one channel out of interleaved data.
    size_t first = 0, last = 0, count = 0;
    // Starts one past from because each test looks back one sample.
    for (size_t i = from + 1; i < to; ++i)
        if (s[(i - 1) * step + channel] < 0 && s[i * step + channel] >= 0) {
            if (!count)
                first = i;
            last = i;
            ++count;
        }
    // The first and last crossing enclose count - 1 whole periods, which avoids an error from
    // partial cycles at the window's edges. Fewer than two crossings give 0.
    return count > 1 ? (count - 1) * rate / (double)(last - first) : 0;
}

TEST(SynthSweeps, ExponentialCycleSweepEndsAtItsFrequencies)
{
    const double rate = 48000;
    synth_run run(rate, 2, {"synth", "3", "sine", "300-3300"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.out.size(), 2u * 144000);
    // With one set of arguments both channels carry the same tone, so measuring the left one is
    // enough below.
    for (size_t i = 0; i < run.out.size(); i += 2)
        ASSERT_EQ(run.out[i], run.out[i + 1]) << "frame " << i / 2;
    // A window of 2400 frames is a sixtieth of the sweep, so its middle lies 1/120 of the way in.
    // The average frequency there is near 300 * 11^(1/120), about 306 Hz, rather than 300. The
    // last window is the mirror case, at about 3235 Hz.
    EXPECT_NEAR(crossings_per_second(run.out, 0, 2400, rate, 2), 300 * std::pow(11., 1. / 120), 4);
    EXPECT_NEAR(crossings_per_second(run.out, 141600, 144000, rate, 2),
                3300 / std::pow(11., 1. / 120), 40);
    // Halfway through, an exponential sweep is at the geometric mean.
    EXPECT_NEAR(crossings_per_second(run.out, 70800, 73200, rate, 2), std::sqrt(300. * 3300), 15);
}

// ----------------------------------------------------------- combine modes

TEST(SynthCombine, EachModeJoinsToneAndInput)
{
    std::vector<int32_t> input;
    // As 37 and 29 share no factor, all 29 values from -14 to 14 turn up. The largest product is
    // 1400000014, which still fits in 32 bits.
    for (int t = 0; t < 64; ++t)
        input.push_back((t * 37 % 29 - 14) * 100000001);
    struct combine_case {
        const char* mode;
        // Takes the tone e in the range -1 to 1 and the input i in sample units, and returns
        // sample units. With e = -.6, amod scales the input by (-.6 + 1) / 2 = .2, while fmod
        // multiplies by -.6 and so also inverts it.
        std::function<double(double e, double i)> join;
    } cases[] = {
        {"create", [](double e, double) { return e * full_scale; }},
        {"mix", [](double e, double i) { return (e * full_scale + i) / 2; }},
        {"amod", [](double e, double i) { return (e + 1) * i / 2; }},
        {"fmod", [](double e, double i) { return e * i; }},
    };
    for (const combine_case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A square with an offset gives e = 0.6 or -0.2: no rounding ties to hide behind.
        synth_run run(8000, 1, {"synth", "square", c.mode, "500", "20"}, &input);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), input.size());
        for (size_t t = 0; t < input.size(); ++t) {
            // One cycle is 16 samples: the first eight have e = .2 + .8 = 1 and the next eight e =
            // .2 - .8 = -.6.
            const double e = .2 + (fraction(500. * t / 8000) < .5 ? 1 : -1) * .8;
            ASSERT_EQ(run.out[t], to_sample(c.join(e, input[t]))) << "t=" << t;
        }
    }
}

// ------------------------------------------------------ channels and keys

TEST(SynthChannels, SetsAreAssignedCyclicallyAndMasterNumbersApply)
{
    // Two sets for three channels, so the third channel starts again with the square. The -50
    // before the first type is a master offset: the square, which names none, takes it over, while
    // the sawtooth's own 0 and 50 replace the master numbers.
    synth_run run(8000, 3, {"synth", "40s", "-50", "square", "1000", "sawtooth", "500", "0", "50"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.out.size(), 120u);
    for (size_t t = 0; t < 40; ++t) {
        const double square = fraction(1000. * t / 8000) < .5 ? 1 : -1;
        const double saw = 2 * fraction(500. * t / 8000 + .5) - 1;
        // An offset of -.5 leaves a swing of .5, so the square moves between 0 and negative full
        // scale.
        ASSERT_EQ(run.out[3 * t], to_sample((-.5 + square * .5) * full_scale)) << t;
        ASSERT_EQ(run.out[3 * t + 1], to_sample(saw * full_scale)) << t;
        ASSERT_EQ(run.out[3 * t + 2], run.out[3 * t]) << t;
    }
}

TEST(SynthChannels, KeysAndNotesGiveTheirFrequencies)
{
    // A percent sign counts semitones from the A at 440 Hz, so %12 is 880. With -j the intervals
    // are whole-number ratios in the given key: %7 becomes 3/2, or 660 Hz, and %4 becomes 5/4, or
    // 550 Hz, where equal temperament would give about 659.3 and 554.4.
    struct key_case {
        std::vector<std::string> args;
        double freq;
    } cases[] = {
        {{"synth", "100s", "sine", "%12"}, 880},
        {{"synth", "100s", "sine", "C5"}, 440 * std::pow(2., 3. / 12)},
        {{"synth", "100s", "sine", "0.25k"}, 250},
        {{"synth", "-j", "0", "100s", "sine", "%7"}, 660},
        {{"synth", "-j", "A", "100s", "sine", "%4"}, 550},
        // E is the major third of C, C itself in equal temperament.
        {{"synth", "-n", "-j", "C", "100s", "sine", "%-5"}, 440 * std::pow(2., -9. / 12) * 5 / 4},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.args.back());
        synth_run run(8000, 1, c.args);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), 100u);
        for (size_t t = 0; t < 100; ++t)
            ASSERT_NEAR(run.out[t], full_scale * std::sin(two_pi * fraction(c.freq * t / 8000)),
                        1e-6 * full_scale)
                << t;
    }
}

// ----------------------------------------------------------------- lengths

TEST(SynthLength, DurationAsTimeOrSamplesOrFromTheInput)
{
    // At 8000 Hz, 0.01 s is 80 samples and 0:0.005 is 40. The forms may be added: 10s+0.001 is 10
    // + 8 = 18.
    struct length_case {
        std::vector<std::string> args;
        size_t frames;
    } cases[] = {
        {{"synth", "25s", "sine"}, 25},
        {{"synth", "0.01", "sine"}, 80},
        {{"synth", "0:0.005", "square"}, 40},
        {{"synth", "10s+0.001", "sine"}, 18},
        // Without a duration the synth runs as long as its input.
        {{"synth", "sine", "300", "trim", "0", "33s"}, 33},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        synth_run run(8000, 2, c.args);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        // The duration is in frames, so two channels double the number of samples written.
        EXPECT_EQ(run.out.size(), 2 * c.frames);
    }
    // 123 frames of stereo. The values do not matter, only how many there are.
    std::vector<int32_t> input(2 * 123, 1000);
    synth_run from_input(8000, 2, {"synth", "sine", "300"}, &input);
    ASSERT_EQ(from_input.result.status, 0) << from_input.result.err;
    EXPECT_EQ(from_input.out.size(), input.size());
}

// ---------------------------------------------------------------- headroom

// An output of 16 bits takes its rounding room from the published gain, so a
// full-scale square then reaches -32767, where without headroom it clips.
TEST(SynthHeadroom, OutputNarrowingLowersThePublishedGain)
{
    for (bool no_headroom : {false, true}) {
        SCOPED_TRACE(no_headroom ? "-n" : "with headroom");
        zt::scratch_dir dir;
        // The first -n is the null input and belongs to the program; the one added below comes
        // after the word synth and is the effect's own option.
        std::vector<std::string> args = {"-R", "-r", "8000", "-c", "1",    "-n",
                                         "-D", "-t", "s16",  "-",  "synth"};
        if (no_headroom)
            args.push_back("-n");
        for (const char* a : {"8s", "square", "1000"})
            args.push_back(a);
        const zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Eight samples of two bytes, one full cycle of the square at 1000 Hz.
        ASSERT_EQ(r.out.size(), 16u);
        std::vector<int16_t> s(8);
        memcpy(s.data(), r.out.data(), 16);
        // Samples 0 to 3 are the high half of the cycle and 4 to 7 the low half, so one sample of
        // each is enough to see both levels.
        EXPECT_EQ(s[0], 32767);
        EXPECT_EQ(s[4], no_headroom ? -32768 : -32767);
        // The clipping message must appear exactly when the headroom is turned off: both its
        // absence and its presence are checked.
        EXPECT_EQ(r.err.find("clipped") != std::string::npos, no_headroom) << r.err;
    }
}

// ------------------------------------------------------------------- noise

TEST(SynthNoise, WhiteNoiseIsTheSharedGeneratorsSequence)
{
    synth_run run(8000, 1, {"synth", "6s", "whitenoise"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.out.size(), 6u);
    uint32_t state = 0;  // -R starts the generator from 0
    for (size_t t = 0; t < 6; ++t) {
        // Unsigned arithmetic wraps at 2^32, which is the generator's modulus. From 0 the first
        // state is 1013904223; read as a signed number and divided by 2^31, it gives a first
        // sample of about .472 of full scale.
        state = state * 1664525u + 1013904223u;
        EXPECT_EQ(run.out[t], to_sample((int32_t)state / 2147483648. * full_scale)) << t;
    }
    // The short name must select the same noise, and a second run with -R must start the sequence
    // afresh.
    synth_run again(8000, 1, {"synth", "6s", "noise"});
    EXPECT_EQ(again.out, run.out);
}

// Gives the script its samples as s, scaled to the range -1 to 1, and returns what it prints. A
// failure to start Python yields an empty or partial text, which the caller notices when it scans
// for four numbers.
std::string numpy_check(const zt::scratch_dir& dir, const std::string& script,
                        const std::vector<int32_t>& samples)
{
    zt::write_file(dir.file("noise.s32"), bytes_of(samples));
    zt::write_file(dir.file("check.py"),
                   "import sys, numpy as np\n"
                   "s = np.fromfile(sys.argv[1], dtype='<i4').astype(np.float64) / 2147483647.\n" +
                       script);
    FILE* pipe = popen(
        ("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("noise.s32")).c_str(), "r");
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe))
        out += buf;
    if (pipe)
        pclose(pipe);
    return out;
}

// Mean, standard deviation, lag-1 correlation and the power ratio between
// the 100-200 Hz and 1600-3200 Hz bands of a periodogram.
const char* const s_noise_stats =
    "f = np.abs(np.fft.rfft(s)) ** 2\n"
    "hz = np.fft.rfftfreq(len(s), 1 / 8000.)\n"
    "low = f[(hz >= 100) & (hz < 200)].sum()\n"
    "high = f[(hz >= 1600) & (hz < 3200)].sum()\n"
    "print('%.6f %.6f %.6f %.6f' % (s.mean(), s.std(), np.corrcoef(s[:-1], s[1:])[0, 1],"
    " 10 * np.log10(low / high)))\n";

TEST(SynthNoise, NoiseColoursHaveTheirStatistics)
{
    // Python with numpy is a condition of this test, not its subject, so the test is skipped
    // without it.
    if (system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    struct noise_case {
        const char* type;
        // Uniform noise over -1 to 1 has a deviation of 1/sqrt(3), about .577, and the triangular
        // kind 1/sqrt(6), about .408. A band 16 times wider puts white noise at 10*log10(1/16),
        // about -12 dB.
        double std_lo, std_hi, corr_lo, corr_hi, db_lo, db_hi;  // band ratio in dB
    } cases[] = {
        // Equal power per Hz: the upper band is 16 times wider.
        {"whitenoise", .57, .585, -.02, .02, -13, -11},
        {"tpdfnoise", .40, .415, -.02, .02, -13, -11},
        // Equal power per octave.
        {"pinknoise", .15, .3, .7, .9, -1.5, 1.5},
        // Power falls 6 dB per octave: 12 dB over the four octaves between the bands.
        {"brownnoise", .05, 1, .99, 1, 9, 15},
    };
    for (const noise_case& c : cases) {
        SCOPED_TRACE(c.type);
        synth_run run(8000, 1, {"synth", "80000s", c.type});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), 80000u);
        const std::string stats = numpy_check(run.dir, s_noise_stats, run.out);
        double mean, std, corr, db;
        ASSERT_EQ(sscanf(stats.c_str(), "%lf %lf %lf %lf", &mean, &std, &corr, &db), 4) << stats;
        // Brown noise is a running sum that wanders slowly, so its mean over ten seconds need not
        // be near zero.
        if (strcmp(c.type, "brownnoise")) {
            EXPECT_NEAR(mean, 0, .05);
        }
        EXPECT_GE(std, c.std_lo);
        EXPECT_LE(std, c.std_hi);
        EXPECT_GE(corr, c.corr_lo);
        EXPECT_LE(corr, c.corr_hi);
        EXPECT_GE(db, c.db_lo);
        EXPECT_LE(db, c.db_hi);
        // The full length is compared, so a generator that drifted apart late in the sequence
        // would be noticed.
        synth_run again(8000, 1, {"synth", "80000s", c.type});
        EXPECT_EQ(again.out, run.out) << "-R makes the noise repeatable";
    }
}

// ------------------------------------------------------------------- pluck

TEST(SynthPluck, StringRingsAtItsPitchAndDecays)
{
    // Pluck accepts rates from 44100 to 48000, so the 8000 Hz of the other tests will not do.
    const double rate = 44100;
    // Phase 0 seeds the excitation from its parameters: the same without -R.
    synth_run run(rate, 1, {"synth", "1", "pluck", "A2"}, nullptr, {});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.out.size(), 44100u);
    synth_run again(rate, 1, {"synth", "1", "pluck", "A2"}, nullptr, {});
    EXPECT_EQ(again.out, run.out);

    // Converted to double because products of 32-bit samples would overflow integer arithmetic of
    // the same width.
    std::vector<double> s(run.out.begin(), run.out.end());
    auto rms = [&](size_t from, size_t to) {
        double sum = 0;
        for (size_t i = from; i < to; ++i)
            sum += s[i] * s[i];
        return std::sqrt(sum / (double)(to - from));
    };
    // The first tenth of a second must be clearly audible, and the last tenth must have fallen to
    // less than half of its level.
    EXPECT_GT(rms(0, 4410), 0.05 * full_scale);
    EXPECT_LT(rms(39690, 44100), rms(0, 4410) / 2);

    // The strongest self-similarity lies one period (rate / 110 samples) on.
    size_t best_lag = 0;
    double best = -1e300;
    for (size_t lag = 200; lag < 800; ++lag) {
        double sum = 0;
        // The same 10000 samples are used for each lag, so the sums can be compared directly.
        // Starting at 2000 leaves out the very beginning of the note.
        for (size_t i = 2000; i < 12000; ++i)
            sum += s[i] * s[i + lag];
        if (sum > best)
            best = sum, best_lag = lag;
    }
    EXPECT_NEAR((double)best_lag, rate / 110, 2);

    // With a phase the excitation comes from the shared generator instead.
    synth_run shared(rate, 1, {"synth", "1", "pluck", "A2", "0", "10"});
    ASSERT_EQ(shared.result.status, 0) << shared.result.err;
    EXPECT_NE(shared.out, run.out);
}

// ----------------------------------------------------------------- tremolo

TEST(Tremolo, MultipliesByASineBetweenOneAndOneLessDepth)
{
    // A constant input makes the output a picture of the gain. 400 samples are half a cycle at 10
    // Hz, from the top of the sine down to its lowest point.
    std::vector<int32_t> input(400, 1000000000);
    for (double depth : {100., 40., 25.}) {
        SCOPED_TRACE(depth);
        std::vector<std::string> args = {"tremolo", "10"};
        // A depth of 40 is left out of the arguments, which checks it as the default.
        if (depth != 40)
            args.push_back(std::to_string((int)depth));
        synth_run run(8000, 1, args, &input);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), input.size());
        // The middle of the gain's range. Depth 40 gives .8 with a swing of .2, so the gain moves
        // between .6 and 1; depth 100 reaches down to 0.
        const double offset = 1 - depth / 200;
        for (size_t t = 0; t < input.size(); ++t) {
            const double e =
                offset + std::sin(two_pi * fraction(10. * t / 8000 + .25)) * (1 - offset);
            ASSERT_NEAR(run.out[t], e * input[t], 1) << t;
        }
        EXPECT_EQ(run.out[0], input[0]);  // starts at the top
    }
}

// ------------------------------------------------------------------ errors

TEST(SynthErrors, BadArgumentsFailWithTheirMessages)
{
    const std::string synth_usage =
        "zuv FAIL synth: usage: [-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type "
        "[combine] [[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}";
    const std::string tremolo_usage = "zuv FAIL tremolo: usage: speed_Hz [depth_percent]";
    struct error_case {
        std::string args;
        std::string message;
    } cases[] = {
        {"synth pluck 20", "zuv FAIL synth: invalid freq"},
        {"synth pluck 5k", "zuv FAIL synth: invalid freq"},
        {"synth sine Hz", "zuv FAIL synth: invalid freq"},
        {"synth 1 whitenoise 200:400", "zuv FAIL synth: can't sweep this type"},
        {"synth 1 pluck 200:400", "zuv FAIL synth: can't sweep this type"},
        {"synth sine 200:400", "zuv FAIL synth: duration must be given when using freq2"},
        {"synth 1 sine 200:x", "zuv FAIL synth: invalid freq2"},
        {"synth 1 sine 200x", "zuv FAIL synth: frequency: invalid trailing character"},
        {"synth 1 sine 200:300Hz", "zuv FAIL synth: frequency: invalid trailing character"},
        {"synth 1 sine 0/400", "zuv FAIL synth: invalid frequency for exponential sweep"},
        {"synth 1 sine 200-0", "zuv FAIL synth: invalid frequency for exponential sweep"},
        {"synth 1 101 sine", "zuv FAIL synth: parameter error"},
        {"synth 1 sine 440 0 -1", "zuv FAIL synth: parameter error"},
        {"synth 1 sine 440 20x", "zuv FAIL synth: parameter error"},
        {"synth 1 bogus", "zuv FAIL synth: no type given"},
        {"synth 1 sine 440 Sine", "zuv FAIL synth: no type given"},
        {"synth -j H 1 sine", "zuv FAIL synth: no type given"},
        {"synth 1x sine", synth_usage},
        {"tremolo", tremolo_usage},
        {"tremolo 10 0", tremolo_usage},
        {"tremolo 10 101", tremolo_usage},
        {"tremolo -1", tremolo_usage},
        {"tremolo 10Hz", tremolo_usage},
        {"tremolo 10 20 30", tremolo_usage},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.args);
        synth_run run(8000, 1, words(c.args));
        EXPECT_EQ(run.result.status, 1);
        // The added newline makes the message match up to the end of its line, so text printed
        // after it would be noticed.
        EXPECT_NE(run.result.err.find(c.message + "\n"), std::string::npos) << run.result.err;
        // A failed run must not leave any audio on standard output.
        EXPECT_TRUE(run.out.empty());
    }
    // The rate is only known when the effect starts, so this one fails there.
    synth_run pluck(22050, 1, {"synth", "1", "pluck", "C"});
    // Status 2 sets a failure at the start of processing apart from the status 1 given for
    // arguments that do not parse.
    EXPECT_EQ(pluck.result.status, 2);
    EXPECT_NE(
        pluck.result.err.find("zuv FAIL synth: sample rate for pluck must be 44100-48000; use "
                              "`rate' to resample\n"),
        std::string::npos)
        << pluck.result.err;
}

}  // namespace
