// The FFT-based FIR effects through the program: sinc's band edges and
// attenuation measured on impulse responses with numpy, alignment and exact
// lengths, fir against numpy's convolution, hilbert's quarter-turn, the
// loudness and firfit curves, shared designs over channels (also on parallel
// flows), the argument and file errors, and the plot scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "tone_measure.h"

namespace {

// Both aliases pin the element type to int32_t, so the samples written to the input file and those
// decoded from the program's output have the width that "-t s32" announces.
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;

// A macro rather than a function because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave the helper and the test body would carry on. The do/while makes
// it a single statement after an if.
#define REQUIRE_NUMPY()                                                        \
    do {                                                                       \
        if (!zt::have_numpy())                                                 \
            GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";    \
    } while (0)

// Runs the body with x = the input samples as floats; the body prints its
// findings as whitespace-separated numbers, which come back in order.
std::vector<double> numpy(const std::string& body, const std::vector<int32_t>& input)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s32"), bytes_of(input));
    // The import, the load of x and the body are joined into one script. The '<i4' type reads
    // little-endian 32-bit integers, and the conversion to float keeps later arithmetic from
    // wrapping at 32 bits.
    zt::write_file(dir.file("job.py"), "import sys\nimport numpy as np\n"
                                       "x = np.fromfile(sys.argv[1], '<i4').astype(float)\n" +
                                           body + "\n");
    std::istringstream out(
        zt::sh_output("/usr/bin/python3 " + dir.file("job.py") + " " + dir.file("in.s32")));
    std::vector<double> values;
    // Reading stops at the first token that is not a plain number, so a script that fails or
    // prints "-inf" yields a short vector instead of an error. Callers therefore check the size
    // before they index.
    for (double v; out >> v;)
        values.push_back(v);
    return values;
}

// The samples (32-bit raw) through the effect at the rate, to 32-bit raw.
struct filter_run {
    // The directory belongs to the object, so the input file exists for as long as the run's
    // results are in use.
    zt::scratch_dir dir;
    zt::run_result result;
    // Decoded from standard output whatever the exit status was, so the status has to be checked
    // before these samples mean anything.
    std::vector<int32_t> out;

