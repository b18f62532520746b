// bend and stretch through the program: a tone bent by numbers of cents
// over stated spans, measured with numpy in each span; bend's latency and
// length; stretch's lengths and cross-fades; the sizes both derive, their
// argument errors and the settings they refuse at start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"
#include "tone_measure.h"

namespace {

using samples_t = std::vector<int32_t>;

using effect_run = zt::s32_effect_run;
using zt::tones_s32;

// ------------------------------------------------------------------- bend

// Each case: the bends, then spans (seconds) and the frequency factor each
// should show, the glides being over by then.
TEST(Bend, MovesThePitchInTheStatedSpans)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    const double rate = 44100;
    const struct {
        std::vector<std::string> effect;
        std::vector<double> hz;  // one per channel
        double seconds;
        std::vector<std::vector<double>> spans;  // from, to, factor
    } cases[] = {
        {{"bend", "1,1200,1"}, {440}, 3, {{0.1, 0.9, 1}, {2.1, 2.9, 2}}},
        // The second bend starts 1 s after the first one's end.
        {{"bend", "0.5,1200,0.5", "1,-1200,1"}, {440}, 4.5, {{1.1, 1.9, 2}, {3.1, 4.3, 1}}},
        // A bend of no width steps, here right where the glide before it ends.
        {{"bend", "0.3,1200,0.2", "0,-500,0"}, {440}, 1.5,
         {{0.1, 0.28, 1}, {0.6, 1.4, 2 * std::pow(2., -500. / 1200)}}},
        {{"bend", "-f", "50", "-o", "8", "0.3,-500,0.4"}, {660, 330}, 1.5,
         {{0.8, 1.4, std::pow(2., -500. / 1200)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        const unsigned channels = (unsigned)c.hz.size();
        const size_t frames = (size_t)(c.seconds * rate);
        effect_run run(tones_s32(frames, rate, c.hz), channels, rate, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), frames * channels);
        for (const auto& span : c.spans) {
            SCOPED_TRACE(span[0]);
            // The output lags by one analysis frame, 2048 samples at most here.
            const auto measured = zt::measure_tones(run.dir, run.path(), channels, rate,
                                                    (size_t)(span[0] * rate) + 2048,
                                                    (size_t)(span[1] * rate) + 2048);
            ASSERT_EQ(measured.size(), channels);
            for (unsigned ch = 0; ch < channels; ++ch) {
                EXPECT_NEAR(measured[ch].hz, c.hz[ch] * span[2], c.hz[ch] * span[2] * 0.002)
                    << "channel " << ch;
                EXPECT_GT(measured[ch].purity, 0.99) << "channel " << ch;
            }
        }
    }
}

// Outside its bends the vocoder gives back its input, a whole analysis
// frame late (the frame that holds a sample is only emitted once it has
// moved through every step), and the output keeps the input's length.
TEST(Bend, DelaysByOneFrame)
{
    const struct {
        double rate;
        std::vector<std::string> options;
        size_t frame;
    } cases[] = {
        {44100, {}, 2048},
        {8000, {"-o", "4"}, 256},
        {96000, {"-f", "80"}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<std::string> effect = {"bend"};
        effect.insert(effect.end(), c.options.begin(), c.options.end());
        effect.push_back("100,100,1");  // beyond the end: factor 1 throughout
        const size_t frames = 12000;
        samples_t in(frames);
        uint32_t seed = 7;
        for (int32_t& s : in) {
            seed = seed * 1664525 + 1013904223;
            s = (int32_t)(seed >> 3) - (1 << 28);
        }
        effect_run run(in, 1, c.rate, effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size(), frames);
        size_t best_lag = 0;
        double best = -1;
        for (size_t lag = c.frame / 2; lag <= c.frame * 3 / 2; ++lag) {
            double dot = 0, energy = 0;
            for (size_t i = 0; i + lag < frames; ++i) {
                dot += (double)in[i] * run.out[i + lag];
                energy += (double)run.out[i + lag] * run.out[i + lag];
            }
            const double r = dot / std::sqrt(energy);
            if (r > best)
                best = r, best_lag = lag;
        }
        EXPECT_EQ(best_lag, c.frame);
    }
}

TEST(Bend, WithoutAnySpanLeavesTheChain)
{
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{"bend"}, {"bend", "0.1,300,0"}, {"bend", "-f", "30"}}) {
        SCOPED_TRACE(testing::PrintToString(effect));
        const samples_t in = tones_s32(4000, 8000, {440});
        effect_run run(in, 1, 8000, effect, {"-V3"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(zt::chain_names(run.result.err), (std::vector<std::string>{"input", "output"}));
        EXPECT_EQ(run.out, in);
    }
}

TEST(Bend, WarnsOfBendsTheInputEndsBefore)
{
    effect_run run(tones_s32(12000, 8000, {440}), 1, 8000, {"bend", "1,100,1", "0,200,1"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.err.find("Input audio too short; bends not applied: 2"), std::string::npos)
        << run.result.err;
}

TEST(BendArguments, AreCheckedAsGivenAndAtStart)
{
    const struct {
        std::vector<std::string> effect;
        double rate;
        int status;
        const char* message;
    } cases[] = {
        {{"bend", "1,0,2"}, 8000, 1, "usage: [-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}"},
        {{"bend", "1,100"}, 8000, 1, "usage: [-f frame-rate(25)]"},
        {{"bend", "1;100,1"}, 8000, 1, "usage: [-f frame-rate(25)]"},
        {{"bend", "1,100,1x"}, 8000, 1, "usage: [-f frame-rate(25)]"},
        {{"bend", "1,nan,1"}, 8000, 1, "usage: [-f frame-rate(25)]"},
        {{"bend", "0,100,1", "1,inf,1"}, 8000, 1, "usage: [-f frame-rate(25)]"},
        {{"bend", "-f", "5", "1,100,2"}, 8000, 1, "parameter `p->frame_rate' must be between 10 and 80"},
        {{"bend", "-f", "20x", "1,100,2"}, 8000, 1, "parameter `p->frame_rate' must be between 10 and 80"},
        {{"bend", "-o", "40", "1,100,2"}, 8000, 1, "parameter `p->ovsamp' must be between 4 and 32"},
        {{"bend", "-x"}, 8000, 1, "unknown option `-x'"},
        {{"bend", "2,100,+-1"}, 8000, 2, "Bend 1 has negative width"},
        {{"bend", "0.5,100,0.5", "=0.2,100,0.1"}, 8000, 2, "Bend 2 overlaps with previous one"},
        // Frames of 16384 samples, beyond what bend handles.
        {{"bend", "0,100,1"}, 384000, 2, "raise the frame rate with -f"},
        {{"bend", "-f", "10", "0,100,1"}, 192000, 2, "raise the frame rate with -f"},
        // Frames of 4 samples cannot be cut into 16 steps.
        {{"bend", "0,100,1"}, 100, 2, "too short for an over-sampling of 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect) + " at " + std::to_string((int)c.rate));
        effect_run run(tones_s32(400, c.rate, {10}), 1, c.rate, c.effect);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    }
}

// ---------------------------------------------------------------- stretch

// The length grows or shrinks by the factor, give or take a segment and the
// rounding of the advances to whole samples (2% at these sizes). The
// default fades span just the part where neighbouring segments overlap in
// the output, so that they add up (to within a step of the ramp): a
// constant stays so.
TEST(Stretch, ScalesTheLengthAndKeepsALevel)
{
    const struct {
        std::vector<std::string> effect;
        double factor;
        unsigned channels;
        double rate;
        size_t segment, overlap;  // overlap 0: fades other than the default
    } cases[] = {
        {{"stretch", "2"}, 2, 1, 44100, 882, 176},
        {{"stretch", "0.5"}, 0.5, 2, 44100, 882, 441},
        {{"stretch", "1.5", "40"}, 1.5, 1, 8000, 320, 64},
        {{"stretch", "0.7", "20", "lin", "0.9"}, 0.7, 3, 16000, 320, 118},
        {{"stretch", "0.7", "20", "lin", "0.9", "0.3"}, 0.7, 2, 16000, 320, 0},
        {{"stretch", "3", "10", "Linear", "0.5"}, 3, 1, 22050, 220, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        const size_t frames = 20000;
        effect_run run(samples_t(frames * c.channels, 1 << 29), c.channels, c.rate, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.out.size() % c.channels, 0u);
        const size_t out_frames = run.out.size() / c.channels;
        EXPECT_NEAR((double)out_frames, frames * c.factor, c.segment + 0.02 * frames * c.factor);
        if (!c.overlap)
            continue;
        const size_t edge = c.segment * 2 * c.channels;
        for (size_t i = edge; i + edge < run.out.size(); ++i)
            ASSERT_NEAR(run.out[i] / (double)(1 << 29), 1, 1.5 / (double)c.overlap)
                << "at " << i;
    }
}

TEST(Stretch, DerivesItsSegmentsFromTheFactor)
{
    const struct {
        std::vector<std::string> effect;
        const char* sizes;
    } cases[] = {
        {{"stretch", "2"}, "(factor=2 segment=20 shift=0.8 overlap=0.2)\nstate=0\nsegment=882\n"
                           "index=441\nishift=352\noindex=441\noshift=705\noverlap=176"},
        {{"stretch", "0.5"}, "(factor=0.5 segment=20 shift=1 overlap=0.5)\nstate=0\nsegment=882\n"
                             "index=441\nishift=882\noindex=441\noshift=441\noverlap=441"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        effect_run run(tones_s32(3000, 44100, {440}), 1, 44100, c.effect, {"-V4"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NE(run.result.err.find(c.sizes), std::string::npos) << run.result.err;
    }
}

TEST(Stretch, ANeutralFactorLeavesTheChain)
{
    const samples_t in = tones_s32(3000, 8000, {440});
    effect_run run(in, 1, 8000, {"stretch", "1", "30"}, {"-V3"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(zt::chain_names(run.result.err), (std::vector<std::string>{"input", "output"}));
    EXPECT_EQ(run.out, in);
}

TEST(StretchArguments, AreCheckedInOrder)
{
    const struct {
        std::vector<std::string> effect;
        int status;
        const char* message;
    } cases[] = {
        {{"stretch", "x"}, 1, "error while parsing factor"},
        {{"stretch", "2", "y"}, 1, "error while parsing window size"},
        {{"stretch", "2", "20", "x"}, 1, "error while parsing fade type"},
        {{"stretch", "2", "20", "lin", "z"}, 1, "error while parsing shift ratio"},
        {{"stretch", "2", "20", "lin", "1.5"}, 1, "error with shift ratio value"},
        {{"stretch", "2", "20", "lin", "0"}, 1, "error with shift ratio value"},
        {{"stretch", "2", "20", "lin", "0.8", "q"}, 1, "error while parsing fading ratio"},
        {{"stretch", "2", "20", "lin", "0.8", "0.6"}, 1, "error with fading ratio value"},
        {{"stretch", "2", "20", "lin", "0.8", "-0.1"}, 1, "error with fading ratio value"},
        {{"stretch", "0"}, 1, "the factor must be a positive number"},
        {{"stretch", "-2"}, 1, "the factor must be a positive number"},
        {{"stretch", "nan"}, 1, "the factor must be a positive number"},
        {{"stretch", "inf"}, 1, "the factor must be a positive number"},
        // 0.1 ms at 8000 Hz is not one sample; a tiny factor advances the output by nothing.
        {{"stretch", "2", "0.1"}, 2, "nothing would progress"},
        {{"stretch", "2", "-20"}, 2, "nothing would progress"},
        {{"stretch", "0.001"}, 2, "nothing would progress"},
        {{"stretch", "2", "1e300"}, 2, "is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        effect_run run(tones_s32(400, 8000, {440}), 1, 8000, c.effect);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
        if (c.status == 1) {
            EXPECT_NE(run.result.err.find("usage: factor [window fade shift fading]"),
                      std::string::npos);
        }
    }
}

// The work does not depend on how the input arrives: tiny blocks and the
// default ones give the same bytes.
TEST(BendAndStretch, BlockSizeLeavesTheOutputAlone)
{
    zt::expect_block_size_irrelevant(
        {{"bend", "0.1,500,0.3", "0.1,-200,0.2"}, {"stretch", "1.7"}, {"stretch", "0.6", "30"}},
        tones_s32(8000, 8000, {440, 700}), 2, 8000);
}

}  // namespace
