// The real and complex DFTs, the process-wide table cache they share and the
// power spectrum built on them.
//
// The complex transform is a decimation-in-frequency FFT, radix 4 with one
// radix-2 pass when the length is an odd power of two, in the self-sorting
// order: each pass reads one buffer and writes the other, so the spectrum
// comes out in natural order without a reversal pass. The real transform of
// n points runs the complex one on n/2 points (even samples as real parts,
// odd ones as imaginary parts) and splits the result. One table of cos/sin
// pairs over the first quadrant of the largest length serves every shorter
// power of two by striding; each thread lays out, once per length, the
// twiddles its loops read in order, and keeps the second buffer.
#include "dsp/dsp.h"

#include <omp.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Machines with AVX2 and FMA run the butterflies two points at a time; the
// choice is made when the program runs.
#define ZUV_FFT_AVX2 1
#else
#define ZUV_FFT_AVX2 0
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// ------------------------------------------------------------------ tables
// w[2j], w[2j+1] = cos, sin of 2 pi j/N for j < N/4; ip[0] holds N, 0 before
// the first build.

void build_table(int N, double* w)
{
    const int quarter = N / 4;
    for (int j = 0; j < quarter; ++j) {
        const double angle = 2 * std::numbers::pi * j / N;
        w[2 * j] = std::cos(angle);
        w[2 * j + 1] = std::sin(angle);
    }
}

int log2_of(int n)
{
    int e = 0;
    while ((1 << e) < n)
        ++e;
    return e;
}

void ensure_table(int n, int* ip, double* w)
{
    if (ip[0] == 0 || ip[0] < n) {
        build_table(n, w);
        ip[0] = n;
    }
}

struct twiddles_t {
    const double* w;
    int quarter;  // N/4

    // e^(+2 pi i t/N) for 0 <= t < N, from the quadrant table by symmetry.
    void at(int t, double& c, double& s) const
    {
        if (t < quarter) {
            c = w[2 * t], s = w[2 * t + 1];
        } else if (t < 2 * quarter) {
            t -= quarter;
            c = -w[2 * t + 1], s = w[2 * t];
        } else if (t < 3 * quarter) {
            t -= 2 * quarter;
            c = -w[2 * t], s = -w[2 * t + 1];
        } else {
            t -= 3 * quarter;
            c = w[2 * t + 1], s = -w[2 * t];
        }
    }
};

// ------------------------------------------------------- complex transform
// Decimation in frequency, radix 4, in the self-sorting order: a pass over
// s interleaved sub-transforms of n points each (point i of sub-transform k
// at k + s i) leaves 4s interleaved ones of n/4 points, residue r of the
// quarter-length transform of sub-transform k becoming sub-transform k + s r.
// So the spectrum ends in natural order with no reversal pass, at the price
// of a second buffer that the passes alternate with. The butterflies and
// their twiddles are those of the in-place order, point for point, so the
// results do not depend on the order.

struct point_t {
    double re, im;
};

// One pass over sub-transforms of n = 4q points, q > 1, from x to y. The
// twiddles are (re, im) of w^p, w^2p, w^3p for each p, for the positive
// sign; the negative one takes their conjugates.
template <int sign>
void radix4_pass_scalar(int q, int s, const point_t* __restrict x, point_t* __restrict y,
                        const double* __restrict t)
{
    for (int p = 0; p < q; ++p) {
        const double* f = t + 6 * p;
        const double c1 = f[0], s1 = sign * f[1], c2 = f[2], s2 = sign * f[3];
        const double c3 = f[4], s3 = sign * f[5];
        const point_t* x0 = x + (size_t)s * p;
        const point_t* x1 = x0 + (size_t)s * q;
        const point_t* x2 = x1 + (size_t)s * q;
        const point_t* x3 = x2 + (size_t)s * q;
        point_t* y0 = y + (size_t)4 * s * p;
        point_t* y1 = y0 + s;
        point_t* y2 = y1 + s;
        point_t* y3 = y2 + s;
        for (int k = 0; k < s; ++k) {
            const double t0r = x0[k].re + x2[k].re, t0i = x0[k].im + x2[k].im;
            const double t1r = x0[k].re - x2[k].re, t1i = x0[k].im - x2[k].im;
            const double t2r = x1[k].re + x3[k].re, t2i = x1[k].im + x3[k].im;
            // (x1 - x3) turned by sign * i
            const double ur = -sign * (x1[k].im - x3[k].im), ui = sign * (x1[k].re - x3[k].re);
            const double r2r = t0r - t2r, r2i = t0i - t2i;
            const double r1r = t1r + ur, r1i = t1i + ui;
            const double r3r = t1r - ur, r3i = t1i - ui;
            y0[k].re = t0r + t2r, y0[k].im = t0i + t2i;
            y1[k].re = r1r * c1 - r1i * s1, y1[k].im = r1r * s1 + r1i * c1;
            y2[k].re = r2r * c2 - r2i * s2, y2[k].im = r2r * s2 + r2i * c2;
            y3[k].re = r3r * c3 - r3i * s3, y3[k].im = r3r * s3 + r3i * c3;
        }
    }
}

