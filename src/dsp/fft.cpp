// The real and complex DFTs, the process-wide table cache they share and the
// power spectrum built on them.
//
// The complex transform is an in-place decimation-in-frequency FFT, radix 4
// with one radix-2 stage when the length is an odd power of two, followed by
// a bit-reversal permutation. The real transform of n points runs the complex
// one on n/2 points (even samples as real parts, odd ones as imaginary parts)
// and splits the result. One table of cos/sin pairs over the first quadrant
// of the largest length serves every shorter power of two by striding; each
// thread lays out, once per length, the twiddles its loops read in order.
#include "dsp/dsp.h"

#include <omp.h>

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

// ip[2 ...] holds the K-bit reversals of 0 ... 2^K - 1, with K = ip[1]: the
// reversal of a k-bit value (k <= K) is the table's entry shifted down.
void build_reversals(int N, int* ip)
{
    const int K = (log2_of(N) - 1) / 2;
    ip[1] = K;
    for (int x = 0; x < (1 << K); ++x) {
        int r = 0;
        for (int b = 0; b < K; ++b)
            r |= ((x >> b) & 1) << (K - 1 - b);
        ip[2 + x] = r;
    }
}

void ensure_table(int n, int* ip, double* w)
{
    if (ip[0] == 0 || ip[0] < n) {
        build_table(n, w);
        build_reversals(n, ip);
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

// Puts the m points in bit-reversed order. An index of p = 2h + e bits (e is
// 0 or 1) is A, c, B: h high bits, e middle bits, h low bits; its reversal is
// rev(B), c, rev(A). Only the pairs with rev(B) > A are exchanged, each
// once, with the h-bit reversals from the table.
inline void bit_reverse(int m, double* a, const int* ip)
{
    const int p = log2_of(m);
    if (p < 2)
        return;
    const int h = p / 2, e = p - 2 * h, K = ip[1];
    const int* table = ip + 2;
    const int shift = K - h;
    struct point_t {
        double re, im;
    };
    point_t* z = reinterpret_cast<point_t*>(a);
    for (int A = 0; A < (1 << h); ++A) {
        const int rev_A = table[A] >> shift;
        for (int c = 0; c < (1 << e); ++c) {
            const int middle = c << h;
            for (int rev_B = A + 1; rev_B < (1 << h); ++rev_B) {
                const int i = (A << (h + e)) | middle | (table[rev_B] >> shift);
                const int j = (rev_B << (h + e)) | middle | rev_A;
                std::swap(z[i], z[j]);
            }
        }
    }
}

// The last radix-4 stage: blocks of four points, no twiddles.
template <int sign>
[[gnu::always_inline]] inline void radix4_last_stage(int m, double* __restrict a)
{
    for (int b = 0; b < 2 * m; b += 8) {
        double* p = a + b;
        const double t0r = p[0] + p[4], t0i = p[1] + p[5];
        const double t1r = p[0] - p[4], t1i = p[1] - p[5];
        const double t2r = p[2] + p[6], t2i = p[3] + p[7];
        const double ur = -sign * (p[3] - p[7]), ui = sign * (p[2] - p[6]);
        p[0] = t0r + t2r, p[1] = t0i + t2i;
        p[2] = t0r - t2r, p[3] = t0i - t2i;
        p[4] = t1r + ur, p[5] = t1i + ui;
        p[6] = t1r - ur, p[7] = t1i - ui;
    }
}

// One radix-4 stage over blocks of L = 4q points, q > 1. Outputs 1 and 2
// trade places so that the final permutation is a plain bit reversal. The
// twiddles come as (re, im) of w^j, w^2j, w^3j for each j, for the positive
// sign; the negative one takes their conjugates.
template <int sign>
void radix4_stage_scalar(int m, int q, double* __restrict a, const double* __restrict t)
{
    const int L = 4 * q;
    for (int b = 0; b < m; b += L) {
        double* __restrict p0 = a + 2 * b;
        double* __restrict p1 = p0 + 2 * q;
        double* __restrict p2 = p1 + 2 * q;
        double* __restrict p3 = p2 + 2 * q;
        for (int j = 0; j < 2 * q; j += 2) {
            const double* f = t + 3 * j;
            const double c1 = f[0], s1 = sign * f[1], c2 = f[2], s2 = sign * f[3];
            const double c3 = f[4], s3 = sign * f[5];
            const double t0r = p0[j] + p2[j], t0i = p0[j + 1] + p2[j + 1];
            const double t1r = p0[j] - p2[j], t1i = p0[j + 1] - p2[j + 1];
            const double t2r = p1[j] + p3[j], t2i = p1[j + 1] + p3[j + 1];
            // (x1 - x3) turned by sign * i
            const double ur = -sign * (p1[j + 1] - p3[j + 1]), ui = sign * (p1[j] - p3[j]);
            const double x2r = t0r - t2r, x2i = t0i - t2i;
            const double x1r = t1r + ur, x1i = t1i + ui;
            const double x3r = t1r - ur, x3i = t1i - ui;
            p0[j] = t0r + t2r, p0[j + 1] = t0i + t2i;
            p1[j] = x2r * c2 - x2i * s2, p1[j + 1] = x2r * s2 + x2i * c2;
            p2[j] = x1r * c1 - x1i * s1, p2[j + 1] = x1r * s1 + x1i * c1;
            p3[j] = x3r * c3 - x3i * s3, p3[j + 1] = x3r * s3 + x3i * c3;
        }
    }
}

#if ZUV_FFT_AVX2
// v times w (sign > 0) or times conj(w), two points at a time; w holds the
// two real parts, each twice, then the two imaginary parts, each twice.
template <int sign>
__attribute__((target("avx2,fma"), always_inline)) inline __m256d times(__m256d v, const double* w)
{
    const __m256d re = _mm256_loadu_pd(w), im = _mm256_loadu_pd(w + 4);
    const __m256d cross = _mm256_mul_pd(_mm256_permute_pd(v, 5), im);
    return sign > 0 ? _mm256_fmaddsub_pd(v, re, cross) : _mm256_fmsubadd_pd(v, re, cross);
}

// The same two points at a time; the twiddles come in groups of 24 doubles
// per pair of j, one group of eight (as times() wants them) per factor.
template <int sign>
__attribute__((target("avx2,fma"))) void radix4_stage_avx2(int m, int q, double* __restrict a,
                                                           const double* __restrict t)
{
    const int L = 4 * q;
    const __m256d turn = _mm256_setr_pd(-sign, sign, -sign, sign);
    for (int b = 0; b < m; b += L) {
        double* p0 = a + 2 * b;
        double* p1 = p0 + 2 * q;
        double* p2 = p1 + 2 * q;
        double* p3 = p2 + 2 * q;
        for (int j = 0; j < 2 * q; j += 4) {
            const double* f = t + 6 * j;
            const __m256d x0 = _mm256_loadu_pd(p0 + j), x1 = _mm256_loadu_pd(p1 + j);
            const __m256d x2 = _mm256_loadu_pd(p2 + j), x3 = _mm256_loadu_pd(p3 + j);
            const __m256d t0 = _mm256_add_pd(x0, x2), t1 = _mm256_sub_pd(x0, x2);
            const __m256d t2 = _mm256_add_pd(x1, x3);
            const __m256d u = _mm256_mul_pd(_mm256_permute_pd(_mm256_sub_pd(x1, x3), 5), turn);
            _mm256_storeu_pd(p0 + j, _mm256_add_pd(t0, t2));
            _mm256_storeu_pd(p1 + j, times<sign>(_mm256_sub_pd(t0, t2), f + 8));
            _mm256_storeu_pd(p2 + j, times<sign>(_mm256_add_pd(t1, u), f));
            _mm256_storeu_pd(p3 + j, times<sign>(_mm256_sub_pd(t1, u), f + 16));
        }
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
// for the loops: the twiddles of every radix-4 stage in stage order, and the
// real transform's split factors. Made from the shared table the first time
// a thread meets the length, then reused; the values do not depend on the
// table's length.
struct plan_t {
    int m = 0;  // complex points served; 0 before it is made
    bool vectors = false;
    std::vector<double> stages;
    std::vector<double> split;  // cos, sin of 2 pi k/(2m) for k < m/2
};

const plan_t& plan_for(int m, const twiddles_t& tw, int N)
{
    thread_local plan_t plans[32];
    plan_t& p = plans[log2_of(m)];
    const bool vectors = use_vectors();
    if (p.m == m && p.vectors == vectors)
        return p;
    p.vectors = vectors;
    p.stages.clear();
    for (int L = m; L >= 8; L /= 4) {
        const int q = L / 4, stride = N / L;
        const size_t base = p.stages.size();
        p.stages.resize(base + (size_t)q * (p.vectors ? 12 : 6));
        double* t = p.stages.data() + base;
        for (int j = 0; j < q; ++j)
            for (int k = 1; k <= 3; ++k) {
                double c, s;
                tw.at(k * j * stride, c, s);
                if (p.vectors) {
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
    p.m = m;
    return p;
}

// m complex points in place: X[k] = sum x[j] e^(sign 2 pi i jk/m).
template <int sign>
[[gnu::always_inline]] inline void complex_fft(int m, double* a, const plan_t& plan, const int* ip)
{
    const double* t = plan.stages.data();
    int L = m;
    for (; L >= 4; L /= 4) {
        const int q = L / 4;
        if (q == 1) {
            radix4_last_stage<sign>(m, a);
            continue;
        }
#if ZUV_FFT_AVX2
        if (plan.vectors) {
            radix4_stage_avx2<sign>(m, q, a, t);
            t += 12 * q;
            continue;
        }
#endif
        radix4_stage_scalar<sign>(m, q, a, t);
        t += 6 * q;
    }
    if (L == 2) {
        for (int b = 0; b < 2 * m; b += 4) {
            const double r = a[b + 2], i = a[b + 3];
            a[b + 2] = a[b] - r, a[b + 3] = a[b + 1] - i;
            a[b] += r, a[b + 1] += i;
        }
    }
    bit_reverse(m, a, ip);
}

void complex_fft_positive(int m, double* a, const plan_t& plan, const int* ip)
{
    complex_fft<1>(m, a, plan, ip);
}

void complex_fft_negative(int m, double* a, const plan_t& plan, const int* ip)
{
    complex_fft<-1>(m, a, plan, ip);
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

}  // namespace

void kwo_rdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    const plan_t& plan = plan_for(n / 2, twiddles_t{w, ip[0] / 4}, ip[0]);
    if (isgn >= 0) {
        complex_fft_positive(n / 2, a, plan, ip);
        split_forward(n, a, plan);
    } else {
        split_backward(n, a, plan);
        complex_fft_negative(n / 2, a, plan, ip);
    }
}

void kwo_cdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    const plan_t& plan = plan_for(n / 2, twiddles_t{w, ip[0] / 4}, ip[0]);
    if (isgn >= 0)
        complex_fft_positive(n / 2, a, plan, ip);
    else
        complex_fft_negative(n / 2, a, plan, ip);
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

void ccrw2_become_reader(ccrw2_t& p)
{
    omp_set_lock(&p.mutex_3);
    omp_set_lock(&p.r);
    omp_set_lock(&p.mutex_1);
    if (++p.readcount == 1)
        omp_set_lock(&p.w);
    omp_unset_lock(&p.mutex_1);
    omp_unset_lock(&p.r);
    omp_unset_lock(&p.mutex_3);
}

void ccrw2_cease_reading(ccrw2_t& p)
{
    omp_set_lock(&p.mutex_1);
    if (--p.readcount == 0)
        omp_unset_lock(&p.w);
    omp_unset_lock(&p.mutex_1);
}

void ccrw2_become_writer(ccrw2_t& p)
{
    omp_set_lock(&p.mutex_2);
    if (++p.writecount == 1)
        omp_set_lock(&p.r);
    omp_unset_lock(&p.mutex_2);
    omp_set_lock(&p.w);
}

void ccrw2_cease_writing(ccrw2_t& p)
{
    omp_unset_lock(&p.w);
    omp_set_lock(&p.mutex_2);
    if (--p.writecount == 0)
        omp_unset_lock(&p.r);
    omp_unset_lock(&p.mutex_2);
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
