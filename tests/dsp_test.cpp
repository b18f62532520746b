// The signal-processing toolkit against numpy and scipy: the transforms in
// their packing for every length, also from parallel threads; the shared
// table cache; power spectra; windows; the Kaiser design; phase conversion;
// the spline; sample conversion with clip counting; the FIFO and the FFT
// filter blocks against direct convolution.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dsp/dft_filter.h"
#include "dsp/dsp.h"
#include "dsp/fifo.h"
#include "testutil.h"

namespace {

bool have_scipy()
{
    static const bool have = system("/usr/bin/python3 -c 'import numpy, scipy.signal, scipy.interpolate' "
                  "> /dev/null 2>&1") == 0;
    return have;
}

#define REQUIRE_SCIPY()                                                          \
    do {                                                                         \
        if (!have_scipy())                                                       \
            GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available"; \
    } while (0)

// Runs the python body (numpy is np; it imports what else it needs) with x =
// the input doubles; it leaves its result in y
// (any shape), which comes back flattened as doubles.
std::vector<double> python(const std::string& body, const std::vector<double>& input)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.f64"), zt::bytes_of(input));
    zt::write_file(dir.file("job.py"), "import sys\nimport numpy as np\n"
                                       "x = np.fromfile(sys.argv[1], '<f8')\n" +
                                           body +
                                           "\nnp.asarray(y, '<f8').ravel().tofile(sys.argv[2])\n");
    const std::string command = "/usr/bin/python3 " + dir.file("job.py") + " " + dir.file("in.f64") +
                                " " + dir.file("out.f64");
    EXPECT_TRUE(zt::sh(command)) << body;
    return zt::values_of<double>(zt::read_file(dir.file("out.f64")));
}

std::vector<double> random_values(size_t n, unsigned seed, double scale = 1)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

double max_abs(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// Every test starts from a freshly initialised library, so the cache is empty.
class Dsp : public ::testing::Test {
protected:
    void SetUp() override { zuv_init(); }
    void TearDown() override { zuv_quit(); }
};

// Up to the longest transform the effects ask for (phase conversion of 32767 taps).
constexpr int k_min_log2 = 1, k_max_log2 = 19;

// Forward and backward transforms of every length the tests can afford, in
// the packing: a[1] holds the Nyquist term, sines are positive.
TEST_F(Dsp, TransformsMatchNumpyInTheirPacking)
{
    REQUIRE_SCIPY();
    std::vector<double> all;
    for (int e = k_min_log2; e <= k_max_log2; ++e) {
        const auto v = random_values((size_t)1 << e, e);
        all.insert(all.end(), v.begin(), v.end());
    }
    // For each length: the real forward packing, then the backward result of
    // the same values taken as a packed spectrum, then the complex forward
    // (e^+) and backward (e^-) transforms of the values as pairs.
    const std::vector<double> expected = python(R"(
out = []
pos = 0
for e in range(1, 20):
    n = 1 << e
    a = x[pos:pos + n]; pos += n
    r = np.fft.rfft(a)
    p = np.empty(n); p[0] = r[0].real; p[1] = r[n // 2].real
    p[2::2] = r[1:n // 2].real; p[3::2] = -r[1:n // 2].imag
    out.append(p)
    c = np.empty(n // 2 + 1, complex); c[0] = a[0]; c[n // 2] = a[1]
    c[1:n // 2] = a[2::2] - 1j * a[3::2]
    out.append(np.fft.irfft(c, n) * n / 2)
    z = a[0::2] + 1j * a[1::2]
    for f in (np.fft.ifft(z) * len(z), np.fft.fft(z)):
        q = np.empty(n); q[0::2] = f.real; q[1::2] = f.imag
        out.append(q)
y = np.concatenate(out)
)",
                                                all);
    ASSERT_EQ(expected.size(), all.size() * 4);
    // Both the plain and the vector paths (where the machine has vectors).
    for (const zuv_bool vectors : {zuv_true, zuv_false}) {
        const zuv_bool saved = kwo_fft_allow_vectors(vectors);
        size_t pos = 0, epos = 0;
        for (int e = k_min_log2; e <= k_max_log2; ++e) {
            const int n = 1 << e;
            const std::vector<double> in(all.begin() + pos, all.begin() + pos + n);
            pos += n;
            std::vector<double> results[4] = {in, in, in, in};
            kwo_safe_rdft(n, 1, results[0].data());
            kwo_safe_rdft(n, -1, results[1].data());
            kwo_safe_cdft(n, 1, results[2].data());
            kwo_safe_cdft(n, -1, results[3].data());
            for (auto& got : results) {
                const std::vector<double> want(expected.begin() + epos,
                                               expected.begin() + epos + n);
                epos += n;
                const double tolerance = 1e-14 * std::sqrt((double)n) * e * max_abs(want) + 1e-15;
                for (int i = 0; i < n; ++i)
                    ASSERT_NEAR(got[i], want[i], tolerance)
                        << "n=" << n << " i=" << i << " vectors " << vectors;
            }
        }
        kwo_fft_allow_vectors(saved);
    }
}

TEST_F(Dsp, BackwardUndoesForwardScaledByTwoOverN)
{
    for (int n : {2, 4, 8, 1024, 8192}) {
        const auto in = random_values(n, n);
        auto a = in;
        kwo_safe_rdft(n, 1, a.data());
        kwo_safe_rdft(n, -1, a.data());
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(a[i] * 2 / n, in[i], 1e-13) << n;
    }
}

// The tables are built once, for the largest length asked, and serve every
// shorter one; growing keeps the shorter transforms right.
TEST_F(Dsp, CacheGrowsOnlyForLongerTransforms)
{
    EXPECT_EQ(kwo_fft_cache_length(), 0);
    std::vector<double> a(65536, 0.);
    a[3] = 1;
    kwo_safe_rdft(65536, 1, a.data());
    EXPECT_EQ(kwo_fft_cache_length(), 65536);

    // A delay of 3 shows as phase +2 pi 3k/n with the positive-sine packing.
    std::vector<double> b(8192, 0.);
    b[3] = 1;
    kwo_safe_rdft(8192, 1, b.data());
    EXPECT_EQ(kwo_fft_cache_length(), 65536);
    for (int k = 1; k < 4096; k += 97) {
        EXPECT_NEAR(b[2 * k], std::cos(2 * M_PI * 3 * k / 8192), 1e-13);
        EXPECT_NEAR(b[2 * k + 1], std::sin(2 * M_PI * 3 * k / 8192), 1e-13);
    }
    std::vector<double> c(131072, 0.);
    kwo_safe_rdft(131072, 1, c.data());
    EXPECT_EQ(kwo_fft_cache_length(), 131072);
    std::vector<double> d(8192, 0.);
    d[3] = 1;
    kwo_safe_rdft(8192, 1, d.data());
    // The same twiddles, whichever table they came from: the same bits.
    EXPECT_EQ(d, b);
}

// Filtering multiplies spectra bin by bin; the vector path must round each
// product as the plain one does, or filtered output would depend on the
// machine. Bins 0 and end/2 (slots 0 and 1) are the caller's.
TEST_F(Dsp, BinProductsRoundAlikeOnEveryPath)
{
    for (const int end : {2, 4, 6, 2048}) {
        const auto x = random_values(end, end, 1e6), c = random_values(end, end + 1);
        std::vector<double> want = x;
        for (int i = 2; i < end; i += 2) {
            want[i] = c[i] * x[i] - c[i + 1] * x[i + 1];
            want[i + 1] = c[i + 1] * x[i] + c[i] * x[i + 1];
        }
        for (const zuv_bool vectors : {zuv_true, zuv_false}) {
            const zuv_bool saved = kwo_fft_allow_vectors(vectors);
            std::vector<double> got = x;
            kwo_multiply_bins(got.data(), c.data(), end);
            kwo_fft_allow_vectors(saved);
            ASSERT_EQ(got, want) << "end " << end << " vectors " << vectors;
        }
    }
}

// Parallel flows transform different lengths at once, growing the cache as
// they go; each result must equal the one made alone.
TEST_F(Dsp, ParallelTransformsShareTheCache)
{
    constexpr int jobs = 64;
    std::vector<std::vector<double>> inputs(jobs), alone(jobs), together(jobs);
    for (int j = 0; j < jobs; ++j) {
        const int n = 1 << (4 + j % 13);
        inputs[j] = random_values(n, 100 + j);
    }
    // Reference results from a separate, single-threaded cache.
    for (int j = 0; j < jobs; ++j) {
        alone[j] = inputs[j];
        kwo_safe_rdft((int)alone[j].size(), 1, alone[j].data());
    }
    zuv_quit();
    zuv_init();
#pragma omp parallel for num_threads(8) schedule(dynamic, 1)
    for (int j = 0; j < jobs; ++j) {
        together[j] = inputs[j];
        const int n = (int)together[j].size();
        kwo_safe_rdft(n, 1, together[j].data());
        if (j % 2) {
            std::vector<double> pairs = inputs[j];
            kwo_safe_cdft(n, -1, pairs.data());
        }
    }
    for (int j = 0; j < jobs; ++j)
        ASSERT_EQ(together[j], alone[j]) << j;
}

TEST_F(Dsp, DftLengthRule)
{
    EXPECT_EQ(kwo_set_dft_length(1), 1024);
    EXPECT_EQ(kwo_set_dft_length(1000), 4096);
    EXPECT_EQ(kwo_set_dft_length(100000), 262144);
    const size_t saved = zuv_globals.log2_dft_min_size;
    zuv_globals.log2_dft_min_size = 8;
    EXPECT_EQ(kwo_set_dft_length(11), 256);
    zuv_globals.log2_dft_min_size = saved;
}

TEST_F(Dsp, PowerSpectrumMatchesNumpy)
{
    REQUIRE_SCIPY();
    const auto in = random_values(512, 7);
    const auto want = python("y = np.abs(np.fft.rfft(x)) ** 2", in);
    ASSERT_EQ(want.size(), 257u);
    std::vector<double> out(257);
    const auto copy = in;
    kwo_power_spectrum(512, in.data(), out.data());
    EXPECT_EQ(in, copy);
    std::vector<float> in_f(in.begin(), in.end()), out_f(257);
    kwo_power_spectrum_f(512, in_f.data(), out_f.data());
    for (int i = 0; i <= 256; ++i) {
        EXPECT_NEAR(out[i], want[i], 1e-10 * (1 + want[i])) << i;
        EXPECT_NEAR(out_f[i], want[i], 1e-4 * (1 + want[i])) << i;
    }
}

TEST_F(Dsp, WindowsMatchScipy)
{
    REQUIRE_SCIPY();
    const int n = 37;
    const auto want = python(R"(
import scipy.signal
w = scipy.signal.windows
n = 37
y = [w.hann(n), w.general_hamming(n, 0.53836), w.bartlett(n), w.blackman(n), w.nuttall(n),
     w.kaiser(n, 7.5), w.chebwin(n, 80), w.chebwin(n + 1, 60)]
y = np.concatenate(y)
)",
                             {});
    ASSERT_EQ(want.size(), 8u * n + 1);
    std::vector<std::vector<double>> got(8, std::vector<double>(n, 1.));
    kwo_apply_hann(got[0].data(), n);
    kwo_apply_hamming(got[1].data(), n);
    kwo_apply_bartlett(got[2].data(), n);
    kwo_apply_blackman(got[3].data(), n, .16);
    kwo_apply_blackman_nutall(got[4].data(), n);
    kwo_apply_kaiser(got[5].data(), n, 7.5);
    kwo_apply_dolph(got[6].data(), n, 80);
    got[7].assign(n + 1, 1.);
    kwo_apply_dolph(got[7].data(), n + 1, 60);
    std::vector<float> hann_f(n, 1.f);
    kwo_apply_hann_f(hann_f.data(), n);
    size_t pos = 0;
    for (size_t w = 0; w < got.size(); ++w)
        for (size_t i = 0; i < got[w].size(); ++i, ++pos)
            EXPECT_NEAR(got[w][i], want[pos], 1e-9) << "window " << w << " i=" << i;
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(hann_f[i], want[i], 1e-6);
}

TEST_F(Dsp, BesselAndKaiserBeta)
{
    EXPECT_NEAR(kwo_bessel_I_0(0), 1, 0);
    EXPECT_NEAR(kwo_bessel_I_0(5), 27.239871823604442, 1e-12);
    EXPECT_NEAR(kwo_bessel_I_0(20), 43558282.559553534, 1e-4);

    EXPECT_EQ(kwo_kaiser_beta(20.96, .1), 0);
    EXPECT_NEAR(kwo_kaiser_beta(40, .1), .58417 * std::pow(19.04, .4) + .07886 * 19.04, 1e-12);
    EXPECT_NEAR(kwo_kaiser_beta(55, .1), .1102 * (55 - 8.7), 1e-12);
    // Halfway between rows 3 and 4 of the table at 100 dB.
    auto row = [](double c0, double c1, double c2, double c3, double a) {
        return ((c0 * a + c1) * a + c2) * a + c3;
    };
    const double r3 = row(-3.654474e-10, 1.040631e-05, .1087085, -.8917766, 100);
    const double r4 = row(8.106988e-09, 6.983091e-06, .1091387, -.9022048, 100);
    EXPECT_NEAR(kwo_kaiser_beta(100, .0005 * std::pow(2, 3.5)), (r3 + r4) / 2, 1e-12);
    // 60 dB is on the table's side; far off the table's widths keeps to the end rows.
    const double r0 = row(-6.784957e-10, 1.02856e-05, .1087556, -.8978365, 60);
    EXPECT_NEAR(kwo_kaiser_beta(60, .0005), r0, 1e-12);
    EXPECT_TRUE(std::isfinite(kwo_kaiser_beta(120, 1e6)));
    EXPECT_TRUE(std::isfinite(kwo_kaiser_beta(120, 0)));
}

// With no stretch of the window, the windowed sinc is scipy's firwin with a
// Kaiser window.
TEST_F(Dsp, LowPassTapsMatchFirwin)
{
    REQUIRE_SCIPY();
    const auto want = python("import scipy.signal\ny = scipy.signal.firwin(101, 0.3, window=('kaiser', 8.0), scale=False)",
                             {});
    double* h = kwo_make_lpf(101, .3, 8, 0, 1, zuv_false);
    ASSERT_EQ(want.size(), 101u);
    for (int i = 0; i < 101; ++i)
        EXPECT_NEAR(h[i], want[i], 1e-14) << i;
    free(h);

    h = kwo_make_lpf(64, .5, 6, .5, 2, zuv_true);
    EXPECT_NEAR(std::accumulate(h, h + 64, 0.), 2, 1e-12);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(h[i], h[63 - i]);
    free(h);
}

// Response of taps h at f (a fraction of the Nyquist frequency), by direct sum.
double response_db(const double* h, int n, double f)
{
    double re = 0, im = 0;
    for (int i = 0; i < n; ++i) {
        re += h[i] * std::cos(M_PI * f * i);
        im -= h[i] * std::sin(M_PI * f * i);
    }
    return 20 * std::log10(std::hypot(re, im));
}

TEST_F(Dsp, DesignedLowPassMeetsItsBands)
{
    struct {
        double Fp, Fs, att;
        int k;
    } cases[] = {{.4, .5, 100, -2}, {.2, .25, 120, 1}, {.45, .55, 80, -4}};
    for (const auto& c : cases) {
        int n = 0;
        double* h = kwo_design_lpf(c.Fp, c.Fs, 1, c.att, &n, c.k, -1);
        ASSERT_TRUE(h);
        if (c.k < 0) {
            EXPECT_EQ((n - 1) % -c.k, 0) << n;
        }
        double worst_pass = 0, worst_stop = -1000;
        for (double f = 0; f <= c.Fp; f += c.Fp / 200)
            worst_pass = std::max(worst_pass, std::fabs(response_db(h, n, f)));
        for (double f = c.Fs; f <= 1; f += (1 - c.Fs) / 400)
            worst_stop = std::max(worst_stop, response_db(h, n, f));
        EXPECT_LT(worst_pass, .01) << c.Fp;
        EXPECT_LT(worst_stop, -c.att + 3) << c.Fp;
        free(h);
    }
    // A polyphase prototype: one less than a multiple of the phases, gain of
    // the phase count.
    int n = 0;
    double* h = kwo_design_lpf(.9, 1, 1, 120, &n, 10, -1);
    EXPECT_EQ((n + 1) % 10, 0) << n;
    EXPECT_NEAR(response_db(h, n, 0), 20, .01);
    free(h);
    // Fn < 0 settles the length only.
    int m = 0;
    EXPECT_EQ(kwo_design_lpf(.9, 1, -1, 120, &m, 10, -1), nullptr);
    EXPECT_EQ(m, n);
}

// Energy of the first i taps, for each i.
std::vector<double> partial_energy(const double* h, int n)
{
    std::vector<double> e(n);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        e[i] = sum += h[i] * h[i];
    return e;
}

TEST_F(Dsp, PhaseConversionKeepsTheMagnitude)
{
    int n0 = 0;
    double* lin = kwo_design_lpf(.3, .4, 1, 100, &n0, -2, -1);
    const std::vector<double> linear(lin, lin + n0);
    free(lin);

    auto convert = [&](double phase, int* len, int* post) {
        double* h = static_cast<double*>(kwo_malloc(n0 * sizeof(double)));
        std::copy(linear.begin(), linear.end(), h);
        *len = n0;
        kwo_fir_to_phase(&h, len, post, phase);
        std::vector<double> v(h, h + *len);
        free(h);
        return v;
    };
    int len, post;
    const auto same = convert(50, &len, &post);
    EXPECT_EQ(len, n0);
    for (int i = 0; i < n0; ++i)
        EXPECT_NEAR(same[i], linear[i], 1e-9) << i;
    EXPECT_EQ(post, n0 / 2);

    const auto minimum = convert(0, &len, &post);
    EXPECT_EQ(len, n0);
    EXPECT_GT(post, n0 - 1 - n0 / 10);
    // A minimum-phase filter gathers its energy soonest.
    const auto e_min = partial_energy(minimum.data(), n0), e_lin = partial_energy(linear.data(), n0);
    for (int i = 0; i < n0 / 2; ++i)
        EXPECT_GE(e_min[i], e_lin[i] - 1e-9) << i;
    for (double f = 0; f <= 1; f += .01) {
        const double a = response_db(linear.data(), n0, f), b = response_db(minimum.data(), n0, f);
        if (a > -60)
            EXPECT_NEAR(a, b, .05) << f;
        else
            EXPECT_LT(b, -60 + 6) << f;
    }

    int len_max, post_max;
    const auto maximum = convert(100, &len_max, &post_max);
    ASSERT_EQ(len_max, len);
    for (int i = 0; i < len; ++i)
        EXPECT_NEAR(maximum[i], minimum[len - 1 - i], 1e-9) << i;
    EXPECT_EQ(post_max, len - 1 - post);

    const auto intermediate = convert(25, &len, &post);
    EXPECT_EQ((len - 1) % 4, 0) << len;
    EXPECT_NE(len, n0);
    EXPECT_GT(post, 0);
    EXPECT_LT(post, len);
    for (double f = 0; f <= .28; f += .01)
        EXPECT_NEAR(response_db(intermediate.data(), len, f), 0, .05) << f;
    for (double f = .42; f <= 1; f += .01)
        EXPECT_LT(response_db(intermediate.data(), len, f), -80) << f;
}

TEST_F(Dsp, SplineMatchesScipy)
{
    REQUIRE_SCIPY();
    const std::vector<double> x = {0, .5, 1.2, 2, 3.1, 4, 5.5};
    const std::vector<double> y = {1, -.3, .8, 2.5, .1, -1, .4};
    std::vector<double> knots = x;
    knots.insert(knots.end(), y.begin(), y.end());
    const auto want = python(R"(
import scipy.interpolate
kx, ky = x[:7], x[7:]
t = np.linspace(-0.5, 6, 50)
y = [scipy.interpolate.CubicSpline(kx, ky, bc_type='natural')(t),
     scipy.interpolate.CubicSpline(kx, ky, bc_type=((1, 0.7), (1, -2.0)))(t)]
)",
                             knots);
    ASSERT_EQ(want.size(), 100u);
    std::vector<double> natural(7), clamped(7);
    kwo_prepare_spline3(x.data(), y.data(), 7, HUGE_VAL, HUGE_VAL, natural.data());
    kwo_prepare_spline3(x.data(), y.data(), 7, .7, -2, clamped.data());
    for (int i = 0; i < 50; ++i) {
        const double t = -.5 + 6.5 * i / 49;
        EXPECT_NEAR(kwo_spline3(x.data(), y.data(), natural.data(), 7, t), want[i], 1e-12) << t;
        EXPECT_NEAR(kwo_spline3(x.data(), y.data(), clamped.data(), 7, t), want[50 + i], 1e-12)
            << t;
    }
}

TEST_F(Dsp, SavingSamplesRoundsAndCountsClips)
{
    const struct {
        double in;
        zuv_sample_t out;
        int clips;
    } cases[] = {
        {2147483647.4, 2147483647, 0},   {2147483647.5, ZUV_SAMPLE_MAX, 1},
        {2147483648.0, ZUV_SAMPLE_MAX, 1}, {-2147483648.5, ZUV_SAMPLE_MIN, 0},
        {-2147483649.0, ZUV_SAMPLE_MIN, 1}, {2.5, 2, 0},
        {3.5, 4, 0},                      {-2.5, -2, 0},
        {-0.4, 0, 0},                     {1e300, ZUV_SAMPLE_MAX, 1},
        {-HUGE_VAL, ZUV_SAMPLE_MIN, 1},    {NAN, ZUV_SAMPLE_MIN, 1},
    };
    // Each value alone, and all of them in a block long enough for the fast path.
    std::vector<double> block;
    std::vector<zuv_sample_t> expected;
    uint64_t expected_clips = 0;
    for (const auto& c : cases) {
        zuv_sample_t out = 12345;
        uint64_t clips = 0;
        kwo_save_samples(&out, &c.in, 1, &clips);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(clips, (uint64_t)c.clips) << c.in;
        for (int r = 0; r < 3; ++r) {
            block.push_back(c.in);
            expected.push_back(c.out);
            expected_clips += c.clips;
        }
    }
    std::vector<zuv_sample_t> out(block.size());
    uint64_t clips = 7;
    kwo_save_samples(out.data(), block.data(), block.size(), &clips);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(clips, 7 + expected_clips);

    const std::vector<zuv_sample_t> s = {ZUV_SAMPLE_MIN, -1, 0, 1, ZUV_SAMPLE_MAX};
    std::vector<double> d(s.size());
    kwo_load_samples(d.data(), s.data(), s.size());
    EXPECT_EQ(d, (std::vector<double>{-2147483648., -1, 0, 1, 2147483647.}));
}

TEST(Fifo, ReservesReadsCompactsAndGrowsByTheRequest)
{
    fifo_t f;
    fifo_create(&f, sizeof(double));
    EXPECT_EQ(f.allocation, 16384u);
    EXPECT_EQ(fifo_read(&f, 1, nullptr), nullptr);

    double* p = static_cast<double*>(fifo_reserve(&f, 2000));
    std::iota(p, p + 2000, 0.);
    EXPECT_EQ(fifo_occupancy(&f), 2000u);
    EXPECT_EQ(f.allocation, 16384u);
    // Asking for more than is stored changes nothing.
    EXPECT_EQ(fifo_read(&f, 2001, nullptr), nullptr);
    EXPECT_EQ(fifo_occupancy(&f), 2000u);

    // Not enough room and too little consumed to compact: grows by the request.
    p = static_cast<double*>(fifo_reserve(&f, 100));
    EXPECT_EQ(f.allocation, 16384u + 800);
    std::iota(p, p + 100, 2000.);

    // Over 16384 bytes consumed: the next overflowing reservation compacts.
    const double* r = static_cast<const double*>(fifo_read(&f, 2060, nullptr));
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[2059], 2059);
    const size_t allocation = f.allocation;
    fifo_reserve(&f, 100);
    EXPECT_EQ(f.allocation, allocation);
    EXPECT_EQ(f.begin, 0u);
    r = static_cast<const double*>(fifo_read_ptr(&f));
    EXPECT_EQ(r[0], 2060);
    EXPECT_EQ(r[39], 2099);
    fifo_trim_by(&f, 100);
    EXPECT_EQ(fifo_occupancy(&f), 40u);
    fifo_trim_to(&f, 10);
    EXPECT_EQ(fifo_occupancy(&f), 10u);

    // Emptied, the buffer is reused from its start.
    fifo_read(&f, 10, nullptr);
    fifo_reserve(&f, 1);
    EXPECT_EQ(f.begin, 0u);
    fifo_delete(&f);
}

// Overlap-save filtering of a long run against numpy's convolution.
TEST_F(Dsp, FilterBlocksEqualDirectConvolution)
{
    REQUIRE_SCIPY();
    const int tap_counts[] = {1, 2, 31, 300};
    const size_t length = 20000;
    std::vector<double> job;
    for (int taps : tap_counts) {
        const auto h = random_values(taps, taps);
        const auto x = random_values(length, 1000 + taps, 1e6);
        job.insert(job.end(), h.begin(), h.end());
        job.insert(job.end(), x.begin(), x.end());
    }
    const auto want = python(R"(
out = []
pos = 0
for taps in (1, 2, 31, 300):
    h = x[pos:pos + taps]; s = x[pos + taps:pos + taps + 20000]; pos += taps + 20000
    out.append(np.convolve(s, h)[:20000])
y = np.concatenate(out)
)",
                             job);
    ASSERT_EQ(want.size(), length * std::size(tap_counts));
    size_t pos = 0;
    for (size_t c = 0; c < std::size(tap_counts); ++c) {
        const int taps = tap_counts[c];
        const double* h = job.data() + pos;
        const double* x = h + taps;
        pos += taps + length;

        dft_filter_t f{};
        double* taps_copy = static_cast<double*>(kwo_malloc(taps * sizeof(double)));
        std::copy(h, h + taps, taps_copy);
        kwo_set_dft_filter(&f, taps_copy, taps, 0);
        EXPECT_EQ(f.dft_length, kwo_set_dft_length(taps));
        fifo_t in, out;
        fifo_create(&in, sizeof(double));
        fifo_create(&out, sizeof(double));
        // taps - 1 zeros of history, then the signal in uneven pieces.
        fifo_write(&in, taps - 1, std::vector<double>(taps - 1, 0.).data());
        for (size_t at = 0; at < length;) {
            const size_t piece = std::min<size_t>(length - at, 1 + at % 3001);
            fifo_write(&in, piece, x + at);
            at += piece;
            kwo_dft_filter_blocks(&f, &in, &out);
        }
        const size_t produced = fifo_occupancy(&out);
        EXPECT_GT(produced, length - f.dft_length);
        const double* y = static_cast<const double*>(fifo_read_ptr(&out));
        for (size_t i = 0; i < produced; ++i) {
            const double w = want[c * length + i];
            ASSERT_NEAR(y[i], w, 1e-6 * (1 + std::fabs(w))) << taps << " " << i;
        }
        fifo_delete(&in);
        fifo_delete(&out);
        free(f.coefs);
    }
}

}  // namespace