// The last pass, over s sub-transforms of 4 points (or, below, of 2), needs
// no twiddles. Each point goes back where it came from, so x may be y.
template <int sign>
void radix4_tail_scalar(int s, const point_t* x, point_t* y)
{
    for (int k = 0; k < s; ++k) {
        const point_t a = x[k], b = x[k + s], c = x[k + 2 * s], d = x[k + 3 * s];
        const double t0r = a.re + c.re, t0i = a.im + c.im;
        const double t1r = a.re - c.re, t1i = a.im - c.im;
        const double t2r = b.re + d.re, t2i = b.im + d.im;
        const double ur = -sign * (b.im - d.im), ui = sign * (b.re - d.re);
        y[k] = {t0r + t2r, t0i + t2i};
        y[k + s] = {t1r + ur, t1i + ui};
        y[k + 2 * s] = {t0r - t2r, t0i - t2i};
        y[k + 3 * s] = {t1r - ur, t1i - ui};
    }
}

void radix2_tail_scalar(int s, const point_t* x, point_t* y)
{
    for (int k = 0; k < s; ++k) {
        const point_t a = x[k], b = x[k + s];
        y[k + s] = {a.re - b.re, a.im - b.im};
        y[k] = {a.re + b.re, a.im + b.im};
    }
}

#if ZUV_FFT_AVX2
// v times (re, im) (sign > 0) or times its conjugate, two points at a time.
template <int sign>
__attribute__((target("avx2,fma"), always_inline)) inline __m256d times(__m256d v, __m256d re,
                                                                       __m256d im)
{
    const __m256d cross = _mm256_mul_pd(_mm256_permute_pd(v, 5), im);
    return sign > 0 ? _mm256_fmaddsub_pd(v, re, cross) : _mm256_fmsubadd_pd(v, re, cross);
}

// w holds the two real parts, each twice, then the two imaginary parts.
template <int sign>
__attribute__((target("avx2,fma"), always_inline)) inline __m256d times(__m256d v, const double* w)
{
    return times<sign>(v, _mm256_loadu_pd(w), _mm256_loadu_pd(w + 4));
}

// The butterfly of two points of each of the four inputs, before the
// twiddles: residues 0, 1, 2, 3.
template <int sign>
struct butterfly_t {
    __m256d r0, r1, r2, r3;

    __attribute__((target("avx2,fma"), always_inline)) butterfly_t(__m256d x0, __m256d x1,
                                                                   __m256d x2, __m256d x3)
    {
        const __m256d t0 = _mm256_add_pd(x0, x2), t1 = _mm256_sub_pd(x0, x2);
        const __m256d t2 = _mm256_add_pd(x1, x3);
        // t1 + i (x1 - x3) and t1 - i (x1 - x3), one instruction each; the
        // product by one in the fused form is exact, so both round as plain
        // sums do.
        const __m256d d = _mm256_permute_pd(_mm256_sub_pd(x1, x3), 5);
        const __m256d plus_i = _mm256_addsub_pd(t1, d);
        const __m256d minus_i = _mm256_fmsubadd_pd(t1, _mm256_set1_pd(1), d);
        r0 = _mm256_add_pd(t0, t2);
        r1 = sign > 0 ? plus_i : minus_i;
        r2 = _mm256_sub_pd(t0, t2);
        r3 = sign > 0 ? minus_i : plus_i;
    }
};

