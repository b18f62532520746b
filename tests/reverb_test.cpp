// reverb through the program: its output against an independent model of
// the comb and allpass network built from scipy's linear filters (mono,
// mono to stereo, stereo with its depth, pre-delay, wet gain, wet only);
// the decay time of the impulse response as a number that follows the
// reverberance; no direct sound with -w; the channel layouts, the headroom
// it asks for, and its argument and rate errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using samples_t = std::vector<int32_t>;

bool have_scipy()
{
    return system("/usr/bin/python3 -c 'import numpy, scipy.signal' > /dev/null 2>&1") == 0;
}

// The network as transfer functions. A comb of delay d, feedback g and
// damping c: Y = z^-d (1 - c z^-1) X / (1 - c z^-1 - g (1 - c) z^-d). An
// allpass of delay d: Y = (-1 + 1.5 z^-d) X / (1 - 0.5 z^-d).
const char* const k_model = R"(
import sys
import numpy as np
from scipy.signal import lfilter

def check(inp, out, ich, och, rate, wet, rev, hf, room, depth, pre, wetdb):
  ich, och, rate, rev, hf, room, depth, pre, wetdb = int(ich), int(och), float(rate), float(rev), float(hf), float(room), float(depth), float(pre), float(wetdb)
  wet_only = wet == 'w'
  combs = [1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617]
  allpasses = [225, 341, 441, 556]
  g = 1 - np.exp((rev + 10.032068246767198) / -28.126641406272842)
  c = hf / 100 * 0.3 + 0.2
  scale = room / 100 * 0.9 + 0.1
  r = rate / 44100
  gain = 10 ** (wetdb / 20) * 0.015
  delay = int(pre / 1000 * rate + 0.5)

  def bank(x, o):
      x = np.concatenate([np.zeros(delay), x])[:len(x)]
      acc = np.zeros(len(x))
      for k, n in enumerate(combs):
          d = int((n + 12 * o * (-1) ** k) * scale * r + 0.5)
          b = np.zeros(d + 2); b[d] = 1; b[d + 1] = -c
          a = np.zeros(d + 1); a[0] = 1; a[1] -= c; a[d] -= g * (1 - c)
          acc += lfilter(b, a, x)
      for k, n in enumerate(allpasses):
          d = int((n + 12 * o * (-1) ** k) * r + 0.5)
          b = np.zeros(d + 1); b[0] = -1; b[d] = 1.5
          a = np.zeros(d + 1); a[0] = 1; a[d] = -0.5
          acc = lfilter(b, a, acc)
      return acc * gain

  s = np.fromfile(inp, dtype='<i4').astype(np.int64)
  x = (((s + 64) & ~127).astype(np.float64) / 2**31).reshape(-1, ich)
  dry = 0 if wet_only else 1
  n_out = och if ich == 1 else ich
  m = np.zeros((len(x), n_out))
  if ich == 1:
      for w in range(och):
          m[:, w] = bank(x[:, 0], w * depth / 100) + dry * x[:, 0]
  elif ich == 2 and depth != 0:
      for w in range(2):
          m[:, w] = 0.5 * (bank(x[:, 0], w * depth / 100) + bank(x[:, 1], w * depth / 100)) + dry * x[:, w]
  else:
      for ch in range(ich):
          m[:, ch] = bank(x[:, ch], 0) + dry * x[:, ch]
  y = np.fromfile(out, dtype='<i4').astype(np.float64) / 2**31
  if len(y) != m.size:
      return 'length %d, expected %d' % (len(y), m.size)
  else:
      return 'maxdiff=%.3g' % np.abs(y - m.reshape(-1)).max()

# One case a line: the files, the layout and the seven values.
for line in open(sys.argv[1]):
  print(check(*line.split()))
)";

// The constructor does the whole run: it writes the input, runs the effect and reads the output.
// The model test hands the paths in dir to its script.
struct reverb_run {
    zt::scratch_dir dir;
    zt::run_result result;
    samples_t out;

