// rate: changes the sampling rate. At start it plans, for the exact ratio of
// the rates, a chain of up to four kinds of stage and designs their filters:
//
//   1. half-band decimators, each halving the rate (down-sampling by 4 or more);
//   2. a pre stage: an overlap-save FFT filter that can up-sample by an
//      integer L and down-sample by an integer M;
//   3. an arbitrary-ratio stage: a polyphase filter, exact for ratios with
//      few phases, else with its coefficients interpolated between phases
//      (or a cubic interpolator at the quick quality);
//   4. a post stage: a second FFT filter with its own L and M.
//
// Stages are linked by FIFOs of doubles. Each FIR stage is preloaded with
// zeros equal to its delay, so the output is time-aligned with the input, and
// draining pads with silence and cuts the output to exactly
// round(input length x output rate / input rate). One instance handles one
// channel; the designs are made by the first channel's instance and shared.
#include "zuv_i.h"

#include "dsp/dft_filter.h"
#include "dsp/dsp.h"
#include "dsp/fifo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double k_db_per_bit = 6.020599913279624;  // 20·log10(2)
constexpr double k_two_to_32 = 4294967296.0;
// The largest ratio of rates, either way. Beyond it the clock's step loses
// its precision, and the filters grow with the ratio.
constexpr double k_max_ratio = 65536;
// How much output the last stage may hold, in multiples of the room a call
// was given. Only the last stage can multiply the rate by much (the planner
// leaves large up-sampling factors to it), so capping it keeps memory
// bounded at any factor; what it leaves is low-rate input in its FIFO.
constexpr int k_output_per_room = 4;

// How far into the pass band the arbitrary-ratio stage may roll off.
enum rolloff_t { rolloff_none = 0, rolloff_small = 1, rolloff_medium = 2 };

// The designed coefficients, shared by all channel instances of one effect.
struct rate_shared_t {
    double* poly_fir_coefs;
    dft_filter_t dft_filter[2];  // the pre and the post stage
};

// A stage's position or step. With the fixed-point clock it is 32.32 in input
// samples; an exact polyphase stage counts whole 1/L input samples in the
// integer part; a stage with the double clock uses hi_prec_clock.
union stage_clock_t {
    int64_t all;
    double hi_prec_clock;
};

inline int32_t integer_part(int64_t all)
{
    return (int32_t)(all >> 32);
}

inline uint32_t fraction_part(int64_t all)
{
    return (uint32_t)all;
}

inline int64_t from_integer(int64_t integer)
{
    return integer * (int64_t)k_two_to_32;
}

struct stage_t;
// Runs a stage on what its FIFO holds, appending the results to `output`;
// it stops once it has produced about `room` items, leaving the rest of its
// input for the next call.
using stage_fn_t = void (*)(stage_t* stage, fifo_t* output, int room);

struct stage_t {
    stage_fn_t fn;
    fifo_t fifo;        // this stage's input
    int pre;            // samples of history needed before the current input
    int pre_post;       // history plus look-ahead that must stay in the FIFO
    int preload;        // zeros put into the FIFO at start (the stage's delay)
    double out_in_ratio;  // upper bound of output per input sample
    const rate_shared_t* shared;
    int dft_filter_num;
    stage_clock_t at, step;
    bool use_hi_prec_clock;
    int L, remL, remM;
    int n, phase_bits;  // taps per phase, bits of the phase index
};

struct rate_t {
    double factor;  // input rate / output rate
    zuv_uint64_t samples_in, samples_out;
    int num_stages;
    stage_t* stages;  // num_stages + 1: the last holds only the output FIFO
    bool draining;
    zuv_uint64_t samples_expected;  // the whole output, settled when draining starts
};

struct priv_t {
    zuv_rate_t out_rate;
    int rolloff;
    int coef_interp;
    int max_coefs_size;  // thousands of bytes
    double bit_depth;
    double phase;
    double bw_0dB_pc;
    double anti_aliasing_pc;
    bool use_hi_prec_clock;
    bool noIOpt;
    bool given_0dB_pt;
    rate_t rate;
    rate_shared_t shared;
    rate_shared_t* shared_ptr;
};

// ------------------------------------------------------------------- FIFOs

inline double* input_of(stage_t* p)
{
    return static_cast<double*>(fifo_read_ptr(&p->fifo));
}

inline int occupancy(stage_t* p)
{
    return (int)fifo_occupancy(&p->fifo);
}

inline double* reserve(fifo_t* f, int n)
{
    return static_cast<double*>(fifo_reserve(f, (size_t)n));
}

inline void consume(stage_t* p, int n)
{
    fifo_read(&p->fifo, (size_t)n, nullptr);
}

// ------------------------------------------------------ half-band decimators

// Symmetric half-band FIRs: out = in[c]/2 + sum C_j·(in[c-(2j-1)] + in[c+(2j-1)]).
constexpr double k_half_fir_8[] = {
    0.3115465451887802, -0.08734497241282892, 0.03681452335604365, -0.01518925831569441,
    0.005454118437408876, -0.001564400922162005, 0.0003181701445034203, -3.48001341225749e-05};
constexpr double k_half_fir_9[] = {
    0.3122703613711853, -0.08922155288172305, 0.03913974805854332, -0.01725059723447163,
    0.006858970092378141, -0.002304518467568703, 0.0006096426006051062, -0.0001132393923815236,
    1.119795386287666e-05};
constexpr double k_half_fir_10[] = {
    0.3128545521327376, -0.09075671986104322, 0.04109637155154835, -0.01906629512749895,
    0.008184039342054333, -0.0030766775017262, 0.0009639607022414314, -0.0002358552746579827,
    4.025184282444155e-05, -3.629779111541012e-06};
constexpr double k_half_fir_11[] = {
    0.3133358837508807, -0.09203588680609488, 0.04276515428384758, -0.02067356614745591,
    0.00942253142371517, -0.003856330993895144, 0.001363470684892284, -0.0003987400965541919,
    9.058629923971627e-05, -1.428553070915318e-05, 1.183455238783835e-06};
constexpr double k_half_fir_12[] = {
    0.3137392991811407, -0.0931182192961332, 0.0442050575271454, -0.02210391200618091,
    0.01057473015666001, -0.00462766983973885, 0.001793630226239453, -0.0005961819959665878,
    0.0001631475979359577, -3.45557865639653e-05, 5.06188341942088e-06, -3.877010943315563e-07};
