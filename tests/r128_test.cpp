// r128 through the program: the broadcast loudness test signals (tones whose
// readings are published), the K-weighting and gating against a numpy
// computation, the text and JSON reports, the pass-through, the argument
// errors, and the normaliser and its limiter, whose results are checked with
// libebur128 directly.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/peak_limiter.h"
#include "testutil.h"
#include "tone_measure.h"

namespace {

constexpr double k_rate = 48000;

// A stretch of a tone whose level (dBFS of its amplitude) is given per channel.
struct segment_t {
    double seconds;
    std::vector<double> dbfs;  // one level for all channels, or one per channel
};

// Interleaved frames of a sine of continuous phase through the segments.
std::vector<float> tone(unsigned channels, double hz, const std::vector<segment_t>& segments,
                        double phase_degrees = 0)
{
    std::vector<float> frames;
    size_t n = 0;
    for (const segment_t& s : segments) {
        const size_t count = (size_t)std::lround(s.seconds * k_rate);
        for (size_t i = 0; i < count; ++i, ++n) {
            const double v = std::sin(2 * M_PI * hz * (double)n / k_rate + phase_degrees * M_PI / 180);
            for (unsigned c = 0; c < channels; ++c)
                frames.push_back((float)(v * std::pow(10., s.dbfs[s.dbfs.size() == 1 ? 0 : c] / 20)));
        }
    }
    return frames;
}

std::vector<segment_t> alternating(double loud_s, double quiet_s, int times)
{
    std::vector<segment_t> s;
    for (int i = 0; i < times; ++i) {
        s.push_back({loud_s, {-20}});
        s.push_back({quiet_s, {-30}});
    }
    return s;
}

// The value of a key's first appearance in a JSON text (null as -inf).
double json_number(const std::string& json, const std::string& key, size_t from = 0)
{
    const size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos)
        return NAN;
    const char* p = json.c_str() + at + key.size() + 3;
    while (*p == ' ')
        ++p;
    return strncmp(p, "null", 4) == 0 ? -INFINITY : strtod(p, nullptr);
}

// Runs the program on 32-bit float frames at 48000 Hz with the effect's
// arguments after `r128`, to the null output.
zt::run_result run_r128(const std::vector<float>& frames, unsigned channels,
                        const std::vector<std::string>& options, const std::string& before = "")
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f32"), zt::bytes_of(frames));
    std::vector<std::string> args = {"-t", "f32", "-r", "48000", "-c", std::to_string(channels),
                                     dir.file("in.f32"), "-n"};
    if (!before.empty()) {
        std::istringstream words(before);
        for (std::string w; words >> w;)
            args.push_back(w);
    }
    args.push_back("r128");
    args.insert(args.end(), options.begin(), options.end());
    return zt::run("zuv", args);
}

bool valid_json(const std::string& text)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("j"), text);
    return zt::sh("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + dir.file("j"));
}

// --------------------------------------------------------- published cases

struct expect_t {
    const char* key;
    double value, below, above;  // accepted: value - below .. value + above
};

struct meter_case_t {
    const char* name;
    unsigned channels;
    double hz, phase_degrees;
    std::vector<segment_t> segments;
    std::vector<expect_t> expected;
};

