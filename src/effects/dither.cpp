// dither: lowers the precision to a target number of bits, adding triangular
// (TPDF) noise before rounding, optionally shaping the quantisation noise with
// an error-feedback filter chosen by name and rate, and optionally switching
// itself off while the input already fits the target precision.
#include "zuv_i.h"

#include "dsp/sdm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

enum filter_name_t {
    Shape_none,
    Shape_lipshitz,
    Shape_f_weighted,
    Shape_modified_e_weighted,
    Shape_improved_e_weighted,
    Shape_gesemann,
    Shape_shibata,
    Shape_low_shibata,
    Shape_high_shibata
};

const kwo_enum_item filter_names[] = {
    {"none", Shape_none},
    {"lipshitz", Shape_lipshitz},
    {"f-weighted", Shape_f_weighted},
    {"modified-e-weighted", Shape_modified_e_weighted},
    {"improved-e-weighted", Shape_improved_e_weighted},
    {"gesemann", Shape_gesemann},
    {"shibata", Shape_shibata},
    {"low-shibata", Shape_low_shibata},
    {"high-shibata", Shape_high_shibata},
    {nullptr, 0},
};

enum filter_type_t { fir, iir };

// Error-feedback coefficients, most recent error first. The iir lists hold
// four error coefficients followed by four output coefficients.
const double lip44[] = {2.033, -2.165, 1.959, -1.59, 0.6149};
const double fwe44[] = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
const double mew44[] = {1.662,  -1.263, 0.4827,   -0.2913, 0.1268,
                        -0.1124, 0.03252, -0.01265, -0.03524};
const double iew44[] = {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191};
const double ges48[] = {2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571};
const double ges44[] = {2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738};

// These were designed in single precision; the float literals keep exactly
// the values of that design.
const double shi48[] = {2.872073f,    -5.041323f,   6.2442994f,   -5.8483987f,
                        3.7067542f,   -1.0495119f,  -1.1830237f,  2.1126792f,
                        -1.9094532f,  0.99913085f,  -0.17090806f, -0.32615602f,
                        0.39127645f,  -0.26876462f, 0.097676106f, -0.023473846f};
const double shi44[] = {2.6773198f,   -4.8308926f,  6.5701103f,   -7.4572015f,  6.7263274f,
                        -4.848165f,   2.041209f,    0.7006359f,   -2.9537566f,  4.0800385f,
                        -4.1845217f,  3.3311813f,   -2.1179926f,  0.879303f,    -0.031759147f,
                        -0.4238279f,  0.47882104f,  -0.35490814f, 0.17496839f,  -0.06090817f};
const double shi38[] = {1.6335993f,   -2.2615492f,  2.407703f,    -2.6341717f,
                        2.1440363f,   -1.8153259f,  1.0816225f,   -0.70302653f,
                        0.15991993f,  0.04154952f,  -0.29416576f, 0.25183168f,
                        -0.27766478f, 0.15785404f,  -0.10165894f, 0.016833892f};
const double shi32[] = {0.8211855f,   -1.0063692f,  0.62341964f,  -1.0447187f,  0.6453251f,
                        -0.8761513f,  0.52219754f,  -0.67434263f, 0.44954318f,  -0.525575f,
                        0.345673f,    -0.39618203f, 0.2679176f,   -0.28936097f, 0.18837653f,
                        -0.19097309f, 0.1043136f,   -0.10633845f, 0.04683222f,  -0.039653312f};
const double shi22[] = {0.056581054f,  -0.56956905f,  -0.40727735f,  -0.3387029f,
                        -0.29810554f,  -0.19039162f,  -0.16510022f,  -0.1346816f,
                        -0.09663377f,  -0.08104913f,  -0.06495306f,  -0.05445909f,
                        -0.043378707f, -0.036600143f, -0.026256965f, -0.018786207f,
                        -0.013387726f, -0.009098323f, -0.002658591f, -0.000420833f};
