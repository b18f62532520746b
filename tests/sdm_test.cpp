// The sigma-delta modulator: strictly 1-bit output, the in-band noise each
// filter leaves when a tone is taken back to PCM (measured with numpy), the
// trellis path's latency and drain, filter choice by rate, and its arguments.
#include "format_check.h"

#include <cstdio>

namespace {

bool have_numpy()
{
    return system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0;
}

// Signal-to-noise ratio in dB of a 1 kHz tone in 32-bit float PCM at
// 44100 Hz, noise counted from 20 Hz to 20 kHz after fitting the tone out.
double tone_snr(const zt::scratch_dir& dir, const std::string& f32)
{
    zt::write_file(dir.file("snr.py"), R"(import numpy as np, sys
x = np.fromfile(sys.argv[1], dtype='<f4').astype(float)
x = x[len(x) // 8: -len(x) // 8]
n, fs = len(x), 44100.0
t = np.arange(n) / fs
A = np.stack([np.sin(2 * np.pi * 1000 * t), np.cos(2 * np.pi * 1000 * t), np.ones(n)], 1)
c = np.linalg.lstsq(A, x, rcond=None)[0]
R = np.fft.rfft(x - A @ c)
f = np.fft.rfftfreq(n, 1 / fs)
band = (f > 20) & (f < 20000)
noise = 2 * np.sum(np.abs(R[band]) ** 2) / n ** 2
print(10 * np.log10((c[0] ** 2 + c[1] ** 2) / 2 / noise))
)");
    FILE* pipe = popen(("/usr/bin/python3 " + dir.file("snr.py") + " " + f32).c_str(), "r");
    double snr = -1;
    if (pipe) {
        if (fscanf(pipe, "%lf", &snr) != 1)
            snr = -1;
        pclose(pipe);
    }
    return snr;
}

// Every sample of a 1-bit file is one of the two full-scale values.
size_t count_non_1bit(const fc::samples_t& s)
{
    size_t bad = 0;
    for (zuv_sample_t v : s)
        bad += v != ZUV_SAMPLE_MAX && v != -ZUV_SAMPLE_MAX;
    return bad;
}

TEST(Sdm, EachFilterLeavesTheInBandNoiseItsOrderShouldGive)
{
    if (!have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const struct {
        std::vector<std::string> args;
        double rate, min_snr;
    } cases[] = {
        {{"-f", "clans-4"}, 2822400, 95},
        {{"-f", "sdm-4"}, 2822400, 95},
        {{"-f", "clans-8"}, 2822400, 110},
        {{"-f", "sdm-8"}, 2822400, 125},
        {{"-f", "clans-8", "-t", "8"}, 2822400, 105},
        {{"-f", "sdm-8", "-t", "32", "-n", "4", "-l", "200"}, 2822400, 115},  // all 32 path bits kept
        {{"-f", "sdm-8"}, 5644800, 125},
    };
    for (const auto& c : cases) {
        const std::string what = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] + " " + c.args[3] : "") +
                                 " at " + std::to_string(int(c.rate));
        SCOPED_TRACE(what);
        const std::string dsf = dir.file("t.dsf"), pcm = dir.file("t.f32");
        std::vector<std::string> args = {"-r", std::to_string(int(c.rate)), "-c", "1", "-n", dsf,
                                         "synth", "0.25", "sine", "1000", "gain", "-6", "sdm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const fc::opened bits = fc::read_here(dsf);
        ASSERT_TRUE(bits.ok);
        EXPECT_EQ(bits.signal.precision, 1u);
        EXPECT_EQ(bits.samples.size(), size_t(0.25 * c.rate));
        EXPECT_EQ(count_non_1bit(bits.samples), 0u);
        r = zt::run("zuv", {dsf, "-e", "floating-point", "-b", "32", "-r", "44100", pcm});
        ASSERT_EQ(r.status, 0) << r.err;
        const double snr = tone_snr(dir, pcm);
        RecordProperty(what, std::to_string(snr));
        EXPECT_GE(snr, c.min_snr);
    }
}

TEST(Sdm, TrellisDelaysByItsLatencyAndDrainsToTheInputLength)
{
    zt::scratch_dir dir;
    for (const char* seconds : {"0.01", "0.0002"}) {  // more and fewer samples than the latency of 1024
        SCOPED_TRACE(seconds);
        const std::string dsf = dir.file("t.dsf");
        const zt::run_result r = zt::run("zuv", {"-r", "2822400", "-c", "2", "-n", dsf, "synth", seconds, "sine",
                                                 "500", "gain", "-12", "sdm", "-t", "16"});
        ASSERT_EQ(r.status, 0) << r.err;
        const fc::opened bits = fc::read_here(dsf);
        EXPECT_EQ(bits.samples.size(), size_t(std::stod(seconds) * 2822400) * 2);
        EXPECT_EQ(count_non_1bit(bits.samples), 0u);
    }
}

TEST(Sdm, ArgumentsAndFilterChoiceAreChecked)
{
    const struct {
        std::vector<std::string> args;
        const char* rate;
        const char* message;  // null: succeeds
    } cases[] = {
        {{"-t", "2"}, "2822400", "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", "33"}, "2822400", "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-n", "3"}, "2822400", "parameter `p->trellis_num' must be between 4 and 32"},
        {{"-l", "50"}, "2822400", "parameter `p->trellis_lat' must be between 100 and 2048"},
        {{"-l", "nan"}, "2822400", "parameter `p->trellis_lat' must be between 100 and 2048"},
        {{"foo"}, "2822400", "usage"},
        {{"-x"}, "2822400", "invalid option `-x'"},
        {{"-f", "clans-4"}, "44100", "invalid filter name `clans-4'"},
        {{"-f", "nope"}, "2822400", "invalid filter name `nope'"},
        {{"-f", "sdm-8"}, "11289600", nullptr},
        {{}, "5644800", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        std::vector<std::string> args = {"-r", c.rate, "-c", "1", "-n", "-n", "synth", "0.001", "sine", "sdm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const zt::run_result r = zt::run("zuv", args);
        if (c.message) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

}  // namespace
