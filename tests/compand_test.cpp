// compand and mcompand through the program: the static curve measured on
// steady tones, the attack and decay read back from the gain on a step, the
// look-ahead delay, shared and separate envelopes, the plot of the curve;
// mcompand's crossovers and bands; the argument errors of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

constexpr double k_full = 2147483648.0;
constexpr int k_rate = 8000;

// 32-bit raw at 8000 Hz through the effects, standard input to standard output.
std::vector<int32_t> run_effects(const std::vector<int32_t>& in, unsigned channels,
                                 const std::vector<std::string>& effects, zt::run_result* result = nullptr,
                                 const std::vector<std::string>& options = {})
{
    std::vector<std::string> a = options;
    for (const char* s : {"-t", "s32", "-r", "8000", "-c"})
        a.push_back(s);
    a.push_back(std::to_string(channels));
    for (const char* s : {"-", "-t", "s32", "-"})
        a.push_back(s);
    a.insert(a.end(), effects.begin(), effects.end());
    zt::run_result r = zt::run("zuv", a, zt::bytes_of(in));
    if (result)
        *result = r;
    return zt::values_of<int32_t>(r.out);
}

// A 100 Hz sine whose peaks (every 80 samples from sample 20) are at level_dB.
std::vector<int32_t> tone(double level_dB, size_t n, double frequency = 100)
{
    std::vector<int32_t> s(n);
    const double amplitude = std::pow(10, level_dB / 20) * 2147483647.0;
    for (size_t i = 0; i < n; ++i)
        s[i] = (int32_t)std::lround(amplitude * std::sin(2 * M_PI * frequency * i / k_rate));
    return s;
}

double rms_dB(const std::vector<int32_t>& s, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < s.size(); ++i)
        sum += (double)s[i] * s[i];
    return 10 * std::log10(sum / (s.size() - from)) - 20 * std::log10(2147483647.0);
}

double peak_dB(const std::vector<int32_t>& s, size_t from)
{
    double peak = 0;
    for (size_t i = from; i < s.size(); ++i)
        peak = std::max(peak, std::fabs((double)s[i]));
    return 20 * std::log10(peak / 2147483647.0);
}

TEST(Compand, SteadyTonesFollowTheStaticCurve)
{
    // 2:1 above -80 dB (out = -40 + in / 2), unity below; an instant attack
    // and a slow decay, from a quiet start, hold the envelope on the peaks.
    const struct {
        const char* curve;
        const char* gain;
        double in_dB, out_dB;
    } cases[] = {
        {"-80,-80,0,-40", "0", -90, -90},  {"-80,-80,0,-40", "0", -60, -70},
        {"-80,-80,0,-40", "0", -40, -60},  {"-80,-80,0,-40", "0", -20, -50},
        {"-80,-80,0,-40", "0", -6, -43},   {"-80,-80,0,-40", "6", -20, -44},
        // A limiter: flat from -20 dB up.
        {"-80,-80,-20,-20,0,-20", "0", -10, -20}, {"-80,-80,-20,-20,0,-20", "0", -30, -30},
        // An even list: the first point stands alone (-70 to -70).
        {"-70,-50,-20", "0", -60, -45},    {"-100,-100,-50,-75,0,0", "0", -75, -87.5},
    };
    for (const auto& c : cases) {
        zt::run_result r;
        const auto out =
            run_effects(tone(c.in_dB, 4000), 1, {"compand", "0,100", c.curve, c.gain, "-120"}, &r);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(out.size(), 4000u);
        EXPECT_NEAR(peak_dB(out, 2000), c.out_dB, 0.05) << c.curve << " at " << c.in_dB;
    }
}