const double shi16[] = {-0.37251133f,  -0.81423575f,  -0.55010957f,  -0.47405767f,
                        -0.32624707f,  -0.31617665f,  -0.22863673f,  -0.22916608f,
                        -0.19565617f,  -0.18160105f,  -0.15423152f,  -0.14104481f,
                        -0.11844277f,  -0.09758309f,  -0.0764936f,   -0.06810692f,
                        -0.041881654f, -0.036922425f, -0.01936404f,  -0.014994368f};
const double shi11[] = {-0.92642283f,  -0.9869599f,  -0.6311563f,   -0.51966935f,
                        -0.39738873f,  -0.35679302f, -0.29720727f,  -0.26310477f,
                        -0.21719356f,  -0.18561815f, -0.15404847f,  -0.12687472f,
                        -0.10339746f,  -0.08368863f, -0.058756825f, -0.04689367f,
                        -0.027950937f, -0.02074061f, -0.009366453f, -0.006026016f};
const double shi08[] = {-1.2028633f,   -0.941031f,    -0.67878556f,  -0.5765002f,
                        -0.50004476f,  -0.44349346f,  -0.37833768f,  -0.34028724f,
                        -0.2941309f,   -0.24994957f,  -0.21715601f,  -0.18792112f,
                        -0.15268312f,  -0.12135543f,  -0.09961063f,  -0.07527361f,
                        -0.048787497f, -0.04258632f,  -0.028991291f, -0.011869125f};
const double shl48[] = {2.3925774f,   -3.4350297f,  3.185371f,     -1.8117272f,
                        -0.2012477f,  1.4759908f,   -1.7210904f,   0.977467f,
                        -0.13790138f, -0.38185903f, 0.27421242f,   0.066584215f,
                        -0.35223302f, 0.37672344f,  -0.23964277f,  0.068674825f};
const double shl44[] = {2.0833917f,  -3.041845f,   3.2047899f,   -2.7571926f, 1.497863f,
                        -0.34275946f, -0.7173375f, 1.0737058f,   -1.0225816f, 0.56649995f,
                        -0.20968692f, -0.06537853f, 0.10322438f, -0.06744202f, -0.0049519734f};
const double shh44[] = {3.025919f,   -6.0268717f, 9.1950035f,   -11.824929f,  12.767142f,
                        -11.917947f, 9.173917f,   -5.371232f,   1.1393625f,   2.448478f,
                        -4.971984f,  6.0392003f,  -5.935952f,   4.9032784f,   -3.5527444f,
                        2.1909697f,  -1.167239f,  0.49039143f,  -0.16519791f, 0.023217859f};

struct filter_t {
    zuv_rate_t rate;  // the rate it was designed for
    filter_type_t type;
    size_t len;
    int gain_cB;  // noise gain, for the headroom it needs
    const double* coefs;
    filter_name_t name;
};

// Searched in order for the first row of the wanted name that suits the rate.
const filter_t filters[] = {
    {44100, fir, 5, 210, lip44, Shape_lipshitz},
    {46000, fir, 9, 276, fwe44, Shape_f_weighted},
    {46000, fir, 9, 160, mew44, Shape_modified_e_weighted},
    {46000, fir, 9, 321, iew44, Shape_improved_e_weighted},
    {48000, iir, 4, 220, ges48, Shape_gesemann},
    {44100, iir, 4, 230, ges44, Shape_gesemann},
    {48000, fir, 16, 301, shi48, Shape_shibata},
    {44100, fir, 20, 333, shi44, Shape_shibata},
    {37800, fir, 16, 240, shi38, Shape_shibata},
    {32000, fir, 20, 240, shi32, Shape_shibata},
    {22050, fir, 20, 240, shi22, Shape_shibata},
    {16000, fir, 20, 240, shi16, Shape_shibata},
    {11025, fir, 20, 240, shi11, Shape_shibata},
    {8000, fir, 20, 240, shi08, Shape_shibata},
    {48000, fir, 16, 250, shl48, Shape_low_shibata},
    {44100, fir, 15, 250, shl44, Shape_low_shibata},
    {44100, fir, 20, 383, shh44, Shape_high_shibata},
    {0, fir, 0, 0, nullptr, Shape_none},
};