// The first pass (one transform of 4q points, q > 1), points p and p + 1 at
// a time; their outputs 4p ... 4p + 7 are stored side by side. The twiddles
// come in groups of 24 doubles per pair of p, one group of eight (as times()
// wants them) per factor.
template <int sign>
__attribute__((target("avx2,fma"))) void radix4_first_pass_avx2(int q, const double* __restrict x,
                                                                double* __restrict y,
                                                                const double* __restrict t)
{
    const double* x0 = x;
    const double* x1 = x0 + 2 * q;
    const double* x2 = x1 + 2 * q;
    const double* x3 = x2 + 2 * q;
    for (int j = 0; j < 2 * q; j += 4) {
        const double* f = t + 6 * j;
        const butterfly_t<sign> b(_mm256_loadu_pd(x0 + j), _mm256_loadu_pd(x1 + j),
                                  _mm256_loadu_pd(x2 + j), _mm256_loadu_pd(x3 + j));
        const __m256d y1 = times<sign>(b.r1, f), y2 = times<sign>(b.r2, f + 8);
        const __m256d y3 = times<sign>(b.r3, f + 16);
        double* out = y + 4 * j;
        _mm256_storeu_pd(out, _mm256_permute2f128_pd(b.r0, y1, 0x20));
        _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(y2, y3, 0x20));
        _mm256_storeu_pd(out + 8, _mm256_permute2f128_pd(b.r0, y1, 0x31));
        _mm256_storeu_pd(out + 12, _mm256_permute2f128_pd(y2, y3, 0x31));
    }
}

// A later pass (s > 1 interleaved sub-transforms of 4q points, q > 1), two
// sub-transforms at a time; one twiddle serves a whole run of s points.
template <int sign>
__attribute__((target("avx2,fma"))) void radix4_pass_avx2(int q, int s, const double* __restrict x,
                                                          double* __restrict y,
                                                          const double* __restrict t)
{
    for (int p = 0; p < q; ++p) {
        const double* f = t + 6 * p;
        const __m256d c1 = _mm256_broadcast_sd(f), s1 = _mm256_broadcast_sd(f + 1);
        const __m256d c2 = _mm256_broadcast_sd(f + 2), s2 = _mm256_broadcast_sd(f + 3);
        const __m256d c3 = _mm256_broadcast_sd(f + 4), s3 = _mm256_broadcast_sd(f + 5);
        const double* x0 = x + (size_t)2 * s * p;
        const double* x1 = x0 + (size_t)2 * s * q;
        const double* x2 = x1 + (size_t)2 * s * q;
        const double* x3 = x2 + (size_t)2 * s * q;
        double* y0 = y + (size_t)8 * s * p;
        double* y1 = y0 + 2 * s;
        double* y2 = y1 + 2 * s;
        double* y3 = y2 + 2 * s;
        for (int k = 0; k < 2 * s; k += 4) {
            const butterfly_t<sign> b(_mm256_loadu_pd(x0 + k), _mm256_loadu_pd(x1 + k),
                                      _mm256_loadu_pd(x2 + k), _mm256_loadu_pd(x3 + k));
            _mm256_storeu_pd(y0 + k, b.r0);
            _mm256_storeu_pd(y1 + k, times<sign>(b.r1, c1, s1));
            _mm256_storeu_pd(y2 + k, times<sign>(b.r2, c2, s2));
            _mm256_storeu_pd(y3 + k, times<sign>(b.r3, c3, s3));
        }
    }
}

