// repeat, reverse, splice and delay through the program on small fixtures
// with the expected samples worked out here; repeat and reverse of an
// hour of audio in flat memory, their temporary files; argument errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using samples_t = std::vector<int32_t>;
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

// Runs 32-bit raw samples at `rate` through the effects to 32-bit raw on
// standard output.
struct edit_run {
    zt::scratch_dir dir;
    zt::run_result result;
    samples_t out;

    edit_run(const samples_t& in, unsigned channels, std::vector<std::string> effects,
             std::vector<std::string> options = {}, int rate = 1000)
    {
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        std::vector<std::string> args = options;
        for (const std::string& a :
             {std::string("-t"), std::string("s32"), std::string("-r"), std::to_string(rate),
              std::string("-c"), std::to_string(channels)})
            args.push_back(a);
        args.push_back(dir.file("in.s32"));
        for (const char* a : {"-t", "s32", "-"})
            args.push_back(a);
        args.insert(args.end(), effects.begin(), effects.end());
        result = zt::run("zuv", args);
        out = samples_of(result.out);
    }
};

samples_t ramp(int from, int to, int step = 1)
{
    samples_t v;
    for (int n = from; n < to; n += step)
        v.push_back(n);
    return v;
}

samples_t operator+(samples_t a, const samples_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

samples_t times(const samples_t& v, int n)
{
    samples_t out;
    for (int i = 0; i < n; ++i)
        out = out + v;
    return out;
}

bool has(const zt::run_result& r, const std::string& text)
{
    return r.err.find(text) != std::string::npos;
}

// ------------------------------------------------------------------ repeat

TEST(Repeat, PlaysTheAudioThenItsRepeats)
{
    const samples_t in = ramp(1, 6);
    struct {
        std::vector<std::string> effect;
        samples_t out;
    } cases[] = {
        {{"repeat"}, times(in, 2)},
        {{"repeat", "2"}, times(in, 3)},
        {{"repeat", "0"}, in},
    };
    for (const auto& c : cases) {
        edit_run run(in, 1, c.effect);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.out, c.out) << c.effect.back();
    }
    // Longer than a buffer, and in whole frames.
    const samples_t stereo = ramp(0, 30000);
    edit_run run(stereo, 2, {"repeat", "1"}, {"--buffer", "1000"});
    EXPECT_EQ(run.out, times(stereo, 2)) << run.result.err;
}

TEST(Repeat, EndlessRepetitionRunsUntilSomethingLaterStops)
{
    edit_run run(ramp(1, 4), 1, {"repeat", "-", "trim", "0", "11s"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out, (samples_t{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2}));

    // With nothing to replay there is nothing to repeat for ever.
    edit_run empty({}, 1, {"repeat", "-"});
    EXPECT_EQ(empty.result.status, 0) << empty.result.err;
    EXPECT_TRUE(empty.out.empty());
}

TEST(Repeat, RefusesBadCounts)
{
    edit_run zero({1, 2}, 1, {"-V3", "repeat", "0"});
    EXPECT_TRUE(has(zero.result, "repeat: has no effect in this configuration")) << zero.result.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"repeat", "4294967295"}, {"repeat", "-1"}, {"repeat", "2x"}}) {
        edit_run run({1, 2}, 1, args);
        EXPECT_EQ(run.result.status, 1) << args[1];
        EXPECT_TRUE(has(run.result, "parameter `num_repeats' must be between 0 and 4.29497e+09"))
            << run.result.err;
        EXPECT_TRUE(has(run.result, "usage: [count (1)]")) << run.result.err;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"repeat", "x"}, {"repeat", "1", "2"}}) {
        edit_run run({1, 2}, 1, args);
        EXPECT_EQ(run.result.status, 1) << args[1];
        EXPECT_TRUE(has(run.result, "usage: [count (1)]")) << run.result.err;
    }
}

// ----------------------------------------------------------------- reverse