// The loudness meter test signals (tones of stated levels and lengths, each
// with the reading a meter must give within its tolerance); the tolerances
// of the loudness range are +-1 LU, of the true peak +0.2/-0.4 dB.
const meter_case_t k_meter_cases[] = {
    {"SteadyMinus23", 2, 1000, 0, {{20, {-23}}},
     {{"integrated_loudness", -23, .1, .1}, {"momentary_max", -23, .1, .1},
      {"short_term_max", -23, .1, .1}, {"loudness_range", 0, 0, 1}, {"sample_peak", -23, .01, .01}}},
    {"SteadyMinus33", 2, 1000, 0, {{20, {-33}}},
     {{"integrated_loudness", -33, .1, .1}, {"momentary_max", -33, .1, .1},
      {"short_term_max", -33, .1, .1}}},
    {"RelativeGateDropsQuietEnds", 2, 1000, 0, {{10, {-36}}, {60, {-23}}, {10, {-36}}},
     {{"integrated_loudness", -23, .1, .1}}},
    {"AbsoluteGateDropsNearSilence", 2, 1000, 0,
     {{10, {-72}}, {10, {-36}}, {60, {-23}}, {10, {-36}}, {10, {-72}}},
     {{"integrated_loudness", -23, .1, .1}}},
    {"LoudMiddle", 2, 1000, 0, {{20, {-26}}, {20.1, {-20}}, {20, {-26}}},
     {{"integrated_loudness", -23, .1, .1}}},
    {"FiveChannels", 5, 1000, 0, {{20, {-28, -28, -24, -30, -30}}},
     {{"integrated_loudness", -23, .1, .1}}},
    // 5.1: the loud LFE channel does not count.
    {"SixChannelsWithoutLfe", 6, 1000, 0, {{20, {-28, -28, -24, -6, -30, -30}}},
     {{"integrated_loudness", -23, .1, .1}}},
    {"ShortTermOfThreeSecondPattern", 2, 1000, 0, alternating(1.34, 1.66, 20),
     {{"short_term_max", -23, .1, .1}}},
    {"MomentaryOfPointFourSecondPattern", 2, 1000, 0, alternating(.18, .22, 25),
     {{"momentary_max", -23, .1, .1}}},
    // A quarter of the rate: the samples fall at the phase and every 90
    // degrees after, so off the crests the sample peak is lower.
    {"TruePeakOnTheSamples", 2, 12000, 0, {{2, {-6.0206}}},
     {{"true_peak", -6.02, .4, .2}, {"sample_peak", -6.02, .01, .01}}},
    {"TruePeak45Degrees", 2, 12000, 45, {{2, {-6.0206}}},
     {{"true_peak", -6.02, .4, .2}, {"sample_peak", -9.03, .01, .01}}},
    {"TruePeak60Degrees", 2, 12000, 60, {{2, {-6.0206}}},
     {{"true_peak", -6.02, .4, .2}, {"sample_peak", -7.27, .01, .01}}},
    {"TruePeak67Degrees", 2, 12000, 67.5, {{2, {-6.0206}}},
     {{"true_peak", -6.02, .4, .2}, {"sample_peak", -6.71, .01, .01}}},
    // Above full scale between the samples only.
    {"TruePeakOverFullScale", 2, 12000, 45, {{2, {2.98}}},
     {{"true_peak", 2.98, .4, .2}, {"sample_peak", -.03, .01, .01}}},
    {"RangeTenLu", 2, 1000, 0, {{20, {-20}}, {20, {-30}}}, {{"loudness_range", 10, 1, 1}}},
    {"RangeFiveLu", 2, 1000, 0, {{20, {-20}}, {20, {-15}}}, {{"loudness_range", 5, 1, 1}}},
    {"RangeTwentyLu", 2, 1000, 0, {{20, {-40}}, {20, {-20}}}, {{"loudness_range", 20, 1, 1}}},
    {"RangeFifteenLuInFiveSteps", 2, 1000, 0,
     {{20, {-50}}, {20, {-35}}, {20, {-20}}, {20, {-35}}, {20, {-50}}},
     {{"loudness_range", 15, 1, 1}}},
};

void PrintTo(const meter_case_t& c, std::ostream* os)
{
    *os << c.name;
}

class R128Meter : public testing::TestWithParam<meter_case_t> {};