    filter_run(const std::vector<int32_t>& in, unsigned rate, std::vector<std::string> effect,
               unsigned channels = 1, std::vector<std::string> options = {},
               const std::string& stdin_data = "")
    {
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        // Global options come first, then the input's format and path, the output's format and
        // "-", and last the effect with its arguments. The order matters: "-r" and "-c" describe
        // the raw input file because they stand before its name.
        std::vector<std::string> args = options;
        for (const char* a : {"-t", "s32", "-r"})
            args.push_back(a);
        args.push_back(std::to_string(rate));
        args.push_back("-c");
        args.push_back(std::to_string(channels));
        args.push_back(dir.file("in.s32"));
        for (const char* a : {"-t", "s32", "-"})
            args.push_back(a);
        args.insert(args.end(), effect.begin(), effect.end());
        // The audio is read from the file, which leaves standard input free to carry something
        // else, such as the coefficients of fir.
        result = zt::run("zuv", args, stdin_data);
        out = samples_of(result.out);
    }
};

// Half of 32-bit full scale, which leaves headroom for a response that overshoots. Dividing a
// response by the same 2^30 gives back the filter's taps.
constexpr int32_t k_impulse = 1 << 30;

std::vector<int32_t> impulse(size_t length, size_t at)
{
    std::vector<int32_t> v(length, 0);
    // The position must be below the length, since the index is not checked.
    v[at] = k_impulse;
    return v;
}

// Worst pass-band deviation and worst stop-band level (dB) of the response
// to an impulse, over frequency ranges in Hz given as "lo hi" pairs.
std::vector<double> band_levels(const std::vector<int32_t>& response, unsigned rate,
                                const std::string& pass, const std::string& stop)
{
    // The response is zero-padded to 2^18 points, so at 48000 Hz the bins lie about 0.18 Hz apart
    // and narrow ranges still hold many of them. Only magnitudes are used, so the impulse's
    // position does not matter. Adding 1e-300 turns a zero magnitude into -6000 dB instead of
    // -inf, which the stream extraction in numpy() could not read. An empty list of ranges reports
    // 0.
    return numpy("rate = " + std::to_string(rate) + "\npassband = [" + pass + "]\nstopband = [" + stop +
                     "]\n" + R"(
h = x / (1 << 30)
n = 1 << 18
f = np.arange(n // 2 + 1) * rate / n
db = 20 * np.log10(np.abs(np.fft.rfft(h, n)) + 1e-300)
def worst(ranges, fn):
    vals = [fn(db[(f >= lo) & (f <= hi)]) for lo, hi in zip(ranges[0::2], ranges[1::2])]
    return fn(vals) if vals else 0
print(worst(passband, lambda v: np.max(np.abs(v))), worst(stopband, np.max))
)",
                 response);
}

TEST(Sinc, ResponsesMeetTheirBandsAndAttenuation)
{
    REQUIRE_NUMPY();
    const unsigned rate = 48000;
    // Transition bands are 2.5% of the rate (1200 Hz here) by default,
    // centred on the edge.
    const struct {
        std::vector<std::string> args;
        // Pairs of frequencies that keep clear of the transition band. For an edge at 3000 Hz the
        // band runs from 2400 to 3600, and the limits 2300 and 3700 add 100 Hz on each side; with
        // "-t 200" at 10000 Hz it runs from 9900 to 10100, and the limits are 9850 and 10150.
        std::string pass, stop;
        // Attenuation in dB as a positive number: 120 where the arguments leave it at the default,
        // 60 where "-a 60" asks for less.
        double att;
    } cases[] = {
        {{"sinc", "3k"}, "3700, 23000", "0, 2300", 120},
        {{"sinc", "-3k"}, "0, 2300", "3700, 24000", 120},
        {{"sinc", "3k-6k"}, "3700, 5300", "0, 2300, 6700, 24000", 120},
        {{"sinc", "6k-3k"}, "0, 2300, 6700, 23000", "3700, 5300", 120},
        {{"sinc", "-a", "60", "-3k"}, "0, 2300", "3700, 24000", 60},
        {{"sinc", "-t", "200", "-10k"}, "0, 9850", "10150, 24000", 120},
        {{"sinc", "-M", "-3k"}, "0, 2300", "3700, 24000", 120},
        {{"sinc", "-p", "25", "3k"}, "3700, 23000", "0, 2300", 120},
    };
    for (const auto& c : cases) {
        // The impulse sits in the middle, so up to 20000 samples of response on either side are
        // kept and a long filter is not cut off.
        filter_run r(impulse(40000, 20000), rate, c.args);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        ASSERT_EQ(r.out.size(), 40000u);
        const auto levels = band_levels(r.out, rate, c.pass, c.stop);
        // An assertion, because the two lines below index the vector and a failed script would
        // leave it short.
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_LT(levels[0], .05) << c.args.back();
        // One dB of slack: a design for 120 dB has to stay below -119 dB.
        EXPECT_LT(levels[1], -c.att + 1) << c.args.back();
    }
}

// A logarithmic sweep from 20 Hz to 20 kHz through a band-pass: the level of
// each stretch of the output follows the band, measured by the stretch's
// frequency.
TEST(Sinc, SweepThroughABandPass)
{
    const unsigned rate = 48000;
    // k is the growth rate of the sweep, ln(1000) / 4 or about 1.727 per second, so that the
    // frequency f0 * exp(k * t) reaches f1 at the last moment.
    const double seconds = 4, f0 = 20, f1 = 20000, k = std::log(f1 / f0) / seconds;
    std::vector<int32_t> sweep((size_t)(seconds * rate));
    for (size_t i = 0; i < sweep.size(); ++i) {
        const double t = (double)i / rate;
        // The phase is the integral of the frequency f0 * exp(k * t), which is where the "- 1" and
        // the division by k come from. Putting the momentary frequency straight into sin(2 * pi *
        // f * t) would sweep at a different speed, and level_at would look in the wrong places.
        sweep[i] = (int32_t)std::lround((1 << 29) * std::sin(2 * M_PI * f0 * (std::exp(k * t) - 1) / k));
    }
    filter_run r(sweep, rate, {"sinc", "-a", "100", "1k-5k"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    ASSERT_EQ(r.out.size(), sweep.size());
    // RMS level (dB against the input's) of 20 ms around the moment the
    // sweep passes f.
    auto level_at = [&](double f) {
        // Solves f = f0 * exp(k * t) for t. For 2000 Hz that is two thirds of the sweep, about
        // sample 128000, with 480 samples taken on each side. The frequency must be passed at
        // least 10 ms from both ends, because the window is not clipped to the output.
        const size_t centre = (size_t)(std::log(f / f0) / k * rate), half = rate / 100;
        double sum = 0;
        for (size_t i = centre - half; i < centre + half; ++i)
            sum += (double)r.out[i] * r.out[i];
        // The reference is the mean square of the input sine: amplitude 2^29 squared and halved,
        // or 0.5 * 2^58.
        return 10 * std::log10(sum / (2 * half) / (0.5 * std::pow(2., 58)));
    };
    // The default transition bands are 1200 Hz wide, centred on the edges.
    for (double f : {2000., 3000., 4000.})
        EXPECT_NEAR(level_at(f), 0, .1) << f;
    // These frequencies lie outside the transition bands of 400 to 1600 and 4400 to 5600 Hz.
    // Within the 20 ms window the sweep moves by under 2% either way, so the window around 6000 Hz
    // stays above 5600 as well. The limit leaves 5 dB to the requested 100.
    for (double f : {100., 300., 6000., 15000.})
        EXPECT_LT(level_at(f), -95) << f;
}

// The preload of post_peak zeros puts the filter's peak where the impulse
// was, whatever the phase response, and the output is as long as the input.
TEST(Sinc, OutputIsAlignedAndAsLongAsTheInput)
{
    // The default phase, two option letters that change the response, and an explicit phase of 80,
    // each with the same low-pass edge.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sinc", "-1k"}, {"sinc", "-M", "-1k"}, {"sinc", "-I", "-1k"},
          {"sinc", "-p", "80", "-1k"}}) {
        filter_run r(impulse(9001, 4000), 8000, args);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        ASSERT_EQ(r.out.size(), 9001u) << args[1];
        // Finds the largest magnitude, keeping the first on a tie. Samples become double before
        // std::abs because the magnitude of the lowest int32_t does not fit in an int32_t.
        size_t peak = 0;
        for (size_t i = 0; i < r.out.size(); ++i)
            if (std::abs((double)r.out[i]) > std::abs((double)r.out[peak]))
                peak = i;
        // One sample of tolerance, since the peak of a response that is not symmetric can fall
        // between two samples.
        EXPECT_NEAR((double)peak, 4000, 1) << args[1];
    }
    // Lengths that end in the middle of a block, or hold almost nothing.
    for (size_t length : {0u, 1u, 3u, 1025u, 50000u}) {
        // With 301 taps the lengths 0, 1 and 3 are far shorter than the filter, so nearly
        // everything that comes out depends on how the end of the input is flushed.
        filter_run r(zt::uniform_noise32(length, 1 << 20, 1), 8000, {"sinc", "-n", "301", "1k"});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.out.size(), length);
    }
}

