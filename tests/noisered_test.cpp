// noiseprof and noisered through the program: the profile file's form and
// values on signals whose spectra are known, noise reduction on speech with
// added noise (the floor falls, the speech stays), the length rule, small
// output buffers, and damaged profiles and arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "speech.h"
#include "testutil.h"

namespace {

using samples_t = std::vector<int16_t>;

zt::run_result run_zuv(const std::vector<std::string>& args, const std::string& in = "")
{
    // Without dither, so that the values are the effects' own.
    std::vector<std::string> a = {"-D"};
    a.insert(a.end(), args.begin(), args.end());
    return zt::run("zuv", a, in);
}

std::vector<std::string> raw_in(int rate, int channels)
{
    return {"-t", "s16", "-r", std::to_string(rate), "-c", std::to_string(channels)};
}

// The values of each "Channel k: v, v, ..." line.
std::vector<std::vector<double>> parse_profile(const std::string& text)
{
    std::vector<std::vector<double>> channels;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string head = "Channel " + std::to_string(channels.size()) + ": ";
        EXPECT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 20);
        std::vector<double> values;
        std::istringstream fields(line.substr(head.size()));
        std::string field;
        while (std::getline(fields, field, ','))
            values.push_back(std::stod(field));
        channels.push_back(values);
    }
    return channels;
}

TEST(Noiseprof, WritesTheMeanLogPowerOfEachBin)
{
    // DC at 1/8 of full scale for 5000 samples: two whole blocks and one of
    // 904 samples padded with zeros. Bin 0 of a block of m samples of DC d
    // has power (m d)^2; the other bins have power only in the partial block.
    const double d = 4096 / 32768.0;
    const samples_t in(5000, 4096);
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), zt::bytes_of(in));
    auto args = raw_in(8000, 1);
    args.insert(args.end(), {dir.file("in.s16"), "-t", "s16", dir.file("out.s16"), "noiseprof",
                             dir.file("profile.txt")});
    const zt::run_result r = run_zuv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(zt::read_file(dir.file("out.s16")) == zt::bytes_of(in)) << "the audio passes unchanged";

    const auto profile = parse_profile(zt::read_file(dir.file("profile.txt")));
    ASSERT_EQ(profile.size(), 1u);
    ASSERT_EQ(profile[0].size(), 1025u);
    const double bin0 = (2 * std::log(std::pow(2048 * d, 2)) + std::log(std::pow(904 * d, 2))) / 3;
    EXPECT_NEAR(profile[0][0], bin0, 1e-4);
    for (int k : {1, 5, 300, 1023}) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 904; ++n)
            sum += std::polar(d, -2 * M_PI * k * n / 2048);
        EXPECT_NEAR(profile[0][k], std::log(std::norm(sum)), 2e-3) << k;
    }
    // 904 is a multiple of 8, so bin 1024 of the partial block is exactly 0:
    // a bin that never had power prints as 0.
    EXPECT_NE(zt::read_file(dir.file("profile.txt")).find(", 0.000000\n"), std::string::npos);
}

TEST(Noiseprof, OneLinePerChannelToStandardOutput)
{
    samples_t in;
    const samples_t left = zt::gaussian_noise16(3000, 1000, 1), right = zt::gaussian_noise16(3000, 100, 2);
    for (size_t i = 0; i < left.size(); ++i) {
        in.push_back(left[i]);
        in.push_back(right[i]);
    }
    auto args = raw_in(8000, 2);
    args.insert(args.end(), {"-", "-n", "noiseprof"});
    const zt::run_result r = run_zuv(args, zt::bytes_of(in));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto profile = parse_profile(r.out);
    ASSERT_EQ(profile.size(), 2u);
    ASSERT_EQ(profile[1].size(), 1025u);
    // 20 dB less noise is 2 ln 10 less log power in every bin, on average.
    double diff = 0;
    for (int k = 1; k < 1024; ++k)
        diff += profile[0][k] - profile[1][k];
    EXPECT_NEAR(diff / 1023, 2 * std::log(10.), 0.3);

    args = raw_in(8000, 2);
    args.insert(args.end(), {"-", "-t", "s16", "-", "noiseprof"});
    EXPECT_NE(run_zuv(args, zt::bytes_of(in)).err.find("stdout already in use by `"), std::string::npos);
    args = raw_in(8000, 2);
    args.insert(args.end(), {"-", "-n", "noiseprof", "/nonexistent/p.txt"});
    EXPECT_NE(run_zuv(args, zt::bytes_of(in)).err.find("Couldn't open profile file /nonexistent/p.txt: "),
              std::string::npos);
    args = raw_in(8000, 2);
    args.insert(args.end(), {"-", "-n", "noiseprof", "a", "b"});
    EXPECT_NE(run_zuv(args, zt::bytes_of(in)).err.find("usage: [profile-file]"), std::string::npos);
}