constexpr double k_half_fir_13[] = {
    0.3140822554324578, -0.0940458550886253, 0.04545990399121566, -0.02338339450796002,
    0.01164429409071052, -0.005380686021429845, 0.002242915773871009, -0.000822047600000082,
    0.0002572510962395222, -6.607320708956279e-05, 1.309926399120154e-05, -1.790719575255006e-06,
    1.27504961098836e-07};

template <int N, const double (&C)[N]>
void half_band_fn(stage_t* p, fifo_t* output_fifo, int)
{
    const int num_in = std::max(0, occupancy(p) - p->pre_post);
    if (num_in <= 0)
        return;
    const double* in = input_of(p) + p->pre;
    const int num_out = (num_in + 1) / 2;
    double* out = reserve(output_fifo, num_out);
    for (int i = 0; i < num_out; ++i, in += 2) {
        double sum = 0.5 * in[0];
#pragma GCC unroll 16
        for (int j = 0; j < N; ++j)
            sum += C[j] * (in[-(2 * j + 1)] + in[2 * j + 1]);
        out[i] = sum;
    }
    consume(p, 2 * num_out);
}

// ---------------------------------------------------------- FFT FIR stage

// Overlap-save convolution with built-in up-sampling by L (zero stuffing,
// done in the frequency domain when L is a power of two) and down-sampling
// by M (picking every M-th result, or for M = 2 or 4 after a filter that
// already removed the upper band, transforming back only the lower part).
void dft_stage_fn(stage_t* p, fifo_t* output_fifo, int room)
{
    const dft_filter_t& f = p->shared->dft_filter[p->dft_filter_num];
    const int D = f.dft_length, overlap = f.num_taps - 1, L = p->L;
    const int M = integer_part(p->step.all);
    const bool power_of_two_L = L >= 2 && (L & (L - 1)) == 0;
    int num_in = std::max(0, occupancy(p));

    const size_t limit = fifo_occupancy(output_fifo) + (size_t)std::max(room, 0);
    while (fifo_occupancy(output_fifo) < limit && p->remL + num_in * L >= D) {
        const int consumed = (D + L - f.num_taps - p->remL) / L;
        const int rem = (D + L - f.num_taps - p->remL) % L;
        const double* input = input_of(p);
        consume(p, consumed);  // the data stay in place until the next reserve
        num_in -= consumed;

        double* out = reserve(output_fifo, D);
        if (L == 1) {
            memcpy(out, input, (size_t)D * sizeof *out);
            kwo_safe_rdft(D, 1, out);
        } else if (power_of_two_L) {
            // The spectrum of the zero-stuffed block repeats that of the block.
            int portion = D / L;
            memcpy(out, input, (size_t)portion * sizeof *out);
            kwo_safe_rdft(portion, 1, out);
            for (int i = portion + 2; i < 2 * portion; i += 2) {
                out[i] = out[2 * portion - i];
                out[i + 1] = -out[2 * portion - i + 1];
            }
            out[portion] = out[1];
            out[portion + 1] = 0;
            out[1] = out[0];
            for (portion *= 2; portion < D; portion *= 2) {
                memcpy(out + portion, out, (size_t)portion * sizeof *out);
                out[portion + 1] = 0;
            }
        } else {
            memset(out, 0, (size_t)D * sizeof *out);
            for (int i = p->remL, j = 0; i < D; i += L, ++j)
                out[i] = input[j];
            p->remL = L - 1 - rem;
            kwo_safe_rdft(D, 1, out);
        }

        out[0] *= f.coefs[0];
        if (M > 0) {
            out[1] *= f.coefs[1];
            kwo_multiply_bins(out, f.coefs, D);
            kwo_safe_rdft(D, -1, out);
            if (M == 1) {
                fifo_trim_by(output_fifo, (size_t)overlap);
            } else {
                int i = p->remM, j = 0;
                for (; i < D - overlap; i += M, ++j)
                    out[j] = out[i];
                p->remM = i - (D - overlap);
                fifo_trim_by(output_fifo, (size_t)(D - j));
            }
        } else {
            // Decimation by 2^s: the filter left nothing above the new Nyquist.
            const int s = -M, half = D >> s;
            kwo_multiply_bins(out, f.coefs, half);
            out[1] = f.coefs[half] * out[half] - f.coefs[half + 1] * out[half + 1];
            kwo_safe_rdft(half, -1, out);
            fifo_trim_by(output_fifo, (size_t)((((1 << s) - 1) * D + overlap) >> s));
        }
    }
}

// ------------------------------------------------------- polyphase stages

// Four running sums, so that the compiler can keep two vector registers
// busy; the order of the additions is fixed, so results do not depend on the
// build.
inline double dot_product(const double* a, const double* b, int n)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += a[j] * b[j];
        s1 += a[j + 1] * b[j + 1];
        s2 += a[j + 2] * b[j + 2];
        s3 += a[j + 3] * b[j + 3];
    }
    for (; j < n; ++j)
        s0 += a[j] * b[j];
    return (s0 + s1) + (s2 + s3);
}

// The most outputs a stage with num_in new inputs may reserve.
inline int output_bound(int num_in, double out_in_ratio, int room)
{
    return (int)std::min(num_in * out_in_ratio + 1, (double)room);
}

// Exact polyphase stage: the clock counts 1/L input samples, steps by M.
template <int N>
void poly0_fn(stage_t* p, fifo_t* output_fifo, int room)
{
    const int num_in = std::max(0, occupancy(p) - p->pre_post);
    const int max_num_out = output_bound(num_in, p->out_in_ratio, room);
    double* out = reserve(output_fifo, max_num_out);
    const double* in = input_of(p) + p->pre;
    const double* table = p->shared->poly_fir_coefs;
    const int n = N ? N : p->n;
    const int64_t L = p->L, M = integer_part(p->step.all);
    const int64_t end = (int64_t)num_in * L;
    int64_t a = integer_part(p->at.all);
    int i = 0;
    for (; a < end && i < max_num_out; ++i, a += M) {
        out[i] = dot_product(table + (a % L) * n, in + a / L, n);
    }
    assert(max_num_out - i >= 0);
    fifo_trim_by(output_fifo, (size_t)(max_num_out - i));
    consume(p, (int)(a / L));
    p->at.all = from_integer(a % L);
}