TEST_P(R128Meter, ReadsThePublishedValues)
{
    const meter_case_t& c = GetParam();
    const auto r = run_r128(tone(c.channels, c.hz, c.segments, c.phase_degrees), c.channels,
                            {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const expect_t& e : c.expected) {
        const double v = json_number(r.out, e.key);
        EXPECT_GE(v, e.value - e.below) << e.key << "\n" << r.out;
        EXPECT_LE(v, e.value + e.above) << e.key << "\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Published, R128Meter, testing::ValuesIn(k_meter_cases),
                         [](const testing::TestParamInfo<meter_case_t>& i) { return i.param.name; });

// ---------------------------------------------------- against numpy and text

// Noise whose level steps up and down with a silent stretch between, so that
// both gates act; numpy filters it with the K-weighting's published 48 kHz
// coefficients and gates the 400 ms blocks itself.
TEST(R128, MatchesNumpyKWeightingAndGating)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const std::string script = R"(
import sys
import numpy as np
rng = np.random.default_rng(3)
rate = 48000
levels = [0.3, 0.02, 0, 0.1, 0.5, 0.001, 0.2]
x = np.concatenate([rng.normal(0, 1, (5 * rate, 2)) * a for a in levels]) * 0.5
x.astype('<f4').tofile(sys.argv[1])
x = x.astype('<f4').astype(np.float64)

def biquad(b, a, s):
    y = np.zeros_like(s)
    x1 = x2 = y1 = y2 = 0.0
    for n in range(len(s)):
        v = b[0] * s[n] + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
        x2, x1, y2, y1 = x1, s[n], y1, v
        y[n] = v
    return y
try:
    from scipy.signal import lfilter
    biquad = lambda b, a, s: lfilter(b, a, s)
except ImportError:
    pass
b1 = [1.53512485958697, -2.69169618940638, 1.19839281085285]
a1 = [1.0, -1.69065929318241, 0.73248077421585]
b2 = [1.0, -2.0, 1.0]
a2 = [1.0, -1.99004745483398, 0.99007225036621]
z = sum(biquad(b2, a2, biquad(b1, a1, x[:, c])) ** 2 for c in range(2))
step = rate // 10
blocks = np.array([z[i - 4 * step:i].mean() for i in range(4 * step, len(z) + 1, step)])
loud = -0.691 + 10 * np.log10(blocks + 1e-300)
kept = blocks[loud > -70]
relative = -0.691 + 10 * np.log10(kept.mean()) - 10
kept = kept[-0.691 + 10 * np.log10(kept) > relative]
print(-0.691 + 10 * np.log10(kept.mean()), loud.max())
)";
    zt::write_file(dir.file("k.py"), script);
    const std::vector<double> expected = [&] {
        std::istringstream in(zt::sh_output("/usr/bin/python3 " + dir.file("k.py") + " " + dir.file("in.f32")));
        std::vector<double> v;
        for (double d; in >> d;)
            v.push_back(d);
        return v;
    }();
    ASSERT_EQ(expected.size(), 2u);
    const auto r = zt::run("zuv", {"-t", "f32", "-r", "48000", "-c", "2", dir.file("in.f32"), "-n",
                                   "r128", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(json_number(r.out, "integrated_loudness"), expected[0], .01);
    EXPECT_NEAR(json_number(r.out, "momentary_max"), expected[1], .01);
}

// At a rate whose tenth of a second is no round number of 48 kHz blocks, the
// windowed maxima still agree with libebur128 reading its windows directly.
TEST(R128, WindowMaximaMatchTheMeterReadDirectly)
{
    const unsigned rate = 44100, channels = 2;
    std::vector<float> frames;
    uint32_t seed = 99;
    for (unsigned i = 0; i < rate * 12; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double burst = (i / 7919) % 3 ? .05 : .6;  // loud stretches of odd lengths
        const double v = burst * ((seed >> 8) / 8388608. - 1);
        frames.push_back((float)v);
        frames.push_back((float)(v * .5));
    }
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_S);
    double momentary = -HUGE_VAL, short_term = -HUGE_VAL, v;
    for (size_t at = 0; at < frames.size() / channels; at += rate / 10) {
        ebur128_add_frames_float(st, &frames[at * channels], rate / 10);
        ebur128_loudness_momentary(st, &v);
        momentary = std::max(momentary, v);
        ebur128_loudness_shortterm(st, &v);
        short_term = std::max(short_term, v);
    }
    ebur128_destroy(&st);

    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f32"), zt::bytes_of(frames));
    const auto r = zt::run("zuv", {"-t", "f32", "-r", "44100", "-c", "2", dir.file("in.f32"), "-n",
                                   "r128", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(json_number(r.out, "momentary_max"), momentary, 1e-6) << r.out;
    EXPECT_NEAR(json_number(r.out, "short_term_max"), short_term, 1e-6) << r.out;
}

// The text rows by label, each as its number.
std::map<std::string, double> table_rows(const std::string& err)
{
    static const char* const labels[] = {"Integrated loudness", "Loudness range", "True peak",
                                         "Sample peak", "Momentary max", "Short-term max"};
    std::map<std::string, double> rows;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        for (const std::string label : labels)
            if (line.compare(0, label.size(), label) == 0)
                rows[label] = strtod(line.c_str() + label.size(), nullptr);
    return rows;
}

TEST(R128, TextAndJsonCarryTheSameValues)
{
    const std::vector<float> frames = tone(2, 440, {{4, {-12, -18}}, {4, {-30, -24}}});
    const auto text = run_r128(frames, 2, {});
    const auto json = run_r128(frames, 2, {"--json"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(text.out.empty());
    EXPECT_TRUE(valid_json(json.out)) << json.out;
    const auto rows = table_rows(text.err);
    const std::pair<const char*, const char*> pairs[] = {
        {"Integrated loudness", "integrated_loudness"}, {"Loudness range", "loudness_range"},
        {"True peak", "true_peak"}, {"Sample peak", "sample_peak"},
        {"Momentary max", "momentary_max"}, {"Short-term max", "short_term_max"}};
    for (const auto& [label, key] : pairs) {
        ASSERT_TRUE(rows.count(label)) << label << "\n" << text.err;
        EXPECT_NEAR(rows.at(label), json_number(json.out, key), .05) << label;
    }
    // Several channels: the peaks of each channel after the overall figures.
    const size_t list = json.out.find("\"channels\"");
    ASSERT_NE(list, std::string::npos) << json.out;
    EXPECT_NEAR(json_number(json.out, "sample_peak", list), -12, .01);
    EXPECT_NEAR(json_number(json.out, "sample_peak", json.out.find('}', list)), -18, .01);

    // One channel: the figures alone.
    const auto mono = run_r128(tone(1, 1000, {{3, {-20}}}), 1, {"--json"});
    ASSERT_EQ(mono.status, 0) << mono.err;
    EXPECT_EQ(mono.out.find("overall"), std::string::npos) << mono.out;
    EXPECT_NEAR(json_number(mono.out, "integrated_loudness"), -23.01, .1);
}

TEST(R128, JsonStaysValidBesideWarningsAndSilence)
{
    // Clipping before the meter makes a warning on standard error.
    const auto clipped = run_r128(tone(2, 1000, {{2, {-1}}}), 2, {"--json"}, "vol 4");
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    EXPECT_NE(clipped.err.find("clipped"), std::string::npos) << clipped.err;
    EXPECT_TRUE(valid_json(clipped.out)) << clipped.out;

    const auto empty = run_r128({}, 2, {"--json"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find("no audio"), std::string::npos) << empty.err;
    EXPECT_TRUE(valid_json(empty.out)) << empty.out;
    EXPECT_EQ(json_number(empty.out, "integrated_loudness"), -INFINITY) << empty.out;
}

TEST(R128, PassesTheAudioThroughUnchanged)
{
    zt::scratch_dir dir;
    std::vector<int16_t> samples;
    for (int i = 0; i < 48000 * 2; ++i)
        samples.push_back((int16_t)(20000 * std::sin(i * .01) + (i % 7) * 13));
    const std::string input = zt::bytes_of(samples);
    zt::write_file(dir.file("in.s16"), input);
    const auto r = zt::run("zuv", {"-t", "s16", "-r", "48000", "-c", "2", dir.file("in.s16"), "-t",
                                   "s16", "-", "r128"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == input);
    EXPECT_NE(r.err.find("Integrated loudness"), std::string::npos) << r.err;
}

TEST(R128, RefusesBadArgumentsAndAJsonReportOnTheAudioOutput)
{
    const std::vector<float> frames = tone(1, 1000, {{.5, {-20}}});
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"-t", "-1"}, "-t needs -n"},
        {{"-n", "5"}, "must be between"},
        {{"-n", "loud"}, "must be between"},
        {{"-n", "-23", "-t", "3"}, "must be between"},
        {{"-x"}, "invalid option"},
        {{"extra"}, "usage"},
    };
    for (const auto& c : cases) {
        const auto r = run_r128(frames, 1, c.options);
        EXPECT_NE(r.status, 0) << c.options[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options[0] << ": " << r.err;
    }

    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f32"), zt::bytes_of(frames));
    const auto r = zt::run("zuv", {"-t", "f32", "-r", "48000", "-c", "1", dir.file("in.f32"), "-t",
                                   "s16", "-", "r128", "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << "audio or a report went out";
    EXPECT_NE(r.err.find("in use by `JSON reports'"), std::string::npos) << r.err;
}

// ------------------------------------------------------------- normalising

// libebur128's reading of 32-bit float frames at 48000 Hz.
struct reading_t {
    double integrated, true_peak_db;
};

reading_t measure(const std::vector<float>& frames, unsigned channels)
{
    ebur128_state* st = ebur128_init(channels, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, frames.data(), frames.size() / channels);
    reading_t r;
    ebur128_loudness_global(st, &r.integrated);
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) {
        double p;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    r.true_peak_db = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return r;
}

// Something like a mix: plucked notes of several harmonics panned about,
// sharp noise hits twice a second, and loud and quiet sections.
std::vector<float> music(double seconds)
{
    const size_t n = (size_t)(seconds * k_rate);
    std::vector<double> x(2 * n, 0.);
    uint32_t seed = 12345;
    const auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.;
    };
    for (size_t start = 0; start < n; start += (size_t)(k_rate / 4)) {
        const double hz = 110 * std::pow(2., std::floor(random() * 24) / 12);
        const double pan = .3 + .4 * random(), decay = 2 + 4 * random();
        for (size_t i = 0; i < (size_t)(1.5 * k_rate) && start + i < n; ++i) {
            const double t = (double)i / k_rate;
            double v = 0;
            for (int h = 1; h < 8; ++h)
                v += std::sin(2 * M_PI * hz * h * t + h) / h;
            v *= .15 * std::exp(-t * decay) * (1 - std::exp(-t * 400));
            x[2 * (start + i)] += v * pan;
            x[2 * (start + i) + 1] += v * (1 - pan);
        }
    }
    for (size_t start = 0; start < n; start += (size_t)(k_rate / 2))
        for (size_t i = 0; i < 4000 && start + i < n; ++i) {
            const double hit = (random() * 2 - 1) * .35 * std::exp(-(double)i / 500);
            x[2 * (start + i)] += hit;
            x[2 * (start + i) + 1] += hit;
        }
    double peak = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        x[i] *= (i / 2 / (size_t)(5 * k_rate)) % 2 ? 1 : .4;
        peak = std::max(peak, std::fabs(x[i]));
    }
    std::vector<float> frames(2 * n);
    for (size_t i = 0; i < 2 * n; ++i)
        frames[i] = (float)(x[i] * .7 / peak);
    return frames;
}

struct normalised_t {
    zt::run_result result;
    std::vector<float> out;
};

normalised_t normalise(const std::vector<float>& frames, unsigned channels,
                       const std::vector<std::string>& options)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f32"), zt::bytes_of(frames));
    std::vector<std::string> args = {"-t", "f32", "-r", "48000", "-c", std::to_string(channels),
                                     dir.file("in.f32"), "-t", "f32", dir.file("out.f32"), "r128"};
    args.insert(args.end(), options.begin(), options.end());
    normalised_t n;
    n.result = zt::run("zuv", args);
    n.out = zt::values_of<float>(zt::read_file(dir.file("out.f32")));
    return n;
}

TEST(R128, NormalisesToTheTargetUnderTheCeiling)
{
    const std::vector<float> input = music(30);
    const reading_t before = measure(input, 2);
    const struct {
        double target, ceiling;
        bool limits, reaches;
    } cases[] = {
        {-30, -1, false, true},  // gain down: nothing to limit
        {-18, -1, true, true},
        {-14, -2, true, true},
        // Only squashing could make it this loud: the normaliser stops short and says so.
        {-5, -1, true, false},
    };
    for (const auto& c : cases) {
        const normalised_t n = normalise(input, 2, {"-n", std::to_string(c.target), "-t",
                                                    std::to_string(c.ceiling)});
        ASSERT_EQ(n.result.status, 0) << n.result.err;
        ASSERT_EQ(n.out.size(), input.size()) << c.target;
        const reading_t after = measure(n.out, 2);
        if (c.reaches)
            EXPECT_NEAR(after.integrated, c.target, .1) << c.target;
        else
            EXPECT_NE(n.result.err.find("the audio reaches"), std::string::npos) << n.result.err;
        EXPECT_LE(after.true_peak_db, c.ceiling) << c.target;
        EXPECT_EQ(n.result.err.find("limited") != std::string::npos, c.limits)
            << c.target << ": " << n.result.err;
        // The report is of the input.
        EXPECT_NEAR(table_rows(n.result.err)["Integrated loudness"], before.integrated, .05);
        if (!c.limits) {
            const double gain = std::pow(10., (c.target - before.integrated) / 20);
            for (size_t i = 0; i < input.size(); i += 977)
                ASSERT_NEAR(n.out[i], input[i] * gain, 1e-6) << i;
        }
    }
}

TEST(R128, NormalisingSilenceLeavesItAlone)
{
    const std::vector<float> silence(48000 * 2, 0.f);
    const normalised_t n = normalise(silence, 2, {"-n", "-23"});
    ASSERT_EQ(n.result.status, 0) << n.result.err;
    EXPECT_NE(n.result.err.find("no loudness to normalise"), std::string::npos) << n.result.err;
    EXPECT_EQ(n.out, silence);
}

// Without a temporary file the start fails, leaves no output and releases
// the meter it had made (the sanitized build reports a leak otherwise).
TEST(R128, NormalisingWithoutATemporaryFileFailsCleanly)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f32"), zt::bytes_of(std::vector<float>(4800, .1f)));
    const auto r = zt::run("zuv", {"--temp", dir.file("missing/dir"), "-t", "f32", "-r", "48000", "-c",
                                   "1", dir.file("in.f32"), dir.file("out.wav"), "r128", "-n", "-23"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can't create temporary file"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

// The limiter alone: quiet audio with one burst whose peaks lie between the
// samples (a quarter of the rate at 45 degrees: the samples reach only 0.71
// of the crest).
TEST(PeakLimiter, HoldsInterSamplePeaksAndLeavesTheRestAlone)
{
    const unsigned channels = 2;
    const double ceiling = .5;
    kwo_peak_limiter limiter(channels, k_rate, ceiling);
    const size_t n = 4 * 48000, burst_from = 20000, burst_to = 21000;
    std::vector<double> in(n * channels), out(n * channels);
    for (size_t i = 0; i < n; ++i) {
        const bool burst = i >= burst_from && i < burst_to;
        const double v = burst ? .9 * std::sin(M_PI / 2 * (double)i + M_PI / 4)
                               : .25 * std::sin(2 * M_PI * 1000 * (double)i / k_rate);
        in[i * channels] = v;
        in[i * channels + 1] = -v;
        limiter.process(&in[i * channels], &out[i * channels]);
    }
    const size_t delay = limiter.latency();
    ASSERT_GT(delay, 0u);
    ASSERT_LT(delay, 1000u);

    // Untouched well before the burst and once the gain has recovered.
    for (size_t i = delay; i < burst_from - 2 * delay; ++i)
        ASSERT_EQ(out[i * channels], in[(i - delay) * channels]) << i;
    for (size_t i = 3 * 48000; i < n; ++i)
        ASSERT_EQ(out[i * channels], in[(i - delay) * channels]) << i;

    // The true peak of the output, by libebur128's own oversampling.
    std::vector<float> f(out.begin(), out.end());
    const reading_t r = measure(f, channels);
    EXPECT_LE(r.true_peak_db, 20 * std::log10(ceiling) + .1);
    EXPECT_GT(r.true_peak_db, 20 * std::log10(ceiling) - .5);
    EXPECT_GT(limiter.limited_frames(), burst_to - burst_from);
    EXPECT_NEAR(limiter.lowest_gain(), ceiling / .9, .02);

    // The gain glides: no step between frames is larger than the look-ahead allows.
    double largest_step = 0;
    for (size_t i = delay + 1; i < n; ++i) {
        const double a = in[(i - delay) * channels], b = in[(i - 1 - delay) * channels];
        if (std::fabs(a) > .1 && std::fabs(b) > .1) {
            const double step = std::fabs(out[i * channels] / a - out[(i - 1) * channels] / b);
            largest_step = std::max(largest_step, step);
        }
    }
    EXPECT_LT(largest_step, .01);
}

}  // namespace