    // Order matters: options, input layout and name, output layout and name, effect. Nothing is
    // checked here, since some tests expect a failure; look at result.status before relying on
    // out.
    reverb_run(const samples_t& in, unsigned channels, int rate, std::vector<std::string> effect,
               unsigned out_channels = 0, std::vector<std::string> options = {})
    {
        zt::write_file(dir.file("in.s32"), zt::bytes_of(in));
        std::vector<std::string> args = options;
        for (const std::string& a : {std::string("-t"), std::string("s32"), std::string("-r"),
                                     std::to_string(rate), std::string("-c"),
                                     std::to_string(channels), dir.file("in.s32")})
            args.push_back(a);
        // With 0 the output gets no -c of its own; the layout test's mono row without values then
        // lists reverb at 2 channels but expects one output sample per frame.
        if (out_channels)
            args.insert(args.end(), {"-c", std::to_string(out_channels)});
        args.insert(args.end(), {"-t", "s32", dir.file("out.s32")});
        effect.insert(effect.begin(), "reverb");
        args.insert(args.end(), effect.begin(), effect.end());
        result = zt::run("zuv", args);
        out = zt::values_of<int32_t>(zt::read_file(dir.file("out.s32")));
    }
};

// An impulse, then a few bursts of noise and a tone, with silence between.
samples_t test_signal(size_t frames, unsigned channels)
{
    samples_t v(frames * channels, 0);
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            int32_t s = 0;
            // Impulses fall at frames 10, 17 and 24 for channels 0, 1 and 2, so swapped channels
            // would not match the model. In each block of 4000 frames, 2001 to 2599 hold noise and
            // 3001 to 3999 the tone.
            if (i == 10 + 7 * c)
                s = 600000000;
            else if (i % 4000 > 2000 && i % 4000 < 2600) {
                // Unsigned overflow wraps, so the noise repeats exactly from run to run. The shift
                // leaves 0 to 2^28 - 1 and the subtraction centres that on zero, peaking at 1/16
                // of full scale.
                seed = seed * 1664525 + 1013904223;
                s = (int32_t)(seed >> 4) - (1 << 27);
            } else if (i % 4000 > 3000)
                s = (int32_t)(2e8 * std::sin(0.03 * (double)i * (c + 1)));
            v[i * channels + c] = s;
        }
    return v;
}

TEST(ReverbModel, MatchesTheFilterNetwork)
{
    if (!have_scipy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available";
    // The first word is a marker for the model, and the rest are the effect's six values. The rows
    // cover the model's three branches: mono input, stereo with a depth, and channels on their own
    // (stereo at depth 0, three channels).
    const struct {
        std::vector<std::string> effect;  // -w or not, then all six values
        unsigned channels, out_channels;
        int rate;
    } cases[] = {
        {{"-", "50", "50", "100", "0", "0", "0"}, 1, 1, 44100},
        {{"-", "50", "50", "100", "100", "0", "0"}, 1, 2, 44100},
        {{"w", "90", "0", "30", "100", "20", "-3"}, 1, 2, 48000},
        {{"-", "20", "100", "0", "50", "0", "6"}, 2, 2, 22050},
        {{"w", "70", "30", "60", "0", "5.5", "0"}, 2, 2, 16000},
        {{"-", "50", "50", "100", "0", "0", "-10"}, 3, 3, 8000},
    };
    std::vector<std::unique_ptr<reverb_run>> runs;
    std::string list;
    for (const auto& c : cases) {
        std::vector<std::string> effect(c.effect.begin() + 1, c.effect.end());
        if (c.effect[0] == "w")
            effect.insert(effect.begin(), "-w");
        runs.push_back(std::make_unique<reverb_run>(test_signal(4500, c.channels), c.channels,
                                                    c.rate, effect, c.out_channels));
        const reverb_run& run = *runs.back();
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        // The twelve words must follow the parameter order of check. The script splits on white
        // space, so a path containing a space would shift the fields.
        list += run.dir.file("in.s32") + " " + run.dir.file("out.s32") + " " +
                std::to_string(c.channels) + " " + std::to_string(c.out_channels) + " " +
                std::to_string(c.rate);
        for (const std::string& a : c.effect)
            list += " " + a;
        list += "\n";
    }
    zt::scratch_dir dir;
    zt::write_file(dir.file("model.py"), k_model);
    zt::write_file(dir.file("cases"), list);
    std::istringstream reports(
        zt::sh_output("/usr/bin/python3 " + dir.file("model.py") + " " + dir.file("cases")));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect) + " " + std::to_string(c.channels) +
                     " channels at " + std::to_string(c.rate));
        std::string report;
        std::getline(reports, report);
        double maxdiff = 1;
        ASSERT_EQ(sscanf(report.c_str(), "maxdiff=%lf", &maxdiff), 1) << report;
        // In units of full scale: 2e-6 is about 4295 steps of a 32-bit sample. A NaN fails too,
        // because it does not compare less than the limit.
        EXPECT_LT(maxdiff, 2e-6) << report;
    }
}