// The polynomial of tap j at x, from its order + 1 coefficients (highest
// power first).
template <int ORDER>
inline double tap_at(const double* c, double x)
{
    if constexpr (ORDER == 1)
        return c[0] * x + c[1];
    else if constexpr (ORDER == 2)
        return (c[0] * x + c[1]) * x + c[2];
    else
        return ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
}

template <int ORDER>
inline double interpolated_sum(const double* coefs, const double* in, int n, double x)
{
    constexpr int S = ORDER + 1;
    double s0 = 0, s1 = 0;
    int j = 0;
    for (; j + 2 <= n; j += 2) {
        s0 += tap_at<ORDER>(coefs + j * S, x) * in[j];
        s1 += tap_at<ORDER>(coefs + (j + 1) * S, x) * in[j + 1];
    }
    if (j < n)
        s0 += tap_at<ORDER>(coefs + j * S, x) * in[j];
    return s0 + s1;
}

// Polyphase stage whose coefficients are interpolated between 2^phase_bits
// phases by polynomials of order 1 to 3.
template <int ORDER, int N>
void poly_interp_fn(stage_t* p, fifo_t* output_fifo, int room)
{
    const int num_in = std::max(0, occupancy(p) - p->pre_post);
    const int max_num_out = output_bound(num_in, p->out_in_ratio, room);
    double* out = reserve(output_fifo, max_num_out);
    const double* in = input_of(p) + p->pre;
    const double* table = p->shared->poly_fir_coefs;
    const int n = N ? N : p->n, B = p->phase_bits;
    const int stride = n * (ORDER + 1);
    int i = 0;

    if (p->use_hi_prec_clock) {
        double at = p->at.hi_prec_clock;
        const double step = p->step.hi_prec_clock, scale = std::ldexp(1., B);
        int index = (int)at;
        for (; index < num_in && i < max_num_out; ++i) {
            const double y = (at - index) * scale;
            const int phase = (int)y;
            out[i] = interpolated_sum<ORDER>(table + phase * stride, in + index, n, y - phase);
            at += step;
            index = (int)at;
        }
        consume(p, index);
        p->at.hi_prec_clock = at - index;
    } else {
        int64_t at = p->at.all;
        const int64_t step = p->step.all;
        for (; integer_part(at) < num_in && i < max_num_out; ++i, at += step) {
            const uint32_t fraction = fraction_part(at);
            const int phase = (int)(fraction >> (32 - B));
            const double x = (uint32_t)(fraction << B) * (1. / k_two_to_32);
            out[i] = interpolated_sum<ORDER>(table + phase * stride, in + integer_part(at), n, x);
        }
        consume(p, integer_part(at));
        p->at.all = fraction_part(at);
    }
    assert(max_num_out - i >= 0);
    fifo_trim_by(output_fifo, (size_t)(max_num_out - i));
}

// Quick quality: a cubic through the four samples around each position.
void cubic_stage_fn(stage_t* p, fifo_t* output_fifo, int room)
{
    const int num_in = std::max(0, occupancy(p) - p->pre_post);
    const int max_num_out = output_bound(num_in, p->out_in_ratio, room);
    double* out = reserve(output_fifo, max_num_out);
    const double* in = input_of(p) + p->pre;
    int64_t at = p->at.all;
    const int64_t step = p->step.all;
    int i = 0;
    for (; integer_part(at) < num_in && i < max_num_out; ++i, at += step) {
        const double* s = in + integer_part(at);
        const double x = fraction_part(at) * (1. / k_two_to_32);
        const double b = 0.5 * (s[1] + s[-1]) - s[0];
        const double a = (1. / 6) * (s[2] - s[1] + s[-1] - s[0] - 4 * b);
        const double c = s[1] - s[0] - a - b;
        out[i] = ((a * x + b) * x + c) * x + s[0];
    }
    assert(max_num_out - i >= 0);
    fifo_trim_by(output_fifo, (size_t)(max_num_out - i));
    consume(p, integer_part(at));
    p->at.all = fraction_part(at);
}

// ---------------------------------------------------------------- tables

struct half_fir_info_t {
    int num_coefs;
    stage_fn_t fn;
    float att;  // rejection in dB
};

const half_fir_info_t half_firs[] = {
    {8, half_band_fn<8, k_half_fir_8>, 136.51f},
    {9, half_band_fn<9, k_half_fir_9>, 152.32f},
    {10, half_band_fn<10, k_half_fir_10>, 168.07f},
    {11, half_band_fn<11, k_half_fir_11>, 183.78f},
    {12, half_band_fn<12, k_half_fir_12>, 199.44f},
    {13, half_band_fn<13, k_half_fir_13>, 212.75f},
};

struct poly_fir1_t {
    float scalar;  // order 0: taps per phase (0: design it); else base phase bits
    stage_fn_t fn;
};

struct poly_fir_t {
    float beta;  // Kaiser beta; -1 derives it from the attenuation
    poly_fir1_t interp[3];
};

constexpr stage_fn_t vpoly0 = poly0_fn<0>;
constexpr stage_fn_t vpoly1 = poly_interp_fn<1, 0>;
constexpr stage_fn_t vpoly2 = poly_interp_fn<2, 0>;
constexpr stage_fn_t vpoly3 = poly_interp_fn<3, 0>;
constexpr stage_fn_t U100_0 = poly0_fn<42>;
constexpr stage_fn_t u100_0 = poly0_fn<11>;
constexpr stage_fn_t u100_1 = poly_interp_fn<1, 11>;
constexpr stage_fn_t u100_2 = poly_interp_fn<2, 11>;

