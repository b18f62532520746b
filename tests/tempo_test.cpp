// tempo and pitch through the program: tones measured with numpy keep their
// frequency under tempo and move by the shift under pitch; output lengths
// follow the factor exactly; the segment sizes each profile chooses; the
// argument errors and the refusal of rates too low for a segment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"
#include "tone_measure.h"

namespace {

using samples_t = std::vector<int32_t>;

using effect_run = zt::s32_effect_run;
using zt::tones_s32;

// One run of the length test: the effect's arguments, the input's shape and the factor again as a
// number. The factor is held apart because its place in the arguments varies: the `-q -s` case has
// segment, search and overlap after it.
struct length_case {
    std::vector<std::string> effect;
    unsigned channels;
    double rate;
    // Frames per channel, not samples. Zero is a case too: an empty input must still end with
    // status 0 and give an empty output.
    size_t frames;
    double factor;
};

// The expected length is rounded half up to a whole frame: 12345 frames at factor 0.7 are 17635.7,
// so 17636 must come out, and 10000 at factor 3 give 3333.
TEST(TempoLength, IsTheInputLengthOverTheFactor)
{
    const length_case cases[] = {
        {{"tempo", "2"}, 1, 44100, 1000, 2},
        {{"tempo", "2"}, 1, 8000, 0, 2},
        {{"tempo", "1.25"}, 2, 44100, 44100, 1.25},
        {{"tempo", "-q", "0.7"}, 2, 8000, 12345, 0.7},
        {{"tempo", "-m", "3"}, 1, 8000, 10000, 3},
        {{"tempo", "-s", "0.5"}, 1, 16000, 7000, 0.5},
        {{"tempo", "-l", "0.5"}, 1, 8000, 5001, 0.5},
        {{"tempo", "-q", "-s", "1.5", "30", "10", "5"}, 3, 22050, 9999, 1.5},
        {{"tempo", "100"}, 1, 8000, 30000, 100},
        {{"tempo", "0.1"}, 2, 8000, 800, 0.1},
        {{"tempo", "-q", "-l", "0.33"}, 2, 96000, 20000, 0.33},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect) + " on " + std::to_string(c.channels) +
                     " channels");
        // The frequency list sets the channel count of the tones, so 330 Hz is repeated once for
        // each channel.
        effect_run run(tones_s32(c.frames, c.rate, std::vector<double>(c.channels, 330)), c.channels,
                       c.rate, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.frames, (size_t)std::floor((double)c.frames / c.factor + 0.5));
    }
}

// Each channel keeps its own frequency, clean of splicing artefacts, while
// the length shrinks or grows by the factor. The quick search walks a coarse
// grid first, so it is shown on single tones, where it finds the match.
TEST(Tempo, KeepsThePitchOfEachChannel)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    const double rate = 44100;
    // One and a half seconds. The highest factor below, 1.6, still leaves 41344 frames, far more
    // than the 4410-frame margins used in the measurement.
    const size_t frames = 66150;
    const struct {
        std::vector<std::string> effect;
        std::vector<double> hz;
    } cases[] = {
        {{"tempo", "1.25"}, {440, 660}},
        {{"tempo", "-m", "0.8"}, {440, 660}},
        {{"tempo", "-s", "1.6"}, {440, 660}},
        {{"tempo", "-q", "1.25"}, {440}},
        {{"tempo", "-q", "0.8"}, {523.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        const unsigned channels = (unsigned)c.hz.size();
        effect_run run(tones_s32(frames, rate, c.hz), channels, rate, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        // Read from the last argument, so a case added here must end with its factor and cannot
        // list segment sizes after it.
        const double factor = std::stod(c.effect.back());
        EXPECT_EQ(run.frames, (size_t)std::floor(frames / factor + 0.5));
        const auto measured =
            zt::measure_tones(run.dir, run.path(), channels, rate, 4410, run.frames - 4410);
        // Asserted, not just expected, because the loop below indexes measured by channel.
        ASSERT_EQ(measured.size(), channels);
        for (unsigned ch = 0; ch < channels; ++ch) {
            // Half a hertz is far tighter than the error of changing speed by plain resampling,
            // which at factor 1.25 would turn 440 Hz into 550 Hz.
            EXPECT_NEAR(measured[ch].hz, c.hz[ch], 0.5) << "channel " << ch;
            EXPECT_GT(measured[ch].purity, 0.999) << "channel " << ch;
        }
    }
}

TEST(Pitch, MovesTheToneByTheShiftKeepingTheLength)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    const double rate = 44100;
    const size_t frames = 44100;
    // The first list spells out its type because the loop deduces the element type from it; the
    // bare braces after it give none. The shift has to come last, since cents is read from the
    // back.
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{"pitch", "100"}, {"pitch", "-q", "-1200"}, {"pitch", "700"}}) {
        SCOPED_TRACE(testing::PrintToString(effect));
        const double cents = std::stod(effect.back());
        effect_run run(tones_s32(frames, rate, {440}), 1, rate, effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        // One frame of slack, because the length goes through both a stretch and a rate
        // conversion.
        EXPECT_NEAR((double)run.frames, (double)frames, 1);
        const auto measured = zt::measure_tones(run.dir, run.path(), 1, rate, 4410, run.frames - 4410);
        ASSERT_EQ(measured.size(), 1u);
        // 1200 cents make an octave, so a shift multiplies the frequency by 2^(cents/1200): 100
        // cents give 466.16 Hz, -1200 give 220 Hz and 700 give 659.26 Hz.
        EXPECT_NEAR(measured[0].hz, 440 * std::pow(2., cents / 1200), 0.5);
        EXPECT_GT(measured[0].purity, 0.99);
    }
}

