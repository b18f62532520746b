// remix, channels, oops and swap through the program, on raw 32-bit inputs
// whose output values are compared exactly, and the automatic channel
// conversion toward the output's channel count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using frames_t = std::vector<std::vector<int32_t>>;
using matrix_t = std::vector<std::vector<double>>;  // one row of input gains per output channel

// A raw 32-bit input of the given frames at 8000 Hz.
struct raw_input {
    // Declared before path because members are initialised in declaration order, and path is built
    // by calling dir.file. Swapping the two would use dir before it is constructed.
    zt::scratch_dir dir;
    std::string path;
    unsigned channels;
    // The channel count is taken from the first frame, so there must be at least one frame, and
    // the others must have the same width or the interleaving in the file would shift.
    explicit raw_input(const frames_t& frames) : path(dir.file("in.s32")), channels((unsigned)frames[0].size())
    {
        std::string bytes;
        // Samples go out frame by frame in the host's byte order, four bytes each, with no header.
        // That is why args() has to give the rate and channel count.
        for (const auto& frame : frames)
            bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size() * 4);
        zt::write_file(path, bytes);
    }
    std::vector<std::string> args() const { return {"-r", "8000", "-c", std::to_string(channels), path}; }
};

// Frames with values that differ per channel and sign, odd enough that
// fractional gains leave fractions to round.
frames_t test_frames(unsigned channels, unsigned count = 5)
{
    // The largest magnitude bounds the channel count: 123456789 x 17 still fits in 32 bits, x 18
    // does not. The default of 5 frames reaches this entry at f = 3.
    static const int32_t base[] = {1000001, -7, 15, -123456789, 99999, 3};
    frames_t frames(count, std::vector<int32_t>(channels));
    for (unsigned f = 0; f < count; ++f)
        for (unsigned c = 0; c < channels; ++c)
            frames[f][c] = base[f % 6] * (int32_t)(c + 1) + (int32_t)(f * 13 + c * 5);
    return frames;
}

// The program's samples for the input through the effects, written as s32
// with any further output options.
std::vector<int32_t> run_samples(const raw_input& in, const std::vector<std::string>& effects,
                                 zt::run_result* result = nullptr,
                                 const std::vector<std::string>& output_options = {})
{
    // The order on the command line matters: input options and file, then output options, then "-"
    // for standard output, then the effects. The status is not checked here, so a caller that
    // cares passes result.
    std::vector<std::string> args = in.args();
    args.insert(args.end(), {"-t", "s32"});
    args.insert(args.end(), output_options.begin(), output_options.end());
    args.push_back("-");
    args.insert(args.end(), effects.begin(), effects.end());
    const zt::run_result r = zt::run("zuv", args);
    if (result)
        *result = r;
    // A trailing partial sample would be dropped by the division. The copy is skipped for empty
    // output, which is what the tests of refused arguments expect.
    std::vector<int32_t> out(r.out.size() / 4);
    if (!out.empty())
        memcpy(out.data(), r.out.data(), out.size() * 4);
    return out;
}

// Rounded halves away from zero and clipped, as the samples leave an effect.
int32_t to_sample(double x)
{
    // The limits are tested before the conversion because casting an out-of-range value to int32_t
    // would not give a clipped one. Inside them llround takes 2.5 to 3 and -2.5 to -3.
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)std::llround(x);
}

// Works out the expected output independently of the program: each row of gains yields one sample
// per frame, in the interleaved order that run_samples returns. A row may be shorter than the
// frame, the left-out channels then counting as gain 0, and an empty row gives silence. A row must
// not be longer than the frame, since the loop indexes the frame by the row's length.
std::vector<int32_t> mixed(const frames_t& frames, const matrix_t& gains)
{
    std::vector<int32_t> out;
    for (const auto& frame : frames)
        for (const auto& row : gains) {
            // Summed in double and rounded once at the end; rounding each product would give
            // different values for fractional gains.
            double sum = 0;
            for (size_t c = 0; c < row.size(); ++c)
                sum += frame[c] * row[c];
            out.push_back(to_sample(sum));
        }
    return out;
}

// Interleaves the frames unchanged, for comparison with run_samples where no arithmetic is
// expected.
std::vector<int32_t> flat(const frames_t& frames)
{
    std::vector<int32_t> out;
    for (const auto& frame : frames)
        out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Labels a failing case with its command; the trailing space separates it from the error text
// streamed after it.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& w : words)
        text += w + " ";
    return text;
}