TEST(Compand, KneesAndGainAsThePlotShowsThem)
{
    // The curve, sampled every 0.5 dB from -99.5 to 0, as the gnuplot script lists it.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<double, double>> points;
    } cases[] = {
        {{"6:-70,-60,-20", "-5"}, {{-80, -85}, {-40, -18.3333}, {0, -5}}},
        {{"-70,-70,-60,-20"}, {{-80, -80}, {-50, -16.6667}, {0, 0}}},
        {{"0,0"}, {{-99.5, -99.5}, {-30, -30}, {0, 0}}},
        {{"-inf,-inf,0,0"}, {{-99.5, -99.5}, {0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> effect = {"compand", "0.1,0.2"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        zt::run_result r;
        run_effects(tone(-10, 100), 1, effect, &r, {"--plot", "gnuplot"});
        EXPECT_NE(r.status, 0) << "a plot request processes nothing";
        ASSERT_EQ(r.out.rfind("# gnuplot file\nset title 'ZuV effect: compand'\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("plot '-' with lines\n"), std::string::npos);
        EXPECT_NE(r.out.find("e\npause -1 'Hit return to continue'\n"), std::string::npos);
        std::istringstream lines(r.out);
        std::string line;
        std::vector<std::pair<double, double>> plotted;
        while (std::getline(lines, line)) {
            double x, y;
            if (std::sscanf(line.c_str(), "%lf %lf", &x, &y) == 2)
                plotted.emplace_back(x, y);
        }
        ASSERT_EQ(plotted.size(), 200u);
        for (auto [x, y] : c.points) {
            auto it = std::find_if(plotted.begin(), plotted.end(), [x = x](auto p) { return p.first == x; });
            ASSERT_NE(it, plotted.end());
            EXPECT_NEAR(it->second, y, 1e-4) << c.args[0] << " at " << x;
        }
    }
    zt::run_result r;
    run_effects(tone(-10, 100), 1, {"compand", "0.1,0.2", "-60,-60,0,0"}, &r, {"--plot", "octave"});
    EXPECT_EQ(r.out.rfind("% GNU Octave file (may also work with MATLAB(R) )\nin=linspace(-99.5,0,200);\nout=[", 0), 0u);
    EXPECT_NE(r.out.find("];\nplot(in,out)\ntitle('ZuV effect: compand')\n"), std::string::npos);
}

// The envelope read back from the gain on a DC input: with the curve
// out = -50 + in / 2 the gain in dB is -50 - level / 2.
double envelope_at(const std::vector<int32_t>& out, const std::vector<int32_t>& in, size_t i)
{
    const double gain_dB = 20 * std::log10((double)out[i] / in[i]);
    return std::pow(10, -2 * (gain_dB + 50) / 20);
}

TEST(Compand, AttackAndDecayHaveTheirTimeConstants)
{
    // 0.01 of full scale, a step up to 0.5 at 2000, back down at 6000.
    std::vector<int32_t> in(10000, (int32_t)(0.01 * k_full));
    std::fill(in.begin() + 2000, in.begin() + 6000, (int32_t)(0.5 * k_full));
    zt::run_result r;
    const auto out = run_effects(in, 1, {"compand", "0.05,0.2", "-100,-100,0,-50", "0", "-40"}, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NEAR(envelope_at(out, in, 1999), 0.01, 1e-4);
    // After one time constant the envelope has moved 1 - 1/e of the way.
    EXPECT_NEAR(envelope_at(out, in, 2000 + 399), 0.5 - 0.49 / M_E, 2e-3);
    EXPECT_NEAR(envelope_at(out, in, 2000 + 3 * 400 - 1), 0.5 - 0.49 / std::pow(M_E, 3), 2e-3);
    EXPECT_NEAR(envelope_at(out, in, 6000 + 1599), 0.01 + 0.49 / M_E, 2e-3);
    EXPECT_NEAR(envelope_at(out, in, 6000 + 2 * 1600 - 1), 0.01 + 0.49 / std::pow(M_E, 2), 2e-3);
}

TEST(Compand, DelayAppliesTheGainAhead)
{
    std::vector<int32_t> in(4000, (int32_t)(0.01 * k_full));
    std::fill(in.begin() + 2000, in.end(), (int32_t)(0.5 * k_full));
    zt::run_result r;
    // An instant attack, 80 samples of look-ahead.
    const auto out = run_effects(in, 1, {"compand", "0,0.2", "-100,-100,0,-50", "0", "-40", "0.01"}, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NEAR(envelope_at(out, in, 2000 - 81), 0.01, 1e-4);
    EXPECT_NEAR(out[2000 - 80] / (double)in[2000 - 80], std::pow(10, (-50 - 20 * std::log10(0.5) / 2) / 20),
                1e-6);

    // A unit curve gives the input back, however the delay divides into
    // frames, drained at the end on every channel (3 channels, a delay of
    // 80.8 frames, then 0.1 s in stereo).
    std::vector<int32_t> frames(3 * 3000);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = (int32_t)((i % 3 + 1) * 1000000 + i);
    EXPECT_EQ(run_effects(frames, 3, {"compand", "0.3,1", "-60,-60,0,0", "0", "0", "0.0101"}), frames);
    EXPECT_EQ(run_effects(frames, 2, {"compand", "0.3,1", "-60,-60,0,0", "0", "0", "0.1"}), frames);
    // Delay longer than the audio: everything comes from the drain.
    EXPECT_EQ(run_effects(frames, 3, {"compand", "0.3,1", "-60,-60,0,0", "0", "0", "2"}), frames);
}

TEST(Compand, OnePairSharesTheEnvelopeOtherwiseEachChannelHasItsOwn)
{
    // Left loud (0.5), right quiet (0.01), DC.
    std::vector<int32_t> in;
    for (int i = 0; i < 2000; ++i) {
        in.push_back((int32_t)(0.5 * k_full));
        in.push_back((int32_t)(0.01 * k_full));
    }
    const char* curve = "-100,-100,0,-50";
    const auto shared = run_effects(in, 2, {"compand", "0,0", curve});
    const auto separate = run_effects(in, 2, {"compand", "0,0,0,0", curve});
    ASSERT_EQ(shared.size(), in.size());
    ASSERT_EQ(separate.size(), in.size());
    const size_t f = 2 * 1000;
    // The louder channel drives both gains.
    EXPECT_NEAR(envelope_at(shared, in, f), 0.5, 1e-4);
    EXPECT_NEAR(envelope_at(shared, in, f + 1), 0.5, 1e-4);
    EXPECT_NEAR(envelope_at(separate, in, f), 0.5, 1e-4);
    EXPECT_NEAR(envelope_at(separate, in, f + 1), 0.01, 1e-5);
}

TEST(Compand, CountsClipsOfAGainAboveFullScale)
{
    const std::vector<int32_t> in(400, (int32_t)(0.5 * k_full));
    zt::run_result r;
    const auto out = run_effects(in, 1, {"compand", "0,0", "-60,-60,0,0", "12"}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out.back(), INT32_MAX);
    EXPECT_NE(r.err.find("clipped"), std::string::npos) << r.err;
}

TEST(Compand, RefusesBadArguments)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"0.3,1,0.3", "-60,-60"}, "there must be an even number of attack/decay parameters"},
        {{"0.3", "-60,-60"}, "there must be an even number of attack/decay parameters"},
        {{"-1,1", "-60,-60"}, "attack & decay times can't be less than 0 seconds"},
        {{"x,1", "-60,-60"}, "syntax error trying to read attack/decay time"},
        {{"0.1,", "-60,-60"}, "syntax error trying to read attack/decay time"},
        {{"0.1,nan", "-60,-60"}, "syntax error trying to read attack/decay time"},
        {{"0.1,1", "1"}, "transfer function values are relative to maximum volume so can't exceed 0dB"},
        {{"0.1,1", "-60,-60,-60,-50"}, "transfer function input values must be strictly increasing"},
        {{"0.1,1", "-60,x"}, "syntax error trying to read transfer function value"},
        {{"0.1,1", "-60,-60,,-50"}, "syntax error trying to read transfer function value"},
        {{"0.1,1", "-60,-60", "x"}, "syntax error trying to read post-processing gain value"},
        {{"0.1,1", "-60,-60", "0", "1"}, "initial volume is relative to maximum volume so can't exceed 0dB"},
        {{"0.1,1", "-60,-60", "0", "x"}, "syntax error trying to read initial volume"},
        {{"0.1,1", "-60,-60", "0", "0", "-1"}, "delay can't be less than 0 seconds"},
        {{"0.1,1", "-60,-60", "0", "0", "1s"}, "syntax error trying to read delay value"},
        {{"0.1,1"}, "usage: attack1,decay1{,attack2,decay2}"},
        {{"0.1,1", "-60,-60", "0", "0", "0", "0"}, "usage: attack1,decay1{,attack2,decay2}"},
        // Two pairs for three channels leave one channel without an envelope.
        {{"0.1,1,0.1,1", "-60,-60"}, "2 attack/decay pairs given for 3 channels"},
    };
    const std::vector<int32_t> in(300, 1000);
    for (const auto& c : cases) {
        std::vector<std::string> effect = {"compand"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        zt::run_result r;
        EXPECT_TRUE(run_effects(in, 3, effect, &r).empty());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << " " << c.args.back() << "\n" << r.err;
    }
}

// ------------------------------------------------------------------ mcompand

const char* const k_flat = "0.005,0.1 -60,-60,0,0";

TEST(Mcompand, FlatBandsAddUpToAFlatResponse)
{
    // Two bands split at 1000 Hz: the fourth-order crossover's low and high
    // outputs sum to an all-pass, so a sweep of tones keeps its level.
    for (double f : {40., 200., 700., 950., 1000., 1100., 1500., 3000., 3900.}) {
        const auto in = tone(-10, 4000, f);
        zt::run_result r;
        const auto out = run_effects(in, 1, {"mcompand", k_flat, "1000", k_flat}, &r);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(out.size(), in.size());
        EXPECT_NEAR(rms_dB(out, 2000), rms_dB(in, 2000), 0.01) << f;
    }
    // One band alone is the compander itself.
    const auto in = tone(-20, 4000, 300);
    EXPECT_EQ(run_effects(in, 1, {"mcompand", "0,100 -80,-80,0,0"}), in);
}

TEST(Mcompand, ABandsCurveActsOnlyInItsBand)
{
    // Compress 2:1 below 1000 Hz, leave the rest; tones at -20 dB far enough
    // from the crossover for the other band's part to stay 30 dB down.
    const std::vector<std::string> effect = {"mcompand", "0,100 -80,-80,0,-40 0 -120", "1000", k_flat};
    const struct {
        double frequency, out_dB;
    } cases[] = {{25, -50}, {2500, -20}, {3500, -20}};
    for (const auto& c : cases) {
        const auto in = tone(-20, 6000, c.frequency);
        zt::run_result r;
        const auto out = run_effects(in, 1, effect, &r);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(rms_dB(out, 3000) - rms_dB(in, 3000), c.out_dB + 20, 0.3) << c.frequency;
    }
    // Three bands in stereo, the middle one muted by its gain: a tone in it
    // falls by more than 20 dB (the slopes of the other two bands let a
    // little through), tones outside keep their level.
    const std::vector<std::string> three = {"mcompand", k_flat, "100", "0,0 -60,-60,0,0 -30", "1k", k_flat};
    for (double f : {316., 25., 3500.}) {
        std::vector<int32_t> stereo;
        for (int32_t v : tone(-10, 8000, f)) {
            stereo.push_back(v);
            stereo.push_back(v / 2);
        }
        zt::run_result r;
        const auto out = run_effects(stereo, 2, three, &r);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(out.size(), stereo.size());
        const double change = rms_dB(out, 8000) - rms_dB(stereo, 8000);
        if (f == 316)
            EXPECT_LT(change, -20);
        else
            EXPECT_NEAR(change, 0, 0.1) << f;
    }
}

TEST(Mcompand, RefusesBadArguments)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{k_flat, "1000"}, "mcompand needs an odd number of arguments"},
        {{"0.1,0.2"}, "Wrong number of parameters for the compander effect within mcompand; usage:"},
        {{"0.1,0.2 -60,-60 0 0 0 0"}, "Wrong number of parameters for the compander effect within mcompand"},
        {{"0.1 -60,-60"}, "compander: Odd number of attack & decay rate parameters"},
        {{"0.1,0.2,0.3 -60,-60"}, "compander: Odd number of attack & decay rate parameters"},
        {{"0.1,0.2 1"}, "transfer function values are relative to maximum volume so can't exceed 0dB"},
        {{k_flat, "1000x", k_flat}, "bad frequency in args to mcompand"},
        {{k_flat, "0", k_flat}, "bad frequency in args to mcompand"},
        {{k_flat, "2000", k_flat, "1000", k_flat}, "mcompand crossover frequencies must be in ascending order."},
        {{"0.1,0.2 -60,-60 0 0 0.1"}, "Using a compander delay within mcompand is currently not supported"},
        {{k_flat, "5000", k_flat}, "frequency must not exceed half the sample-rate (Nyquist rate)"},
        {{"0.1,0.2,0.1,0.2 -60,-60"}, "2 attack/decay pairs given for 3 channels in band 1"},
    };
    const std::vector<int32_t> in(300, 1000);
    for (const auto& c : cases) {
        std::vector<std::string> effect = {"mcompand"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        zt::run_result r;
        EXPECT_TRUE(run_effects(in, 3, effect, &r).empty());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // Equal crossover frequencies pass.
    zt::run_result r;
    run_effects(in, 3, {"mcompand", k_flat, "1000", k_flat, "1000", k_flat}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