TEST(Reverse, ReversesEachChannelKeepingFramesInOrder)
{
    edit_run mono(ramp(1, 6), 1, {"reverse"});
    EXPECT_EQ(mono.out, (samples_t{5, 4, 3, 2, 1}));

    edit_run stereo({1, 10, 2, 20, 3, 30}, 2, {"reverse"});
    EXPECT_EQ(stereo.out, (samples_t{3, 30, 2, 20, 1, 10}));
    edit_run three(ramp(1, 10), 3, {"reverse"}, {"--buffer", "17"});
    EXPECT_EQ(three.out, (samples_t{7, 8, 9, 4, 5, 6, 1, 2, 3}));

    // Read back in several blocks from the file's end.
    const samples_t long_in = ramp(0, 50000);
    edit_run run(long_in, 1, {"reverse"}, {"--buffer", "3000"});
    EXPECT_EQ(run.out, samples_t(long_in.rbegin(), long_in.rend()));

    edit_run empty({}, 2, {"reverse"});
    EXPECT_EQ(empty.result.status, 0) << empty.result.err;
    EXPECT_TRUE(empty.out.empty());

    edit_run extra({1}, 1, {"reverse", "x"});
    EXPECT_EQ(extra.result.status, 1);
    EXPECT_TRUE(has(extra.result, "reverse: this effect takes no parameters")) << extra.result.err;
}

// Peak memory in kilobytes and the status of a run of the program whose
// output is discarded.
struct measured_run {
    int status;
    long max_rss_kb;
    std::string err;
};

measured_run run_measured(const std::vector<std::string>& args, const std::string& err_file)
{
    const std::string exe = std::string(ZUV_BINARY_DIR) + "/zuv";
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(err_file.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>("zuv")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, usage.ru_maxrss, zt::read_file(err_file)};
}

bool empty_folder(const std::string& path)
{
    return std::filesystem::is_empty(path);
}