TEST(Sinc, ArgumentsThatShowTheUsage)
{
    // Conflicting options (-a with -b, -t with -n), a missing or surplus frequency, trailing
    // characters after a number, values out of range, an unknown option, and a bad second edge.
    // The rows are independent, and one invalid argument is enough for a refusal.
    const std::vector<std::vector<std::string>> bad = {
        {"sinc", "-a", "100", "-b", "5", "1k"}, {"sinc", "-t", "100", "-n", "101", "1k"},
        {"sinc"},                              {"sinc", "1k", "2k"},
        {"sinc", "1kx"},                       {"sinc", "-a", "30", "1k"},
        {"sinc", "-n", "5", "1k"},             {"sinc", "-t", "0.5", "1k"},
        {"sinc", "-q", "1k"},                  {"sinc", "1k-x"},
    };
    for (const auto& args : bad) {
        filter_run r(zt::uniform_noise32(100, 1000, 2), 8000, args);
        EXPECT_NE(r.result.status, 0) << args.back();
        EXPECT_NE(r.result.err.find("sinc"), std::string::npos) << r.result.err;
    }
    // 4000 Hz is exactly half of the 8000 Hz rate, so this pins the limit as exclusive. It has its
    // own message because the argument itself is well formed and fails only against the rate.
    filter_run high(zt::uniform_noise32(100, 1000, 2), 8000, {"sinc", "4k"});
    EXPECT_NE(high.result.status, 0);
    EXPECT_NE(high.result.err.find("filter frequency must be less than sample-rate / 2"),
              std::string::npos)
        << high.result.err;
}