// The last passes for s > 1, two points at a time; x may be y.
template <int sign>
__attribute__((target("avx2,fma"))) void radix4_tail_avx2(int s, const double* x, double* y)
{
    const int step = 2 * s;
    for (int k = 0; k < step; k += 4) {
        const butterfly_t<sign> b(_mm256_loadu_pd(x + k), _mm256_loadu_pd(x + step + k),
                                  _mm256_loadu_pd(x + 2 * step + k),
                                  _mm256_loadu_pd(x + 3 * step + k));
        _mm256_storeu_pd(y + k, b.r0);
        _mm256_storeu_pd(y + step + k, b.r1);
        _mm256_storeu_pd(y + 2 * step + k, b.r2);
        _mm256_storeu_pd(y + 3 * step + k, b.r3);
    }
}

__attribute__((target("avx2,fma"))) void radix2_tail_avx2(int s, const double* x, double* y)
{
    const int step = 2 * s;
    for (int k = 0; k < step; k += 4) {
        const __m256d a = _mm256_loadu_pd(x + k), b = _mm256_loadu_pd(x + step + k);
        _mm256_storeu_pd(y + step + k, _mm256_sub_pd(a, b));
        _mm256_storeu_pd(y + k, _mm256_add_pd(a, b));
    }
}

bool cpu_has_avx2()
{
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}
#else
bool cpu_has_avx2()
{
    return false;
}
#endif

// Cleared to check the plain path on a machine that has vectors.
std::atomic<bool> vectors_allowed{true};

bool use_vectors()
{
    return vectors_allowed.load(std::memory_order_relaxed) && cpu_has_avx2();
}

// What a transform of one length needs besides the shared table, laid out
// for the loops: the twiddles of every radix-4 pass in pass order, and the
// real transform's split factors. Made from the shared table the first time
// a thread meets the length, then reused; the values do not depend on the
// table's length.
struct plan_t {
    int m = 0;  // complex points served; 0 before it is made
    bool vectors = false;
    std::vector<double> passes;
    std::vector<double> split;  // cos, sin of 2 pi k/(2m) for k < m/2
};

// Each thread's plans, one per length, and the buffer its passes alternate
// with, grown to the longest transform the thread has made.
struct thread_work_t {
    plan_t plans[32];
    std::vector<point_t> other;
};

thread_local thread_work_t thread_work;

const plan_t& plan_for(int m, const twiddles_t& tw, int N)
{
    plan_t& p = thread_work.plans[log2_of(m)];
    const bool vectors = use_vectors();
    if (p.m == m && p.vectors == vectors)
        return p;
    p.vectors = vectors;
    p.passes.clear();
    for (int n = m; n >= 8; n /= 4) {
        const int q = n / 4, stride = N / n;
        // Only the first pass of the vector path steps through the twiddles
        // two at a time.
        const bool pairs = p.vectors && n == m;
        const size_t base = p.passes.size();
        p.passes.resize(base + (size_t)q * (pairs ? 12 : 6));
        double* t = p.passes.data() + base;
        for (int j = 0; j < q; ++j)
            for (int k = 1; k <= 3; ++k) {
                double c, s;
                tw.at(k * j * stride, c, s);
                if (pairs) {
                    double* w = t + 24 * (j / 2) + 2 * (j % 2) + 8 * (k - 1);
                    w[0] = w[1] = c;
                    w[4] = w[5] = s;
                } else {
                    t[6 * j + 2 * (k - 1)] = c;
                    t[6 * j + 2 * (k - 1) + 1] = s;
                }
            }
    }
    p.split.resize(m > 1 ? (size_t)m : 1);
    const int step = N / (2 * m);
    for (int k = 0; k < m / 2; ++k)
        tw.at(k * step, p.split[2 * k], p.split[2 * k + 1]);
    if (m >= 8 && thread_work.other.size() < (size_t)m)
        thread_work.other.resize(m);
    p.m = m;
    return p;
}