// Rows 0-5: down-sampling without a decimating pre stage; 6-11: after one;
// 12-18: up-sampling. Within each group the row follows the design mode.
const poly_fir_t poly_firs[] = {
    {-1, {{0, vpoly0}, {7.2f, vpoly1}, {5.0f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.4f, vpoly1}, {6.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.4f, vpoly1}, {7.8f, vpoly2}}},
    {-1, {{0, vpoly0}, {13.6f, vpoly1}, {9.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.5f, vpoly2}, {8.4f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.85f, vpoly2}, {9.0f, vpoly3}}},

    {-1, {{0, vpoly0}, {8.0f, vpoly1}, {5.3f, vpoly2}}},
    {-1, {{0, vpoly0}, {8.6f, vpoly1}, {5.7f, vpoly2}}},
    {-1, {{0, vpoly0}, {10.6f, vpoly1}, {6.75f, vpoly2}}},
    {-1, {{0, vpoly0}, {12.6f, vpoly1}, {8.6f, vpoly2}}},
    {-1, {{0, vpoly0}, {9.6f, vpoly2}, {7.6f, vpoly3}}},
    {-1, {{0, vpoly0}, {11.4f, vpoly2}, {8.65f, vpoly3}}},

    {10.62f, {{42, U100_0}, {0, nullptr}, {0, nullptr}}},
    {11.28f, {{11, u100_0}, {8, u100_1}, {6, u100_2}}},
    {-1, {{0, vpoly0}, {9, vpoly1}, {6, vpoly2}}},
    {-1, {{0, vpoly0}, {11, vpoly1}, {7, vpoly2}}},
    {-1, {{0, vpoly0}, {13, vpoly1}, {8, vpoly2}}},
    {-1, {{0, vpoly0}, {10, vpoly2}, {8, vpoly3}}},
    {-1, {{0, vpoly0}, {12, vpoly2}, {9, vpoly3}}},
};

// ------------------------------------------------------------------ design

// The polyphase table: for each phase and tap, the polynomial in the
// fraction x between this phase and the next through the prototype's values
// at the neighbouring phase positions (order + 1 doubles, highest power first).
double* prepare_coefs(const double* h, int num_coefs, int num_phases, int order)
{
    const int num_taps = num_coefs * num_phases - 1;
    const auto at = [&](int k) { return k >= 0 && k < num_taps ? h[k] : 0.; };
    double* coefs = kwo_valloc<double>((size_t)num_coefs * num_phases * (order + 1));
    for (int p = 0; p < num_phases; ++p) {
        for (int t = 0; t < num_coefs; ++t) {
            const int pos = (num_coefs - 1 - t) * num_phases + p - 1;
            const double fm1 = at(pos - 1), f0 = at(pos), f1 = at(pos + 1), f2 = at(pos + 2);
            double* c = coefs + ((size_t)num_coefs * (order + 1)) * p + (size_t)(order + 1) * t;
            switch (order) {
            case 0: c[0] = f0; break;
            case 1: c[0] = f1 - f0, c[1] = f0; break;
            case 2: {
                const double cc = 0.5 * (f2 + f0) - f1, b = f1 - cc - f0;
                c[0] = cc, c[1] = b, c[2] = f0;
                break;
            }
            default: {
                const double cc = 0.5 * (f1 + fm1) - f0;
                const double d = (1. / 6) * (f2 - f1 + fm1 - f0 - 4 * cc);
                const double b = f1 - f0 - d - cc;
                c[0] = d, c[1] = cc, c[2] = b, c[3] = f0;
                break;
            }
            }
        }
    }
    return coefs;
}

// An FFT FIR stage: designs shared filter `instance` unless a first channel
// already did, and sets the stage up to use it.
void dft_stage_init(rate_shared_t* shared, int instance, double Fp, double Fs, double Fn,
                    double att, double phase, stage_t* stage, int L, int M)
{
    dft_filter_t& f = shared->dft_filter[instance];
    if (!f.num_taps) {
        const bool power_of_two_L = L >= 2 && (L & (L - 1)) == 0;
        // Taps in a multiple of 2L (plus one) keep the delay a whole number of
        // input samples, as the frequency-domain up-sampling needs.
        const int k = phase == 50 && power_of_two_L && Fn == L ? L << 1 : 4;
        int num_taps = 0, post_peak;
        double* h = kwo_design_lpf(Fp, Fs, Fn, att, &num_taps, -k, -1.);
        if (phase != 50)
            kwo_fir_to_phase(&h, &num_taps, &post_peak, phase);
        else
            post_peak = num_taps / 2;

        const int dft_length = kwo_set_dft_length(num_taps);
        double* coefs = kwo_valloc<double>((size_t)dft_length);
        for (int i = 0; i < num_taps; ++i)
            coefs[(i + dft_length - num_taps + 1) & (dft_length - 1)] =
                h[i] * ((1. / dft_length) * 2 * L);
        free(h);
        kwo_safe_rdft(dft_length, 1, coefs);
        f.dft_length = dft_length;
        f.num_taps = num_taps;
        f.post_peak = post_peak;
        f.coefs = coefs;
        kwo_debug("fir_len=%i dft_length=%i Fp=%g Fs=%g Fn=%g att=%g %i/%i", num_taps, dft_length,
                  Fp, Fs, Fn, att, L, M);
    }
    stage->fn = dft_stage_fn;
    stage->L = L;
    stage->preload = f.post_peak / L;
    stage->remL = f.post_peak % L;
    stage->dft_filter_num = instance;
    stage->step.all = from_integer((M == 2 || M == 4) && Fs == 1 ? -(M / 2) : M);
    stage->out_in_ratio = (double)L / M;
}

// The ratio split between the stages.
struct plan_t {
    double arbM;  // the arbitrary-ratio stage's step, in 1/arbL input samples
    int arbL;
    int preL, preM, postL, postM;
    int shift;  // number of half-band decimators
    int mode;   // design mode: selects the polyphase table row
    bool upsample, rational;
};