constexpr size_t max_taps = 20;

typedef int (*dither_flow_t)(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                             size_t* isamp, size_t* osamp);

struct group_jumps;

struct priv_t {
    filter_name_t filter_name;
    bool auto_detect, alt_tpdf;
    // Each value is held twice, at pos and pos + N, so that the N most recent
    // ones always lie side by side, newest first.
    double previous_errors[2 * max_taps];
    double previous_outputs[2 * max_taps];
    size_t pos;
    size_t prec;  // target bits; 0 takes the output's precision
    zuv_uint64_t num_output;
    zuv_int32_t history;  // one bit per recent sample: did it use the bits below prec?
    zuv_int32_t ranqd1;
    zuv_int32_t r;  // the previous uniform value, for sloped TPDF
    const double* coefs;
    bool dither_off;
    dither_flow_t flow;
    sdm_t* sdm;  // the modulator for 1-bit output, owned
    // The block form: one generator state a channel (the first only, unless
    // one instance takes `joined` interleaved channels), and its jumps.
    size_t joined;
    zuv_int32_t states[8];
    const group_jumps* jumps;
};

const char* filter_text(filter_name_t name)
{
    return kwo_find_enum_value(name, filter_names)->text;
}

// ------------------------------------------------------------ arguments

int bad_precision(zuv_effect_t* effp)
{
    kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "p->prec", 1., 24.);
    return kwo_usage(effp);
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    priv_t& p = kwo_priv<priv_t>(effp);
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+aSsf:p:", nullptr, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        switch (c) {
        case 'a': p.auto_detect = true; break;
        case 'S': p.alt_tpdf = true; break;
        case 's': p.filter_name = Shape_shibata; break;
        case 'f': {
            const int name = kwo_enum_option(c, optstate.arg, filter_names);
            if (name == INT_MAX)
                return ZUV_EOF;
            p.filter_name = static_cast<filter_name_t>(name);
            break;
        }
        case 'p': {
            char* end;
            const long bits = strtol(optstate.arg, &end, 10);
            if (end == optstate.arg || *end || bits < 1 || bits > 24)
                return bad_precision(effp);
            p.prec = static_cast<size_t>(bits);
            break;
        }
        default:
            kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    if (optstate.ind < argc)
        return kwo_usage(effp);
    return ZUV_SUCCESS;
}

// -------------------------------------------------------------- noise

zuv_int32_t lcg_step(zuv_int32_t x)
{
    return (zuv_int32_t)(1664525u * (zuv_uint32_t)x + 1013904223u);
}

// A uniform value within half an output step either side of zero.
zuv_int32_t uniform(zuv_int32_t x, size_t prec)
{
    return x >> prec;
}

// Two generator steps at once: the second step's value follows directly from
// the old state.
double tpdf(priv_t& p)
{
    const zuv_uint32_t x = (zuv_uint32_t)p.ranqd1;
    const zuv_int32_t first = (zuv_int32_t)(1664525u * x + 1013904223u);
    const zuv_int32_t second = (zuv_int32_t)(389569705u * x + 1196435762u);
    p.ranqd1 = second;
    return (double)uniform(first, p.prec) + uniform(second, p.prec);
}

// Successive values are differences of one uniform sequence, which tilts the
// noise spectrum upwards, away from where hearing is most sensitive.
double sloped_tpdf(priv_t& p)
{
    p.ranqd1 = lcg_step(p.ranqd1);
    const zuv_int32_t u = uniform(p.ranqd1, p.prec);
    const double noise = (double)u - p.r;
    p.r = u;
    return noise;
}

// ----------------------------------------------------------- quantising