// m complex points in place: X[k] = sum x[j] e^(sign 2 pi i jk/m).
template <int sign>
[[gnu::always_inline]] inline void complex_fft(int m, double* a, const plan_t& plan)
{
    point_t* x = reinterpret_cast<point_t*>(a);
    point_t* y = thread_work.other.data();
    const double* t = plan.passes.data();
    int s = 1, n = m;
    for (; n >= 8; n /= 4, s *= 4) {
        const int q = n / 4;
#if ZUV_FFT_AVX2
        if (plan.vectors) {
            if (s == 1) {
                radix4_first_pass_avx2<sign>(q, &x->re, &y->re, t);
                t += 12 * q;
            } else {
                radix4_pass_avx2<sign>(q, s, &x->re, &y->re, t);
                t += 6 * q;
            }
            std::swap(x, y);
            continue;
        }
#endif
        radix4_pass_scalar<sign>(q, s, x, y, t);
        t += 6 * q;
        std::swap(x, y);
    }
    // After an odd number of passes the last one brings the points home.
    point_t* home = reinterpret_cast<point_t*>(a);
#if ZUV_FFT_AVX2
    if (plan.vectors && s > 1) {
        if (n == 4)
            radix4_tail_avx2<sign>(s, &x->re, &home->re);
        else if (n == 2)
            radix2_tail_avx2(s, &x->re, &home->re);
        return;
    }
#endif
    if (n == 4)
        radix4_tail_scalar<sign>(s, x, home);
    else if (n == 2)
        radix2_tail_scalar(s, x, home);
}

void complex_fft_positive(int m, double* a, const plan_t& plan)
{
    complex_fft<1>(m, a, plan);
}

void complex_fft_negative(int m, double* a, const plan_t& plan)
{
    complex_fft<-1>(m, a, plan);
}

// ---------------------------------------------------------- real transform
// With Z the m-point transform of z[j] = a[2j] + i a[2j+1] and W = e^(2 pi i k/n):
// X[k] = E + W O, X[m-k] = conj(E - W O), where E and O are the spectra of the
// even and odd samples. Bin m/2 needs no change.

// Bins k from `from` up to the middle, one at a time.
void split_forward_from(int m, int from, double* a, const double* split)
{
    for (int k = from; k < m - k; ++k) {
        double* zk = a + 2 * k;
        double* zmk = a + 2 * (m - k);
        const double er = 0.5 * (zk[0] + zmk[0]), ei = 0.5 * (zk[1] - zmk[1]);
        const double ore = 0.5 * (zk[1] + zmk[1]), oim = -0.5 * (zk[0] - zmk[0]);
        const double c = split[2 * k], s = split[2 * k + 1];
        const double wor = c * ore - s * oim, woi = c * oim + s * ore;
        zk[0] = er + wor, zk[1] = ei + woi;
        zmk[0] = er - wor, zmk[1] = -(ei - woi);
    }
}

void split_backward_from(int m, int from, double* a, const double* split)
{
    for (int k = from; k < m - k; ++k) {
        double* xk = a + 2 * k;
        double* xmk = a + 2 * (m - k);
        const double er = 0.5 * (xk[0] + xmk[0]), ei = 0.5 * (xk[1] - xmk[1]);
        const double wor = 0.5 * (xk[0] - xmk[0]), woi = 0.5 * (xk[1] + xmk[1]);
        const double c = split[2 * k], s = split[2 * k + 1];
        // O = conj(W) W O
        const double ore = c * wor + s * woi, oim = c * woi - s * wor;
        // Z[k] = E + i O, Z[m-k] = conj(E) + i conj(O)
        xk[0] = er - oim, xk[1] = ei + ore;
        xmk[0] = er + oim, xmk[1] = -ei + ore;
    }
}