// Time for the impulse response's remaining energy to fall from -5 to
// -35 dB, doubled: the reverberation time in seconds (backward integration
// of the squared response).
double decay_time(const samples_t& response, int rate)
{
    // remaining[i] is the energy from sample i to the end; the extra element is the zero the sum
    // starts from. The cast comes before the product because squares of 32-bit samples can
    // overflow an int.
    std::vector<double> remaining(response.size() + 1, 0);
    for (size_t i = response.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + (double)response[i] * response[i];
    auto crossing = [&](double db) {
        // Energy is a power, so the divisor is 10: -5 dB is 0.316 of the total, -35 dB 0.000316.
        // The sums never rise with i, so the first one at or below the level is the crossing. A
        // silent response gives 0.
        const double level = remaining[0] * std::pow(10., db / 10);
        size_t i = 0;
        while (i < response.size() && remaining[i] > level)
            ++i;
        return (double)i / rate;
    };
    return 2 * (crossing(-35) - crossing(-5));
}

samples_t impulse(size_t frames)
{
    samples_t v(frames, 0);
    v[0] = 1 << 30;
    return v;
}

// Each comb's loop loses -20 log10(feedback) dB per pass of its delay, so
// with little damping the time is near 60 dB / loss x the mean delay.
TEST(Reverb, DecayTimeFollowsTheReverberance)
{
    // At reverberance 0 the feedback is 1 - exp(-0.3567) = 0.3, a loss of 10.46 dB per pass; 5.74
    // passes of 1378 / 44100 s make 0.18 s. At 90 it is 0.971, the loss 0.25 dB and the time about
    // 7.5 s, which still fits the 8 s of input.
    const int rate = 16000;
    std::vector<double> times;
    for (double reverberance : {0., 30., 60., 90.}) {
        SCOPED_TRACE(reverberance);
        char arg[16];
        snprintf(arg, sizeof arg, "%g", reverberance);
        // Without -w the direct impulse would count as energy at time 0 and distort the decay.
        // Depth 0 keeps the output mono, a single response.
        reverb_run run(impulse(rate * 8), 1, rate, {"-w", arg, "0", "100", "0"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const double measured = decay_time(run.out, rate);
        const double feedback = 1 - std::exp((reverberance + 10.032068246767198) / -28.126641406272842);
        // 1378 is the mean of the eight comb delays at 44100 Hz, and room scale 100 keeps them
        // whole. The margin allows for the spread of the delays and for the damping of 0.2 that
        // remains when the argument is 0.
        const double expected = 60 / (-20 * std::log10(feedback)) * 1378.0 / 44100;
        EXPECT_NEAR(measured, expected, expected * 0.25) << "feedback " << feedback;
        times.push_back(measured);
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_GT(times.back(), 5 * times.front());
}

// Nothing comes out with -w before the shortest comb's delay (and the
// pre-delay); without it the impulse itself is first.
TEST(Reverb, WetOnlyHasNoDirectSound)
{
    const int rate = 44100;
    // At 44100 Hz the shortest comb is 1116 samples. A pre-delay of 20 ms adds 882, and room scale
    // 0 cuts the comb to a tenth, 111.6, rounded to 112. The allpasses let part of their input
    // through at once, so they do not put off the first wet sample.
    const struct {
        std::vector<std::string> effect;
        size_t first_wet;
        bool dry;
    } cases[] = {
        {{"-w", "50", "50", "100", "0"}, 1116, false},
        {{"--wet-only", "50", "50", "100", "0", "20"}, 882 + 1116, false},
        {{"-w", "50", "50", "0", "0"}, 112, false},
        {{"50", "50", "100", "0"}, 1116, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        reverb_run run(impulse(4000), 1, rate, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), 4000u);
        EXPECT_EQ(run.out[0], c.dry ? 1 << 30 : 0);
        for (size_t i = 1; i < c.first_wet; ++i)
            ASSERT_EQ(run.out[i], 0) << "at " << i;
        EXPECT_NE(run.out[c.first_wet], 0);
    }
}

// The result is 1 for identical sides and near 0 for unrelated ones. from counts frames, hence the
// doubled start index. A silent side would give 0 / 0, which is why the stereo test leaves such a
// run out.
double correlation(const samples_t& frames, size_t from)
{
    double ll = 0, rr = 0, lr = 0;
    for (size_t i = 2 * from; i + 1 < frames.size(); i += 2) {
        const double l = frames[i], r = frames[i + 1];
        ll += l * l, rr += r * r, lr += l * r;
    }
    return lr / std::sqrt(ll * rr);
}

// The stereo bank is detuned by 12 samples x the depth, so the two sides of
// the tail grow apart as the depth rises; at depth 0 stereo channels are
// reverberated on their own.
TEST(Reverb, StereoDepthWidensTheImage)
{
    const int rate = 22050;
    samples_t left_click(2 * 20000, 0);
    left_click[0] = 1 << 30;
    std::vector<double> correlations;
    for (const char* depth : {"0", "10", "100"}) {
        SCOPED_TRACE(depth);
        reverb_run run(left_click, 2, rate, {"-w", "50", "50", "100", depth});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), left_click.size());
        bool right_silent = true;
        for (size_t i = 1; i < run.out.size(); i += 2)
            right_silent &= run.out[i] == 0;
        EXPECT_EQ(right_silent, depth[0] == '0');
        // Frame 2000 lies past the first echoes, the longest comb being about 809 samples at this
        // rate. Depth 0 is skipped, so correlations[0] belongs to depth 10 and correlations[1] to
        // 100.
        if (!right_silent)
            correlations.push_back(correlation(run.out, 2000));
    }
    ASSERT_EQ(correlations.size(), 2u);
    EXPECT_GT(correlations[0], correlations[1]);
    EXPECT_LT(correlations[1], 0.5);

    // Mono made stereo: identical sides at depth 0, different ones above.
    for (const char* depth : {"0", "100"}) {
        // The left side keeps the plain delays. On the right, at depth 100, the combs become 1128
        // for 1116, 1176 for 1188 and so on with alternating sign, before scaling to the rate.
        reverb_run run(impulse(20000), 1, rate, {"-w", "50", "50", "100", depth}, 2);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), 40000u);
        const double r = correlation(run.out, 2000);
        if (depth[0] == '0')
            EXPECT_DOUBLE_EQ(r, 1);
        else
            EXPECT_LT(r, 0.5);
    }
}

