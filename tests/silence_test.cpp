// silence through the program on constructed fixtures: runs of zeros and of
// a half-scale square wave, whose 20 ms RMS is known at every sample, so that
// every cut falls on a position worked out here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

constexpr int k_rate = 8000;  // the RMS window is 160 samples

using samples_t = std::vector<int16_t>;

samples_t zeros(size_t n)
{
    return samples_t(n, 0);
}

// Alternating +-16384 with values that show the position (their low bits).
samples_t sound(size_t n, int16_t tag = 0)
{
    samples_t s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = (int16_t)((i % 2 ? -16384 : 16384) + tag + (int16_t)(i % 7));
    return s;
}

samples_t operator+(samples_t a, const samples_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

samples_t slice(const samples_t& s, size_t from, size_t to)
{
    return samples_t(s.begin() + from, s.begin() + to);
}

// Mono 16-bit at 8000 Hz through the effect, from standard input to standard output.
samples_t run_silence(const samples_t& in, const std::vector<std::string>& args,
                      zt::run_result* result = nullptr, int rate = k_rate)
{
    std::vector<std::string> a = {"-t", "s16", "-r", std::to_string(rate), "-c", "1", "-",
                                  "-t", "s16", "-", "silence"};
    a.insert(a.end(), args.begin(), args.end());
    zt::run_result r = zt::run("zuv", a, zt::bytes_of(in));
    if (result)
        *result = r;
    return zt::values_of<int16_t>(r.out);
}

TEST(Silence, StartsWhereTheWindowedRmsFirstExceedsTheThreshold)
{
    // With k of the window's 160 samples at half scale, the RMS is
    // 50% x sqrt(k / 160): above 1% from the first sample on, above 10%
    // (-20 dB) from k = 7 and above 40% from k = 103.
    const samples_t in = zeros(4000) + sound(4000);
    const struct {
        const char* threshold;
        size_t first;
    } cases[] = {{"1%", 4000}, {"10%", 4006}, {"-20d", 4006}, {"40", 4102}, {"40%", 4102}};
    for (const auto& c : cases) {
        zt::run_result r;
        const samples_t out = run_silence(in, {"1", "100", c.threshold}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(out, slice(in, c.first, in.size())) << c.threshold;
    }
}

TEST(Silence, NeedsTheWholeDurationOfSound)
{
    // A burst of 900 samples stays above 1% for 900 + 159 samples.
    const samples_t in = zeros(3000) + sound(900, 1) + zeros(2000) + sound(3000, 2);
    const struct {
        std::vector<std::string> args;
        size_t first;
    } cases[] = {
        {{"1", "0.1", "1%"}, 3000},
        {{"1", "1059", "1%"}, 3000},
        {{"1", "1060", "1%"}, 5900},
        {{"1", "0.15", "1%"}, 5900},
        // Two periods of 400 in a row: the first one found is dropped.
        {{"2", "0.05", "1%"}, 3400},
        // The periods found add up across the silences between them.
        {{"3", "0.05", "1%"}, 5900},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_silence(in, c.args), slice(in, c.first, in.size())) << c.args[1];
}

TEST(Silence, StopsAtALongEnoughSilence)
{
    // After a sound ending at E, the window holds only zeros from E + 159 on.
    const samples_t in = sound(2000, 1) + zeros(1000) + sound(2000, 2) + zeros(3000) + sound(1000, 3);
    const size_t first_end = 2000, second_end = 5000;

    // The pause of 1000 is shorter than 0.2 s (1600): it stays.
    EXPECT_EQ(run_silence(in, {"1", "0.1", "1%", "1", "0.2", "1%"}), slice(in, 0, second_end + 159));
    // -l leaves the silence that stops the audio in.
    EXPECT_EQ(run_silence(in, {"-l", "1", "0.1", "1%", "1", "0.2", "1%"}),
              slice(in, 0, second_end + 159 + 1600));
    // Without a start condition. The first pause is quiet by the RMS for 841
    // samples: enough to stop with 800, too short with 842.
    EXPECT_EQ(run_silence(in, {"0", "1", "800", "1%"}), slice(in, 0, first_end + 159));
    EXPECT_EQ(run_silence(in, {"0", "1", "842", "1%"}), slice(in, 0, second_end + 159));
    // Two stretches of silence, the first flushed back into the audio.
    EXPECT_EQ(run_silence(in, {"1", "0.1", "1%", "2", "0.1", "1%"}), slice(in, 0, second_end + 159));
    EXPECT_EQ(run_silence(in, {"-l", "1", "0.1", "1%", "2", "0.1", "1%"}),
              slice(in, 0, second_end + 159 + 800));
}

TEST(Silence, RestartsTheSearchAfterEachLongSilence)
{
    const samples_t in = zeros(500) + sound(2000, 1) + zeros(2500) + sound(2000, 2) + zeros(300) +
                         sound(1000, 3) + zeros(2000);
    // Each long silence is cut (the stop takes 1600 of it after the RMS
    // falls, the new search the rest); the 300-sample pause stays.
    const samples_t expected = slice(in, 500, 2500 + 159) + slice(in, 5000, 8300 + 159);
    EXPECT_EQ(run_silence(in, {"1", "0.1", "1%", "-1", "0.2", "1%"}), expected);
}

TEST(Silence, StereoSharesOneWindow)
{
    // Left sounds over frames 1000 to 4000, right over 2000 to 5000. The
    // window holds the last 160 frames of both channels: the audio starts
    // with the left channel and is quiet only once the right one has been
    // silent for a window, from frame 5160 (the test of the right sample
    // keeps the previous frame's right sample in).
    std::vector<int16_t> in;
    const samples_t left = zeros(1000) + sound(3000) + zeros(3000),
                    right = zeros(2000) + sound(3000, 1) + zeros(2000);
    for (size_t i = 0; i < left.size(); ++i) {
        in.push_back(left[i]);
        in.push_back(right[i]);
    }
    std::vector<std::string> a = {"-t", "s16", "-r", "8000", "-c", "2", "-", "-t", "s16", "-",
                                  "silence", "1", "0.1", "1%", "1", "0.1", "1%"};
    const zt::run_result r = zt::run("zuv", a, zt::bytes_of(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zt::values_of<int16_t>(r.out), std::vector<int16_t>(in.begin() + 2 * 1000, in.begin() + 2 * 5160));
}

TEST(Silence, RefusesBadArguments)
{
    const samples_t in = sound(800);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"1", "0.1", "120%"}, "silence threshold should be between 0.0 and 100.0 %"},
        {{"1", "0.1", "3d"}, "silence threshold should be less than 0.0 dB"},
        {{"1", "0.1", "0d"}, "silence threshold should be less than 0.0 dB"},
        {{"1", "0.1", "5x"}, "Invalid unit specified"},
        {{"1", "0.1", "nan"}, "usage: [ -l ] above_periods"},
        {{"-1", "0.1", "1%"}, "Periods must not be negative"},
        {{"1", "5"}, "usage: [ -l ] above_periods"},
        {{"1", "0.1", "1%", "1", "1%"}, "usage: [ -l ] above_periods"},
        {{"1", "0.1x", "1%"}, "usage: [ -l ] above_periods"},
        {{"x"}, "usage: [ -l ] above_periods"},
        {{"1", "0", "1%"}, "duration `0' is shorter than one sample"},
        {{"0", "1", "0.00001", "1%"}, "duration `0.00001' is shorter than one sample"},
    };
    for (const auto& c : cases) {
        zt::run_result r;
        EXPECT_TRUE(run_silence(in, c.args, &r).empty());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << " " << r.err;
    }
    // At 40 Hz the 20 ms window would hold no sample.
    zt::run_result r;
    run_silence(in, {"1", "5", "1%"}, &r, 40);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("too low for the 20 ms loudness window"), std::string::npos) << r.err;
    // Accepted: no start condition, a stop after 5 samples of silence.
    EXPECT_EQ(run_silence(in, {"0", "1", "5", "2%"}, &r), in);
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