#if ZUV_FFT_AVX2
// Bins k, k + 1 against m - k, m - k - 1, while the two pairs stay apart;
// returns the first bin left for the plain loop.
__attribute__((target("avx2,fma"))) int split_forward_avx2(int m, double* a, const double* split)
{
    const __m256d half = _mm256_set1_pd(.5), conj = _mm256_setr_pd(1, -1, 1, -1);
    int k = 1;
    for (; 2 * k + 2 < m; k += 2) {
        double* pk = a + 2 * k;
        double* pmk = a + 2 * (m - k - 1);
        const __m256d A = _mm256_loadu_pd(pk);
        const __m256d B = _mm256_permute2f128_pd(_mm256_loadu_pd(pmk), _mm256_loadu_pd(pmk), 1);
        const __m256d Bc = _mm256_mul_pd(B, conj);
        const __m256d E = _mm256_mul_pd(half, _mm256_add_pd(A, Bc));
        const __m256d D = _mm256_sub_pd(A, Bc);
        const __m256d O = _mm256_mul_pd(_mm256_mul_pd(half, _mm256_permute_pd(D, 5)), conj);
        const __m256d W = _mm256_loadu_pd(split + 2 * k);
        const __m256d WO = _mm256_fmaddsub_pd(O, _mm256_movedup_pd(W),
                                              _mm256_mul_pd(_mm256_permute_pd(O, 5),
                                                            _mm256_permute_pd(W, 0xF)));
        _mm256_storeu_pd(pk, _mm256_add_pd(E, WO));
        const __m256d Xm = _mm256_mul_pd(_mm256_sub_pd(E, WO), conj);
        _mm256_storeu_pd(pmk, _mm256_permute2f128_pd(Xm, Xm, 1));
    }
    return k;
}

__attribute__((target("avx2,fma"))) int split_backward_avx2(int m, double* a, const double* split)
{
    const __m256d half = _mm256_set1_pd(.5), conj = _mm256_setr_pd(1, -1, 1, -1);
    const __m256d turn = _mm256_setr_pd(-1, 1, -1, 1);
    int k = 1;
    for (; 2 * k + 2 < m; k += 2) {
        double* pk = a + 2 * k;
        double* pmk = a + 2 * (m - k - 1);
        const __m256d X = _mm256_loadu_pd(pk);
        const __m256d B = _mm256_permute2f128_pd(_mm256_loadu_pd(pmk), _mm256_loadu_pd(pmk), 1);
        const __m256d Bc = _mm256_mul_pd(B, conj);
        const __m256d E = _mm256_mul_pd(half, _mm256_add_pd(X, Bc));
        const __m256d WO = _mm256_mul_pd(half, _mm256_sub_pd(X, Bc));
        const __m256d W = _mm256_loadu_pd(split + 2 * k);
        const __m256d O = _mm256_fmsubadd_pd(WO, _mm256_movedup_pd(W),
                                             _mm256_mul_pd(_mm256_permute_pd(WO, 5),
                                                           _mm256_permute_pd(W, 0xF)));
        const __m256d iO = _mm256_mul_pd(_mm256_permute_pd(O, 5), turn);
        _mm256_storeu_pd(pk, _mm256_add_pd(E, iO));
        const __m256d Zm = _mm256_mul_pd(_mm256_sub_pd(E, iO), conj);
        _mm256_storeu_pd(pmk, _mm256_permute2f128_pd(Zm, Zm, 1));
    }
    return k;
}
#endif

void split_forward(int n, double* a, const plan_t& plan)
{
    const int m = n / 2;
    const double dc = a[0] + a[1], nyquist = a[0] - a[1];
    a[0] = dc, a[1] = nyquist;
    int from = 1;
#if ZUV_FFT_AVX2
    if (plan.vectors)
        from = split_forward_avx2(m, a, plan.split.data());
#endif
    split_forward_from(m, from, a, plan.split.data());
}

void split_backward(int n, double* a, const plan_t& plan)
{
    const int m = n / 2;
    const double e0 = 0.5 * (a[0] + a[1]), o0 = 0.5 * (a[0] - a[1]);
    a[0] = e0, a[1] = o0;
    int from = 1;
#if ZUV_FFT_AVX2
    if (plan.vectors)
        from = split_backward_avx2(m, a, plan.split.data());
#endif
    split_backward_from(m, from, a, plan.split.data());
}

#if ZUV_FFT_AVX2
// Two bins at a time. No fused multiply-adds (the target has none), so each
// product rounds as the plain loop's does.
__attribute__((target("avx"))) int multiply_bins_avx(double* x, const double* c, int end)
{
    int i = 2;
    for (; i + 4 <= end; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i), w = _mm256_loadu_pd(c + i);
        const __m256d by_re = _mm256_mul_pd(v, _mm256_movedup_pd(w));
        const __m256d by_im = _mm256_mul_pd(_mm256_permute_pd(v, 5), _mm256_permute_pd(w, 0xF));
        _mm256_storeu_pd(x + i, _mm256_addsub_pd(by_re, by_im));
    }
    return i;
}
#endif

}  // namespace