TEST(Reverb, ChannelLayoutsAndLength)
{
    // Mono without values is listed at 2 channels, while an explicit depth of 0 keeps it at 1.
    // With four channels the message is expected four times without values and not at all with
    // depth 0.
    const struct {
        unsigned channels;
        std::vector<std::string> effect;
        const char* reverb_line;  // the chain listing at -V3
        size_t warnings;
    } cases[] = {
        {1, {}, "reverb       44100Hz  2 channels", 0},
        {1, {"50", "50", "100", "0"}, "reverb       44100Hz  1 channels", 0},
        {2, {"50", "50", "100", "0"}, "reverb       44100Hz  2 channels", 0},
        {4, {}, "reverb       44100Hz  4 channels", 4},
        {4, {"50", "50", "100", "0"}, "reverb       44100Hz  4 channels", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels " + testing::PrintToString(c.effect));
        reverb_run run(test_signal(3000, c.channels), c.channels, 44100, c.effect, 0, {"-V3"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NE(run.result.err.find(c.reverb_line), std::string::npos) << run.result.err;
        size_t warnings = 0;
        for (size_t at = 0; (at = run.result.err.find("stereo-depth not applicable with >2 channels", at)) !=
                            std::string::npos;
             ++at)
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << run.result.err;
        EXPECT_EQ(run.out.size(), 3000u * c.channels);
    }
}

// Mono made stereo doubles the samples; a later effect that counts from
// the end sees the right length.
TEST(Reverb, MonoToStereoKeepsTheDuration)
{
    // reverb gets no values, and the listed words start a second effect. One second less 0.25 s is
    // 6000 frames of two samples. Were 8000 samples still taken as the length, they would pass for
    // 4000 stereo frames and trim would stop at 2000.
    reverb_run run(test_signal(8000, 1), 1, 8000, {"trim", "0", "-0.25"}, 2);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out.size(), 2u * 6000);
}

// The headroom divisor: twice the wet gain (above 0 dB), plus the dry part.
TEST(Reverb, AsksForHeadroom)
{
    // mult is the inverse of the divisor: 1 / 2 with -w, 1 / 3 with the dry part. A gain of -6 dB
    // counts as 0 dB, so rows two and three agree; 6 dB is a factor of 1.99526, and 1 / 3.99052 =
    // 0.250594.
    const struct {
        std::vector<std::string> effect;
        const char* mult;
    } cases[] = {
        {{"-w", "50", "50", "100", "0"}, "mult=0.5"},
        {{"50", "50", "100", "0"}, "mult=0.333333"},
        {{"50", "50", "100", "0", "0", "-6"}, "mult=0.333333"},
        {{"-w", "50", "50", "100", "0", "0", "6"}, "mult=0.250594"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        zt::scratch_dir dir;
        zt::write_file(dir.file("in.s32"), zt::bytes_of(test_signal(1000, 1)));
        // Built by hand because reverb_run puts reverb first, and here gain -h has to come before
        // it and gain -r after it.
        std::vector<std::string> args = {"-V4", "-t", "s32", "-r", "8000", "-c", "1",
                                         dir.file("in.s32"), "-t", "s32", dir.file("out.s32"),
                                         "gain", "-h", "reverb"};
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        args.insert(args.end(), {"gain", "-r"});
        const zt::run_result result = zt::run("zuv", args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(std::string("gain: ") + c.mult), std::string::npos) << result.err;
    }
}

TEST(ReverbArguments, AreCheckedInOrder)
{
    // Values before the bad one are good, so the message must name the parameter at that position.
    // Trailing characters, nan and inf are refused like numbers out of range; a non-numeric first
    // word, a seventh value or a late option brings the usage text.
    const struct {
        std::vector<std::string> effect;
        const char* message;
    } cases[] = {
        {{"101"}, "parameter `reverberance' must be between 0 and 100"},
        {{"50%"}, "parameter `reverberance' must be between 0 and 100"},
        {{"nan"}, "parameter `reverberance' must be between 0 and 100"},
        {{"50", "-1"}, "parameter `hf_damping' must be between 0 and 100"},
        {{"50", "50", "200"}, "parameter `room_scale' must be between 0 and 100"},
        {{"50", "50", "50", "101"}, "parameter `stereo_depth' must be between 0 and 100"},
        {{"-w", "50", "50", "50", "50", "501"}, "parameter `pre_delay_ms' must be between 0 and 500"},
        {{"50", "50", "50", "50", "50", "inf"}, "parameter `wet_gain_dB' must be between -10 and 10"},
        {{"x"}, "usage: [-w|--wet-only] [reverberance (50%)"},
        {{"50", "50", "50", "50", "50", "0", "1"}, "usage: [-w|--wet-only]"},
        {{"50", "-w"}, "usage: [-w|--wet-only]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        reverb_run run(test_signal(100, 1), 1, 8000, c.effect);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    }
}

// The work does not depend on how the input arrives: tiny blocks and the
// default ones give the same bytes.
TEST(Reverb, BlockSizeLeavesTheOutputAlone)
{
    for (unsigned channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(channels);
        const samples_t in = test_signal(6000, channels);
        const std::vector<std::string> effect = {"60", "40", "80", "70", "12"};
        reverb_run whole(in, channels, 16000, effect);
        reverb_run small(in, channels, 16000, effect, 0, {"--buffer", "38"});
        // Checked first, since two failed runs could compare equal. The pre-delay of 192 samples
        // and the comb and allpass lines must carry over between blocks for the outputs to match
        // exactly.
        ASSERT_EQ(whole.result.status, 0) << whole.result.err;
        ASSERT_EQ(small.result.status, 0) << small.result.err;
        EXPECT_EQ(whole.out, small.out);
    }
}

// At 40 Hz the shortest allpass would be 0.2 samples long.
TEST(Reverb, RefusesRatesTooLowForItsDelayLines)
{
    // 225 * 40 / 44100 is 0.2, which rounds to a length of 0, while the shortest comb still gets
    // 1. No values are given, so the status is 2 for the rate, not 1 as for a bad argument.
    reverb_run run(test_signal(100, 1), 1, 40, {});
    EXPECT_EQ(run.result.status, 2);
    EXPECT_NE(run.result.err.find("a delay line would have no length"), std::string::npos)
        << run.result.err;
}

}  // namespace
