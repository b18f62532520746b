// The sigma-delta modulator: strictly 1-bit output, the in-band noise each
// filter leaves when a tone is taken back to PCM (measured with numpy) at
// each rate, the trellis against the plain loop, its latency and drain, the
// limits of its tables, filter choice by rate, and its arguments.
#include "format_check.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "dsp/sdm.h"

namespace {

bool have_numpy()
{
    static const bool have = system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0;
    return have;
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

// A 1 kHz tone at `db` dBFS through `sdm` with the given arguments at
// `rate`, checked strictly 1-bit and as long as its input, then taken back
// to 44100 Hz float PCM by the rate effect; its in-band SNR, or -1.
double modulated_snr(const zt::scratch_dir& dir, const std::vector<std::string>& sdm_args, int rate,
                     double db)
{
    const std::string dsf = dir.file("t.dsf"), pcm = dir.file("t.f32");
    std::vector<std::string> args = {
        "-r",   std::to_string(rate), "-c", "1", "-n", dsf, "synth", "0.25", "sine", "1000",
        "gain", std::to_string(db),   "sdm"};
    args.insert(args.end(), sdm_args.begin(), sdm_args.end());
    zt::run_result r = zt::run("zuv", args);
    EXPECT_EQ(r.status, 0) << r.err;
    const fc::opened bits = fc::read_here(dsf);
    EXPECT_TRUE(bits.ok);
    EXPECT_EQ(bits.signal.precision, 1u);
    EXPECT_EQ(bits.samples.size(), size_t(rate) / 4);
    EXPECT_EQ(count_non_1bit(bits.samples), 0u);
    r = zt::run("zuv", {dsf, "-e", "floating-point", "-b", "32", "-r", "44100", pcm});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? tone_snr(dir, pcm) : -1;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Every filter at DSD64 leaves the in-band noise its order should give, on a
// -6 dBFS tone and (the loop staying stable) on a -1 dBFS one; a higher order
// of a family gives more SNR than a lower one. The bounds are the measured
// values less a few dB. The hand-tuned clans-8 trades in-band suppression
// for stability and sits below the designed clans-5 to clans-7.
TEST(Sdm, EachFilterLeavesTheInBandNoiseItsOrderShouldGive)
{
    if (!have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const struct {
        const char* filter;
        double min_snr_6db, min_snr_1db;  // measured 100/104, 101/106, ...
    } cases[] = {
        {"clans-4", 96, 100},  {"sdm-4", 96, 101},  {"clans-5", 111, 116}, {"sdm-5", 108, 113},
        {"clans-6", 121, 126}, {"sdm-6", 117, 122}, {"clans-7", 129, 134}, {"sdm-7", 124, 129},
        {"clans-8", 110, 114}, {"sdm-8", 128, 134},
    };
    std::map<std::string, double> snr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        snr[c.filter] = modulated_snr(dir, {"-f", c.filter}, 2822400, -6);
        const double loud = modulated_snr(dir, {"-f", c.filter}, 2822400, -1);
        RecordProperty(c.filter, std::to_string(snr[c.filter]) + " / " + std::to_string(loud));
        EXPECT_GE(snr[c.filter], c.min_snr_6db);
        EXPECT_GE(loud, c.min_snr_1db);
    }
    for (const char* family : {"clans-", "sdm-"})
        for (int order = 5; order <= (family[0] == 'c' ? 7 : 8); ++order) {
            const std::string lower = family + std::to_string(order - 1),
                              higher = family + std::to_string(order);
            EXPECT_GT(snr[higher], snr[lower] + 3) << higher << " against " << lower;
        }
}

// The filters for the higher rates keep their noise zeros in the audio band
// (reusing the DSD64 coefficients would move them up with the rate); the
// measurement itself bottoms out near 140 dB.
TEST(Sdm, HigherRateFiltersKeepTheirZerosInTheAudioBand)
{
    if (!have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const struct {
        const char* filter;
        int rate;
        double min_snr;
    } cases[] = {
        {"clans-4", 5644800, 126}, {"sdm-5", 5644800, 135},    {"clans-8", 5644800, 135},
        {"sdm-4", 11289600, 135},  {"clans-6", 11289600, 135}, {"sdm-8", 11289600, 135},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " at " + std::to_string(c.rate));
        const double snr = modulated_snr(dir, {"-f", c.filter}, c.rate, -6);
        RecordProperty(std::string(c.filter) + "@" + std::to_string(c.rate), std::to_string(snr));
        EXPECT_GE(snr, c.min_snr);
    }
}

// A trellis search with latency does at least as well as the plain loop with
// the same filter; the order of 32 keeps all 32 path bits.
TEST(Sdm, TrellisMatchesOrBeatsThePlainLoop)
{
    if (!have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    zt::scratch_dir dir;
    const std::vector<std::string> cases[] = {
        {"-f", "clans-4", "-t", "8"},
        {"-f", "sdm-4", "-t", "8"},
        {"-f", "clans-6", "-t", "16"},
        {"-f", "sdm-7", "-t", "8"},
        {"-f", "clans-8", "-t", "8"},
        {"-f", "sdm-8", "-t", "32", "-n", "4", "-l", "200"},
        {"-f", "sdm-8", "-t", "12", "-n", "32", "-l", "2048"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c));
        const double plain = modulated_snr(dir, {c[0], c[1]}, 2822400, -6);
        const double trellis = modulated_snr(dir, c, 2822400, -6);
        RecordProperty(joined(c), std::to_string(trellis) + " against " + std::to_string(plain));
        EXPECT_GE(trellis, plain);
    }
}

// The modulator's fixed tables take the largest order, size and latency, and
// refuse anything beyond before a single sample is taken.
TEST(Sdm, SettingsBeyondTheTablesAreRefusedAtStart)
{
    const struct {
        unsigned order, num, lat;
        const char* message;  // null: accepted
    } cases[] = {
        {33, 8, 1024, "trellis order too high (max 32)"},
        {16, 33, 1024, "trellis size too high (max 32)"},
        {16, 8, 2049, "trellis latency too high (max 2048)"},
        {0, 64, 0, "trellis size too high (max 32)"},  // refused even for the plain mode
        {32, 32, 2048, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + " " + std::to_string(c.num) + " " + std::to_string(c.lat));
        zt::message_capture messages;
        sdm_t* p = sdm_init(nullptr, 2822400, c.order, c.num, c.lat);
        if (c.message) {
            EXPECT_EQ(p, nullptr);
            EXPECT_TRUE(messages.contains(c.message));
            continue;
        }
        ASSERT_NE(p, nullptr);
        // Past the latency and through the drain: every candidate buffer in use.
        std::vector<zuv_sample_t> in(3000), out(3000);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = zuv_sample_t(std::lround(1e9 * std::sin(0.01 * double(i))));
        size_t ilen = in.size(), olen = out.size(), total = 0;
        sdm_process(p, in.data(), out.data(), &ilen, &olen);
        EXPECT_EQ(count_non_1bit(fc::samples_t(out.begin(), out.begin() + long(olen))), 0u);
        total += olen;
        for (size_t n = 1; n;) {
            olen = out.size();
            sdm_drain(p, out.data(), &olen);
            total += n = olen;
            EXPECT_EQ(count_non_1bit(fc::samples_t(out.begin(), out.begin() + long(olen))), 0u);
        }
        EXPECT_EQ(total, in.size());
        sdm_close(p);
    }
}

TEST(Sdm, TrellisDelaysByItsLatencyAndDrainsToTheInputLength)
{
    zt::scratch_dir dir;
    for (const char* seconds : {"0.01", "0.0002"}) {  // more and fewer samples than the latency of 1024
        SCOPED_TRACE(seconds);
        const std::string dsf = dir.file("t.dsf");
        const zt::run_result r = zt::run("zuv", {"-r", "2822400", "-c", "2", "-n", dsf, "synth", seconds,
                                                 "sine", "500", "gain", "-12", "sdm", "-t", "16"});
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
        std::vector<std::string> args = {"-r", c.rate,  "-c",    "1",    "-n",
                                         "-n", "synth", "0.001", "sine", "sdm"};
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