void kwo_multiply_bins(double* x, const double* c, int end)
{
    int i = 2;
#if ZUV_FFT_AVX2
    if (use_vectors())
        i = multiply_bins_avx(x, c, end);
#endif
    for (; i < end; i += 2) {
        const double re = x[i], im = x[i + 1];
        x[i] = c[i] * re - c[i + 1] * im;
        x[i + 1] = c[i + 1] * re + c[i] * im;
    }
}

void kwo_rdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    const plan_t& plan = plan_for(n / 2, twiddles_t{w, ip[0] / 4}, ip[0]);
    if (isgn >= 0) {
        complex_fft_positive(n / 2, a, plan);
        split_forward(n, a, plan);
    } else {
        split_backward(n, a, plan);
        complex_fft_negative(n / 2, a, plan);
    }
}

void kwo_cdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    const plan_t& plan = plan_for(n / 2, twiddles_t{w, ip[0] / 4}, ip[0]);
    if (isgn >= 0)
        complex_fft_positive(n / 2, a, plan);
    else
        complex_fft_negative(n / 2, a, plan);
}

zuv_bool kwo_fft_allow_vectors(zuv_bool allow)
{
    const bool was = vectors_allowed.exchange(allow);
    return was ? zuv_true : zuv_false;
}

size_t kwo_fft_br_size(int len)
{
    const int e = (int)std::floor(std::log2(len / 2 + 0.5));
    return 2 + ((size_t)1 << (e / 2));
}

size_t kwo_fft_sc_size(int len)
{
    return (size_t)len / 2;
}

// ------------------------------------------------------------- table cache

namespace {

// A readers/writer lock that favours writers: a waiting writer holds r, so
// new readers queue behind it.
struct ccrw2_t {
    int readcount;
    int writecount;
    omp_lock_t mutex_1, mutex_2, mutex_3, w, r;
};

int fft_len = -1;
int* kwo_fft_br;
double* kwo_fft_sc;
ccrw2_t fft_cache_ccrw;

void ccrw2_init(ccrw2_t& p)
{
    p.readcount = p.writecount = 0;
    for (omp_lock_t* l : {&p.mutex_1, &p.mutex_2, &p.mutex_3, &p.w, &p.r})
        omp_init_lock(l);
}

void ccrw2_clear(ccrw2_t& p)
{
    for (omp_lock_t* l : {&p.mutex_1, &p.mutex_2, &p.mutex_3, &p.w, &p.r})
        omp_destroy_lock(l);
}

// The thread checker does not look inside the OpenMP runtime, so it would
// take the counts these locks guard for unguarded: tell it what each lock
// and unlock orders.
void lock(omp_lock_t* l)
{
    omp_set_lock(l);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(l);
#endif
}

void unlock(omp_lock_t* l)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(l);
#endif
    omp_unset_lock(l);
}

void ccrw2_become_reader(ccrw2_t& p)
{
    lock(&p.mutex_3);
    lock(&p.r);
    lock(&p.mutex_1);
    if (++p.readcount == 1)
        lock(&p.w);
    unlock(&p.mutex_1);
    unlock(&p.r);
    unlock(&p.mutex_3);
}

void ccrw2_cease_reading(ccrw2_t& p)
{
    lock(&p.mutex_1);
    if (--p.readcount == 0)
        unlock(&p.w);
    unlock(&p.mutex_1);
}

void ccrw2_become_writer(ccrw2_t& p)
{
    lock(&p.mutex_2);
    if (++p.writecount == 1)
        lock(&p.r);
    unlock(&p.mutex_2);
    lock(&p.w);
}

void ccrw2_cease_writing(ccrw2_t& p)
{
    unlock(&p.w);
    lock(&p.mutex_2);
    if (--p.writecount == 0)
        unlock(&p.r);
    unlock(&p.mutex_2);
}