struct quantised {
    zuv_sample_t out;
    double unlimited;  // the rounded value before limiting, in sample units
};

// Rounds (noise + d) to the target step and limits the result to the target
// range, counting what had to be limited.
inline quantised quantise(double noise_plus_d, size_t prec, zuv_uint64_t& clips)
{
    const double step = (double)(int64_t{1} << (32 - prec));
    // The step is a power of two, so multiplying by its inverse is exact.
    const double v = noise_plus_d * (1.0 / step);
    // Halves away from zero, without a branch on the noise's random sign.
    const int64_t i = (int64_t)(v + std::copysign(0.5, v));
    const int64_t lowest = -(int64_t{1} << (prec - 1));
    const int64_t highest = (int64_t{1} << (prec - 1)) - 1;
    quantised q{0, (double)i * step};
    if (i < lowest) {
        q.out = ZUV_SAMPLE_MIN;
        ++clips;
    } else if (i > highest) {
        q.out = (zuv_sample_t)(highest << (32 - prec));
        ++clips;
    } else {
        q.out = (zuv_sample_t)(i * (int64_t{1} << (32 - prec)));
    }
    return q;
}

// With -a: whether this sample passes unchanged. Dithering stops only after
// 32 samples in a row that already fit the target precision.
bool passes_unchanged(zuv_effect_t* effp, priv_t& p, zuv_sample_t sample)
{
    const zuv_uint32_t low_bits = 0xFFFFFFFFu >> p.prec;
    p.history = (zuv_int32_t)(((zuv_uint32_t)p.history << 1) |
                              (((zuv_uint32_t)sample & low_bits) != 0));
    if (p.history) {
        if (p.dither_off) {
            p.dither_off = false;
            kwo_effect_debug(effp)("flow %lu: on  @ %lu", (unsigned long)effp->flow,
                                   (unsigned long)p.num_output);
        }
        return false;
    }
    if (!p.dither_off) {
        p.dither_off = true;
        memset(p.previous_errors, 0, sizeof p.previous_errors);
        memset(p.previous_outputs, 0, sizeof p.previous_outputs);
        kwo_effect_debug(effp)("flow %lu: off @ %lu", (unsigned long)effp->flow,
                               (unsigned long)p.num_output);
    }
    return true;
}

// Moves the ring back one place and stores the newest values twice.
template <size_t N>
void push_history(priv_t& p, double error, double output)
{
    p.pos = p.pos ? p.pos - 1 : N - 1;
    p.previous_errors[p.pos] = p.previous_errors[p.pos + N] = error;
    p.previous_outputs[p.pos] = p.previous_outputs[p.pos + N] = output;
}

// ----------------------------------------------------------------- flows

// The per-sample work is a policy so that each flow's loop is compiled on
// its own, with the filter length known.
struct plain_tpdf {
    static zuv_sample_t one(priv_t& p, zuv_sample_t s, zuv_uint64_t& clips)
    {
        const double noise = p.alt_tpdf ? sloped_tpdf(p) : tpdf(p);
        return quantise(noise + s, p.prec, clips).out;
    }
};

template <size_t N>
struct fir_shaped {
    static zuv_sample_t one(priv_t& p, zuv_sample_t s, zuv_uint64_t& clips)
    {
        const double* e = p.previous_errors + p.pos;
        double feedback = 0;
        for (size_t j = 0; j < N; ++j)
            feedback += p.coefs[j] * e[j];
        const double d = s - feedback;
        const quantised q = quantise(tpdf(p) + d, p.prec, clips);
        push_history<N>(p, q.unlimited - d, 0);
        return q.out;
    }
};

struct iir_shaped {
    static constexpr size_t N = 4;
    static zuv_sample_t one(priv_t& p, zuv_sample_t s, zuv_uint64_t& clips)
    {
        const double* e = p.previous_errors + p.pos;
        const double* f = p.previous_outputs + p.pos;
        double filtered = 0;
        for (size_t j = 0; j < N; ++j)
            filtered += p.coefs[j] * e[j] - p.coefs[N + j] * f[j];
        const double d = s - filtered;
        const quantised q = quantise(tpdf(p) + d, p.prec, clips);
        push_history<N>(p, q.unlimited - d, filtered);
        return q.out;
    }
};

