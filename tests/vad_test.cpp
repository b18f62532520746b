// vad through the program: speech after a lead-in of noise or silence is
// found and given from a little before its start, unchanged; silence and
// noise alone give nothing; the options and their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "speech.h"
#include "testutil.h"

namespace {

using samples_t = std::vector<int16_t>;
constexpr int k_rate = 16000;

// A spoken sentence at 16000 Hz, or the synthetic clip where no speech synthesiser is installed.
samples_t speech()
{
    zt::scratch_dir dir;
    const std::string wav = dir.file("speech.wav");
    if (zt::sh("espeak-ng -w " + wav + " 'Hello there, this is a test of the detector.'")) {
        const zt::run_result r = zt::run("zuv", {wav, "-t", "s16", "-r", "16000", "-c", "1", "-"});
        if (r.status == 0 && r.out.size() > 32000)
            return zt::values_of<int16_t>(r.out);
    }
    return zt::speech_clip(k_rate * 2, k_rate);
}

zt::run_result run_vad(const samples_t& in, unsigned channels, const std::vector<std::string>& options)
{
    std::vector<std::string> a = {"-D", "-t", "s16", "-r", std::to_string(k_rate), "-c", std::to_string(channels),
                                  "-", "-t", "s16", "-", "vad"};
    a.insert(a.end(), options.begin(), options.end());
    return zt::run("zuv", a, zt::bytes_of(in));
}

// Speech after 2 s of quiet noise, and where it starts (its first sample above -30 dB).
struct fixture {
    samples_t in;
    size_t speech_start = 0;
    fixture()
    {
        const samples_t talk = speech();
        const size_t lead = 2 * k_rate;
        in = zt::gaussian_noise16(lead + talk.size(), 100, 11);
        for (size_t i = 0; i < talk.size(); ++i)
            in[lead + i] = (int16_t)(in[lead + i] + talk[i]);
        size_t first = 0;
        while (first < talk.size() && std::abs(talk[first]) < 1000)
            ++first;
        speech_start = lead + first;
    }
};

TEST(Vad, CutsTheLeadInBeforeSpeech)
{
    const fixture f;
    const zt::run_result r = run_vad(f.in, 1, {});
    ASSERT_EQ(r.status, 0) << r.err;
    const samples_t out = zt::values_of<int16_t>(r.out);
    ASSERT_FALSE(out.empty());
    const size_t cut = f.in.size() - out.size();
    // What is kept is the input unchanged, from at most the search time plus
    // a measurement (1.1 s) before the speech, and not after its start.
    EXPECT_EQ(out, samples_t(f.in.begin() + cut, f.in.end()));
    EXPECT_LE(cut, f.speech_start);
    EXPECT_GE(cut + 1.1 * k_rate, f.speech_start) << cut << " " << f.speech_start;
    EXPECT_GT(cut, k_rate) << "the noise alone does not trigger";

    // A pre-trigger time keeps that much more.
    const zt::run_result p = run_vad(f.in, 1, {"-p", "0.5"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.size() / 2, out.size() + k_rate / 2);
}

TEST(Vad, MeasuresEveryChannel)
{
    // The speech on the right channel only, the left one silent.
    const fixture f;
    samples_t stereo;
    for (int16_t v : f.in) {
        stereo.push_back(0);
        stereo.push_back(v);
    }
    const zt::run_result r = run_vad(stereo, 2, {});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t cut = f.in.size() - r.out.size() / 4;
    EXPECT_LE(cut, f.speech_start);
    EXPECT_GE(cut + 1.1 * k_rate, f.speech_start);
    EXPECT_EQ(zt::values_of<int16_t>(r.out), samples_t(stereo.begin() + 2 * cut, stereo.end()));

    // Output space of an odd number of samples: whole frames all the same.
    const zt::run_result odd = zt::run("zuv", {"--buffer", "77", "-D", "-t", "s16", "-r", "16000", "-c", "2", "-",
                                               "-t", "s16", "-", "vad"},
                                       zt::bytes_of(stereo));
    ASSERT_EQ(odd.status, 0) << odd.err;
    EXPECT_TRUE(odd.out == r.out);
}

TEST(Vad, SilenceAndNoiseAloneGiveNothing)
{
    for (const samples_t& in : {samples_t(3 * k_rate, 0), zt::gaussian_noise16(3 * k_rate, 300, 5)}) {
        const zt::run_result r = run_vad(in, 1, {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(Vad, RefusesBadOptions)
{
    const samples_t in(k_rate, 0);
    const struct {
        std::vector<std::string> options;
        int status;
        const char* message;
    } cases[] = {
        {{"-t", "25"}, 1, "parameter `p->triggerLevel' must be between 0 and 20"},
        {{"-T", "0"}, 1, "parameter `p->triggerTc' must be between 0.01 and 1"},
        {{"-s", "5"}, 1, "parameter `p->searchTime' must be between 0.1 and 4"},
        {{"-n", "0.5"}, 1, "parameter `p->noiseTcDown' must be between 0.001 and 0.1"},
        {{"-r", "x"}, 1, "parameter `p->noiseReductionAmount' must be between 0 and 2"},
        {{"-m", "0.5s"}, 1, "parameter `p->measureDuration' must be between 0.01 and 1"},
        {{"-x"}, 1, "invalid option `-x'"},
        {{"-h", "5"}, 1, "usage: [options]\n\t-t trigger-level                (7)"},
        {{"-l", "7k5"}, 1, "usage: [options]"},
        {{"extra"}, 1, "usage: [options]"},
        // Settings that leave nothing to measure at 16000 Hz.
        {{"-h", "7000"}, 2, "the high-pass filter (7000 Hz) leaves no spectrum below the low-pass filter"},
        {{"-H", "5000"}, 2, "the lifter range (5000 Hz to 2000 Hz) is empty"},
    };
    for (const auto& c : cases) {
        const zt::run_result r = run_vad(in, 1, c.options);
        EXPECT_EQ(r.status, c.status) << c.options[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options[0] << "\n" << r.err;
    }
    // Frequencies take the frequency syntax.
    EXPECT_EQ(run_vad(in, 1, {"-l", "5k", "-H", "100", "-L", "1.5k"}).status, 0);
}

}  // namespace