const double half = 0.5, third = 1.0 / 3, root_half = 1 / std::sqrt(2.0);
// Decibels are amplitude ratios, 10^(dB/20): -6 dB is about 0.5012, not exactly half, and +3 dB is
// about 1.4125. The difference shows in samples of this size.
const double minus_6dB = std::pow(10, -6 / 20.0), plus_3dB = std::pow(10, 3 / 20.0);

TEST(Remix, BuildsEachOutputChannelFromItsArgument)
{
    // The modes differ in the gain given to inputs without a volume of their own. By default n
    // inputs get 1/n each, but one explicit volume in the argument raises the rest to 1: 1v0.5,2
    // gives 0.5 and 1. With -a they keep 1/n, so the same argument gives 0.5 and 0.5. With -m they
    // get 1, and -p replaces 1/n by 1/sqrt(n). Ranges may run backwards or be open at either end,
    // and a volume after a range applies to each channel in it.
    struct Case {
        unsigned channels;
        std::vector<std::string> effect;
        matrix_t gains;
    } cases[] = {
        {2, {"remix", "1,2"}, {{half, half}}},
        {2, {"remix", "-m", "1,2"}, {{1, 1}}},
        {2, {"remix", "-p", "1,2"}, {{root_half, root_half}}},
        {2, {"remix", "-m", "-p", "1,2"}, {{1, 1}}},
        {2, {"remix", "-a", "-p", "1v0.5,2"}, {{half, root_half}}},
        {2, {"remix", "1v0.5,2"}, {{half, 1}}},
        {2, {"remix", "-a", "1v0.5,2"}, {{half, half}}},
        {2, {"remix", "-m", "1,2v-0.25"}, {{1, -0.25}}},
        {2, {"remix", "1p-6"}, {{minus_6dB, 0}}},
        {2, {"remix", "2p3,1"}, {{1, plus_3dB}}},
        {2, {"remix", "1i"}, {{-1, 0}}},
        {2, {"remix", "1i-6,2p"}, {{-minus_6dB, 1}}},
        {2, {"remix", "2v", "1p"}, {{0, 1}, {1, 0}}},
        {2, {"remix", "0", "1"}, {{}, {1, 0}}},
        {2, {"remix", "2", "1", "0", "1,2"}, {{0, 1}, {1, 0}, {}, {half, half}}},
        {2, {"remix", "0x2"}, {{0, 1}}},
        {2, {"remix", "2-1"}, {{half, half}}},
        {2, {"remix", "-"}, {{half, half}}},
        {2, {"remix", "v0.5,2"}, {{half, 1}}},
        {2, {"remix", "1,1"}, {{1, 0}}},
        {3, {"remix", "1-3"}, {{third, third, third}}},
        {5, {"remix", "3-"}, {{0, 0, third, third, third}}},
        {5, {"remix", "3-1"}, {{third, third, third}}},
        {5, {"remix", "3-v2"}, {{0, 0, 2, 2, 2}}},
        {5, {"remix", "-2,5"}, {{third, third, 0, 0, third}}},
        {5, {"remix", "-m", "1-2p-6,5", "4"}, {{minus_6dB, minus_6dB, 0, 0, 1}, {0, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        const frames_t frames = test_frames(c.channels);
        raw_input in(frames);
        zt::run_result r;
        // The run fills r while the macro evaluates its arguments; the message is streamed only
        // after a failed comparison, so r.err belongs to this case.
        EXPECT_EQ(run_samples(in, c.effect, &r), mixed(frames, c.gains)) << joined(c.effect) << r.err;
        EXPECT_EQ(r.status, 0) << joined(c.effect) << r.err;
    }
}

TEST(Remix, RoundsHalvesAwayFromZeroAndCountsClips)
{
    // Averaged, the frames give 1.5, -1.5, INT32_MAX and -1073741824.5, so the halves round away
    // from zero on both sides and nothing clips.
    raw_input in({{1, 2}, {-1, -2}, {INT32_MAX, INT32_MAX}, {INT32_MIN, -1}});
    zt::run_result r;
    EXPECT_EQ(run_samples(in, {"remix", "1,2"}, &r), (std::vector<int32_t>{2, -2, INT32_MAX, -1073741825}));
    // Summed at full gain, the last two frames come to 4294967294 and -2147483649. Both pass the
    // limits, which makes the 2 clipped samples in the warning below. r now holds this second run.
    EXPECT_EQ(run_samples(in, {"remix", "-m", "1,2"}, &r),
              (std::vector<int32_t>{3, -3, INT32_MAX, INT32_MIN}));
    EXPECT_NE(r.err.find("WARN remix: remix clipped 2 samples; decrease volume?"), std::string::npos) << r.err;
}

TEST(Remix, PrecisionStaysOnlyForWholeGains)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.s16");
    // One stereo frame of 16-bit little-endian samples, 1 and 2. The explicit length is needed
    // because the text contains zero bytes, at the first of which a plain literal would end.
    zt::write_file(path, std::string("\x01\x00\x02\x00", 4));
    // Gains of 1, 2 or -1 keep 16-bit samples whole, so 16 bits are still reported. Averaging two
    // inputs or applying -1 dB leaves fractions, and the precision becomes 32. Adding channels
    // only copies, while reducing two to one averages.
    const struct {
        std::vector<std::string> effect;
        std::string bits;
    } cases[] = {
        {{"remix", "1,2"}, "32"},
        {{"remix", "-m", "1,2"}, "16"},
        {{"remix", "1v2,2i"}, "16"},
        {{"remix", "1p-1"}, "32"},
        {{"channels", "1"}, "32"},
        {{"channels", "3"}, "16"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-V4", "-r", "8000", "-c", "2", path, "-n"};
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string line = "effects chain: " + c.effect[0] + " ";
        // Only the effect's own row is searched, so a bit count reported for another effect cannot
        // satisfy the check. The assertion must come before substr, which throws if the start is
        // past the end.
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string row = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(row.find(" " + c.bits + " bits"), std::string::npos) << joined(c.effect) << row;
    }
}

TEST(Remix, HeadroomUpstreamCoversTheLargestSum)
{
    // gain -h publishes its factor; remix divides it by the largest sum of
    // absolute gains when that sum is above 1, so gain scales before the mix.
    const frames_t frames = {{1000, 600}, {-400, -2000}, {20, 40}};
    raw_input in(frames);
    // With -m 1,2 the sum of gains is 2, so the first frame becomes 500 + 300 = 800. Plain 1,2 has
    // gains of one half that sum to 1, needs no reduction and also gives 800. For 1v2,2v-1 the sum
    // is 3, and the result shows where rounding happens: scaling after the mix would give 1400/3,
    // or 467, rather than 466. Without gain -h nothing is reduced.
    struct Case {
        std::vector<std::string> effects;
        std::vector<int32_t> expected;
    } cases[] = {
        {{"gain", "-h", "remix", "-m", "1,2"}, {800, -1200, 30}},
        {{"gain", "-h", "remix", "1,2"}, {800, -1200, 30}},
        // 1000/3 -> 333, 600/3 -> 200, then 2 x 333 - 200 and so on.
        {{"gain", "-h", "remix", "1v2,2v-1"}, {466, 401, 1}},
        {{"remix", "-m", "1,2"}, {1600, -2400, 60}},
    };
    for (const Case& c : cases) {
        zt::run_result r;
        EXPECT_EQ(run_samples(in, c.effects, &r), c.expected) << joined(c.effects) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(Remix, ReportsBadArguments)
{
    const std::string usage =
        "FAIL remix: usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>";
    const std::string no_output = "FAIL remix: must specify at least one output channel";
    const std::string too_few = "FAIL remix: too few input channels";
    // Status 1 goes with arguments that are wrong in themselves, status 2 with channel numbers
    // that only the input's width rules out. Some refusals have accepted neighbours: 0 alone means
    // silence but cannot be mixed with other channels, -m must precede -p, and 08 fails although
    // 0x2 is read as hexadecimal.
    struct Case {
        std::vector<std::string> effect;
        int status;
        std::string message;
    } cases[] = {
        {{"remix"}, 1, no_output},
        {{"remix", "-m"}, 1, no_output},
        {{"remix", "-m", "-a", "-p"}, 1, no_output},
        {{"remix", "-p", "-m", "1"}, 1, usage},
        {{"remix", "1x"}, 1, usage},
        {{"remix", "0,1"}, 1, usage},
        {{"remix", "0v1"}, 1, usage},
        {{"remix", "1,"}, 1, usage},
        {{"remix", ""}, 1, usage},
        {{"remix", "1v2x"}, 1, usage},
        {{"remix", "1pdb"}, 1, usage},
        {{"remix", "1-2x"}, 1, usage},
        {{"remix", "1-2-3"}, 1, usage},
        {{"remix", "08"}, 1, usage},
        {{"remix", "99999999999"}, 1, usage},
        {{"remix", "1", "2,x"}, 1, usage},
        {{"remix", "4"}, 2, too_few},
        {{"remix", "1", "1-3"}, 2, too_few},
        {{"remix", "3-"}, 2, too_few},
        {{"oops", "1"}, 1, "FAIL oops: this effect takes no parameters"},
        {{"swap", "1"}, 1, "FAIL swap: this effect takes no parameters"},
        {{"channels", "0"}, 1, "FAIL channels: usage: number"},
        {{"channels", "-1"}, 1, "FAIL channels: usage: number"},
        {{"channels", "2x"}, 1, "FAIL channels: usage: number"},
        {{"channels", "1.5"}, 1, "FAIL channels: usage: number"},
        {{"channels", "1", "2"}, 1, "FAIL channels: usage: number"},
    };
    // Two channels, so that 4, 1-3 and 3- all ask for more than the input has.
    raw_input in(test_frames(2));
    for (const Case& c : cases) {
        zt::run_result r;
        EXPECT_TRUE(run_samples(in, c.effect, &r).empty()) << joined(c.effect);
        EXPECT_EQ(r.status, c.status) << joined(c.effect) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined(c.effect) << r.err;
    }
    raw_input mono(test_frames(1));
    zt::run_result r;
    // oops takes the difference of two channels, so mono input is refused with status 2 even
    // though the arguments are correct.
    run_samples(mono, {"oops"}, &r);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("FAIL oops: too few input channels"), std::string::npos) << r.err;
}

TEST(Channels, DuplicatesOrAveragesToTheCount)
{
    // Going up, output i copies input i modulo the input count, so the third of three outputs
    // repeats channel 1. Going down, output i averages every input whose index is i modulo the
    // output count: from 5 to 2, the first output takes three inputs at 1/3 and the second takes
    // two at 1/2.
    struct Case {
        unsigned channels;
        std::string count;
        matrix_t gains;
    } cases[] = {
        {1, "2", {{1}, {1}}},
        {2, "3", {{1, 0}, {0, 1}, {1, 0}}},
        {6, "1", {{1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0}}},
        {5, "2", {{third, 0, third, 0, third}, {0, half, 0, half}}},
        {3, "2", {{half, 0, half}, {0, 1}}},
    };
    for (const Case& c : cases) {
        const frames_t frames = test_frames(c.channels);
        raw_input in(frames);
        zt::run_result r;
        EXPECT_EQ(run_samples(in, {"channels", c.count}, &r), mixed(frames, c.gains))
            << c.channels << " to " << c.count << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(Channels, DropsOutWhenTheCountIsAlreadyRight)
{
    const frames_t frames = test_frames(2);
    raw_input in(frames);
    zt::run_result r;
    // -V3 is needed for the INFO message checked below. The absence of a chain line then shows
    // that the effect was removed, not merely run without changing anything.
    EXPECT_EQ(run_samples(in, {"channels", "2"}, &r, {"-V3"}), flat(frames));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO channels: has no effect in this configuration"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("effects chain: channels"), std::string::npos) << r.err;
}

TEST(Channels, ConvertsToTheOutputsChannelCountByItself)
{
    struct Case {
        unsigned channels;
        std::string out_channels;
        matrix_t gains;
    } cases[] = {
        {2, "1", {{half, half}}},
        {1, "2", {{1}, {1}}},
        {6, "2", {{third, 0, third, 0, third}, {0, third, 0, third, 0, third}}},
    };
    for (const Case& c : cases) {
        const frames_t frames = test_frames(c.channels);
        raw_input in(frames);
        zt::run_result r;
        // No effect is named, so the chain line checked below can only come from a conversion
        // inserted to meet the output's -c. The gains follow the same rule as the explicit effect.
        EXPECT_EQ(run_samples(in, {}, &r, {"-V3", "-c", c.out_channels}), mixed(frames, c.gains))
            << c.channels << " to " << c.out_channels << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("effects chain: channels"), std::string::npos) << r.err;
    }

    // A channel count that an effect sets decides what the output gets.
    const frames_t frames = test_frames(2);
    raw_input in(frames);
    zt::run_result r;
    EXPECT_EQ(run_samples(in, {"remix", "2", "1", "1,2"}, &r), mixed(frames, {{0, 1}, {1, 0}, {half, half}}));
    // Here the output does ask for a count: remix makes one channel, which is then duplicated to
    // two, so both rows hold the same average.
    EXPECT_EQ(run_samples(in, {"remix", "1,2"}, &r, {"-c", "2"}), mixed(frames, {{half, half}, {half, half}}))
        << r.err;
}

TEST(Oops, GivesTheDifferenceOnBothChannels)
{
    const frames_t frames = test_frames(2);
    raw_input in(frames);
    zt::run_result r;
    // Both outputs carry channel 1 minus channel 2 at full gain, without halving: the first frame
    // gives 1000001 - 2000007 = -1000006 twice.
    EXPECT_EQ(run_samples(in, {"oops"}, &r), mixed(frames, {{1, -1}, {1, -1}}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Further input channels are left out.
    const frames_t four = test_frames(4);
    raw_input wide(four);
    EXPECT_EQ(run_samples(wide, {"oops"}, &r), mixed(four, {{1, -1}, {1, -1}}));
}

TEST(Swap, ExchangesTheChannelsOfEachPair)
{
    for (unsigned channels : {2u, 3u, 4u, 5u}) {
        const frames_t frames = test_frames(channels);
        frames_t swapped = frames;
        // The bound c + 1 < channels leaves the last channel of an odd count in place: with 3
        // channels the first two change places and the third stays.
        for (auto& frame : swapped)
            for (unsigned c = 0; c + 1 < channels; c += 2)
                std::swap(frame[c], frame[c + 1]);
        raw_input in(frames);
        zt::run_result r;
        EXPECT_EQ(run_samples(in, {"swap"}, &r), flat(swapped)) << channels << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const frames_t mono = test_frames(1);
    raw_input in(mono);
    zt::run_result r;
    // A single channel has no partner, so the samples must come through unchanged and the effect
    // must report that it does nothing.
    EXPECT_EQ(run_samples(in, {"swap"}, &r, {"-V3"}), flat(mono));
    EXPECT_NE(r.err.find("INFO swap: has no effect in this configuration"), std::string::npos) << r.err;
}

// 32 channels through remix, channels and swap, against numpy.
TEST(Remix, ThirtyTwoChannelsMatchNumpy)
{
    if (system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    // The fixed seed makes the input repeatable. Its range is chosen so that summing all 32
    // channels cannot clip, which the script's rounding does not imitate: 32 x 2^26 is 2^31, the
    // lower limit is just representable, and the upper bound is exclusive. Sums use 64-bit
    // integers so they do not wrap. With 7 outputs the first four average five inputs and the
    // other three average four.
    zt::write_file(dir.file("make.py"), R"(import sys
import numpy as np
folder = sys.argv[1]
x = np.random.default_rng(7).integers(-2**26, 2**26, size=(400, 32)).astype(np.int64)
x.astype('<i4').tofile(folder + '/in.s32')
def rounded(y):
    return (np.sign(y) * np.floor(np.abs(y) + 0.5)).astype('<i4')
# remix -m 32-1 1,32i 0 17p-3 -> all channels summed, ch1 - ch32, silence, ch17 at -3 dB
remix = np.stack([x.sum(axis=1), x[:, 0] - x[:, 31], np.zeros(len(x)), x[:, 16] * 10 ** (-3 / 20)], axis=1)
rounded(remix).tofile(folder + '/remix.s32')
# channels 7: output i averages inputs i, i + 7, i + 14 ...
rounded(np.stack([x[:, i::7].mean(axis=1) for i in range(7)], axis=1)).tofile(folder + '/channels.s32')
x.reshape(400, 16, 2)[:, :, ::-1].reshape(400, 32).astype('<i4').tofile(folder + '/swap.s32')
)");
    // Must succeed before the cases run, since it writes both their input and the files they are
    // compared with.
    ASSERT_EQ(system(("/usr/bin/python3 " + dir.file("make.py") + " " + dir.path()).c_str()), 0);
    const struct {
        std::vector<std::string> effect;
        std::string expected;
    } cases[] = {
        {{"remix", "-m", "32-1", "1,32i", "0", "17p-3"}, "remix.s32"},
        {{"channels", "7"}, "channels.s32"},
        {{"swap"}, "swap.s32"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", "8000", "-c", "32", dir.file("in.s32"), "-t", "s32", "-"};
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Compared as whole byte strings, so lengths must match too. EXPECT_TRUE keeps a failure
        // from printing the raw samples, 51200 bytes a side for swap.
        EXPECT_TRUE(r.out == zt::read_file(dir.file(c.expected))) << joined(c.effect);
    }
}

}  // namespace
