// rate, speed, upsample and downsample through the program: the options and
// their messages, the stage plans, exact output lengths, results that do not
// depend on how the stream is split or threaded, zero latency and the phase
// responses, the frequency response and alias rejection of every quality
// measured with numpy (and compared with libsamplerate), and the refusal of
// ratios the resampler cannot do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "testutil.h"
#include "tone_measure.h"
#include "zuv_i.h"

namespace {

// Both helpers are pinned to int32_t to match the `-t s32` that convert() gives to either end.
// That is why the length checks below divide output bytes by 4 or multiply sample counts by 4.
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

// Runs 32-bit raw mono (or `channels`) samples from in_rate to out_rate with
// the effects given (rate is added by the program when none is named).
zt::run_result convert(const std::vector<int32_t>& in, double in_rate, double out_rate,
                       std::vector<std::string> effects, unsigned channels = 1,
                       std::vector<std::string> options = {})
{
    // The order of the words matters to the program: general options first, then the input's
    // format and name, the output's format and name, and last the effects. Tests may put `-V3` or
    // `-V4` at the head of `effects`, which lands it after the output name.
    std::vector<std::string> args = options;
    for (const char* a : {"-t", "s32", "-r"})
        args.push_back(a);
    char rate[64];
    // 17 significant digits bring any double back exactly, while whole rates such as 44100 still
    // print plainly. The longest such text is far below 64 bytes.
    snprintf(rate, sizeof rate, "%.17g", in_rate);
    args.push_back(rate);
    args.push_back("-c");
    args.push_back(std::to_string(channels));
    args.push_back("-");
    for (const char* a : {"-t", "s32", "-r"})
        args.push_back(a);
    // The buffer is reused safely because the push_back above copied the text into a string. When
    // `effects` names no rate, this second rate differing from the first is what makes the program
    // add one.
    snprintf(rate, sizeof rate, "%.17g", out_rate);
    args.push_back(rate);
    args.push_back("-");
    args.insert(args.end(), effects.begin(), effects.end());
    return zt::run("zuv", args, bytes_of(in));
}

std::vector<int32_t> noise(size_t n, uint32_t seed = 1)
{
    // A linear congruential generator whose uint32_t arithmetic wraps by definition, so a seed
    // gives the same samples on every run, and two conversions of the same call's noise can be
    // compared.
    std::vector<int32_t> v(n);
    for (auto& s : v) {
        seed = seed * 1664525u + 1013904223u;
        // The cast binds before the division, so the value is signed first and then scaled to
        // about +-2^29, a quarter of the 2^31 full scale. Dividing the unsigned seed first would
        // give only positive samples.
        s = (int32_t)seed / 4;  // -12 dB: no clipping after the filters
    }
    return v;
}

// The text after "rate: stages:" in a -V4 run.
std::string stages_of(const std::string& err)
{
    const std::string mark = "rate: stages: ";
    const size_t at = err.find(mark);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + mark.size();
    // If the line has no newline, find() returns npos and the count is still huge, so substr()
    // stops at the end of the text. A missing plan line has already returned "", which matches no
    // expected plan.
    return err.substr(begin, err.find('\n', begin) - begin);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after the last match, not after its end, so overlapping
    // matches would count separately. The labels counted below cannot overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ------------------------------------------------------------------ options

struct option_case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
};

TEST(RateOptions, RefusesWhatThePartForbidsWithItsMessages)
{
    // Messages are matched as substrings, so "usage:" alone is enough where the rest of the line
    // does not matter. Several numbers sit just outside the bound their message names: 52 against
    // 53, 84 against 85, 101 against 100, 8 against 7.
    const option_case cases[] = {
        {{"-l", "-b", "90"}, "override options not allowed with this quality level"},
        {{"-q", "-M"}, "override options not allowed with this quality level"},
        {{"-l", "-s"}, "override options not allowed with this quality level"},
        {{"-b", "90", "-B", "90"}, "conflicting bandwidth options"},
        {{"-a", "-b", "80"}, "minimum allowed 3dB bandwidth with aliasing is 85%"},
        {{"-A", "90", "-b", "80"}, "minimum allowed 3dB bandwidth with aliasing is 85%"},
        {{"-a", "-B", "70"}, "minimum allowed bandwidth with aliasing is 74%"},
        {{"-b", "70"}, "parameter `bw_3dB_pc' must be between 74 and 99.7"},
        {{"-b", "90x"}, "parameter `bw_3dB_pc' must be between 74 and 99.7"},
        {{"-B", "52"}, "parameter `p->bw_0dB_pc' must be between 53 and 99.5"},
        {{"-A", "84"}, "parameter `p->anti_aliasing_pc' must be between 85 and 100"},
        {{"-p", "101"}, "parameter `p->phase' must be between 0 and 100"},
        {{"-Q", "8"}, "parameter `quality' must be between 0 and 7"},
        {{"-R", "80"}, "parameter `rej' must be between 90 and 200"},
        {{"-d", "14"}, "parameter `p->bit_depth' must be between 15 and 33"},
        {{"-c", "99"}, "parameter `p->max_coefs_size' must be between 100 and 2.14748e+09"},
        {{"-i", "3"}, "parameter `p->coef_interp' must be between -1 and 2"},
        {{"-o"}, "unknown option `-o'"},
        {{"-x"}, "unknown option `-x'"},
        {{"-b"}, "option `-b' requires an argument"},
        {{"44100", "48000"}, "usage: [-q|-l|-m|-h|-v] [override-options] RATE[k]"},
        {{"0"}, "usage:"},
        {{"44.1x"}, "usage:"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> effect = {"rate"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        const auto r = convert(noise(100), 44100, 48000, effect);
        // Refused options end with status 1. A ratio that is only found impossible after the
        // options were accepted ends with 2, as RateLimits expects.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(RateOptions, AcceptsEveryQualityAndOverride)
{
    const std::vector<std::vector<std::string>> accepted = {
        {"-q"}, {"-l"}, {"-m"}, {"-g"}, {"-h"}, {"-e"}, {"-v"}, {"-u"}, {"-Q", "5"},
        {"-v", "-s", "-M"}, {"-I"}, {"-L"}, {"-p", "30"}, {"-a"}, {"-b", "90"}, {"-B", "90"},
        {"-A", "90"}, {"-R", "150"}, {"-R", "90"}, {"-R", "200"}, {"-d", "24"}, {"-f"}, {"-n"},
        {"-t"}, {"-c", "1000"}, {"-i", "0"}, {"-i", "1"}, {"-i", "2"}, {"-m", "-f", "-t"},
        {"48k"}, {"-h", "48000"},
    };
    for (const auto& args : accepted) {
        std::vector<std::string> effect = {"rate"};
        effect.insert(effect.end(), args.begin(), args.end());
        // Only the last word is traced, so a failure of {"-R", "90"} shows as "90".
        SCOPED_TRACE(effect.back());
        const auto r = convert(noise(1000), 44100, 48000, effect);
        ASSERT_EQ(r.status, 0) << r.err;
        // 1000 x 48000 / 44100 = 1088.4, rounded to 1088 samples of 4 bytes. No quality, phase or
        // bandwidth option may change that length, and neither may naming the rate in the effect.
        EXPECT_EQ(r.out.size(), 1088u * 4);
    }
}

// ------------------------------------------------------------------ planning

struct plan_case {
    // One conversion and the beginning of the plan it must print. Only the beginning is compared,
    // so digits or stages after it are left open.
    double in, out;
    std::vector<std::string> effect;
    std::string stages;  // the plan's start
};

TEST(RatePlan, SplitsTheRatioBetweenStages)
{
    // The stages multiply up to the whole ratio. For 8000 to 44100, 2/1 gives 16000, 441/640 gives
    // 11025 and 4/1 gives 44100. Each half-band halves the rate, so 192000 becomes 96000 before
    // 147/320 makes 44100. Fractions are output over input, but the decimals are input samples per
    // output sample: 8000/44100 = 0.1814 for cubic, and 2 x 44100/44101 = 1.9999... after the
    // doubling.
    const plan_case cases[] = {
        {44100, 48000, {"rate"}, "pre 2/1 poly 80/147"},
        {48000, 44100, {"rate"}, "pre 2/1 poly 147/320"},
        {44100, 22050, {"rate"}, "pre 1/2"},
        {22050, 44100, {"rate"}, "pre 2/1"},
        {48000, 16000, {"rate"}, "pre 1/3"},
        {16000, 48000, {"rate"}, "pre 3/1"},
        {44100, 11025, {"rate"}, "half-band pre 1/2"},
        {96000, 44100, {"rate"}, "pre 1/1 poly 147/320"},
        {44100, 96000, {"rate"}, "pre 2/1 poly 160/147"},
        {48000, 8000, {"rate"}, "half-band pre 1/3"},
        {8000, 48000, {"rate"}, "pre 3/2 post 4/1"},
        {8000, 44100, {"rate"}, "pre 2/1 poly 441/640 post 4/1"},
        {192000, 44100, {"rate"}, "half-band pre 1/1 poly 147/320"},
        {44100, 44101, {"rate"}, "pre 2/1 poly 1.9999"},
        {44100, 48000, {"rate", "-m"}, "pre 2/1 poly 80/147"},
        {8000, 44100, {"rate", "-q"}, "cubic 0.1814"},
        {96000, 44100, {"rate", "-q"}, "cubic 2.1768"},
        {1000000, 1000, {"rate"}, "half-band half-band half-band half-band half-band half-band "
                                  "half-band half-band pre 1/1 poly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + " " +
                     c.effect.back());
        std::vector<std::string> effect = {"-V4"};
        effect.insert(effect.end(), c.effect.begin(), c.effect.end());
        const auto r = convert(noise(100), c.in, c.out, effect);
        ASSERT_EQ(r.status, 0) << r.err;
        // substr() cuts the printed plan to the expected length. A shorter plan stays shorter and
        // so fails the comparison instead of passing as a partial match.
        EXPECT_EQ(stages_of(r.err).substr(0, c.stages.size()), c.stages) << r.err;
    }
}

TEST(RatePlan, EqualRatesDropTheEffect)
{
    // The effect is named explicitly here, so its absence from the chain shows that it removed
    // itself. Bit-identical samples show that nothing filtered them on the way.
    const auto in = noise(500);
    const auto r = convert(in, 44100, 44100, {"-V3", "rate", "44100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samples_of(r.out), in);
    EXPECT_EQ(zt::chain_names(r.err), (std::vector<std::string>{"input", "output"}));
}

TEST(RatePlan, LaterChannelsReuseTheFirstChannelsDesigns)
{
    // The 600 samples are 200 frames of three channels. At 8000 to 44100 the plan is pre, poly and
    // post, so designing afresh for each channel would report six transform filters and three
    // polyphase ones, not two and one.
    const auto r = convert(noise(600), 8000, 44100, {"-V4"}, 3);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "dft_length="), 2u) << r.err;  // pre and post, once
    EXPECT_EQ(count_of(r.err, "phases="), 1u) << r.err;
}

// ------------------------------------------------------------ lengths, order

TEST(RateLength, IsTheInputLengthTimesTheRatioRounded)
{
    // The pairs cover simple fractions, a ratio of nearly one, an output rate with no short
    // fraction, and factors of 96 both ways.
    const double ratios[][2] = {{44100, 48000}, {48000, 44100}, {8000, 44100},
                                {44100, 12345}, {44100, 44101}, {96000, 44100},
                                {44100, 11025}, {1000, 96000},  {96000, 1000},
                                {8000, 48000}};
    // Zero samples must give an empty output and still succeed. A single sample can also vanish:
    // from 96000 to 1000 it is 0.01 of a sample, which rounds to none.
    for (size_t n : {0, 1, 1000, 7919}) {
        for (const auto& ratio : ratios) {
            for (const char* quality : {"-q", "-h", "-v"}) {
                SCOPED_TRACE(std::to_string(n) + " samples " + std::to_string(ratio[0]) + " -> " +
                             std::to_string(ratio[1]) + " " + quality);
                const auto r = convert(noise(n), ratio[0], ratio[1], {"rate", quality});
                ASSERT_EQ(r.status, 0) << r.err;
                // Adding 0.5 before the cast rounds to the nearest count. 1000 samples from 44100
                // to 12345 make 279.93, hence 280, while 7919 from 96000 to 1000 make 82.49, hence
                // 82.
                const auto expected = (size_t)((double)n * ratio[1] / ratio[0] + 0.5);
                EXPECT_EQ(r.out.size() / 4, expected);
            }
        }
    }
    // Worked examples of the planner.
    EXPECT_EQ(convert(noise(1000), 44100, 48000, {}).out.size(), 1088u * 4);
    // 44100 / 8000 = 5.51, which rounds up to 6, so even one input sample must be followed by
    // enough flushing to deliver all six.
    EXPECT_EQ(convert(noise(1), 8000, 44100, {}).out.size(), 6u * 4);
}

TEST(RateStream, ResultDoesNotDependOnBlockSizesOrThreads)
{
    // Six channels, so that --multi-threaded runs the flows in parallel (on
    // three threads that sleep when idle: the machine may be busy).
    setenv("OMP_NUM_THREADS", "3", 1);
    // Both variables must be set before convert() starts the program, since OpenMP reads them when
    // it starts up. They stay set in this process for the tests that run later.
    setenv("OMP_WAIT_POLICY", "passive", 1);
    // 3001 frames of six channels, 18006 samples in all. The frame count is prime, so no block
    // length above one frame divides it and the last block is a partial one.
    const auto in = noise(6 * 3001, 7);
    for (const auto& ratio : {std::pair{44100., 48000.}, {96000., 44100.}, {8000., 44100.},
                              {44100., 12345.}, {44100., 44101.}}) {
        SCOPED_TRACE(std::to_string(ratio.first) + " -> " + std::to_string(ratio.second));
        const auto whole = convert(in, ratio.first, ratio.second, {}, 6);
        ASSERT_EQ(whole.status, 0) << whole.err;
        // 61, 333 and 1000 split the stream at awkward places, none being a multiple of six, while
        // 100000 is more than the whole input in samples or in bytes (72024). The last entry
        // combines threads with small blocks.
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--buffer", "61"}, {"--buffer", "1000"},
              {"--buffer", "100000"}, {"--multi-threaded"},
              {"--multi-threaded", "--buffer", "333"}}) {
            SCOPED_TRACE(options.back());
            const auto pieces = convert(in, ratio.first, ratio.second, {}, 6, options);
            ASSERT_EQ(pieces.status, 0) << pieces.err;
            // The outputs must agree byte for byte, not just closely. Comparing inside EXPECT_TRUE
            // keeps a failure from printing both binary streams.
            EXPECT_TRUE(pieces.out == whole.out);
        }
    }
}

// Energy of the samples before and after the largest one.
struct impulse_shape {
    // `peak` is the index of the largest sample, but `before` and `after` are measured from the
    // centre given to shape_of(), not from the peak. Energy within the margin counts in neither,
    // so the two need not add up to 1.
    size_t peak;
    double before, after;
};

// Energy more than `margin` samples before and after `centre`, as parts of the whole.
impulse_shape shape_of(const std::vector<int32_t>& out, size_t centre, size_t margin = 10)
{
    impulse_shape s{0, 0, 0};
    double total = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // The strict comparison keeps the first of equal peaks. Converting to double before abs()
        // avoids the one int32_t value, the most negative, whose magnitude does not fit.
        if (std::abs((double)out[i]) > std::abs((double)out[s.peak]))
            s.peak = i;
        const double e = (double)out[i] * out[i];
        total += e;
        // The margin is added to i, not subtracted from the unsigned centre, which would wrap for
        // a centre below the margin. With centre 800 and margin 10, samples up to 789 count as
        // before, those from 811 as after, and the 21 between as neither.
        if (i + margin < centre)
            s.before += e;
        else if (i > centre + margin)
            s.after += e;
    }
    // Dividing by the total makes the parts independent of the impulse's level. An all-zero output
    // would give NaN, which fails the comparisons in the tests below.
    s.before /= total;
    s.after /= total;
    return s;
}

TEST(RatePhase, LinearIsCentredOnTheInputTimeAndMinimumStartsThere)
{
    // An impulse at input sample 400 of 44100 Hz is at 400 x 2 = 800 at 88200 Hz.
    std::vector<int32_t> in(1000, 0);
    // A quarter of full scale, which leaves headroom for the filter's overshoot.
    in[400] = 1 << 29;
    const auto run = [&](const std::string& phase) {
        std::vector<std::string> effect = {"rate"};
        if (!phase.empty())
            effect.push_back(phase);
        const auto r = convert(in, 44100, 88200, effect);
        // This has to be EXPECT and not ASSERT, because ASSERT returns without a value and the
        // lambda must return a shape.
        EXPECT_EQ(r.status, 0) << r.err;
        return shape_of(samples_of(r.out), 800);
    };
    const impulse_shape linear = run(""), minimum = run("-M"), intermediate = run("-I"),
                        lin50 = run("-L");
    // The peak has to fall exactly on 800, not merely near it: a filter delay left in the output
    // would move it. The ratio of the two energies then checks the symmetry.
    EXPECT_EQ(linear.peak, 800u);
    EXPECT_NEAR(linear.before / linear.after, 1, 0.01);
    EXPECT_EQ(lin50.peak, 800u);
    // Minimum phase: the response rises within a few samples of the impulse
    // and rings after it; intermediate phase leaves a little ringing before.
    EXPECT_NEAR((double)minimum.peak, 800, 3);
    // 1e-9 of the energy is -90 dB. The 10-sample margin of shape_of() leaves out the short rise
    // around the impulse, so what counts here is genuine ringing ahead of it.
    EXPECT_LT(minimum.before, 1e-9);
    EXPECT_GT(minimum.after, 1e-4);
    // Intermediate phase is bracketed from both sides: more ringing ahead than minimum phase is
    // allowed, but less than half of its own ringing after and less than half of what linear phase
    // has ahead.
    EXPECT_GT(intermediate.before, 1e-9);
    EXPECT_LT(intermediate.before, 0.5 * intermediate.after);
    EXPECT_LT(intermediate.before, 0.5 * linear.before);
}

TEST(RatePhase, MaximumIsTheMirrorOfMinimum)
{
    std::vector<int32_t> in(1000, 0);
    in[400] = 1 << 29;
    const auto minimum = samples_of(convert(in, 44100, 88200, {"rate", "-p", "0"}).out);
    const auto maximum = samples_of(convert(in, 44100, 88200, {"rate", "-p", "100"}).out);
    const impulse_shape min_shape = shape_of(minimum, 800), max_shape = shape_of(maximum, 800);
    // These are the minimum-phase limits of the test above with the two sides exchanged.
    EXPECT_LT(max_shape.after, 1e-9);
    EXPECT_GT(max_shape.before, 1e-4);
    // Mirrored around the common peak.
    ASSERT_EQ(max_shape.peak, min_shape.peak);
    // The peak lies near output sample 800 of 2000, so 100 steps either way stay inside both
    // vectors. The tolerance of 2 is in units of the 32-bit sample and allows for rounding in the
    // two separate runs.
    const size_t p = min_shape.peak;
    for (size_t k = 0; k < 100; ++k)
        EXPECT_NEAR(maximum[p - k], minimum[p + k], 2);
}

// --------------------------------------------------------- refused ratios

TEST(RateLimits, RefusesRatiosBeyondWhatTheClockAndFiltersHold)
{
    // Factors of 100000 up, 100000 down and 125000 down, all above 65536. The test below shows
    // that 65536 itself is accepted in both directions.
    for (const auto& ratio : {std::pair{1., 100000.}, {100000., 1.}, {1e9, 8000.}}) {
        SCOPED_TRACE(std::to_string(ratio.first) + " -> " + std::to_string(ratio.second));
        const auto r = convert(noise(10), ratio.first, ratio.second, {"rate"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("the rates must be within a factor of 65536 of each other"),
                  std::string::npos)
            << r.err;
        // The refusal must come before any audio is written.
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(RateLimits, HugeFactorsWorkInBoundedMemory)
{
    // 65536 times up: half a million output samples from 8 inputs, but the
    // FIFOs hold only a few calls' worth.
    const auto up = convert(noise(8), 1, 65536, {"rate", "-q"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out.size(), 8u * 65536 * 4);
    // 131072 / 65536 = 2 samples, and 40960 / 4096 = 10 below. The last run leaves out `-q`, so a
    // large factor also goes through the default quality's filters.
    const auto down = convert(noise(131072), 65536, 1, {"rate", "-q"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out.size(), 2u * 4);
    const auto filtered = convert(noise(40960), 4096, 1, {"rate"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_EQ(filtered.out.size(), 10u * 4);
}

TEST(RateLimits, RefusesRatesThatAreNotFiniteAndPositive)
{
    // This test calls the library in its own process, so the messages are captured here and not
    // read from a program's standard error.
    zt::message_capture messages;
    ASSERT_EQ(zuv_init(), ZUV_SUCCESS);
    for (double in_rate : {(double)INFINITY, (double)NAN, 0.0, -44100.0}) {
        SCOPED_TRACE(in_rate);
        zuv_effect_t* effp = zuv_create_effect(zuv_find_effect("rate"));
        // The option parser takes char*, not const char*, so the argument is a writable array and
        // not a string literal.
        char rate_arg[] = "48000";
        char* args[] = {rate_arg};
        ASSERT_EQ(zuv_effect_options(effp, 1, args), ZUV_SUCCESS);
        zuv_encodinginfo_t enc{};
        zuv_effects_chain_t* chain = zuv_create_effects_chain(&enc, &enc);
        // Only the input rate is bad. Infinity and NaN are not finite, while 0 and -44100 are
        // finite but not positive, so both halves of the check are exercised.
        zuv_signalinfo_t in{in_rate, 1, 32, ZUV_UNKNOWN_LEN, nullptr};
        zuv_signalinfo_t out = in;
        out.rate = 48000;
        EXPECT_EQ(zuv_add_effect(chain, effp, &in, &out), ZUV_EOF);
        EXPECT_TRUE(messages.contains("rates must be finite and positive"));
        // After the refused add, the test still owns the effect and frees it by hand, apart from
        // the chain. The private data goes first because its pointer is read through effp.
        free(effp->priv);
        free(effp);
        zuv_delete_effects_chain(chain);
        // Without this, the message from one rate would satisfy contains() for the next.
        messages.clear();
    }
    zuv_quit();
}

// ---------------------------------------------------- measured with numpy

const char* const s_measure_py = R"PY(
import numpy as np, subprocess, sys, json
zuv, rin, rout = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
qualities = sys.argv[4:]
N = 1 << 15
lo = min(rin, rout) / 2

def run(x, quality):
    data = np.round(x * 2**31).clip(-2**31, 2**31 - 1).astype('<i4').tobytes()
    p = subprocess.run([zuv, '-t', 's32', '-r', repr(rin), '-c', '1', '-', '-t', 's32', '-r',
                        repr(rout), '-', 'rate'] + quality.split(), input=data,
                       capture_output=True)
    assert p.returncode == 0, p.stderr
    return np.frombuffer(p.stdout, '<i4') / 2**31

def spectrum(y):
    w = np.kaiser(len(y), 20)
    return np.abs(np.fft.rfft(y * w)) / (w.sum() / 2)

def tones(freqs, amp):
    t = np.arange(int((N + 3000) * rin / rout)) / rin
    return sum(np.sin(2 * np.pi * f * t + 1.7 * i) for i, f in enumerate(freqs)) * amp

def measure(quality):
    # Pass band: tones on output bins from 1% to 90% of the lower Nyquist.
    fractions = [0.01, 0.1, 0.3, 0.5, 0.7, 0.8, 0.9]
    bins = [round(f * lo * N / rout) for f in fractions]
    amp = 0.5 / len(bins)
    y = run(tones([b * rout / N for b in bins], amp), quality)[1500:1500 + N]
    S = spectrum(y)
    gains = [20 * np.log10(S[b] / amp) for b in bins]
    for b in bins:
        S[b - 12:b + 13] = 0
    spur = 20 * np.log10(S.max() + 1e-300)
    # The 3 dB point: one tone at 95% of the lower Nyquist.
    b95 = round(0.95 * lo * N / rout)
    y = run(tones([b95 * rout / N], 0.5), quality)[1500:1500 + N]
    g95 = 20 * np.log10(spectrum(y)[b95] / 0.5)
    # Stop band: what tones beyond the lower Nyquist leave in the output.
    # Down-sampling folds them back; up-sampling must not image the input.
    if rin > rout:
        stop = [f * lo for f in (1.04, 1.2, 1.6) if f * lo < rin / 2]
        y = run(tones(stop, 0.5 / len(stop)), quality)[1500:1500 + N]
        alias = 20 * np.log10(spectrum(y).max() * len(stop) + 1e-300)
    else:
        alias = spur
    flat = lambda upto: max(abs(g) for f, g in zip(fractions, gains) if f <= upto)
    return dict(flat50=flat(0.5), flat70=flat(0.7), flat80=flat(0.8), gain90=gains[-1],
                gain95=g95, spur=spur, alias=alias)

print(json.dumps({q: measure(q) for q in qualities}))
)PY";

// What one quality has to reach in the figures that the Python script prints. Gains are in dB
// relative to the amplitude of the test tone, so 0 means unchanged.
struct quality_limits {
    // Serves both as the script's argument and as the key of its result. The script splits "-h -s"
    // into two options for the program but keeps the whole text as the key.
    const char* quality;
    // The script takes the worst deviation over its tones up to that point: for "flat80" those at
    // 1, 10, 30, 50, 70 and 80% of the lower Nyquist frequency.
    const char* flat_to;  // "flat50", "flat70" or "flat80": the pass band up to that %
    double ripple;        // largest deviation there, dB
    double gain90;        // lowest gain at 90% of the lower Nyquist
    // Both ends are needed. An ordinary filter should be about 3 dB down at 95%, so -3.5 to -2.5
    // catches one that is too steep as well as one too gentle, while the steep `-s` must still be
    // within 0.5 dB there.
    double gain95_lo, gain95_hi;  // the 3 dB point's neighbourhood
    // Written as a positive number and negated in the test: 125 means that the worst leftover must
    // lie below -125 dB.
    double rejection;  // images, aliases and distortion at least this far down
};

// The design targets of the usage table, with the margins measured at
// 44100 <-> 48000, 96000 -> 44100, 8000 -> 44100 and 44100 -> 12345 (the
// 32-bit samples end the measurable floor near -183 dB).
const quality_limits s_limits[] = {
    {"-l", "flat50", 0.01, -40, -80, -10, 96},
    {"-m", "flat70", 0.05, -0.3, -4, -2, 100},
    {"-h", "flat80", 0.001, -0.01, -3.5, -2.5, 125},
    {"-v", "flat80", 0.001, -0.01, -3.5, -2.5, 165},
    {"-h -s", "flat80", 0.001, -0.01, -0.5, 0.01, 120},
};

class RateQuality : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(RateQuality, MeetsEachQualitysPassBandAndRejection)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    const auto [in_rate, out_rate] = GetParam();
    zt::scratch_dir dir;
    zt::write_file(dir.file("measure.py"), s_measure_py);
    // A stream prints six significant digits by default. The rates used here fit, but one such as
    // 1234567 would reach the script rounded.
    std::ostringstream command;
    command << "/usr/bin/python3 " << dir.file("measure.py") << " " << ZUV_BINARY_DIR "/zuv "
            << in_rate << " " << out_rate;
    // The quotes keep "-h -s" a single argument for the shell. All qualities go to one Python
    // process, which returns them in one JSON object.
    for (const auto& l : s_limits)
        command << " '" << l.quality << "'";
    // The script prints once, at its very end, so a conversion that fails midway leaves this text
    // empty.
    const std::string json = zt::sh_output(command.str());
    ASSERT_FALSE(json.empty());
    const auto value = [&](const char* quality, const char* key) {
        // Including the closing quote keeps "-h" from matching "-h -s". The key is then searched
        // for from that place on, so it is found in this quality's own group.
        const size_t q = json.find(std::string("\"") + quality + "\"");
        const size_t k = json.find(std::string("\"") + key + "\": ", q);
        // The 4 skips what surrounds the key: two quotes, the colon and the space. For "gain90"
        // the number starts 10 characters after the opening quote.
        return atof(json.c_str() + k + strlen(key) + 4);
    };
    for (const auto& l : s_limits) {
        SCOPED_TRACE(l.quality);
        EXPECT_LT(value(l.quality, l.flat_to), l.ripple) << json;
        EXPECT_GT(value(l.quality, "gain90"), l.gain90) << json;
        EXPECT_GT(value(l.quality, "gain95"), l.gain95_lo) << json;
        EXPECT_LT(value(l.quality, "gain95"), l.gain95_hi) << json;
        // The strongest thing left in the spectrum once 25 bins around each pass-band tone are
        // cleared, so it covers images and distortion alike.
        EXPECT_LT(value(l.quality, "spur"), -l.rejection) << json;
        // When the rate goes up, the script returns the spur figure again. When it goes down, it
        // feeds tones above the new Nyquist frequency and measures what folds back.
        EXPECT_LT(value(l.quality, "alias"), -l.rejection) << json;
    }
}

// Two pairs go up and three go down. The script uses only those stop tones that the input rate can
// hold: from 48000 to 44100 just the one at 22932 Hz, from 96000 all three.
INSTANTIATE_TEST_SUITE_P(Ratios, RateQuality,
                         ::testing::Values(std::pair{44100., 48000.}, std::pair{48000., 44100.},
                                           std::pair{96000., 44100.}, std::pair{8000., 44100.},
                                           std::pair{44100., 12345.}));

// The same sine through rate and through libsamplerate's best converter
// (sndfile-resample): both time-aligned and within a hair of each other and
// of the exact sine at the new rate.
TEST(RateReference, AgreesWithLibsamplerateAndTheExactSine)
{
    if (!zt::sh("command -v sndfile-resample"))
        GTEST_SKIP() << "sndfile-resample is not installed";
    zt::scratch_dir dir;
    const size_t n = 48000;
    std::vector<float> sine(n);
    for (size_t i = 0; i < n; ++i)
        sine[i] = (float)(0.5 * sin(2 * M_PI * 997 * (double)i / 48000));
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(dir.file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    sf_write_float(f, sine.data(), (sf_count_t)n);
    sf_close(f);
    ASSERT_TRUE(zt::sh("sndfile-resample -to 44100 -c 0 " + dir.file("in.wav") + " " +
                       dir.file("src.wav")));
    const auto r = zt::run("zuv", {dir.file("in.wav"), "-r", "44100", dir.file("zuv.wav")});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto read = [](const std::string& path, SF_INFO* info) {
        *info = SF_INFO{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, info);
        // A file that could not be opened gives an empty vector, which the size checks then
        // report. One double per frame is right only because both files are mono.
        std::vector<double> v(f ? (size_t)info->frames : 0);
        if (f) {
            sf_read_double(f, v.data(), (sf_count_t)v.size());
            sf_close(f);
        }
        return v;
    };
    SF_INFO zinfo, sinfo;
    const auto ours = read(dir.file("zuv.wav"), &zinfo);
    const auto theirs = read(dir.file("src.wav"), &sinfo);
    EXPECT_EQ(zinfo.samplerate, 44100);
    EXPECT_EQ(ours.size(), 44100u);
    // The reference's length may differ a little from ours, but it must reach past the last index
    // that the loop reads.
    ASSERT_GT(theirs.size(), 40000u);
    double worst_exact = 0, worst_reference = 0;
    // The ends are left out because the filters there run over the abrupt start and stop of the
    // sine.
    for (size_t i = 2000; i < 40000; ++i) {
        // The index is used without any delay term, so latency would count as error: a shift of
        // one sample alone gives about 0.07, or -23 dB, far above the limits below.
        const double exact = 0.5 * sin(2 * M_PI * 997 * (double)i / 44100);
        worst_exact = std::max(worst_exact, std::abs(ours[i] - exact));
        worst_reference = std::max(worst_reference, std::abs(ours[i] - theirs[i]));
    }
    // The input is single-precision float: its own error is about -150 dB.
    EXPECT_LT(20 * log10(worst_exact), -125);
    // This limit is looser than the one against the exact sine, as the difference contains the
    // errors of both converters.
    EXPECT_LT(20 * log10(worst_reference), -120);
}

// ------------------------------------------------- the program's own rate

TEST(RateAutomatic, ConvertsWhenTheOutputRateDiffers)
{
    zt::scratch_dir dir;
    const auto mk = zt::run("zuv", {"-n", "-r", "96000", "-b", "24", "-c", "2",
                                    dir.file("in96k.wav"), "synth", "0.5", "sine", "440"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    const auto r = zt::run("zuv", {"-V3", dir.file("in96k.wav"), "-r", "44100",
                                   dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command names no effect, so a `rate` in the chain can only have been added by the
    // program itself.
    const auto chain = zt::chain_names(r.err);
    EXPECT_NE(std::find(chain.begin(), chain.end(), "rate"), chain.end()) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    // Half a second: 48000 frames at 96000 Hz become 22050 at 44100 Hz.
    EXPECT_EQ(info.frames, 22050);
}

// ------------------------------------------------ speed, upsample, downsample

TEST(Speed, RelabelsTheRateAndKeepsTheSamples)
{
    const auto in = noise(300);
    // 1200 cents are one octave, so both spellings mean a factor of 2. That relabels 44100 as
    // 88200, which is already the output rate, so no conversion follows and the samples must come
    // back bit for bit.
    for (const char* factor : {"2", "1200c"}) {
        SCOPED_TRACE(factor);
        const auto r = convert(in, 44100, 88200, {"-V3", "speed", factor});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(samples_of(r.out), in);
        EXPECT_EQ(zt::chain_names(r.err), (std::vector<std::string>{"input", "speed", "output"}));
    }
    const auto half = convert(in, 44100, 22050, {"-V3", "speed", "-1200c"});
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_EQ(samples_of(half.out), in);
    // At the input's own output rate the automatic rate restores the pitch.
    const auto back = convert(in, 44100, 44100, {"-V3", "speed", "1.5"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(zt::chain_names(back.err),
              (std::vector<std::string>{"input", "speed", "rate", "output"}));
    // Speed 1.5 relabels 44100 as 66150, and converting that to 44100 leaves 300 / 1.5 = 200
    // samples.
    EXPECT_EQ(back.out.size() / 4, 200u);
    for (const char* bad : {"0", "-1", "x", "2cc", "inf"}) {
        SCOPED_TRACE(bad);
        const auto r = convert(in, 44100, 44100, {"speed", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("usage: factor[c]"), std::string::npos) << r.err;
    }
}

TEST(UpsampleDownsample, InsertZerosAndKeepOneInEveryGroupHoweverSplit)
{
    std::vector<int32_t> abc(20);
    // Each sample's value is its position plus one, so the expected lists show directly which
    // samples were kept.
    std::iota(abc.begin(), abc.end(), 1);
    // 17 and 19 are not multiples of the factor 3, so a group can straddle two blocks and the
    // effect must carry its place in the group from one to the next.
    for (const char* buffer : {"8192", "17", "19"}) {
        SCOPED_TRACE(buffer);
        const auto up = convert({7, 9}, 8000, 24000, {"upsample", "3"}, 1, {"--buffer", buffer});
        ASSERT_EQ(up.status, 0) << up.err;
        EXPECT_EQ(samples_of(up.out), (std::vector<int32_t>{7, 0, 0, 9, 0, 0}));
        const auto down = convert(abc, 9000, 3000, {"downsample", "3"}, 1, {"--buffer", buffer});
        ASSERT_EQ(down.status, 0) << down.err;
        // Twenty samples make six whole groups and a rest of two. The first sample of the
        // incomplete group, 19, is kept as well, which gives seven.
        EXPECT_EQ(samples_of(down.out), (std::vector<int32_t>{1, 4, 7, 10, 13, 16, 19}));
    }
    // One input sample becomes 256 outputs, more than the buffer setting of 100, so the effect
    // must be able to stop inside a sample's run of zeros and resume there.
    const auto up = convert(abc, 8000, 2048000, {"upsample", "256"}, 1, {"--buffer", "100"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out.size() / 4, 20u * 256);
}

TEST(UpsampleDownsample, FactorOneIsDroppedAndRangesAreChecked)
{
    const auto in = noise(50);
    for (const char* effect : {"upsample", "downsample"}) {
        SCOPED_TRACE(effect);
        // With a factor of 1 the effect would do nothing, so it must vanish from the chain just as
        // `rate` does for equal rates.
        const auto r = convert(in, 8000, 8000, {"-V3", effect, "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(samples_of(r.out), in);
        EXPECT_EQ(zt::chain_names(r.err), (std::vector<std::string>{"input", "output"}));
        EXPECT_NE(convert(in, 8000, 16000, {effect, "2.5"}).err.find("usage: [factor (2)]"),
                  std::string::npos);
        EXPECT_NE(convert(in, 8000, 16000, {effect, "2", "3"}).err.find("usage:"),
                  std::string::npos);
    }
    // 257 and 16385 are each one above the largest factor allowed, and the two effects have
    // different limits.
    const auto up = convert(in, 8000, 16000, {"upsample", "257"});
    EXPECT_EQ(up.status, 1);
    EXPECT_NE(up.err.find("parameter `factor' must be between 1 and 256"), std::string::npos);
    const auto down = convert(in, 8000, 16000, {"downsample", "16385"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("parameter `factor' must be between 1 and 16384"), std::string::npos);
    // Defaults: a factor of 2.
    EXPECT_EQ(convert(in, 8000, 16000, {"upsample"}).out.size() / 4, 100u);
    EXPECT_EQ(convert(in, 8000, 4000, {"downsample"}).out.size() / 4, 25u);
}

}  // namespace