// Splits factor between half-band, pre, arbitrary-ratio and post stages,
// preferring exact small-integer ratios.
plan_t plan_stages(double factor, int mode, int interpolator, int max_coefs_size, bool iOpt)
{
    plan_t pl = {factor, 1, 1, 1, 1, 1, 0, mode, false, false};
    for (bool again = true; again;) {
        again = false;
        const int maxL = interpolator > 0 ? 1
                         : pl.mode        ? 2048
                                          : (int)ceil(max_coefs_size * 1000. / 336);
        pl.upsample = pl.arbM < 1;
        pl.shift = 0;
        for (int i = (int)(pl.arbM / 2); i >>= 1;) {
            pl.arbM /= 2;
            ++pl.shift;
        }
        pl.preM = pl.upsample || (pl.arbM > 1.5 && pl.arbM < 2);
        pl.postM = 1 + (pl.arbM > 1 && pl.preM);
        pl.arbM /= pl.postM;
        pl.preL = 1 + (!pl.preM && pl.arbM < 2) + (pl.upsample && pl.mode);
        pl.arbM *= pl.preL;

        const double frac = pl.arbM - (int)pl.arbM;
        double epsilon = 0;
        if (frac != 0) {
            const double scaled = frac * k_two_to_32;
            epsilon = fabs((uint32_t)(scaled + 0.5) / scaled - 1);
        }
        pl.rational = frac == 0;
        for (int i = 1; i <= maxL && !pl.rational; ++i) {
            const double d = frac * i;
            const int try_d = (int)(d + 0.5);
            pl.rational = fabs(try_d / d - 1) <= epsilon;
            if (!pl.rational)
                continue;
            if (try_d == i) {
                pl.arbM = ceil(pl.arbM);
                if (pl.arbM > 2) {
                    ++pl.shift;
                    pl.arbM /= 2;
                }
            } else {
                pl.arbM = i * (int)pl.arbM + try_d;
                pl.arbL = i;
            }
        }

        int L = pl.preL * pl.arbL, M = (int)(pl.arbM * pl.postM);
        if (!((L | M) & 1)) {
            L >>= 1;
            M >>= 1;
        }
        const double d = (double)pl.preL * pl.arbL / pl.arbM;
        if (iOpt && pl.postL == 1 && d > 4 && d != 5) {
            // Leave most of a large up-sampling to a power-of-two post stage.
            pl.postL = 4;
            for (int i = (int)(d / 16); i >>= 1;)
                pl.postL <<= 1;
            pl.arbM = pl.arbM * pl.postL / pl.arbL / pl.preL;
            pl.arbL = 1;
            again = true;
        } else if (pl.rational && (std::max(L, M) < 3 + 2 * iOpt || L * M < 6 * iOpt)) {
            // Small enough for the pre stage to do the whole ratio.
            pl.preL = L;
            pl.preM = M;
            pl.arbM = pl.arbL = pl.postM = 1;
        }
        if (!pl.mode && (!pl.rational || again)) {
            ++pl.mode;
            again = true;
        }
    }
    return pl;
}

struct design_t {
    double factor;
    double bits;
    double phase;
    double bw_pc;
    double anti_aliasing_pc;
    int rolloff;
    bool maintain_3dB_pt;
    bool use_hi_prec_clock;
    int interpolator;
    int max_coefs_size;
    bool noSmallIntOpt;
};

// The arbitrary-ratio stage: picks the table row and the interpolation
// order, designs the prototype unless the shared table exists, sets the
// clock. Returns the order of the coefficient interpolation.
int arb_stage_init(const design_t& d, plan_t& pl, double attArb, double tbw0, stage_t* stage,
                    rate_shared_t* shared)
{
    const poly_fir_t& f = poly_firs[6 * (pl.upsample + (pl.preM != 0)) + pl.mode - !pl.upsample];
    int num_coefs = (int)f.interp[0].scalar;
    const double mult = pl.upsample ? 1 : pl.arbL / pl.arbM;

    double Fn, Fs, Fp, x0;
    if (pl.preM || pl.upsample) {
        if (pl.upsample)
            Fn = 1, x0 = 0.5;
        else
            Fn = pl.arbM / pl.arbL, x0 = Fn;
        Fs = 1.5, Fp = 0.5 * (1 - tbw0);
        if (pl.mode == 0)
            Fs = 1, Fp = 1 - tbw0;
    } else {
        Fn = 1, x0 = 0.5;
        Fs = 2 - mult, Fp = mult * (1 - tbw0);
    }
    if (d.rolloff == rolloff_medium && pl.mode)
        Fp = pl.preM || pl.upsample ? 0.1 + 0.05 * mult : mult / 2 - 0.125;
    else if (d.rolloff == rolloff_small)
        Fp = Fs - (Fs - 0.148 * x0 - 0.852 * Fp) * (0.973 + 0.00813 * d.bits);

    int i = std::max(d.interpolator, pl.rational ? 0 : 1);
    int phases, order, phase_bits = 0;
    size_t coefs_size;
    for (;; ++i) {
        const poly_fir1_t& f1 = f.interp[i];
        // Rows without interpolated variants serve only exact ratios: the
        // planner never pairs them with an interpolation order.
        assert(f1.fn);
        if (i) {
            pl.arbM /= pl.arbL;
            pl.arbL = 1;
            phase_bits = (int)ceil(f1.scalar + log2(mult));
            phases = 1 << phase_bits;
        } else {
            phases = pl.arbL;
        }
        if (!f.interp[0].scalar) {
            const int k = std::max(phases, 19);
            int num_taps = 0;
            kwo_design_lpf(Fp, Fs, -Fn, attArb, &num_taps, k, f.beta);
            num_coefs = num_taps / k + 1;
            num_coefs += (num_coefs & 1) && !pl.preM;
        }
        if (i == 0 && (num_coefs & 1) && (pl.arbL & 1)) {
            phases <<= 1;
            pl.arbL <<= 1;
            pl.arbM *= 2;
        }
        order = i + (i && pl.mode > 4);
        coefs_size = (size_t)num_coefs * phases * (order + 1) * sizeof(double);
        if (i >= 2 || d.interpolator >= 0 || !f.interp[i + 1].fn ||
            coefs_size / 1000 <= (size_t)d.max_coefs_size)
            break;
    }
    const poly_fir1_t& f1 = f.interp[i];

    if (!shared->poly_fir_coefs) {
        int num_taps = num_coefs * phases - 1;
        double* h = kwo_design_lpf(Fp, Fs, Fn, attArb, &num_taps, phases, f.beta);
        shared->poly_fir_coefs = prepare_coefs(h, num_coefs, phases, order);
        free(h);
        kwo_debug("fir_len=%i phases=%i coef_interp=%i size=%s", num_coefs, phases, order,
                  kwo_sigfigs3((double)coefs_size));
    }

    stage->fn = f1.fn;
    stage->pre = 0;
    stage->pre_post = num_coefs - 1;
    stage->preload = (num_coefs - 1) / 2;
    stage->n = num_coefs;
    stage->L = pl.arbL;
    stage->phase_bits = phase_bits;
    // An odd number of taps centres the filter half an input sample early.
    const double a = num_coefs & 1 ? 0.5 * pl.arbL : 0;
    if (pl.mode > 1 && d.use_hi_prec_clock && !pl.rational) {
        stage->use_hi_prec_clock = true;
        stage->at.hi_prec_clock = a;
        stage->step.hi_prec_clock = pl.arbM;
        stage->out_in_ratio = pl.arbL / pl.arbM;
    } else {
        stage->at.all = (int64_t)(a * k_two_to_32 + 0.5);
        stage->step.all = (int64_t)(pl.arbM * k_two_to_32 + 0.5);
        stage->out_in_ratio = k_two_to_32 * pl.arbL / stage->step.all;
    }
    return order;
}

