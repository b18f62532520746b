// echo and echos through the program: an impulse comes back after the
// delays asked for, scaled by their decays, on the 24-bit scale both work
// on; channels echo independently; the argument errors and the warning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using samples_t = std::vector<int32_t>;
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

struct echo_run {
    zt::scratch_dir dir;
    zt::run_result result;
    samples_t out;

    echo_run(const samples_t& in, unsigned channels, std::vector<std::string> effect)
    {
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        std::vector<std::string> args = {"-t", "s32", "-r", "8000", "-c", std::to_string(channels),
                                         dir.file("in.s32"), "-t", "s32", "-"};
        args.insert(args.end(), effect.begin(), effect.end());
        result = zt::run("zuv", args);
        out = samples_of(result.out);
    }
};

constexpr int32_t k_click = 1 << 30;

// What the effects make of a click scaled by the product of their (single
// precision) factors: the 24-bit value truncated, moved up to 32 bits.
int32_t scaled_click(float a, float b)
{
    return (int32_t)std::trunc(k_click / 256.0 * a * b) * 256;
}

samples_t click_in_second()
{
    samples_t in(8000, 0);
    in[0] = k_click;
    return in;
}

// Positions and values of the samples that are not 0.
std::vector<std::pair<size_t, int32_t>> nonzero(const samples_t& v)
{
    std::vector<std::pair<size_t, int32_t>> found;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i])
            found.emplace_back(i, v[i]);
    return found;
}

TEST(Echo, AClickComesBackAfterEachDelayWithItsDecay)
{
    echo_run run(click_in_second(), 1, {"echo", "0.8", "0.9", "1000", "0.3", "250", "0.5"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // A tail as long as the longest delay.
    EXPECT_EQ(run.out.size(), 16000u);
    const std::vector<std::pair<size_t, int32_t>> expected = {
        {0, scaled_click(0.8f, 0.9f)},
        {2000, scaled_click(0.5f, 0.9f)},
        {8000, scaled_click(0.3f, 0.9f)},
    };
    EXPECT_EQ(nonzero(run.out), expected);
}

TEST(Echo, SequentialEchoesAreEchoedAgainByTheNextLine)
{
    // Lines of 100 ms and 50 ms: the click after 100 ms (first line), after
    // 50 ms (the second, fed with the input), and after 150 ms (the second,
    // fed with what left the first).
    echo_run run(click_in_second(), 1, {"echos", "0.8", "0.9", "100", "0.5", "50", "0.25"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out.size(), 8000u + 1200);
    const std::vector<std::pair<size_t, int32_t>> expected = {
        {0, scaled_click(0.8f, 0.9f)},
        {400, scaled_click(0.25f, 0.9f)},
        {800, scaled_click(0.5f, 0.9f)},
        {1200, scaled_click(0.25f, 0.9f)},
    };
    EXPECT_EQ(nonzero(run.out), expected);

    // The tail reaches the last echo even when the input ends at once.
    echo_run short_input({k_click}, 1, {"echos", "1", "1", "100", "0.5", "50", "0.25"});
    ASSERT_EQ(short_input.out.size(), 1201u);
    EXPECT_EQ(short_input.out[1200], scaled_click(0.25f, 1));
}

TEST(Echo, ChannelsEchoIndependentlyAndLoudEchoesClip)
{
    samples_t stereo(2 * 800, 0);
    stereo[0] = k_click;       // left, frame 0
    stereo[2 * 10 + 1] = -k_click;  // right, frame 10
    echo_run run(stereo, 2, {"echo", "1", "1", "50", "0.5"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::vector<std::pair<size_t, int32_t>> expected = {
        {0, k_click},
        {21, -k_click},
        {2 * 400, k_click / 2},
        {2 * 410 + 1, -k_click / 2},
    };
    EXPECT_EQ(nonzero(run.out), expected);

    // Full scale and its echo add up beyond 24 bits: clipped and counted.
    echo_run loud({INT32_MAX, 0, 0, INT32_MAX}, 1, {"echo", "1", "1", "0.375", "1"});
    ASSERT_EQ(loud.result.status, 0) << loud.result.err;
    EXPECT_EQ(loud.out[3], 8388607 * 256);
    EXPECT_NE(loud.result.err.find("echo clipped 1 samples; decrease volume?"), std::string::npos)
        << loud.result.err;
}

TEST(Echo, RefusesBadArgumentsAndWarnsOfSaturation)
{
    const struct {
        std::vector<std::string> effect;
        int status;
        const char* message;
    } cases[] = {
        {{"echo", "0.8", "0.9", "1000"}, 1, "usage: gain-in gain-out delay decay [ delay decay ... ]"},
        {{"echos", "0.8", "0.9"}, 1, "usage: gain-in gain-out delay decay [ delay decay ... ]"},
        {{"echo", "1", "1", "1", "0.1", "2", "0.1", "3", "0.1", "4", "0.1", "5", "0.1", "6", "0.1", "7",
          "0.1", "8", "0.1"},
         1, "echo: to many delays, use less than 7 delays"},
        {{"echos", "1", "1", "1", "0.1", "2", "0.1", "3", "0.1", "4", "0.1", "5", "0.1", "6", "0.1", "7",
          "0.1", "8", "0.1"},
         1, "echos: to many delays, use less than 7 delays"},
        {{"echo", "1.2", "0.9", "100", "0.5"}, 2, "echo: gain-in must be less than 1.0!"},
        {{"echo", "-0.1", "0.9", "100", "0.5"}, 2, "echo: gain-in must be positive!"},
        {{"echos", "0.5", "-1", "100", "0.5"}, 2, "echos: gain-out must be positive!"},
        {{"echo", "0.8", "0.9", "0", "0.5"}, 2, "echo: delay must be positive!"},
        {{"echo", "0.8", "0.9", "x", "0.5"}, 2, "echo: delay must be positive!"},
        {{"echo", "0.8", "0.9", "400000", "0.5"}, 2, "echo: delay must be less than 320 seconds!"},
        {{"echos", "0.8", "0.9", "100", "-0.5"}, 2, "echos: decay must be positive!"},
        {{"echo", "0.8", "0.9", "100", "1.5"}, 2, "echo: decay must be less than 1.0!"},
    };
    for (const auto& c : cases) {
        echo_run run({1, 2, 3}, 1, c.effect);
        EXPECT_EQ(run.result.status, c.status) << c.message;
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
    }

    // (1 + 0.9 + 0.9) x 0.8 exceeds 1 / 0.9; the effect still runs.
    echo_run warned({1, 2, 3}, 1, {"echo", "0.8", "0.9", "1000", "0.9", "500", "0.9"});
    EXPECT_EQ(warned.result.status, 0);
    EXPECT_NE(warned.result.err.find("echo: warning >>> gain-out can cause saturation of output <<<"),
              std::string::npos)
        << warned.result.err;
    echo_run quiet({1, 2, 3}, 1, {"echo", "0.8", "0.9", "1000", "0.3"});
    EXPECT_EQ(quiet.result.err.find("warning"), std::string::npos) << quiet.result.err;
}

}  // namespace