template <class Sample>
int flow_with(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
              size_t* osamp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < n; ++i, ++p.num_output) {
        const zuv_sample_t s = ibuf[i];
        obuf[i] = p.auto_detect && passes_unchanged(effp, p, s) ? s : Sample::one(p, s, clips);
    }
    effp->clips = clips;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

// Plain TPDF on blocks of samples: the same values as the sample-by-sample
// form, computed so that the compiler can work on several at once. The
// generator's steps are taken by jumping ahead from the state at the start
// of each group (k steps from x are k_jump.mul[k] * x + k_jump.add[k]), so the
// sequence (and with -R the output) is exactly that of one step at a time.
// With 2, 4 or 8 channels one instance works on the interleaved frames, each
// channel with its own generator, as the flows of the channels would.
constexpr size_t k_group = 8;  // samples per group: two generator steps each
constexpr size_t k_max_joined = k_group;  // most channels one instance takes

struct lcg_jumps {
    zuv_uint32_t mul[2 * k_group + 1];
    zuv_uint32_t add[2 * k_group + 1];
};

constexpr lcg_jumps make_jumps()
{
    lcg_jumps j{};
    j.mul[0] = 1;
    j.add[0] = 0;
    for (size_t k = 0; k < 2 * k_group; ++k) {
        j.mul[k + 1] = 1664525u * j.mul[k];
        j.add[k + 1] = 1664525u * j.add[k] + 1013904223u;
    }
    return j;
}

constexpr lcg_jumps k_jump = make_jumps();

// The jumps of each place of a group of interleaved samples: place j holds
// channel j % channels of frame j / channels.
struct group_jumps {
    zuv_uint32_t mul1[k_group], add1[k_group], mul2[k_group], add2[k_group];
    zuv_uint32_t mul, add;  // from one group to the next
};

group_jumps jumps_for(size_t channels)
{
    group_jumps g;
    for (size_t j = 0; j < k_group; ++j) {
        const size_t frame = j / channels;
        g.mul1[j] = k_jump.mul[2 * frame + 1];
        g.add1[j] = k_jump.add[2 * frame + 1];
        g.mul2[j] = k_jump.mul[2 * frame + 2];
        g.add2[j] = k_jump.add[2 * frame + 2];
    }
    g.mul = k_jump.mul[2 * (k_group / channels)];
    g.add = k_jump.add[2 * (k_group / channels)];
    return g;
}