// An hour at 4000 Hz is 57.6 MB of samples; held in memory it would show
// many times over against a run of ten seconds.
TEST(Reverse, AnHourKeepsMemoryFlatAndItsTemporaryFilesGo)
{
    zt::scratch_dir dir;
    const std::string temp = dir.file("temp");
    std::filesystem::create_directory(temp);
    const struct {
        const char* name;
        std::vector<std::string> effect;
    } cases[] = {
        {"reverse", {"reverse"}},
        {"repeat", {"repeat", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long rss[2];
        const char* lengths[] = {"10", "1:00:00"};
        for (int i = 0; i < 2; ++i) {
            // repeat 5 of 10 minutes makes the hour.
            std::string length = lengths[i];
            if (c.effect[0] == "repeat" && i)
                length = "10:00";
            std::vector<std::string> args = {"-V4", "--temp", temp, "-r", "4000", "-c", "1", "-n",
                                             "-n", "synth", length, "sine", "10"};
            args.insert(args.end(), c.effect.begin(), c.effect.end());
            const measured_run run = run_measured(args, dir.file("err.txt"));
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("mkstemp, name=" + temp + "/"), std::string::npos) << run.err;
            EXPECT_TRUE(empty_folder(temp));
            rss[i] = run.max_rss_kb;
        }
        EXPECT_LT(rss[1] - rss[0], 8 * 1024) << "short " << rss[0] << " kB, hour " << rss[1] << " kB";
    }
}

TEST(Reverse, TemporaryFilesGoAndFailuresSayWhy)
{
    zt::scratch_dir dir;
    const std::string temp = dir.file("temp");
    std::filesystem::create_directory(temp);

    // A later effect refusing the audio ends the run after reverse made its file.
    edit_run refused(ramp(0, 100), 1, {"reverse", "earwax"}, {"--temp", temp});
    EXPECT_EQ(refused.result.status, 2) << refused.result.err;
    EXPECT_TRUE(empty_folder(temp));

    for (const char* effect : {"reverse", "repeat"}) {
        edit_run run(ramp(0, 100), 1, {effect}, {"--temp", dir.file("missing")});
        EXPECT_EQ(run.result.status, 2) << effect;
        EXPECT_TRUE(has(run.result, std::string(effect) + ": can't create temporary file: No such file or directory"))
            << run.result.err;
    }
}

// ------------------------------------------------------------------ splice

// The fade-out weight of the first part at step j of an overlap of n frames.
double fade_out(char shape, int j, int n)
{
    switch (shape) {
    case 't': return 1 - (double)j / n;
    case 'q': return std::cos(j * std::numbers::pi / (2.0 * n));
    default: return 1 - (0.5 - 0.5 * std::cos(j * std::numbers::pi / n));
    }
}

double fade_in(char shape, int j, int n)
{
    if (shape == 'q')
        return std::sin(j * std::numbers::pi / (2.0 * n));
    return 1 - fade_out(shape, j, n);
}

TEST(Splice, CrossfadesWithEveryShape)
{
    // The first part holds 1e6, the second (from frame 100) 5e8: at 1000 Hz, an excess
    // of 8 samples gives an overlap of 16, and no leeway means no search.
    samples_t in(100, 1000000);
    in.resize(300, 500000000);
    for (const char* shape : {"-h", "-t", "-q"}) {
        SCOPED_TRACE(shape);
        edit_run run(in, 1, {"splice", shape, "100s,8s,0"});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        samples_t expected(84, 1000000);
        for (int j = 0; j < 16; ++j)
            expected.push_back((int32_t)std::round(5e8 * fade_in(shape[1], j, 16) +
                                                   1e6 * fade_out(shape[1], j, 16)));
        expected.resize(284, 500000000);
        ASSERT_EQ(run.out.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(run.out[i], expected[i], 1) << i;
    }
}

TEST(Splice, JoinsWherePartTwoBestMatchesTheEndOfPartOne)
{
    // A sawtooth of period 37: with an overlap of 16 the best match lies 21
    // frames into part 2, and the join is seamless.
    samples_t in;
    for (int n = 0; n < 400; ++n)
        in.push_back((n % 37) * 1000000);
    edit_run run(in, 1, {"splice", "200s,8s,20s"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    samples_t expected(in.begin(), in.begin() + 200);
    expected.insert(expected.end(), in.begin() + 200 + 21 + 16, in.end());
    EXPECT_EQ(run.out, expected);

    // Stereo: both channels count in the match and are cut at the same frame.
    samples_t stereo;
    for (int32_t s : in)
        stereo.push_back(s), stereo.push_back(-s);
    edit_run both(stereo, 2, {"splice", "200s,8s,20s"});
    samples_t expected_stereo;
    for (int32_t s : expected)
        expected_stereo.push_back(s), expected_stereo.push_back(-s);
    EXPECT_EQ(both.out, expected_stereo);
}

TEST(Splice, DefaultsSeveralSplicesAndShortInput)
{
    // At 44100 Hz the default excess and leeway give an overlap of 440 and a
    // search of 441: 20 s of audio loses 440 to 880 frames.
    zt::scratch_dir dir;
    zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "1", "-n", "-t", "s32", "-", "synth", "20", "sine", "440",
                                       "splice", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t frames = r.out.size() / 4;
    EXPECT_GE(frames, 882000u - 880);
    EXPECT_LE(frames, 882000u - 440);

    // Two splices, the second relative to the first: each removes its overlap.
    samples_t in(600, 7);
    edit_run two(in, 1, {"splice", "100s,8s,0", "+200s,8s,0"});
    EXPECT_EQ(two.out.size(), 600u - 32) << two.result.err;

    edit_run too_short(samples_t(50, 7), 1, {"splice", "100s,8s,0"});
    EXPECT_EQ(too_short.result.status, 0);
    EXPECT_TRUE(has(too_short.result, "splice: Input audio too short; splices not made: 1")) << too_short.result.err;
    EXPECT_EQ(too_short.out.size(), 50u);
}

TEST(Splice, RefusesBadPositions)
{
    // Bad text fails while the arguments are read (status 1); a position
    // that the audio cannot hold fails at the start (status 2).
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"splice", "x"}, 1},
        {{"splice", "1,x"}, 1},
        {{"splice", "1,0.1,0.1,0.1"}, 1},
        {{"splice", "0.0001"}, 2},
        {{"splice", "0.2", "0.1"}, 2},
    };
    for (const auto& c : cases) {
        edit_run run(samples_t(1000, 7), 1, c.args);
        EXPECT_EQ(run.result.status, c.status) << c.args.back();
        EXPECT_TRUE(has(run.result, "usage: [-h|-t|-q] {position[,excess[,leeway]]}")) << run.result.err;
    }
}

// ------------------------------------------------------------------- delay

TEST(Delay, DelaysEachChannelAndPadsTheOthers)
{
    // At 10 Hz: 1 s is 10 frames.
    const samples_t left = ramp(1, 21), right = ramp(101, 121);
    samples_t stereo;
    for (size_t i = 0; i < left.size(); ++i)
        stereo.push_back(left[i]), stereo.push_back(right[i]);
    auto channel = [](const samples_t& frames, size_t c, size_t n) {
        samples_t out;
        for (size_t i = c; i < frames.size(); i += n)
            out.push_back(frames[i]);
        return out;
    };
    struct {
        std::vector<std::string> effect;
        samples_t left, right;
    } cases[] = {
        {{"delay", "1", "0.5"}, samples_t(10, 0) + left, samples_t(5, 0) + right + samples_t(5, 0)},
        {{"delay", "1", "+0.5"}, samples_t(10, 0) + left + samples_t(5, 0), samples_t(15, 0) + right},
        {{"delay", "0", "3"}, left + samples_t(30, 0), samples_t(30, 0) + right},
        {{"delay", "5s"}, samples_t(5, 0) + left, right + samples_t(5, 0)},
    };
    for (const auto& c : cases) {
        edit_run run(stereo, 2, c.effect, {}, 10);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(channel(run.out, 0, 2), c.left) << c.effect[1];
        EXPECT_EQ(channel(run.out, 1, 2), c.right) << c.effect[1];
    }

    // Only the first of three channels is delayed; the rest end padded.
    edit_run three(ramp(1, 7), 3, {"delay", "1"}, {}, 2);
    EXPECT_EQ(three.out, (samples_t{0, 2, 3, 0, 5, 6, 1, 0, 0, 4, 0, 0}));
}

TEST(Delay, LongerThanTheBufferAndTheInput)
{
    const samples_t in = ramp(1, 20001);
    edit_run run(in, 1, {"delay", "12345s"}, {"--buffer", "1000"});
    EXPECT_EQ(run.out, samples_t(12345, 0) + in);

    // An input shorter than the delay still comes out whole, after the silence.
    edit_run short_input(ramp(1, 4), 1, {"delay", "1"});
    EXPECT_EQ(short_input.out, samples_t(1000, 0) + ramp(1, 4));

    edit_run zero({1, 2}, 1, {"-V3", "delay", "0"});
    EXPECT_EQ(zero.out, (samples_t{1, 2}));
    EXPECT_TRUE(has(zero.result, "delay: has no effect in this configuration")) << zero.result.err;
}

TEST(Delay, RefusesWhatItCannotDo)
{
    edit_run too_many({1, 2}, 2, {"delay", "1", "1", "1"});
    EXPECT_EQ(too_many.result.status, 2);
    EXPECT_TRUE(has(too_many.result, "delay: too few input channels")) << too_many.result.err;

    edit_run bad({1, 2}, 1, {"delay", "x"});
    EXPECT_EQ(bad.result.status, 1);
    EXPECT_TRUE(has(bad.result, "delay: usage: {position}")) << bad.result.err;

    // From the end of audio of unknown length (a pipe).
    zt::run_result r = zt::run("zuv", {"-t", "s32", "-r", "10", "-c", "1", "-", "-t", "s32", "-", "delay", "-1"},
                               bytes_of(ramp(1, 30)));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Position relative to end of audio specified, but audio length is unknown"),
              std::string::npos)
        << r.err;

    // A known length allows it: 3 s before the end of 3 s is no delay at all,
    // 2 s before it is 1 s.
    edit_run from_end(ramp(1, 31), 1, {"delay", "-2"}, {}, 10);
    EXPECT_EQ(from_end.out, samples_t(10, 0) + ramp(1, 31));
}

}  // namespace