TEST(Sinc, ReportsTheTapCountItChose)
{
    // The report is looked for at -V3, passed as a global option ahead of the input file.
    filter_run r(zt::uniform_noise32(100, 1000, 3), 44100, {"sinc", "-1k"}, 1, {"-V3"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_NE(r.result.err.find("sinc: num taps = "), std::string::npos) << r.result.err;
    // The second pass's options apply to the low-pass edge only.
    filter_run both(zt::uniform_noise32(100, 1000, 3), 44100, {"sinc", "-n", "101", "1k-3k", "-n", "201"}, 1,
                    {"-V3"});
    ASSERT_EQ(both.result.status, 0) << both.result.err;
    EXPECT_EQ(both.result.err.find("num taps"), std::string::npos) << both.result.err;
}

// Every channel is filtered alone with the one design; parallel flows give
// the same bytes.
TEST(FirFilters, ChannelsShareTheDesignAlsoInParallel)
{
    REQUIRE_NUMPY();
    std::vector<int32_t> stereo(2 * 6000);
    const auto left = zt::uniform_noise32(6000, 1 << 28, 4);
    // Samples are interleaved: noise on the left, a single impulse at frame 3000 on the right. The
    // right output then shows the filter itself, and any leakage between channels would disturb
    // one of the two.
    for (size_t i = 0; i < 6000; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = i == 3000 ? k_impulse : 0;
    }
    filter_run serial(stereo, 16000, {"sinc", "-n", "255", "-4k"}, 2);
    filter_run parallel(stereo, 16000, {"sinc", "-n", "255", "-4k"}, 2, {"--multi-threaded"});
    ASSERT_EQ(serial.result.status, 0) << serial.result.err;
    ASSERT_EQ(parallel.result.status, 0) << parallel.result.err;
    ASSERT_EQ(serial.out.size(), stereo.size());
    // Exact equality, since splitting the channels over threads must not change a single rounding.
    EXPECT_EQ(serial.out, parallel.out);

    // The right channel's impulse response, convolved with the left input,
    // gives the left output.
    std::vector<int32_t> job(serial.out.size() + left.size());
    // numpy() takes one array, so three blocks of 6000 are laid end to end: the right output, the
    // left input and the left output. The slices in the script below rely on these offsets.
    for (size_t i = 0; i < 6000; ++i) {
        job[i] = serial.out[2 * i + 1];
        job[6000 + i] = left[i];
        job[12000 + i] = serial.out[2 * i];
    }
    // The slice holds 511 samples centred on frame 3000 (2745 + 255), ample for the 255 taps,
    // which reach 127 to either side. Skipping 255 values of the full convolution moves that
    // centre back to lag zero, so the result lines up with the left output.
    const auto worst = numpy(R"(
h = x[2745:3256] / (1 << 30)
want = np.convolve(x[6000:12000], h)[255:255 + 6000]
print(np.max(np.abs(want - x[12000:])))
)",
                             job);
    ASSERT_EQ(worst.size(), 1u);
    // A few units are allowed because h was itself read back from samples rounded to integers.
    EXPECT_LT(worst[0], 3);
}

TEST(Fir, CoefficientsFromArgumentsFilesAndStandardInput)
{
    REQUIRE_NUMPY();
    const auto in = zt::uniform_noise32(20000, 1 << 26, 5);
    const std::vector<double> coefs = {0.1, -0.25, 0.5, 0.3, -0.05, 0.02};
    auto expected = [&](const std::vector<double>& h) {
        std::string list;
        // std::to_string prints six decimals, enough for these coefficients of at most two. The
        // comma left at the end is legal in a Python list.
        for (double c : h)
            list += std::to_string(c) + ",";
        // For six coefficients the lag is 5 - 3 = 2, so the first output is element 2 of the full
        // convolution. Values are printed as integers to keep large samples exact in the text.
        return numpy("h = np.array([" + list + "])\nn = len(h)\n" + R"(
lag = n - 1 - n // 2  # the preload takes back n // 2 of the n - 1
y = np.convolve(x, h)[lag:lag + len(x)]
print(*np.round(y).astype(np.int64))
)",
                     in);
    };
    const auto want = expected(coefs);
    ASSERT_EQ(want.size(), in.size());
    // Assertions inside a lambda return from the lambda alone, so a failure in one way of passing
    // coefficients still lets the others run; the label tells them apart.
    auto check = [&](const filter_run& r, const char* how) {
        ASSERT_EQ(r.result.status, 0) << how << r.result.err;
        ASSERT_EQ(r.out.size(), in.size()) << how;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(r.out[i], want[i], 1) << how << " " << i;
    };
    // The values beginning with a minus sign have to be taken as coefficients, not as options.
    check(filter_run(in, 8000, {"fir", "0.1", "-0.25", "0.5", "0.3", "-0.05", "0.02"}), "args");

    zt::scratch_dir dir;
    // The same six values in the same order, spread over a comment line, leading blanks, a comment
    // after a number, a tab and an empty line, so one expected result serves all four calls.
    const std::string text = "# a comment line\n0.1 -0.25\n  0.5 # the middle\n0.3\t-0.05\n\n0.02\n";
    zt::write_file(dir.file("coefs.txt"), text);
    check(filter_run(in, 8000, {"fir", dir.file("coefs.txt")}), "file");
    // With no argument the coefficients come from standard input; the "-" in the next call asks
    // for the same thing explicitly.
    check(filter_run(in, 8000, {"fir"}, 1, {}, text), "stdin");
    check(filter_run(in, 8000, {"fir", "-"}, 1, {}, text), "dash");

    // A pair average: the delay of one sample is taken back by the preload.
    const std::vector<int32_t> ramp = {0, 100, 200, 300, 400, 500, 600};
    filter_run pairs(ramp, 8000, {"fir", "0.5", "0.5"});
    ASSERT_EQ(pairs.result.status, 0) << pairs.result.err;
    // Each output is the mean of a sample and the one before it, with zero before the start: (0 +
    // 100) / 2 = 50 at index 1 and (500 + 600) / 2 = 550 at the end. The 300 that the tail would
    // add is not output.
    EXPECT_EQ(pairs.out, (std::vector<int32_t>{0, 50, 150, 250, 350, 450, 550}));
}