// A spoken sentence at 22050 Hz, or the synthetic clip where no speech synthesiser is installed.
samples_t speech(const zt::scratch_dir& dir)
{
    const std::string wav = dir.file("speech.wav");
    if (zt::sh("espeak-ng -w " + wav + " 'The quick brown fox jumps over the lazy dog.'")) {
        const zt::run_result r = run_zuv({wav, "-t", "s16", "-r", "22050", "-c", "1", "-"});
        if (r.status == 0 && r.out.size() > 44100)
            return zt::values_of<int16_t>(r.out);
    }
    return zt::speech_clip(22050 * 3, 22050);
}

double power_dB(const samples_t& s, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += (double)s[i] * s[i];
    return 10 * std::log10(sum / (to - from) + 1e-9);
}

TEST(Noisered, LowersTheNoiseFloorAndKeepsTheSpeech)
{
    zt::scratch_dir dir;
    const samples_t clean = speech(dir);
    const size_t lead = 22050;  // a second of noise alone
    const samples_t hiss = zt::gaussian_noise16(lead + clean.size(), 200, 7);
    samples_t noisy(hiss), reference(lead, 0);
    for (size_t i = 0; i < clean.size(); ++i)
        noisy[lead + i] = (int16_t)(noisy[lead + i] + clean[i]);
    reference.insert(reference.end(), clean.begin(), clean.end());
    zt::write_file(dir.file("noisy.s16"), zt::bytes_of(noisy));
    zt::write_file(dir.file("hiss.s16"), zt::bytes_of(samples_t(hiss.begin(), hiss.begin() + lead)));

    auto args = raw_in(22050, 1);
    args.insert(args.end(), {dir.file("hiss.s16"), "-n", "noiseprof", dir.file("profile")});
    ASSERT_EQ(run_zuv(args).status, 0);
    args = raw_in(22050, 1);
    args.insert(args.end(), {dir.file("noisy.s16"), "-t", "s16", "-", "noisered", dir.file("profile"), "0.3"});
    const zt::run_result r = run_zuv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const samples_t out = zt::values_of<int16_t>(r.out);
    ASSERT_EQ(out.size(), noisy.size() - 1024);

    // The noise alone, past the first windows (their gain starts at 0).
    const double floor_before = power_dB(noisy, 8192, lead - 2048);
    const double floor_after = power_dB(out, 8192, lead - 2048);
    EXPECT_LT(floor_after, floor_before - 30) << floor_before << " -> " << floor_after;

    // The speech loses at most 2.5 dB of its power (the gate opens over a
    // few windows at each onset, and the quietest parts sink under it).
    const size_t end = out.size();
    const double speech_in = power_dB(reference, lead, end), speech_out = power_dB(out, lead, end);
    EXPECT_LT(speech_out, speech_in + 0.5);
    EXPECT_GT(speech_out, speech_in - 2.5) << speech_in << " -> " << speech_out;

    // A smaller amount gates less.
    args.back() = "0";
    const samples_t gentle = zt::values_of<int16_t>(run_zuv(args).out);
    ASSERT_EQ(gentle.size(), out.size());
    EXPECT_GT(power_dB(gentle, 8192, lead - 2048), floor_after + 3);
}