// One group's arithmetic. The sum of sample and noise is rounded to the
// step half away from zero, in 32-bit integers: the sample's whole steps
// `a` apart, its remainder plus the noise plus half a step is small; a tie
// (nothing left below the step after adding the half) that ends at or
// below zero goes one step further down. The same numbers as rounding the
// exact sum. Built twice, for machines with and without 256-bit vectors,
// except under the thread checker: the loader runs the choosing function
// before the checker's runtime is up, and the instrumented chooser crashes.
#if defined(__SANITIZE_THREAD__)
#define ZUV_DITHER_CLONES
#else
#define ZUV_DITHER_CLONES __attribute__((target_clones("avx2", "default")))
#endif
ZUV_DITHER_CLONES
zuv_uint64_t dither_groups(const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t groups, size_t prec,
                           zuv_uint32_t* states, const group_jumps& jumps)
{
    const int shift = 32 - (int)prec;
    const zuv_int32_t mask = (zuv_int32_t)((zuv_uint32_t{1} << shift) - 1);
    const zuv_int32_t half = zuv_int32_t{1} << (shift - 1);
    const zuv_int32_t lowest = -(zuv_int32_t{1} << (prec - 1));
    const zuv_int32_t highest = (zuv_int32_t{1} << (prec - 1)) - 1;
    zuv_uint32_t x[k_group];
    for (size_t j = 0; j < k_group; ++j)
        x[j] = states[j];
    zuv_uint64_t clips = 0;
    for (size_t g = 0; g < groups; ++g, ibuf += k_group, obuf += k_group) {
        zuv_int32_t q[k_group];
        for (size_t j = 0; j < k_group; ++j) {
            const zuv_int32_t first = (zuv_int32_t)(jumps.mul1[j] * x[j] + jumps.add1[j]);
            const zuv_int32_t second = (zuv_int32_t)(jumps.mul2[j] * x[j] + jumps.add2[j]);
            const zuv_int32_t a = ibuf[j] >> shift;
            const zuv_int32_t t = (ibuf[j] & mask) + (first >> prec) + (second >> prec) + half;
            const zuv_int32_t q0 = a + (t >> shift);
            q[j] = q0 - (zuv_int32_t)(((t & mask) == 0) & (q0 <= 0));
        }
        for (size_t j = 0; j < k_group; ++j) {
            clips += (zuv_uint64_t)((q[j] < lowest) | (q[j] > highest));
            const zuv_int32_t limited = q[j] < lowest ? lowest : q[j] > highest ? highest : q[j];
            obuf[j] = (zuv_sample_t)((zuv_uint32_t)limited << shift);
        }
        for (size_t j = 0; j < k_group; ++j)
            x[j] = jumps.mul * x[j] + jumps.add;
    }
    for (size_t j = 0; j < k_group; ++j)
        states[j] = x[j];
    return clips;
}