// Plans the stages for d.factor and designs them; the FIFOs get their preloads.
void rate_init(rate_t* r, rate_shared_t* shared, const design_t& d, bool report_plan)
{
    double att = (d.bits + 1) * k_db_per_bit, attArb = att;
    const double tbw0 = 1 - d.bw_pc / 100, Fs_a = 2 - d.anti_aliasing_pc / 100;
    double tbw_tighten = 1;
    int mode = d.rolloff == rolloff_medium
                   ? (d.factor > 1 ? 1 : d.bw_pc > 67.625)
                   : (int)ceil(2 + (d.bits - 17) / 4);

    plan_t pl = {d.factor, 1, 1, 1, 1, 1, 0, mode, d.factor < 1, false};
    if (d.bits != 0)
        pl = plan_stages(d.factor, mode, d.interpolator, d.max_coefs_size, !d.noSmallIntOpt);

    const bool have_pre = pl.preL * pl.preM != 1;
    const bool have_arb = pl.arbM * pl.arbL != 1;
    const bool have_post = pl.postL * pl.postM != 1;
    r->factor = d.factor;
    r->num_stages = pl.shift + have_pre + have_arb + have_post;
    if (r->num_stages > 1) {
        int n = r->num_stages;
        if (have_arb) {
            att += 6.0206;
            --n;
        }
        attArb = att;
        att += 20 * log10(n);
    }
    r->stages = kwo_valloc<stage_t>((size_t)r->num_stages + 1);
    for (int i = 0; i <= r->num_stages; ++i)
        r->stages[i].shared = shared;

    int s = 0;
    for (; s < pl.shift; ++s) {
        int row = 0;
        while (row < 5 && (double)half_firs[row].att < att)
            ++row;
        stage_t& st = r->stages[s];
        st.fn = half_firs[row].fn;
        st.pre_post = 4 * half_firs[row].num_coefs;
        st.pre = st.preload = 2 * half_firs[row].num_coefs;
        st.out_in_ratio = 0.5;
    }

    if (have_pre && have_post && d.maintain_3dB_pt) {
        // Both FFT stages shape the pass band; narrow them so that the
        // combined 3 dB point stays where it was asked for.
        const double b_a = (1.6e-6 * att - 0.00075) * att + 0.646;
        const double e_a = ((0.00021429 - 5.2083e-7 * att) * att - 0.015863) * att + 3.95;
        const double x =
            pow((tbw0 - b_a * tbw0) / (pl.postM / (d.factor * pl.postL) - 1 + tbw0), e_a) * att;
        if (x > 0.035) {
            tbw_tighten = ((0.0043074 - 0.00039121 * x) * x - 0.040009) * x + 1.0014;
            kwo_debug("x=%g tbw_tighten=%g", x, tbw_tighten);
        }
    }

    if (have_pre)
        dft_stage_init(shared, 0, 1 - tbw0 * tbw_tighten, Fs_a,
                       pl.preM ? std::max(pl.preL, pl.preM) : pl.arbM / pl.arbL, att, d.phase,
                       &r->stages[s++], pl.preL, std::max(pl.preM, 1));

    const int arb_at = s;
    int arb_order = 0;
    if (have_arb) {
        stage_t& st = r->stages[s++];
        if (d.bits == 0) {
            st.fn = cubic_stage_fn;
            st.pre = st.preload = 1;
            st.step.all = (int64_t)(pl.arbM * k_two_to_32 + 0.5);
            st.pre_post = std::max(3, integer_part(st.step.all));
            st.out_in_ratio = k_two_to_32 * pl.arbL / st.step.all;
        } else {
            arb_order = arb_stage_init(d, pl, attArb, tbw0, &st, shared);
        }
    }

    if (have_post) {
        const double k = pl.upsample ? pl.postL * d.factor / pl.postM : 1;
        dft_stage_init(shared, 1, 1 - tbw_tighten * (1 - k * (1 - tbw0)), Fs_a,
                       std::max(pl.postL, pl.postM), att, d.phase, &r->stages[s++], pl.postL,
                       pl.postM);
    }

    if (report_plan) {
        char text[200];
        int used = snprintf(text, sizeof text, "stages:");
        const auto add = [&](const char* fmt, auto... args) {
            if (used >= 0 && (size_t)used < sizeof text)
                used += snprintf(text + used, sizeof text - used, fmt, args...);
        };
        for (int h = 0; h < pl.shift; ++h)
            add(" half-band");
        if (have_pre)
            add(" pre %i/%i", pl.preL, std::max(pl.preM, 1));
        if (have_arb && d.bits == 0)
            add(" cubic %.9g", pl.arbM);
        else if (have_arb && arb_order == 0)
            add(" poly %i/%i", r->stages[arb_at].L, integer_part(r->stages[arb_at].step.all));
        else if (have_arb)
            add(" poly %.9g", pl.arbM);
        if (have_post)
            add(" post %i/%i", pl.postL, pl.postM);
        kwo_debug("%s", text);
    }

    for (int i = 0; i <= r->num_stages; ++i) {
        stage_t& st = r->stages[i];
        fifo_create(&st.fifo, sizeof(double));
        if (i < r->num_stages) {
            memset(reserve(&st.fifo, st.preload), 0, (size_t)st.preload * sizeof(double));
            kwo_debug("%5i|%-5i preload=%i remL=%i", st.pre, st.pre_post - st.pre, st.preload,
                      st.remL);
        }
    }
}

fifo_t* output_fifo(rate_t* r)
{
    return &r->stages[r->num_stages].fifo;
}

// Runs every stage once, in chain order; the last fills the output FIFO up
// to `capacity` items at most (roughly: an FFT stage finishes its block).
void rate_process(rate_t* r, size_t capacity)
{
    for (int i = 0; i + 1 < r->num_stages; ++i)
        r->stages[i].fn(&r->stages[i], &r->stages[i + 1].fifo, INT_MAX);
    if (r->num_stages) {
        const size_t held = fifo_occupancy(output_fifo(r));
        const int room = held < capacity ? (int)std::min<size_t>(capacity - held, INT_MAX) : 0;
        r->stages[r->num_stages - 1].fn(&r->stages[r->num_stages - 1], output_fifo(r), room);
    }
}

