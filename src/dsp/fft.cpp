// The real and complex DFTs, the process-wide table cache they share and the
// power spectrum built on them.
//
// The complex transform is an in-place decimation-in-frequency FFT, radix 4
// with one radix-2 stage when the length is an odd power of two, followed by
// a bit-reversal permutation. The real transform of n points runs the complex
// one on n/2 points (even samples as real parts, odd ones as imaginary parts)
// and splits the result. One table of cos/sin pairs over the first quadrant
// of the largest length serves every shorter power of two by striding.
#include "dsp/dsp.h"

#include <omp.h>

#include <cmath>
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

void bit_reverse(int m, double* a)
{
    for (int i = 0, j = 0; i < m; ++i) {
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
        }
        int bit = m >> 1;
        while (bit && (j & bit)) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
}

// One radix-4 stage over blocks of L = 4q points. Outputs 1 and 2 trade
// places so that the final permutation is a plain bit reversal.
template <int sign>
void radix4_stage(int m, int L, double* a, const twiddles_t& tw, int N)
{
    const int q = L / 4;
    const int stride = N / L;
    for (int j = 0; j < q; ++j) {
        double c1, s1, c2, s2, c3, s3;
        tw.at(j * stride, c1, s1);
        tw.at(2 * j * stride, c2, s2);
        tw.at(3 * j * stride, c3, s3);
        s1 *= sign, s2 *= sign, s3 *= sign;
        for (int b = j; b < m; b += L) {
            double* p0 = a + 2 * b;
            double* p1 = p0 + 2 * q;
            double* p2 = p1 + 2 * q;
            double* p3 = p2 + 2 * q;
            const double t0r = p0[0] + p2[0], t0i = p0[1] + p2[1];
            const double t1r = p0[0] - p2[0], t1i = p0[1] - p2[1];
            const double t2r = p1[0] + p3[0], t2i = p1[1] + p3[1];
            // (x1 - x3) turned by sign * i
            const double ur = -sign * (p1[1] - p3[1]), ui = sign * (p1[0] - p3[0]);
            const double x2r = t0r - t2r, x2i = t0i - t2i;
            const double x1r = t1r + ur, x1i = t1i + ui;
            const double x3r = t1r - ur, x3i = t1i - ui;
            p0[0] = t0r + t2r, p0[1] = t0i + t2i;
            p1[0] = x2r * c2 - x2i * s2, p1[1] = x2r * s2 + x2i * c2;
            p2[0] = x1r * c1 - x1i * s1, p2[1] = x1r * s1 + x1i * c1;
            p3[0] = x3r * c3 - x3i * s3, p3[1] = x3r * s3 + x3i * c3;
        }
    }
}

// m complex points in place: X[k] = sum x[j] e^(sign 2 pi i jk/m). The table
// serves N >= m.
template <int sign>
void complex_fft(int m, double* a, const double* w, int N)
{
    const twiddles_t tw{w, N / 4};
    int L = m;
    for (; L >= 4; L /= 4)
        radix4_stage<sign>(m, L, a, tw, N);
    if (L == 2) {
        for (int b = 0; b < 2 * m; b += 4) {
            const double r = a[b + 2], i = a[b + 3];
            a[b + 2] = a[b] - r, a[b + 3] = a[b + 1] - i;
            a[b] += r, a[b + 1] += i;
        }
    }
    bit_reverse(m, a);
}

// ---------------------------------------------------------- real transform
// With Z the m-point transform of z[j] = a[2j] + i a[2j+1] and W = e^(2 pi i k/n):
// X[k] = E + W O, X[m-k] = conj(E - W O), where E and O are the spectra of the
// even and odd samples. Bin m/2 needs no change.

void split_forward(int n, double* a, const twiddles_t& tw, int N)
{
    const int m = n / 2;
    const double dc = a[0] + a[1], nyquist = a[0] - a[1];
    a[0] = dc, a[1] = nyquist;
    const int step = N / n;
    for (int k = 1; k < m - k; ++k) {
        double* zk = a + 2 * k;
        double* zmk = a + 2 * (m - k);
        const double er = 0.5 * (zk[0] + zmk[0]), ei = 0.5 * (zk[1] - zmk[1]);
        const double ore = 0.5 * (zk[1] + zmk[1]), oim = -0.5 * (zk[0] - zmk[0]);
        double c, s;
        tw.at(k * step, c, s);
        const double wor = c * ore - s * oim, woi = c * oim + s * ore;
        zk[0] = er + wor, zk[1] = ei + woi;
        zmk[0] = er - wor, zmk[1] = -(ei - woi);
    }
}

void split_backward(int n, double* a, const twiddles_t& tw, int N)
{
    const int m = n / 2;
    const double e0 = 0.5 * (a[0] + a[1]), o0 = 0.5 * (a[0] - a[1]);
    a[0] = e0, a[1] = o0;
    const int step = N / n;
    for (int k = 1; k < m - k; ++k) {
        double* xk = a + 2 * k;
        double* xmk = a + 2 * (m - k);
        const double er = 0.5 * (xk[0] + xmk[0]), ei = 0.5 * (xk[1] - xmk[1]);
        const double wor = 0.5 * (xk[0] - xmk[0]), woi = 0.5 * (xk[1] + xmk[1]);
        double c, s;
        tw.at(k * step, c, s);
        // O = conj(W) W O
        const double ore = c * wor + s * woi, oim = c * woi - s * wor;
        // Z[k] = E + i O, Z[m-k] = conj(E) + i conj(O)
        xk[0] = er - oim, xk[1] = ei + ore;
        xmk[0] = er + oim, xmk[1] = -ei + ore;
    }
}

}  // namespace

void kwo_rdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    const int N = ip[0];
    const twiddles_t tw{w, N / 4};
    if (isgn >= 0) {
        complex_fft<1>(n / 2, a, w, N);
        split_forward(n, a, tw, N);
    } else {
        split_backward(n, a, tw, N);
        complex_fft<-1>(n / 2, a, w, N);
    }
}

void kwo_cdft(int n, int isgn, double* a, int* ip, double* w)
{
    assert(n >= 2 && (n & (n - 1)) == 0);
    ensure_table(n, ip, w);
    if (isgn >= 0)
        complex_fft<1>(n / 2, a, w, ip[0]);
    else
        complex_fft<-1>(n / 2, a, w, ip[0]);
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
    assert(fft_len >= 0 && "the library is not initialised");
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
    return 1 << std::min(four_times, twice);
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