// pitch declares the shifted rate and the chain converts it back.
TEST(Pitch, HandsItsRateChangeToRate)
{
    // An octave up needs tempo factor 2^(-1200/1200) = 0.5, which doubles the frames. Declared as
    // 16000 Hz they last as long as before and sound twice as high, and rate then brings them back
    // to 8000 Hz. The verbosity option makes the program report its chain on standard error.
    effect_run run(tones_s32(8000, 8000, {440}), 1, 8000, {"pitch", "1200"}, {"-V3"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(zt::chain_names(run.result.err),
              (std::vector<std::string>{"input", "pitch", "rate", "output"}));
    // The trailing space makes the match exact, so that a factor such as 0.51 does not pass.
    EXPECT_NE(run.result.err.find("factor=0.5 "), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find("16000Hz"), std::string::npos) << run.result.err;
}

// A shift of 0 cents is factor 2^0 = 1, so pitch must vanish just like tempo. The segment size
// given after factor 1 must not keep the effect in the chain.
TEST(Tempo, ANeutralFactorLeavesTheChain)
{
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{"tempo", "1"}, {"tempo", "-q", "1", "50"}, {"pitch", "0"}}) {
        SCOPED_TRACE(testing::PrintToString(effect));
        const samples_t in = tones_s32(1000, 8000, {440});
        effect_run run(in, 1, 8000, effect, {"-V3"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(zt::chain_names(run.result.err), (std::vector<std::string>{"input", "output"}));
        // With no effect left, the output has to equal the input byte for byte, not merely sound
        // the same.
        EXPECT_EQ(zt::read_file(run.path()), zt::bytes_of(in));
    }
}

// The sizes each profile derives from the factor and the rate.
TEST(Tempo, ProfilesChooseTheirSegmentSearchAndOverlap)
{
    const struct {
        std::vector<std::string> effect;
        // Part of the reported line with the sizes in milliseconds. The `-m` figures show the
        // pattern: 41 / 6 = 6.83333 for the search and 41 / 7 = 5.85714 for the overlap. In the
        // last case the requested overlap of 20 ms comes back as 15, half of the 30 ms segment.
        const char* report;
        // The same sizes in frames: 82 ms x 44.1 = 3616.2, reported as 3616. Overlaps come out as
        // multiples of 8, and two of them fit in a segment: 2 x 656 = 1312 within 1323. A trailing
        // space ends the number where nothing else follows it.
        const char* frames;  // at 44100 Hz
    } cases[] = {
        {{"tempo", "2"}, "quick_search=0 factor=2 segment=82 search=14.6769 overlap=12.0006",
         "segment=3616 search=647 overlap=528"},
        {{"tempo", "-m", "2"}, "factor=2 segment=41 search=6.83333 overlap=5.85714", "segment=1808 "},
        {{"tempo", "-m", "10"}, "factor=10 segment=10 search=1.66667 overlap=1.42857", "segment=441 "},
        {{"tempo", "-s", "2"}, "segment=27.8438 search=13.0111 overlap=11.1375", "segment=1228 "},
        {{"tempo", "-l", "0.5"}, "factor=0.5 segment=20 search=0 overlap=10", "search=0 overlap=440"},
        {{"tempo", "-q", "2", "30", "10", "20"}, "quick_search=1 factor=2 segment=30 search=10 overlap=15",
         "segment=1323 search=441 overlap=656"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        effect_run run(tones_s32(2000, 44100, {440}), 1, 44100, c.effect, {"-V4"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NE(run.result.err.find(c.report), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find(c.frames), std::string::npos) << run.result.err;
    }
}

// Bad arguments end with status 1, whatever the rate. For tempo, a factor that starts as a number
// but goes on, like `2x`, gets the range message, while `two` gets the usage line; pitch answers
// `100c` with its usage line. A shift of 5000 cents is refused by the factor's range, since
// 2^(-5000/1200) is about 0.056.
TEST(TempoArguments, AreCheckedWithTheirRanges)
{
    const struct {
        std::vector<std::string> effect;
        const char* message;
    } cases[] = {
        {{"tempo"}, "a tempo factor must be given"},
        {{"tempo", "-q"}, "a tempo factor must be given"},
        {{"tempo", "0.05"}, "parameter `factor' must be between 0.1 and 100"},
        {{"tempo", "2x"}, "parameter `factor' must be between 0.1 and 100"},
        {{"tempo", "nan"}, "parameter `factor' must be between 0.1 and 100"},
        {{"tempo", "inf"}, "parameter `factor' must be between 0.1 and 100"},
        {{"tempo", "2", "5"}, "parameter `segment_ms' must be between 10 and 120"},
        {{"tempo", "2", "50", "31"}, "parameter `search_ms' must be between 0 and 30"},
        {{"tempo", "2", "50", "10", "-1"}, "parameter `overlap_ms' must be between 0 and 30"},
        {{"tempo", "-x", "2"}, "unknown option `-x'"},
        {{"tempo", "2", "50", "10", "10", "9"}, "usage: [-q] [-m | -s | -l] factor"},
        {{"tempo", "two"}, "usage: [-q] [-m | -s | -l] factor"},
        {{"pitch"}, "usage: [-q] shift-in-cents"},
        {{"pitch", "-q"}, "usage: [-q] shift-in-cents"},
        {{"pitch", "100c"}, "usage: [-q] shift-in-cents"},
        {{"pitch", "-m", "100"}, "usage: [-q] shift-in-cents"},
        {{"pitch", "5000"}, "parameter `factor' must be between 0.1 and 100"},
        {{"pitch", "1e9"}, "parameter `factor' must be between 0.1 and 100"},
        {{"pitch", "100", "200"}, "parameter `segment_ms' must be between 10 and 120"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.effect));
        effect_run run(tones_s32(100, 8000, {440}), 1, 8000, c.effect);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    }
}

// At 100 Hz an 82 ms segment is 8 frames, shorter than two overlaps of the
// 8-frame minimum: there would be nothing between the cross-fades.
TEST(Tempo, RefusesASegmentTooShortForItsOverlaps)
{
    // These arguments are valid in themselves and fail only together with the rate, hence status 2
    // here and not the 1 of an argument error.
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{"tempo", "2"}, {"pitch", "700"}}) {
        SCOPED_TRACE(testing::PrintToString(effect));
        effect_run run(tones_s32(1000, 100, {10}), 1, 100, effect);
        EXPECT_EQ(run.result.status, 2);
        EXPECT_NE(run.result.err.find("too short for its overlap"), std::string::npos)
            << run.result.err;
    }
}

// The work does not depend on how the input arrives: tiny blocks and the
// default ones give the same bytes.
TEST(Tempo, BlockSizeLeavesTheOutputAlone)
{
    // Two channels with different tones, so that a block boundary that mixed up the channels would
    // change the bytes.
    zt::expect_block_size_irrelevant({{"tempo", "1.3"}, {"tempo", "-q", "0.6"}, {"pitch", "-250"}},
                                     tones_s32(7000, 8000, {440, 700}), 2, 8000);
}

}  // namespace