// Moves up to osamp finished samples to obuf; returns how many.
size_t deliver(zuv_effect_t* effp, rate_t* r, zuv_sample_t* obuf, size_t osamp)
{
    fifo_t* out = output_fifo(r);
    const size_t odone = std::min(osamp, fifo_occupancy(out));
    kwo_save_samples(obuf, static_cast<const double*>(fifo_read(out, odone, nullptr)), odone,
                     &effp->clips);
    r->samples_out += odone;
    return odone;
}

// ------------------------------------------------------------------ options

const char* const s_rate_usage_lines[] = {
    "[-q|-l|-m|-h|-v] [override-options] RATE[k]",
    "                    BAND-",
    "     QUALITY        WIDTH  REJ dB   TYPICAL USE",
    " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware",
    " -l  low            80%     100     playback on old hardware",
    " -m  medium         95%     100     audio playback",
    " -h  high (default) 95%     125     16-bit mastering (use with dither)",
    " -v  very high      95%     175     24-bit mastering",
    "              OVERRIDE OPTIONS (only with -m, -h, -v)",
    " -M/-I/-L     Phase response = minimum/intermediate/linear(default)",
    " -s           Steep filter (band-width = 99%)",
    " -a           Allow aliasing above the pass-band",
    " -b 74-99.7   Any band-width %",
    " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,",
    "              50 = linear, 100 = maximum)",
};

// Reads a numeric option value: the whole text must be a number in range.
bool numeric_option(zuv_effect_t* effp, const char* text, const char* name, double min,
                    double max, double* value)
{
    char* end;
    const double d = strtod(text, &end);
    if (end == text || *end || !(d >= min && d <= max)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, min, max);
        kwo_usage(effp);
        return false;
    }
    *value = d;
    return true;
}

// The scanned choices before they are resolved into the design settings.
struct requested_t {
    int quality = -1;  // -1: not given
    double rej = 0;
    double bw_3dB_pc = 0;
    bool allow_aliasing = false;
};