TEST(Fir, BadCoefficientsAndEmptyFiles)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("bad.txt"), "0.5 0.25 oops 0.1\n");
    zt::write_file(dir.file("empty.txt"), "# nothing but a comment\n\n");
    const auto in = zt::uniform_noise32(1000, 1 << 20, 6);

    filter_run bad(in, 8000, {"fir", dir.file("bad.txt")});
    EXPECT_NE(bad.result.status, 0);
    EXPECT_NE(bad.result.err.find("error reading coefficient file"), std::string::npos)
        << bad.result.err;
    // A lone argument that is not a number is taken as a file name, so the error has to name the
    // file. With two arguments, as in the next run, the same kind of word is a bad coefficient and
    // brings up the usage.
    filter_run missing(in, 8000, {"fir", dir.file("none.txt")});
    EXPECT_NE(missing.result.status, 0);
    EXPECT_NE(missing.result.err.find("none.txt"), std::string::npos) << missing.result.err;
    filter_run words(in, 8000, {"fir", "0.5", "half"});
    EXPECT_NE(words.result.status, 0);
    EXPECT_NE(words.result.err.find("usage"), std::string::npos) << words.result.err;

    // No coefficients: the effect leaves the chain and the audio passes.
    filter_run empty(in, 8000, {"fir", dir.file("empty.txt")}, 1, {"-V3"});
    ASSERT_EQ(empty.result.status, 0) << empty.result.err;
    // Equality with the input shows that nothing was filtered, scaled or delayed.
    EXPECT_EQ(empty.out, in);
}

// The output of a cosine is the sine of the same frequency.
TEST(Hilbert, TurnsACosineIntoASine)
{
    std::vector<int32_t> cosine(44100);
    for (size_t i = 0; i < cosine.size(); ++i)
        cosine[i] = (int32_t)std::lround((1 << 29) * std::cos(2 * M_PI * 1000 * i / 44100));
    filter_run r(cosine, 44100, {"hilbert"}, 1, {"-V4"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    // Pins the count chosen for 44100 Hz; a change to the default design shows up here first.
    EXPECT_NE(r.result.err.find("choosing number of taps = 579 (override with -n)"),
              std::string::npos);
    ASSERT_EQ(r.out.size(), cosine.size());
    double worst = 0;
    // The 579 taps reach 289 samples to either side, so only the ends mix in the silence around
    // the signal. Starting at 2000 and stopping 2100 before the end keeps well clear of that.
    for (size_t i = 2000; i < 42000; ++i)
        worst = std::max(worst, std::fabs(r.out[i] / (double)(1 << 29) -
                                          std::sin(2 * M_PI * 1000 * i / 44100)));
    EXPECT_LT(worst, 2e-3);

    // An even count, a count that is too small, an unknown option and a stray argument.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hilbert", "-n", "100"}, {"hilbert", "-n", "1"},
          {"hilbert", "-x"}, {"hilbert", "5"}}) {
        filter_run bad(cosine, 44100, args);
        EXPECT_NE(bad.result.status, 0) << args.back();
    }
    filter_run even(cosine, 44100, {"hilbert", "-n", "100"});
    EXPECT_NE(even.result.err.find("only filters with an odd number of taps are supported"),
              std::string::npos);
}