// Returns with the cache serving len and the caller holding the read lock
// (false) or the write lock (true); a writer's transform rebuilds the tables.
bool update_fft_cache(int len)
{
    // Checked in every build: without the locks the tables cannot be shared.
    if (fft_len < 0) {
        fputs("zuv: a transform was asked for before zuv_init\n", stderr);
        abort();
    }
    assert(len >= 2 && (len & (len - 1)) == 0);
    ccrw2_become_reader(fft_cache_ccrw);
    if (fft_len >= len)
        return false;
    ccrw2_cease_reading(fft_cache_ccrw);
    ccrw2_become_writer(fft_cache_ccrw);
    if (fft_len >= len) {
        ccrw2_cease_writing(fft_cache_ccrw);
        ccrw2_become_reader(fft_cache_ccrw);
        return false;
    }
    const bool fresh = fft_len == 0;
    fft_len = len;
    kwo_fft_br = static_cast<int*>(kwo_realloc(kwo_fft_br, kwo_fft_br_size(len) * sizeof(int)));
    kwo_fft_sc =
        static_cast<double*>(kwo_realloc(kwo_fft_sc, kwo_fft_sc_size(len) * sizeof(double)));
    if (fresh)
        kwo_fft_br[0] = 0;
    return true;
}

void done_with_fft_cache(bool is_writer)
{
    if (is_writer)
        ccrw2_cease_writing(fft_cache_ccrw);
    else
        ccrw2_cease_reading(fft_cache_ccrw);
}

}  // namespace

void init_fft_cache(void)
{
    assert(fft_len == -1);
    ccrw2_init(fft_cache_ccrw);
    fft_len = 0;
}

void clear_fft_cache(void)
{
    assert(fft_len >= 0);
    ccrw2_clear(fft_cache_ccrw);
    free(kwo_fft_br);
    free(kwo_fft_sc);
    kwo_fft_br = nullptr;
    kwo_fft_sc = nullptr;
    fft_len = -1;
}

int kwo_fft_cache_length(void)
{
    return fft_len;
}

void kwo_safe_rdft(int len, int type, double* d)
{
    const bool is_writer = update_fft_cache(len);
    kwo_rdft(len, type, d, kwo_fft_br, kwo_fft_sc);
    done_with_fft_cache(is_writer);
}

void kwo_safe_cdft(int len, int type, double* d)
{
    const bool is_writer = update_fft_cache(len);
    kwo_cdft(len, type, d, kwo_fft_br, kwo_fft_sc);
    done_with_fft_cache(is_writer);
}

int kwo_set_dft_length(int num_taps)
{
    const double d = std::log((double)num_taps) / std::log(2.);
    const int lo = (int)zuv_globals.log2_dft_min_size;
    const int four_times = std::max((int)(d + 2.77), lo);
    const int twice = std::max((int)(d + 1.77), 17);
    // Beyond 2^30 points no int holds the length; callers bound their filters well below.
    return 1 << std::min({four_times, twice, 30});
}

// ----------------------------------------------------------- power spectrum

namespace {

// A per-thread work area that only grows, so repeated spectra allocate nothing.
double* spectrum_work(int n)
{
    thread_local std::vector<double> work;
    if (work.size() < (size_t)n)
        work.resize(n);
    return work.data();
}

}  // namespace

void kwo_power_spectrum(int n, const double* in, double* out)
{
    double* work = spectrum_work(n);
    memcpy(work, in, n * sizeof(*work));
    kwo_safe_rdft(n, 1, work);
    out[0] = work[0] * work[0];
    for (int i = 2; i < n; i += 2)
        out[i >> 1] = work[i] * work[i] + work[i + 1] * work[i + 1];
    out[n >> 1] = work[1] * work[1];
}

void kwo_power_spectrum_f(int n, const float* in, float* out)
{
    double* work = spectrum_work(n);
    for (int i = 0; i < n; ++i)
        work[i] = in[i];
    kwo_safe_rdft(n, 1, work);
    out[0] = (float)(work[0] * work[0]);
    for (int i = 2; i < n; i += 2)
        out[i >> 1] = (float)(work[i] * work[i] + work[i + 1] * work[i + 1]);
    out[n >> 1] = (float)(work[1] * work[1]);
}