TEST(Noisered, ShortensByHalfAWindowWhateverTheBufferSize)
{
    zt::scratch_dir dir;
    samples_t quiet(2 * 3000, 0);
    zt::write_file(dir.file("profile"), [] {
        std::string line;
        for (int c = 0; c < 2; ++c) {
            line += "Channel " + std::to_string(c) + ": ";
            for (int i = 0; i < 1025; ++i)
                line += (i ? ", " : "") + std::string("-10.000000");
            line += "\n";
        }
        return line;
    }());
    for (size_t frames : {3000, 1000, 1025, 2048, 2049, 9000}) {
        const samples_t in = zt::gaussian_noise16(2 * frames, 3000, (uint32_t)frames);
        auto args = raw_in(8000, 2);
        args.insert(args.end(), {"-", "-t", "s16", "-", "noisered", dir.file("profile")});
        const zt::run_result r = run_zuv(args, zt::bytes_of(in));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size() / 4, frames > 1024 ? frames - 1024 : 0) << frames;
        // A buffer smaller than the 1024 frames a window gives: the same output.
        auto small = args;
        small.insert(small.begin(), {"--buffer", "300"});
        const zt::run_result s = run_zuv(small, zt::bytes_of(in));
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(s.out == r.out) << frames;
    }
}

TEST(Noisered, RefusesDamagedProfilesAndBadArguments)
{
    zt::scratch_dir dir;
    auto line = [](int channel, int count, const std::string& value = "-5.000000") {
        std::string text = "Channel " + std::to_string(channel) + ": ";
        for (int i = 0; i < count; ++i)
            text += (i ? ", " : "") + value;
        return text + "\n";
    };
    const struct {
        std::string profile;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {line(0, 1025), {}, "noisered: channel mismatch: 2 in input, 1 in profile."},
        {line(0, 1025) + line(1, 1025) + line(2, 1025), {}, "noisered: channel mismatch: 2 in input, 3 in profile."},
        {line(0, 1000) + line(1, 1025), {}, "noisered: Not enough data for channel 0 (expected 1025, got 1000)"},
        {line(0, 1025) + line(3, 1025), {}, "noisered: Got channel 3, expected channel 1."},
        {line(0, 1025) + line(99999999, 1025), {}, "noisered: Got channel 99999999, expected channel 1."},
        {line(0, 1025) + line(1, 1025, "nan"), {}, "noisered: bad value 0 for channel 1"},
        {line(0, 1025) + line(1, 1025, "1e99"), {}, "noisered: bad value 0 for channel 1"},
        {"", {}, "noisered: channel mismatch: 2 in input, 0 in profile."},
        {"garbage\n", {}, "noisered: channel mismatch: 2 in input, 0 in profile."},
        {line(0, 1025) + line(1, 1025), {"1.5"}, "parameter `threshold' must be between 0 and 1"},
        {line(0, 1025) + line(1, 1025), {"0.5x"}, "parameter `threshold' must be between 0 and 1"},
        {line(0, 1025) + line(1, 1025), {"x"}, "usage: [profile-file [amount]]"},
        {line(0, 1025) + line(1, 1025), {"0.5", "1"}, "usage: [profile-file [amount]]"},
    };
    const samples_t in = zt::gaussian_noise16(2 * 3000, 1000, 3);
    for (const auto& c : cases) {
        zt::write_file(dir.file("profile"), c.profile);
        auto args = raw_in(8000, 2);
        args.insert(args.end(), {"-", "-t", "s16", "-", "noisered", dir.file("profile")});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const zt::run_result r = run_zuv(args, zt::bytes_of(in));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    auto args = raw_in(8000, 2);
    args.insert(args.end(), {"-", "-t", "s16", "-", "noisered", dir.file("missing")});
    EXPECT_NE(run_zuv(args, zt::bytes_of(in)).err.find("couldn't open file"), std::string::npos);
}

}  // namespace