// Taps printed by --plot data, as numbers.
std::vector<double> plotted_taps(const std::string& text)
{
    std::vector<double> taps;
    std::istringstream lines(text);
    // Header lines start with '#' and are skipped. Other non-empty lines must begin with a number,
    // as std::stod throws otherwise.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            taps.push_back(std::stod(line));
    return taps;
}

// Gains (dB) of the taps at the frequencies, by numpy.
std::vector<double> gains_at(const std::vector<double>& taps, unsigned rate,
                             const std::string& frequencies)
{
    // numpy() carries only 32-bit integers, so the taps travel scaled by 2^30 and are divided
    // again in the script. A tap of magnitude 2 or more would not fit.
    std::vector<int32_t> scaled(taps.size());
    for (size_t i = 0; i < taps.size(); ++i)
        scaled[i] = (int32_t)std::lround(taps[i] * (1 << 30));
    // Evaluates the Fourier sum directly at the given frequencies, so none is rounded to an FFT
    // bin.
    return numpy("rate = " + std::to_string(rate) + "\nfs = [" + frequencies + "]\n" + R"(
h = x / (1 << 30)
k = np.arange(len(h))
print(*[20 * np.log10(abs(np.sum(h * np.exp(-2j * np.pi * f * k / rate)))) for f in fs])
)",
                 scaled);
}

TEST(Loudness, FollowsTheContoursAndDropsAtZeroGain)
{
    REQUIRE_NUMPY();
    filter_run plot(zt::uniform_noise32(100, 1000, 7), 44100, {"loudness", "-10", "65"}, 1,
                    {"--plot", "data"});
    EXPECT_NE(plot.result.out.find("# rows: 2047"), std::string::npos);
    // Turned down by 10 phons, bass fades less than the middle does.
    const auto g = gains_at(plotted_taps(zt::run("zuv", {"--plot", "data", "-r", "44100", "-n",
                                                         "-n", "loudness", "-10", "65"})
                                             .out),
                            44100, "50, 1000, 4000");
    ASSERT_EQ(g.size(), 3u);
    // At 1000 Hz phons equal decibels by definition, so ten phons less must be ten dB less there.
    EXPECT_NEAR(g[1], -10, .5);
    EXPECT_GT(g[0], -7);
    EXPECT_NEAR(g[2], -10, 1.5);

    const auto in = zt::uniform_noise32(1000, 1 << 20, 8);
    // A gain change of zero has to return the samples bit for bit, not merely pass them through a
    // flat filter.
    filter_run zero(in, 44100, {"loudness", "0"});
    ASSERT_EQ(zero.result.status, 0) << zero.result.err;
    EXPECT_EQ(zero.out, in);
    // 20 is above the upper bound of 15 and gets a message that names the range, while a word that
    // is no number, tested last, gets the usage.
    filter_run loud(in, 44100, {"loudness", "20"});
    EXPECT_NE(loud.result.err.find("parameter `delta' must be between -50 and 15"),
              std::string::npos)
        << loud.result.err;
    filter_run extra(in, 44100, {"loudness", "-10", "65", "500", "1"});
    EXPECT_NE(extra.result.status, 0);
    filter_run word(in, 44100, {"loudness", "soft"});
    EXPECT_NE(word.result.err.find("usage"), std::string::npos);
}