int flow_plain_tpdf_blocks(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                           size_t* osamp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    const size_t channels = p.joined;
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    const size_t grouped = n - n % k_group;
    const group_jumps& jumps = *p.jumps;
    zuv_uint32_t x[k_group];
    for (size_t j = 0; j < k_group; ++j)
        x[j] = (zuv_uint32_t)p.states[j % channels];
    zuv_uint64_t clips = dither_groups(ibuf, obuf, grouped / k_group, p.prec, x, jumps);
    for (size_t c = 0; c < channels; ++c)
        p.states[c] = (zuv_int32_t)x[c];
    for (size_t i = grouped; i < n; ++i) {
        p.ranqd1 = p.states[i % channels];
        obuf[i] = plain_tpdf::one(p, ibuf[i], clips);
        p.states[i % channels] = p.ranqd1;
    }
    p.num_output += n;
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

dither_flow_t fir_flow(size_t taps)
{
    switch (taps) {
    case 5: return flow_with<fir_shaped<5>>;
    case 9: return flow_with<fir_shaped<9>>;
    case 15: return flow_with<fir_shaped<15>>;
    case 16: return flow_with<fir_shaped<16>>;
    case 20: return flow_with<fir_shaped<20>>;
    }
    return nullptr;
}

// ---------------------------------------------------------------- start

const filter_t* filter_for(filter_name_t name, zuv_rate_t rate)
{
    for (const filter_t* f = filters; f->len; ++f)
        if (f->name == name && fabs(rate - f->rate) / f->rate <= .05)
            return f;
    return nullptr;
}

// The noise gain of the chosen dither, as an amplitude ratio.
double choose_flow(zuv_effect_t* effp, priv_t& p)
{
    // Unshaped noise without detection is the automatic dither: it gets the
    // block form, whose integers hold the sums from 4 bits up.
    const auto plain = [&] {
        return p.auto_detect || p.alt_tpdf || p.prec < 4 ? flow_with<plain_tpdf>
                                                         : flow_plain_tpdf_blocks;
    };
    p.flow = plain();
    if (p.filter_name == Shape_none)
        return 1;
    const zuv_rate_t rate = effp->in_signal.rate;
    const filter_t* f = filter_for(p.filter_name, rate);
    if (!f) {
        p.alt_tpdf = rate >= 22050;
        p.flow = plain();
        if (effp->flow == 0)
            kwo_effect_warn(effp)("no `%s' filter is available for rate %g; using %s TPDF",
                                  filter_text(p.filter_name), rate,
                                  p.alt_tpdf ? "sloped" : "plain");
        return 1;
    }
    p.flow = f->type == iir ? flow_with<iir_shaped> : fir_flow(f->len);
    p.coefs = f->coefs;
    return pow(10., f->gain_cB / 200.);
}

int flow_sdm(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    return sdm_process(kwo_priv<priv_t>(effp).sdm, ibuf, obuf, isamp, osamp);
}

int start(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    if (!p.prec)
        p.prec = effp->out_signal.precision;
    if (effp->in_signal.precision <= p.prec || p.prec > 24)
        return ZUV_EFFECT_NULL;
    effp->out_signal.precision = (unsigned)p.prec;

    if (p.prec == 1) {
        // 1-bit output is sigma-delta modulated: the modulator's own loop
        // takes the place of the noise and needs no headroom.
        const double rate = effp->in_signal.rate;
        p.sdm = sdm_init(nullptr, rate >= 4294967295.0 ? 4294967295u : rate > 0 ? unsigned(rate) : 0, 0, 0, 0);
        if (!p.sdm)
            return ZUV_EOF;
        p.flow = flow_sdm;
        return ZUV_SUCCESS;
    }

    const double noise_gain = choose_flow(effp, p);
    // Each channel its own sequence; the sum wraps as the generator does.
    p.ranqd1 = (zuv_int32_t)((zuv_uint32_t)kwo_ranqd1() + (zuv_uint32_t)effp->flow);
    if (p.flow == flow_plain_tpdf_blocks) {
        const size_t channels = effp->in_signal.channels;
        // Where a group holds whole frames, one instance takes all the
        // channels and the samples need not be taken apart: the seeds are
        // those the other channels' flows would draw after this one.
        const bool join = effp->flow == 0 && channels > 1 && channels <= k_max_joined &&
                          k_group % channels == 0;
        p.joined = join ? channels : 1;
        p.states[0] = p.ranqd1;
        for (size_t c = 1; c < p.joined; ++c)
            p.states[c] = (zuv_int32_t)((zuv_uint32_t)kwo_ranqd1() + (zuv_uint32_t)c);
        if (join)
            effp->one_instance = zuv_true;
        static const group_jumps single = jumps_for(1), pair = jumps_for(2), four = jumps_for(4),
                                 eight = jumps_for(8);
        p.jumps = p.joined == 8 ? &eight : p.joined == 4 ? &four : p.joined == 2 ? &pair : &single;
    }

    // Make room for the largest noise peak on top of a full-scale signal.
    if (effp->in_signal.mult) {
        const double h = (double)(int64_t{1} << (31 - p.prec));
        *effp->in_signal.mult *= (ZUV_SAMPLE_MAX - (2 * noise_gain + 1) * h) / (ZUV_SAMPLE_MAX - h);
    }
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    return kwo_priv<priv_t>(effp).flow(effp, ibuf, obuf, isamp, osamp);
}

// Nothing is held back, except by the modulator's trellis.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    if (p.sdm)
        return sdm_drain(p.sdm, obuf, osamp);
    *osamp = 0;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    if (p.sdm)
        sdm_close(p.sdm);
    p.sdm = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_dither_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "dither",
        .usage = "[-S|-s|-f filter] [-a] [-p precision]\n" "  (none)   Use TPDF\n" "  -S       Use sloped TPDF (without noise shaping)\n" "  -s       Shape noise (with shibata filter)\n" "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n" "           modified-e-weighted, improved-e-weighted, gesemann,\n" "           shibata, low-shibata, high-shibata.\n" "  -a       Automatically turn on & off dithering as needed (use with caution!)\n" "  -p bits  Override the target sample precision",
        .flags = ZUV_EFFECT_PRECISION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
