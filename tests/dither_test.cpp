// dither through the program: when the front end adds it, the statistics of
// the added noise, the spectra of the shaped noise against numpy, the choice
// of shaping filter by rate, -a, repeatable runs, clipping and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto s16_samples = zt::values_of<int16_t>;
constexpr auto s32_samples = zt::values_of<int32_t>;
using zt::chain_names;

constexpr double step16 = 65536;  // one 16-bit step in sample units

// Packs samples held as 24-bit values into little-endian three-byte words.
std::string s24_bytes(const std::vector<int32_t>& samples)
{
    std::string out;
    for (int32_t s : samples) {
        const uint32_t u = (uint32_t)s;
        out += (char)(u & 0xff);
        out += (char)((u >> 8) & 0xff);
        out += (char)((u >> 16) & 0xff);
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// The number in "dither clipped N samples", or 0 when there is no such warning.
unsigned long clips_reported(const std::string& err)
{
    const size_t at = err.find("dither clipped ");
    return at == std::string::npos ? 0 : std::stoul(err.substr(at + 15));
}

// A 24-bit raw input in a scratch folder, with the arguments that read it.
struct s24_input {
    zt::scratch_dir dir;
    std::vector<std::string> args;

    s24_input(const std::vector<int32_t>& samples, unsigned channels, unsigned rate = 44100)
    {
        zt::write_file(dir.file("in.s24"), s24_bytes(samples));
        args = {"-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "24",
                "-e", "signed", dir.file("in.s24")};
    }

    zt::run_result run(const std::vector<std::string>& before, const std::vector<std::string>& after)
    {
        std::vector<std::string> all = before;
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), after.begin(), after.end());
        return zt::run("zuv", all);
    }
};

// Total error of each output sample against its 24-bit input, in 16-bit steps.
std::vector<double> errors_in_steps(const std::vector<int32_t>& in24, const std::vector<int16_t>& out)
{
    std::vector<double> e(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        e[i] = out[i] - in24[i] / 256.;
    return e;
}

struct moments {
    double mean, variance, lag1, peak;
};

moments moments_of(const std::vector<double>& e)
{
    moments m{0, 0, 0, 0};
    for (double x : e) {
        m.mean += x;
        m.peak = std::max(m.peak, std::fabs(x));
    }
    m.mean /= (double)e.size();
    double lag = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        m.variance += (e[i] - m.mean) * (e[i] - m.mean);
        if (i)
            lag += (e[i] - m.mean) * (e[i - 1] - m.mean);
    }
    m.lag1 = lag / m.variance;
    m.variance /= (double)e.size();
    return m;
}