int resolve_options(zuv_effect_t* effp, priv_t& p, requested_t& q)
{
    if (q.quality >= 0 && q.quality < 2 &&
        (q.bw_3dB_pc || p.bw_0dB_pc || p.phase != 50 || q.allow_aliasing || q.rej ||
         p.bit_depth || p.anti_aliasing_pc)) {
        kwo_effect_fail(effp)("override options not allowed with this quality level");
        return ZUV_EOF;
    }
    if (q.quality < 0 && q.rej == 0 && p.bit_depth == 0) {
        q.quality = 4;
        p.bit_depth = 20;
        q.rej = 120.41199826559249;
    } else if (q.rej) {
        p.bit_depth = q.rej / k_db_per_bit;
    } else if (q.quality < 0) {
        q.rej = k_db_per_bit * p.bit_depth;
    } else if (q.quality == 0) {
        p.bit_depth = 0;
        p.rolloff = rolloff_medium;
    } else if (q.quality <= 2) {
        p.bit_depth = 16;
        p.rolloff = rolloff_medium;
        q.rej = 96.32959861247399;
    } else {
        p.bit_depth = 4 * q.quality + 4;
        q.rej = k_db_per_bit * p.bit_depth;
    }
    // -R between 90 and about 90.3 dB, or above about 198.7 dB, asks for a
    // depth the designs do not cover: the nearest one is used.
    if (p.bit_depth)
        p.bit_depth = std::clamp(p.bit_depth, 15., 33.);

    // The ratio of the 3 dB transition to the 0 dB transition.
    const double b = q.rej * (1.6e-6 * q.rej - 0.00075) + 0.646;
    q.allow_aliasing |= p.anti_aliasing_pc != 0;
    if (q.bw_3dB_pc && p.bw_0dB_pc) {
        kwo_effect_fail(effp)("conflicting bandwidth options");
        return ZUV_EOF;
    }
    if (q.allow_aliasing && q.bw_3dB_pc && q.bw_3dB_pc < 85) {
        kwo_effect_fail(effp)("minimum allowed 3dB bandwidth with aliasing is %g%%", 85.);
        return ZUV_EOF;
    }
    if (q.allow_aliasing && p.bw_0dB_pc && p.bw_0dB_pc < 74) {
        kwo_effect_fail(effp)("minimum allowed bandwidth with aliasing is %g%%", 74.);
        return ZUV_EOF;
    }
    if (q.bw_3dB_pc) {
        p.bw_0dB_pc = 100 - (100 - q.bw_3dB_pc) / b;
    } else {
        if (!p.bw_0dB_pc)
            p.bw_0dB_pc = q.quality == 1 ? 67.625 : 100 - 5 / b;
        q.bw_3dB_pc = 100 - b * (100 - p.bw_0dB_pc);
        p.given_0dB_pt = true;
    }
    if (!p.anti_aliasing_pc)
        p.anti_aliasing_pc = q.allow_aliasing ? q.bw_3dB_pc : 100;
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    priv_t& p = kwo_priv<priv_t>(effp);
    p = priv_t{};
    p.rolloff = rolloff_small;
    p.coef_interp = -1;
    p.max_coefs_size = 400;
    p.phase = 50;
    p.shared_ptr = &p.shared;
    requested_t q;

    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr,
                    kwo_getopt_flag_none, 1, &optstate);
    const char* const quality_letters = "qlmghevu";
    double value;
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        const char* arg = optstate.arg;
        switch (c) {
        case 'i':
            if (!numeric_option(effp, arg, "p->coef_interp", -1, 2, &value))
                return ZUV_EOF;
            p.coef_interp = (int)value;
            break;
        case 'c':
            if (!numeric_option(effp, arg, "p->max_coefs_size", 100, INT_MAX, &value))
                return ZUV_EOF;
            p.max_coefs_size = (int)value;
            break;
        case 'b':
            if (!numeric_option(effp, arg, "bw_3dB_pc", 74, 99.7, &q.bw_3dB_pc))
                return ZUV_EOF;
            break;
        case 'B':
            if (!numeric_option(effp, arg, "p->bw_0dB_pc", 53, 99.5, &p.bw_0dB_pc))
                return ZUV_EOF;
            break;
        case 'A':
            if (!numeric_option(effp, arg, "p->anti_aliasing_pc", 85, 100, &p.anti_aliasing_pc))
                return ZUV_EOF;
            break;
        case 'p':
            if (!numeric_option(effp, arg, "p->phase", 0, 100, &p.phase))
                return ZUV_EOF;
            break;
        case 'Q':
            if (!numeric_option(effp, arg, "quality", 0, 7, &value))
                return ZUV_EOF;
            q.quality = (int)value;
            break;
        case 'R':
            if (!numeric_option(effp, arg, "rej", 90, 200, &q.rej))
                return ZUV_EOF;
            break;
        case 'd':
            if (!numeric_option(effp, arg, "p->bit_depth", 15, 33, &p.bit_depth))
                return ZUV_EOF;
            break;
        case 'M': p.phase = 0; break;
        case 'I': p.phase = 25; break;
        case 'L': p.phase = 50; break;
        case 's': q.bw_3dB_pc = 99; break;
        case 'a': q.allow_aliasing = true; break;
        case 'f': p.rolloff = rolloff_none; break;
        case 'n': p.noIOpt = true; break;
        case 't': p.use_hi_prec_clock = true; break;
        case 'q': case 'l': case 'm': case 'g': case 'h': case 'e': case 'v': case 'u':
            q.quality = (int)(strchr(quality_letters, c) - quality_letters);
            break;
        default:
            // A letter that takes a value but came without one, or one not known.
            if (c == '?' && optstate.opt && optstate.opt != ':' &&
                strchr("icbBApQRd", optstate.opt))
                kwo_effect_fail(effp)("option `-%c' requires an argument", optstate.opt);
            else
                kwo_effect_fail(effp)("unknown option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    if (resolve_options(effp, p, q) != ZUV_SUCCESS)
        return ZUV_EOF;

    argc -= optstate.ind;
    argv += optstate.ind;
    if (argc > 1)
        return kwo_usage(effp);
    if (argc == 1) {
        const char* end;
        p.out_rate = kwo_parse_frequency(argv[0], &end);
        if (p.out_rate <= 0 || *end)
            return kwo_usage(effp);
        effp->out_signal.rate = p.out_rate;
    }
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------ running

int start(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    if (!p.shared_ptr) {
        // Started without its options parsed: take the defaults.
        char* args[] = {const_cast<char*>(effp->handler.name), nullptr};
        if (getopts(effp, 1, args) != ZUV_SUCCESS)
            return ZUV_EOF;
    }
    const double in_rate = effp->in_signal.rate;
    const double out_rate = p.out_rate ? p.out_rate : effp->out_signal.rate;
    if (out_rate == in_rate)
        return ZUV_EFFECT_NULL;
    if (!std::isfinite(in_rate) || !std::isfinite(out_rate) || in_rate <= 0 || out_rate <= 0) {
        kwo_effect_fail(effp)("can't resample from %g Hz to %g Hz: rates must be finite and positive",
                              in_rate, out_rate);
        return ZUV_EOF;
    }
    const double factor = in_rate / out_rate;
    if (!(factor >= 1 / k_max_ratio && factor <= k_max_ratio)) {
        kwo_effect_fail(effp)("can't resample from %g Hz to %g Hz: the rates must be within a "
                              "factor of %g of each other",
                              in_rate, out_rate, k_max_ratio);
        return ZUV_EOF;
    }
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.705;  // headroom for the filters' overshoot
    effp->out_signal.rate = out_rate;
    effp->out_signal.channels = effp->in_signal.channels;

    const design_t d = {
        .factor = factor,
        .bits = p.bit_depth,
        .phase = p.phase,
        .bw_pc = p.bw_0dB_pc,
        .anti_aliasing_pc = p.anti_aliasing_pc,
        .rolloff = p.rolloff,
        .maintain_3dB_pt = !p.given_0dB_pt,
        .use_hi_prec_clock = p.use_hi_prec_clock,
        .interpolator = p.coef_interp,
        .max_coefs_size = p.max_coefs_size,
        .noSmallIntOpt = p.noIOpt,
    };
    rate_init(&p.rate, p.shared_ptr, d, effp->flow == 0);
    return ZUV_SUCCESS;
}

// Output lags input by one call: what is ready is delivered first, then all
// the input offered is taken, as long as any output room remained.
int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    rate_t* r = &p.rate;
    const size_t odone = deliver(effp, r, obuf, *osamp);
    if (*isamp && odone < *osamp) {
        kwo_load_samples(reserve(&r->stages[0].fifo, (int)*isamp), ibuf, *isamp);
        r->samples_in += *isamp;
    } else {
        *isamp = 0;
    }
    // Also without new input: the last stage may have left some for now.
    if (odone < *osamp)
        rate_process(r, k_output_per_room * *osamp);
    *osamp = odone;
    return ZUV_SUCCESS;
}

// Pads with silence until the output reaches round(input x output rate /
// input rate), and cuts it there.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    rate_t* r = &p.rate;
    if (!r->draining) {
        r->draining = true;
        r->samples_expected = (zuv_uint64_t)((double)r->samples_in / r->factor + 0.5);
    }
    fifo_t* out = output_fifo(r);
    const zuv_uint64_t remaining =
        r->samples_expected > r->samples_out ? r->samples_expected - r->samples_out : 0;
    const size_t wanted = (size_t)std::min<zuv_uint64_t>(*osamp, remaining);
    while (fifo_occupancy(out) < wanted) {
        const size_t before = fifo_occupancy(out);
        rate_process(r, k_output_per_room * *osamp);
        if (fifo_occupancy(out) == before) {
            // Every stage waits for input: the end of the stream is silence.
            memset(reserve(&r->stages[0].fifo, 1024), 0, 1024 * sizeof(double));
        }
    }
    if (fifo_occupancy(out) > remaining)
        fifo_trim_to(out, (size_t)remaining);
    *osamp = deliver(effp, r, obuf, *osamp);
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    rate_t* r = &p.rate;
    if (r->stages) {
        for (int i = 0; i <= r->num_stages; ++i)
            fifo_delete(&r->stages[i].fifo);
        free(r->stages);
        r->stages = nullptr;
    }
    if (rate_shared_t* shared = p.shared_ptr) {
        free(shared->dft_filter[0].coefs);
        free(shared->dft_filter[1].coefs);
        free(shared->poly_fir_coefs);
        *shared = rate_shared_t{};
    }
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_rate_effect_fn(void)
{
    static char* usage;
    static const zuv_effect_handler_t handler = {
        .name = "rate",
        .usage = kwo_usage_lines(&usage, s_rate_usage_lines,
                                 sizeof s_rate_usage_lines / sizeof *s_rate_usage_lines),
        .flags = ZUV_EFFECT_RATE,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