TEST(Firfit, FollowsTheKnotsAndRefusesBadFiles)
{
    REQUIRE_NUMPY();
    zt::scratch_dir dir;
    zt::write_file(dir.file("knots.txt"), "# frequency gain\n100 0\n1000 -12\n4000 -12 # flat\n");
    const auto result = zt::run("zuv", {"--plot", "data", "-r", "16000", "-n", "-n", "firfit",
                                        dir.file("knots.txt")});
    const auto taps = plotted_taps(result.out);
    // The gains below need the complete filter, so a different tap count ends the test here and
    // shows what the program said.
    ASSERT_EQ(taps.size(), 2047u) << result.err;
    // 50 Hz lies below the first knot and 7000 Hz above the last, which checks that the curve
    // holds the end gains, 0 and -12 dB, outside the knots instead of extrapolating.
    const auto g = gains_at(taps, 16000, "50, 1000, 2000, 7000");
    ASSERT_EQ(g.size(), 4u);
    EXPECT_NEAR(g[0], 0, .5);
    EXPECT_NEAR(g[1], -12, .5);
    EXPECT_NEAR(g[2], -12, 1);  // a natural spline swings a little past the knots
    EXPECT_NEAR(g[3], -12, .5);

    const auto in = zt::uniform_noise32(1000, 1 << 20, 9);
    filter_run good(in, 16000, {"firfit", dir.file("knots.txt")}, 1, {"-V3"});
    ASSERT_EQ(good.result.status, 0) << good.result.err;
    EXPECT_EQ(good.out.size(), in.size());
    EXPECT_NE(good.result.err.find("3 knots"), std::string::npos);

    // Decreasing frequencies, a missing gain, a surplus field and a file without knots. The two
    // malformed lines must be reported by their own numbers, 2 and 1.
    const struct {
        std::string text, message;
    } bad[] = {
        {"100 0\n50 -3\n", "knot frequencies must be strictly increasing"},
        {"100 0\n200\n", "line number 2"},
        {"100 0 7\n", "line number 1"},
        {"# only a comment\n", "has no knots"},
    };
    for (const auto& b : bad) {
        zt::write_file(dir.file("bad.txt"), b.text);
        filter_run r(in, 16000, {"firfit", dir.file("bad.txt")});
        EXPECT_NE(r.result.status, 0) << b.text;
        EXPECT_NE(r.result.err.find(b.message), std::string::npos) << r.result.err;
    }
}

TEST(FirFilters, PlotScriptsForEachKind)
{
    // The two "-n" stand for null input and output, so no audio is involved and standard output
    // holds nothing but the script.
    const std::vector<std::string> tail = {"-r", "8000", "-n", "-n", "sinc", "-1k"};
    auto plot = [&](const char* kind) {
        std::vector<std::string> args = {"--plot", kind};
        args.insert(args.end(), tail.begin(), tail.end());
        return zt::run("zuv", args);
    };
    const auto octave = plot("octave");
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(octave.out.rfind("% GNU Octave file (may also work with MATLAB(R) )\nb=[", 0), 0u)
        << octave.out.substr(0, 200);
    EXPECT_NE(octave.out.find("];\n[h,w]=freqz(b,1,"), std::string::npos);
    EXPECT_NE(octave.out.find("title('ZuV effect: sinc filter freq=0-1000')"), std::string::npos);
    // The frequency axis ends at half of the 8000 Hz rate.
    EXPECT_NE(octave.out.find("axis([0 4000 "), std::string::npos);

    const auto gnuplot = plot("gnuplot");
    EXPECT_EQ(gnuplot.out.rfind("# gnuplot file\nset title 'ZuV effect: sinc filter freq=0-1000'\n", 0),
              0u);
    // In a gnuplot script a line with a lone "e" ends inline data; without it the pause command
    // would be read as a data point.
    EXPECT_NE(gnuplot.out.find("e\npause -1 'Hit return to continue'"), std::string::npos);
    if (system("command -v gnuplot > /dev/null 2>&1") == 0) {
        zt::scratch_dir dir;
        zt::write_file(dir.file("plot.gp"), gnuplot.out);
        // The "dumb" terminal draws in text and needs no display. Standard input from /dev/null
        // keeps the script's closing pause from waiting for a key.
        EXPECT_TRUE(zt::sh("gnuplot -e 'set terminal dumb' " + dir.file("plot.gp") +
                           " < /dev/null > /dev/null 2>" + dir.file("err.txt")))
            << zt::read_file(dir.file("err.txt"));
        // gnuplot can print warnings and still exit with success, so its error output must be
        // empty too.
        EXPECT_EQ(zt::read_file(dir.file("err.txt")), "");
    }

    const auto data = plot("data");
    EXPECT_EQ(data.out.rfind("# ZuV effect: sinc filter freq=0-1000\n# FIR filter\n# rate: 8000\n"
                             "# name: b\n# type: matrix\n# rows: ",
                             0),
              0u);
    EXPECT_FALSE(plotted_taps(data.out).empty());
}

}  // namespace