TEST(Dither, AddedAutomaticallyOnlyBeforeLowerPrecision)
{
    s24_input input(zt::uniform_noise32(200, 1 << 20, 1), 2);
    const struct {
        std::vector<std::string> global, output;
        size_t dithers;
    } cases[] = {
        {{}, {"-t", "s16", "-"}, 1},
        {{"-D"}, {"-t", "s16", "-"}, 0},
        {{}, {"-t", "s32", "-"}, 0},
        {{}, {"-t", "s16", "-", "dither", "-s"}, 1},
        {{"-D"}, {"-t", "s16", "-", "dither"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> global = c.global;
        global.push_back("-V3");
        const zt::run_result r = input.run(global, c.output);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> names = chain_names(r.err);
        EXPECT_EQ((size_t)std::count(names.begin(), names.end(), "dither"), c.dithers) << r.err;
    }
}

// Plain TPDF of one step each side: error variance 1/6 + 1/12 = 1/4 step²,
// never beyond 1.5 steps, no correlation between neighbours. Sloped TPDF has
// the same spread, with each noise value sharing a uniform draw with the next.
TEST(Dither, TpdfErrorStatistics)
{
    const std::vector<int32_t> in = zt::uniform_noise32(2 * 44100, 1 << 22, 2);
    s24_input input(in, 2);
    const struct {
        std::vector<std::string> effect;
        double lag1_low, lag1_high;
    } cases[] = {
        {{}, -0.02, 0.02},
        {{"dither"}, -0.02, 0.02},
        {{"dither", "-S"}, -0.4, -0.25},
    };
    for (const auto& c : cases) {
        std::vector<std::string> output = {"-t", "s16", "-"};
        output.insert(output.end(), c.effect.begin(), c.effect.end());
        const zt::run_result r = input.run({"-R"}, output);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int16_t> out = s16_samples(r.out);
        ASSERT_EQ(out.size(), in.size());
        // Channels de-interleaved, since the two run on separate noise.
        for (unsigned ch = 0; ch < 2; ++ch) {
            std::vector<int32_t> in_ch;
            std::vector<int16_t> out_ch;
            for (size_t i = ch; i < in.size(); i += 2) {
                in_ch.push_back(in[i]);
                out_ch.push_back(out[i]);
            }
            const moments m = moments_of(errors_in_steps(in_ch, out_ch));
            SCOPED_TRACE(testing::PrintToString(c.effect) + " channel " + std::to_string(ch));
            EXPECT_NEAR(m.mean, 0, 0.01);
            EXPECT_NEAR(m.variance, 0.25, 0.01);
            EXPECT_LE(m.peak, 1.5);
            EXPECT_GT(m.lag1, c.lag1_low);
            EXPECT_LT(m.lag1, c.lag1_high);
        }
    }
}

// The shaped error is the quantiser's white error (1/4 step²) through the
// filter's noise transfer function; numpy compares the measured spectrum of
// the total error with that, band by band.
TEST(Dither, ShapedNoiseSpectraMatchTheirFilters)
{
    if (system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const struct {
        std::string name;
        unsigned rate;
        std::string list;  // the coefficients that rate must select
    } cases[] = {
        {"lipshitz", 44100, "lip44"},
        {"f-weighted", 44100, "fwe44"},
        {"modified-e-weighted", 46000, "mew44"},
        {"improved-e-weighted", 48000, "iew44"},
        {"gesemann", 47000, "ges48"},
        {"gesemann", 44100, "ges44"},
        {"shibata", 48000, "shi48"},
        {"shibata", 44100, "shi44"},
        {"shibata", 8000, "shi08"},
        {"low-shibata", 44100, "shl44"},
        {"high-shibata", 44100, "shh44"},
    };
    std::string job;
    for (const auto& c : cases) {
        const std::string in = dir.file("in" + std::to_string(c.rate) + ".s32");
        if (!zt::file_exists(in))
            zt::write_file(in, bytes_of(zt::uniform_noise32(c.rate * 4, 1 << 28, c.rate)));
        const std::string out = dir.file(c.name + std::to_string(c.rate) + ".s16");
        const zt::run_result r = zt::run(
            "zuv", {"-R", "-t", "s32", "-r", std::to_string(c.rate), "-c", "1", in, "-t", "s16",
                    out, "dither", "-f", c.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        job += in + " " + out + " " + c.list + "\n";
    }
    zt::write_file(dir.file("job.txt"), job);
    zt::write_file(dir.file("check.py"), R"(import sys
import numpy as np
f32 = lambda v: [float(np.float32(x)) for x in v]
fir = {
    'lip44': [2.033, -2.165, 1.959, -1.59, 0.6149],
    'fwe44': [2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847],
    'mew44': [1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524],
    'iew44': [2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191],
    'shi48': f32([2.872073, -5.041323, 6.2442994, -5.8483987, 3.7067542, -1.0495119, -1.1830237, 2.1126792, -1.9094532, 0.99913085, -0.17090806, -0.32615602, 0.39127645, -0.26876462, 0.097676106, -0.023473846]),
    'shi44': f32([2.6773198, -4.8308926, 6.5701103, -7.4572015, 6.7263274, -4.848165, 2.041209, 0.7006359, -2.9537566, 4.0800385, -4.1845217, 3.3311813, -2.1179926, 0.879303, -0.031759147, -0.4238279, 0.47882104, -0.35490814, 0.17496839, -0.06090817]),
    'shi08': f32([-1.2028633, -0.941031, -0.67878556, -0.5765002, -0.50004476, -0.44349346, -0.37833768, -0.34028724, -0.2941309, -0.24994957, -0.21715601, -0.18792112, -0.15268312, -0.12135543, -0.09961063, -0.07527361, -0.048787497, -0.04258632, -0.028991291, -0.011869125]),
    'shl44': f32([2.0833917, -3.041845, 3.2047899, -2.7571926, 1.497863, -0.34275946, -0.7173375, 1.0737058, -1.0225816, 0.56649995, -0.20968692, -0.06537853, 0.10322438, -0.06744202, -0.0049519734]),
    'shh44': f32([3.025919, -6.0268717, 9.1950035, -11.824929, 12.767142, -11.917947, 9.173917, -5.371232, 1.1393625, 2.448478, -4.971984, 6.0392003, -5.935952, 4.9032784, -3.5527444, 2.1909697, -1.167239, 0.49039143, -0.16519791, 0.023217859]),
}
iir = {
    'ges48': [2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571],
    'ges44': [2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738],
}
seg = 512
w = np.hanning(seg)
z = np.exp(-1j * np.pi * np.arange(seg // 2 + 1) / (seg // 2))
def poly(c):  # sum of c[j] z^-(j+1)
    return sum(cj * z ** (j + 1) for j, cj in enumerate(c))
for line in open(sys.argv[1]):
    inp, out, name = line.split()
    x = np.fromfile(inp, '<i4').astype(float) / 65536
    y = np.fromfile(out, '<i2').astype(float)
    e = y - x
    n = len(e) // seg
    frames = e[:n * seg].reshape(n, seg) * w
    psd = (np.abs(np.fft.rfft(frames, axis=1)) ** 2).mean(axis=0) / (w ** 2).sum()
    if name in fir:
        h = 1 - poly(fir[name])
    else:
        c = iir[name]
        h = 1 - poly(c[:4]) / (1 + poly(c[4:]))
    expected = 0.25 * np.abs(h) ** 2
    bands = np.array_split(np.arange(1, seg // 2), 16)
    worst = max(abs(10 * np.log10(psd[b].mean() / expected[b].mean())) for b in bands)
    print(name, worst)
)");
    FILE* pipe = popen(("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("job.txt")).c_str(), "r");
    ASSERT_TRUE(pipe);
    char name[32];
    double worst_db;
    size_t checked = 0;
    while (fscanf(pipe, "%31s %lf", name, &worst_db) == 2) {
        EXPECT_LT(worst_db, 1.0) << name;
        ++checked;
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(checked, std::size(cases));
}

// A filter serves rates within 5% of its own; beyond that the effect falls
// back to TPDF, sloped from 22050 Hz up, and says so once for all channels.
TEST(Dither, FilterRateRules)
{
    const struct {
        unsigned rate;
        std::vector<std::string> effect;
        std::string warning;  // empty: a filter was found
        bool sloped;
    } cases[] = {
        {46305, {"dither", "-f", "lipshitz"}, "", false},
        {46306, {"dither", "-f", "lipshitz"},
         "no `lipshitz' filter is available for rate 46306; using sloped TPDF", true},
        {96000, {"dither", "-s"}, "no `shibata' filter is available for rate 96000; using sloped TPDF",
         true},
        {8000, {"dither", "-f", "gesemann"},
         "no `gesemann' filter is available for rate 8000; using plain TPDF", false},
        {12000, {"dither", "-f", "HIGH"},
         "no `high-shibata' filter is available for rate 12000; using plain TPDF", false},
    };
    for (const auto& c : cases) {
        const std::vector<int32_t> in = zt::uniform_noise32(2 * 20000, 1 << 22, c.rate);
        s24_input input(in, 2, c.rate);
        std::vector<std::string> output = {"-t", "s16", "-"};
        output.insert(output.end(), c.effect.begin(), c.effect.end());
        const zt::run_result r = input.run({"-R"}, output);
        SCOPED_TRACE(std::to_string(c.rate) + " " + testing::PrintToString(c.effect));
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(count_of(r.err, c.warning), 1u) << r.err;
        std::vector<int32_t> in_left;
        std::vector<int16_t> out_left;
        const std::vector<int16_t> out = s16_samples(r.out);
        for (size_t i = 0; i < out.size(); i += 2) {
            in_left.push_back(in[i]);
            out_left.push_back(out[i]);
        }
        const moments m = moments_of(errors_in_steps(in_left, out_left));
        EXPECT_NEAR(m.variance, 0.25, 0.02);
        if (c.sloped)
            EXPECT_LT(m.lag1, -0.25);
        else
            EXPECT_NEAR(m.lag1, 0, 0.03);
    }
}

// -a leaves samples that already fit alone; one that does not turns it on
// for that sample and the 31 after it.
TEST(Dither, AutoDetectPassesRepresentableInput)
{
    std::vector<int32_t> in = zt::uniform_noise32(200, 1 << 15, 3);
    for (auto& s : in)
        s *= 256;
    s24_input exact(in, 1);
    const zt::run_result untouched = exact.run({"-R", "-V4"}, {"-t", "s16", "-", "dither", "-a"});
    ASSERT_EQ(untouched.status, 0) << untouched.err;
    const std::vector<int16_t> out = s16_samples(untouched.out);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i] * 256, in[i]) << i;
    EXPECT_EQ(count_of(untouched.err, "flow 0: off @ 0"), 1u) << untouched.err;
    EXPECT_EQ(count_of(untouched.err, "flow 0: on "), 0u);

    in[50] += 100;
    s24_input one_odd(in, 1);
    const zt::run_result r = one_odd.run({"-R", "-V4"}, {"-t", "s16", "-", "dither", "-a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "flow 0: on  @ 50"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "flow 0: off @ 82"), 1u) << r.err;
    const std::vector<int16_t> out2 = s16_samples(r.out);
    ASSERT_EQ(out2.size(), in.size());
    size_t changed_inside = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i < 50 || i >= 82)
            ASSERT_EQ(out2[i] * 256, in[i]) << i;
        else
            changed_inside += out2[i] * 256 != in[i];
    }
    EXPECT_GT(changed_inside, 0u);
}

// Same seed, same bytes; the channels draw different noise.
TEST(Dither, RepeatableWithSeedAndDistinctPerChannel)
{
    std::vector<int32_t> in;
    for (int32_t s : zt::uniform_noise32(5000, 1 << 22, 4)) {
        in.push_back(s);
        in.push_back(s);
    }
    s24_input input(in, 2);
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{}, {"dither", "-S"}, {"dither", "-s"}, {"dither", "-f", "ges"}}) {
        std::vector<std::string> output = {"-t", "s16", "-"};
        output.insert(output.end(), effect.begin(), effect.end());
        const zt::run_result first = input.run({"-R"}, output);
        const zt::run_result second = input.run({"-R"}, output);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_TRUE(first.out == second.out) << testing::PrintToString(effect);
        const std::vector<int16_t> out = s16_samples(first.out);
        size_t differing = 0;
        for (size_t i = 0; i + 1 < out.size(); i += 2)
            differing += out[i] != out[i + 1];
        EXPECT_GT(differing, out.size() / 8) << testing::PrintToString(effect);
    }
}

// The automatic dither with -R against the generator worked by hand: the
// library's generator starts at 0, channel c draws its seed as the (c+1)-th
// value plus c, and each sample takes two steps, adds both values shifted
// down by 16 bits, rounds half away from zero and limits to 16 bits. Channel
// counts that are and are not taken in one instance, lengths that end
// inside a group of samples, values at both ends of the range.
TEST(Dither, AutomaticDitherFollowsTheGeneratorExactly)
{
    const auto lcg = [](uint32_t x) { return 1664525u * x + 1013904223u; };
    for (unsigned channels : {1u, 2u, 3u, 4u, 6u, 8u}) {
        const size_t frames = 1003;
        std::vector<int32_t> in = zt::uniform_noise32(frames * channels, (1 << 23) - 1, channels);
        in[0] = -(1 << 23);
        in[1] = (1 << 23) - 1;
        in[2] = 128;  // exactly half a 16-bit step
        in[3] = -128;
        s24_input input(in, channels);
        const zt::run_result r = input.run({"-R"}, {"-t", "s16", "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int16_t> out = s16_samples(r.out);
        ASSERT_EQ(out.size(), in.size());

        std::vector<uint32_t> state(channels);
        uint32_t library = 0;
        for (unsigned c = 0; c < channels; ++c)
            state[c] = (library = lcg(library)) + c;
        size_t wrong = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            uint32_t& x = state[i % channels];
            const int32_t first = (int32_t)lcg(x);
            const int32_t second = (int32_t)lcg((uint32_t)first);
            x = (uint32_t)second;
            const int64_t sum = (int64_t)in[i] * 256 + (first >> 16) + (second >> 16);
            const int64_t whole = sum >= 0 ? (sum + 32768) >> 16 : -((-sum + 32768) >> 16);
            const int64_t expected = std::clamp<int64_t>(whole, -32768, 32767);
            wrong += out[i] != expected;
        }
        EXPECT_EQ(wrong, 0u) << channels << " channels";
    }
}

// At the bottom of the range, rounding down to -32768 is in range and only
// one step lower is limited: about 1/8 of TPDF draws. At the top nearly every
// sample rounds past 32767 (all but (1 - 0.496)²/2 of draws).
TEST(Dither, ClipsAreLimitedAndCounted)
{
    const size_t n = 20000;
    const struct {
        int32_t value;
        int16_t limit;
        double fraction;
    } cases[] = {
        {-(1 << 23), -32768, 0.125},
        {(1 << 23) - 1, 32767, 1 - 0.504 * 0.504 / 2},
    };
    for (const auto& c : cases) {
        s24_input input(std::vector<int32_t>(n, c.value), 1);
        const zt::run_result r = input.run({"-R"}, {"-t", "s16", "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int16_t> out = s16_samples(r.out);
        ASSERT_EQ(out.size(), n);
        for (int16_t s : out) {
            ASSERT_LE(std::abs(s - c.limit), 1) << c.value;
        }
        EXPECT_NEAR((double)clips_reported(r.err) / n, c.fraction, 0.015) << r.err;
    }
}

// -p sets the target whatever the output holds; targets the input already
// meets, or beyond 24 bits, leave the effect out.
TEST(Dither, TargetPrecision)
{
    s24_input input(zt::uniform_noise32(2000, 1 << 22, 5), 1);
    const zt::run_result r = input.run({"-R"}, {"-t", "s32", "-", "dither", "-p", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int32_t s : s32_samples(r.out))
        ASSERT_EQ(s & 0xFFFFFF, 0) << s;

    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"-t", "s32", "-", "dither", "-p", "24"},
          {"-t", "s32", "-", "dither"}}) {
        const zt::run_result dropped = input.run({"-V3"}, output);
        ASSERT_EQ(dropped.status, 0) << dropped.err;
        EXPECT_NE(dropped.err.find("dither: has no effect in this configuration"), std::string::npos)
            << dropped.err;
        const std::vector<std::string> names = chain_names(dropped.err);
        EXPECT_EQ(std::count(names.begin(), names.end(), "dither"), 0);
    }
}

TEST(Dither, ArgumentErrors)
{
    s24_input input(zt::uniform_noise32(100, 1 << 20, 6), 1);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-p", "0"}, 1, "parameter `p->prec' must be between 1 and 24"},
        {{"-p", "25"}, 1, "parameter `p->prec' must be between 1 and 24"},
        {{"-p", "8x"}, 1, "parameter `p->prec' must be between 1 and 24"},
        {{"-x"}, 1, "invalid option `-x'"},
        {{"-f"}, 1, "usage: [-S|-s|-f filter] [-a] [-p precision]"},
        {{"-s", "loud"}, 1, "usage: [-S|-s|-f filter] [-a] [-p precision]"},
        {{"-f", "e-weighted"}, 1,
         "-f: `e-weighted' is not one of: none, lipshitz, f-weighted, modified-e-weighted, "
         "improved-e-weighted, gesemann, shibata, low-shibata, high-shibata."},
        // 1-bit output is modulated, and the modulator has no filter for so low a rate.
        {{"-p", "1"}, 2, "invalid filter name"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> output = {"-t", "s16", "-", "dither"};
        output.insert(output.end(), c.args.begin(), c.args.end());
        const zt::run_result r = input.run({}, output);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// 1-bit targets go through the sigma-delta modulator's default filter for
// the rate, whether the dither is automatic, asked for, or sloped.
TEST(Dither, OneBitOutputIsTheModulatorsOutput)
{
    zt::scratch_dir dir;
    const std::vector<std::string> tone = {"-r", "2822400", "-c", "2", "-n"};
    const std::vector<std::string> synth = {"synth", "0.02", "sine", "1000", "sine", "1500", "gain", "-6"};
    auto make = [&](const std::string& name, const std::vector<std::string>& effects) {
        std::vector<std::string> args = tone;
        args.push_back(dir.file(name));
        args.insert(args.end(), synth.begin(), synth.end());
        args.insert(args.end(), effects.begin(), effects.end());
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(dir.file(name));
    };
    const std::string reference = make("sdm.dsf", {"sdm"});
    ASSERT_EQ(reference.size(), 92u + 2 * 4096 * 2);
    EXPECT_EQ(make("auto.dsf", {}), reference);
    EXPECT_EQ(make("dither.dsf", {"dither"}), reference);
    EXPECT_EQ(make("sloped.dsf", {"dither", "-S"}), reference);
    EXPECT_EQ(make("p1.dff", {"dither", "-p", "1"}).size(), 130u + 2 * 7056u);
}

}  // namespace
