// mcompand: splits the signal into frequency bands with a chain of
// fourth-order (Linkwitz-Riley) crossovers, runs a compander of its own on
// every band and adds the bands back together.
#include "zuv_i.h"

#include "effects/compandt.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numbers>

namespace {

// Peels frequency bands off the signal from the lowest up, compands each and sums the results.
// Getopts parses one quoted word group per band, start turns times into per-sample rates and
// designs the crossovers, and flow passes what lies above each crossover on to the next band.
// Crossover history and followed volumes carry over from block to block, so blocks must arrive in
// order. Stop drops the buffers and filter history, and kill frees the parsed bands.
struct previous_t {
    double in, out_low, out_high;
};

struct crossover_t {
    previous_t* previous;  // 8 per channel: the last four frames, twice over
    size_t pos;
    double coefs[15];  // low numerator, high numerator, shared denominator
};

// Holds one attack, decay and volume for the whole band, or one of each per channel, as
// expectedChannels tells.
struct comp_band_t {
    zuv_compandt_t transfer_fn;
    size_t expectedChannels;
    // Rates are seconds after getopts; start overwrites them in place with per-sample rates.
    double *attackRate, *decayRate, *volume;
    double delay;
    double topfreq;  // upper crossover in Hz; 0 for the last band
    crossover_t filter;
};

struct mcompand_priv_t {
    size_t nBands;
    // The first buffer takes the low part of each split; the other two take turns holding the high
    // part. All three have the same length, counted in samples.
    zuv_sample_t *band_buf1, *band_buf2, *band_buf3;
    size_t band_buf_len;
    comp_band_t* bands;
    char* arg;
};

const char* const k_compand_usage =
    "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

bool read_number(const char* text, double* value)
{
    char* end;
    *value = std::strtod(text, &end);
    // The whole text must be a finite number: an empty string, "1x" and "inf" fail. The value is
    // stored even then, so callers must look at the result.
    return end != text && *end == '\0' && std::isfinite(*value);
}

// One band's "attack1,decay1[,...] points [gain [initial-volume [delay]]]".
int parse_band(zuv_effect_t* effp, comp_band_t& band, char* text)
{
    // There is room for one word more than the five allowed, so that an extra word shows up in the
    // count. The words point into text, which strtok_r cuts up.
    char* words[6];
    int n = 0;
    char* save = nullptr;
    for (char* w = strtok_r(text, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
        if (n == 6)
            break;
        words[n++] = w;
    }
    if (n < 2 || n > 5) {
        kwo_effect_fail(effp)("Wrong number of parameters for the compander effect within mcompand; "
                              "usage:\n\t%s",
                              k_compand_usage);
        return ZUV_EOF;
    }

    // Values are one more than commas, so pairs need an odd number of commas: "a,b,c,d" has 3 and
    // gives 3 / 2 + 1 = 2 pairs.
    size_t commas = 0;
    for (const char* s = words[0]; *s; ++s)
        commas += *s == ',';
    if (!*words[0] || commas % 2 == 0) {
        kwo_effect_fail(effp)("compander: Odd number of attack & decay rate parameters");
        return ZUV_EOF;
    }
    band.expectedChannels = commas / 2 + 1;
    band.attackRate = kwo_valloc<double>(band.expectedChannels);
    band.decayRate = kwo_valloc<double>(band.expectedChannels);
    band.volume = kwo_valloc<double>(band.expectedChannels);
    char* s = words[0];
    // Even positions are attacks and odd ones decays. Each comma is overwritten to end its number,
    // and an empty field counts as 0.
    for (size_t i = 0; i < band.expectedChannels * 2; ++i) {
        char* comma = std::strchr(s, ',');
        if (comma)
            *comma = '\0';
        double value = 0;
        if (*s && !read_number(s, &value)) {
            kwo_effect_fail(effp)("syntax error trying to read attack/decay time");
            return ZUV_EOF;
        }
        if (i % 2)
            band.decayRate[i / 2] = value;
        else
            band.attackRate[i / 2] = value;
        // After the last field this stays on the terminator instead of stepping past it.
        s = comma ? comma + 1 : s + std::strlen(s);
    }

    if (!kwo_compandt_parse(&band.transfer_fn, words[1], n > 2 ? words[2] : nullptr))
        return ZUV_EOF;

    double init_dB = 0;
    if (n > 3 && !read_number(words[3], &init_dB)) {
        kwo_effect_fail(effp)("syntax error trying to read initial volume");
        return ZUV_EOF;
    }
    // The level is kept as a linear amplitude, so -20 dB starts at 0.1 and the default of 0 dB at
    // full scale.
    for (size_t i = 0; i < band.expectedChannels; ++i)
        band.volume[i] = std::pow(10., init_dB / 20);
    if (n > 4 && !read_number(words[4], &band.delay)) {
        kwo_effect_fail(effp)("syntax error trying to read delay value");
        return ZUV_EOF;
    }
    // No band may hold samples back, which is why drain has nothing to give.
    if (band.delay != 0) {
        kwo_effect_fail(effp)("Using a compander delay within mcompand is currently not supported");
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    mcompand_priv_t& p = kwo_priv<mcompand_priv_t>(effp);
    --argc, ++argv;
    // Each band after the first brings a frequency with it, so the count is odd: 3 arguments make
    // 2 bands and 1 crossover.
    if (argc < 1 || argc % 2 == 0) {
        kwo_effect_fail(effp)("mcompand needs an odd number of arguments: mcompand quoted_compand_args "
                              "[crossover_freq quoted_compand_args [...]]");
        return kwo_usage(effp);
    }
    p.nBands = static_cast<size_t>(argc + 1) / 2;
    p.bands = kwo_valloc<comp_band_t>(p.nBands);
    for (size_t i = 0; i < p.nBands; ++i) {
        // Parsing cuts up its text, so it works on a copy. Keeping the copy in the private data
        // lets kill free it when a band is refused midway.
        free(p.arg);
        p.arg = kwo_strdup(argv[2 * i]);
        if (parse_band(effp, p.bands[i], p.arg) != ZUV_SUCCESS)
            return ZUV_EOF;
        if (i + 1 == p.nBands)
            break;
        const char* end;
        const char* text = argv[2 * i + 1];
        const double f = kwo_parse_frequency_k(text, &end, INT_MAX);
        // Writing the test as a negation refuses a NaN along with zero and negative values.
        if (*end || !(f > 0)) {
            kwo_effect_fail(effp)("bad frequency in args to mcompand");
            return ZUV_EOF;
        }
        // Equal neighbouring frequencies pass; only a falling one is refused.
        if (i > 0 && f < p.bands[i - 1].topfreq) {
            kwo_effect_fail(effp)("mcompand crossover frequencies must be in ascending order.");
            return ZUV_EOF;
        }
        p.bands[i].topfreq = f;
    }
    free(p.arg);
    p.arg = nullptr;
    return ZUV_SUCCESS;
}

// The crossover's messages have a tag of their own.
constexpr const char* k_xover_tag = "mcompand_xover";

// (x0, x1, x2) squared as a polynomial in 1/z.
void square_quadratic(const char* name, const double* x, double* y)
{
    // Squaring puts two equal second-order sections in series as one fourth-order filter: (1, 2,
    // 1) becomes (1, 4, 6, 4, 1).
    y[0] = x[0] * x[0];
    y[1] = 2 * x[0] * x[1];
    y[2] = 2 * x[0] * x[2] + x[1] * x[1];
    y[3] = 2 * x[1] * x[2];
    y[4] = x[2] * x[2];
    zuv_globals.subsystem = k_xover_tag;
    kwo_debug_impl("%s=[%.16g %.16g %.16g %.16g %.16g];", name, y[0], y[1], y[2], y[3], y[4]);
}

int crossover_setup(zuv_effect_t* effp, crossover_t& p, double frequency)
{
    // Angle per sample: half the sample rate is pi, the highest value accepted.
    const double w0 = 2 * std::numbers::pi * frequency / effp->in_signal.rate;
    if (w0 > std::numbers::pi) {
        zuv_globals.subsystem = k_xover_tag;
        kwo_fail_impl("frequency must not exceed half the sample-rate (Nyquist rate)");
        return ZUV_EOF;
    }
    // Dividing the sine by the square root of 2 gives a Butterworth section. Dividing by a0 makes
    // the first denominator coefficient 1, so crossover_flow can leave it out.
    const double alpha = std::sin(w0) / 1.4142135623730951, c = std::cos(w0), a0 = 1 + alpha;
    const double low[3] = {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0};
    const double high[3] = {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0};
    const double den[3] = {1, -2 * c / a0, (1 - alpha) / a0};
    square_quadratic("lb", low, p.coefs);
    square_quadratic("hb", high, p.coefs + 5);
    square_quadratic("a", den, p.coefs + 10);
    // Any history from an earlier start is released before a new one is made.
    free(p.previous);
    p.previous = kwo_valloc<previous_t>(8 * effp->in_signal.channels);
    p.pos = 0;
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    mcompand_priv_t& p = kwo_priv<mcompand_priv_t>(effp);
    const size_t channels = effp->out_signal.channels;
    const double rate = effp->out_signal.rate;
    for (size_t i = 0; i < p.nBands; ++i) {
        comp_band_t& band = p.bands[i];
        // A single pair serves all channels; otherwise each channel needs its own. Pairs beyond
        // the channel count are accepted and not used by band_flow.
        if (band.expectedChannels > 1 && band.expectedChannels < channels) {
            kwo_effect_fail(effp)("%zu attack/decay pairs given for %zu channels in band %zu: give one "
                                  "pair, or one for each channel",
                                  band.expectedChannels, channels, i + 1);
            return ZUV_EOF;
        }
        for (size_t c = 0; c < band.expectedChannels; ++c) {
            band.attackRate[c] = kwo_compand_rate(band.attackRate[c], rate);
            band.decayRate[c] = kwo_compand_rate(band.decayRate[c], rate);
        }
        if (band.topfreq != 0 && crossover_setup(effp, band.filter, band.topfreq) != ZUV_SUCCESS)
            return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Rounded half away from zero, clipped (and counted) to 32 bits.
inline zuv_sample_t round_clip(double x, zuv_uint64_t& clips)
{
    // The limits lie half a step outside the range, so 2147483647.4 still rounds to the maximum
    // without counting as a clip.
    if (x <= -2147483648.5) {
        ++clips;
        return ZUV_SAMPLE_MIN;
    }
    if (x >= 2147483647.5) {
        ++clips;
        return ZUV_SAMPLE_MAX;
    }
    return static_cast<zuv_sample_t>(x < 0 ? x - 0.5 : x + 0.5);
}

void crossover_flow(zuv_effect_t* effp, crossover_t& p, const zuv_sample_t* in,
                    zuv_sample_t* low, zuv_sample_t* high, size_t len)
{
    const size_t channels = effp->in_signal.channels;
    const double* k = p.coefs;
    for (size_t i = 0; i < len; i += channels) {
        // The position runs 3, 2, 1, 0 and round again, so prev[1] to prev[4] are the last four
        // frames, newest first, with no wrap inside the sum. At position 3 the sum reaches index
        // 7, the last of the channel's 8.
        p.pos = p.pos ? p.pos - 1 : 3;
        for (size_t c = 0; c < channels; ++c) {
            previous_t* prev = p.previous + 8 * c + p.pos;
            const double x = in[i + c];
            double out_low = k[0] * x, out_high = k[5] * x;
            for (int m = 1; m <= 4; ++m) {
                out_low += k[m] * prev[m].in - k[10 + m] * prev[m].out_low;
                out_high += k[5 + m] * prev[m].in - k[10 + m] * prev[m].out_high;
            }
            // Both copies are written, and only after the sum, because prev[4] still held the
            // oldest frame. A frame stored at 0 and 4 is found at prev[1] when the position
            // returns to 3.
            prev[0] = prev[4] = previous_t{x, out_low, out_high};
            low[i + c] = round_clip(out_low, effp->clips);
            high[i + c] = round_clip(out_high, effp->clips);
        }
    }
}

// One band's compander on x, added into the output.
void band_flow(zuv_effect_t* effp, comp_band_t& band, const zuv_sample_t* x, zuv_sample_t* obuf,
               size_t len)
{
    const size_t channels = effp->out_signal.channels;
    const zuv_compandt_t& tf = band.transfer_fn;
    constexpr double scale = 1.0 / 2147483647.0;
    for (size_t i = 0; i < len; i += channels) {
        const zuv_sample_t* frame = x + i;
        // Moves the volume a fraction of the way to the new level, by the attack rate when rising
        // and the decay rate otherwise: from 0.2 toward 0.6 at rate 0.5 gives 0.4.
        auto follow = [&band](size_t c, double s) {
            const double delta = s - band.volume[c];
            band.volume[c] += delta * (delta > 0 ? band.attackRate[c] : band.decayRate[c]);
        };
        // A shared pair follows the loudest channel of the frame, so all channels get the same
        // gain and keep their balance.
        if (band.expectedChannels == 1 && channels > 1) {
            double peak = 0;
            for (size_t c = 0; c < channels; ++c)
                peak = std::max(peak, std::fabs(static_cast<double>(frame[c])));
            follow(0, peak * scale);
        } else {
            for (size_t c = 0; c < channels; ++c)
                follow(c, std::fabs(static_cast<double>(frame[c])) * scale);
        }
        for (size_t c = 0; c < channels; ++c) {
            const double level = band.volume[band.expectedChannels > 1 ? c : 0];
            // Up to in_min_lin the gain is the constant out_min_lin; above it the transfer curve
            // is evaluated.
            const double gain = level <= tf.in_min_lin ? tf.out_min_lin : kwo_compandt(&tf, level);
            const zuv_sample_t v = kwo_compand_output(gain * frame[c], effp->clips);
            // The sum is clipped after every band, so a passing overflow is cut and counted even
            // if a later band would have brought it back.
            obuf[i + c] = kwo_compand_output(static_cast<double>(obuf[i + c]) + v, effp->clips);
        }
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    mcompand_priv_t& p = kwo_priv<mcompand_priv_t>(effp);
    const size_t channels = effp->out_signal.channels;
    size_t len = std::min(*isamp, *osamp);
    // The buffers only grow. Their old contents are not needed, since each block fills them before
    // reading.
    if (len > p.band_buf_len) {
        for (zuv_sample_t** b : {&p.band_buf1, &p.band_buf2, &p.band_buf3})
            *b = static_cast<zuv_sample_t*>(kwo_realloc(*b, len * sizeof **b));
        p.band_buf_len = len;
    }
    len -= len % channels;
    // The bands add to the output, so it must start from silence.
    std::memset(obuf, 0, len * sizeof *obuf);
    const zuv_sample_t* x = ibuf;
    for (size_t k = 0; k < p.nBands; ++k) {
        comp_band_t& band = p.bands[k];
        if (band.topfreq != 0) {
            // The new high part must not overwrite the input still being read. With three bands,
            // the first reads ibuf and writes buffer 2, the second reads buffer 2 and writes
            // buffer 3, and the last reads buffer 3.
            zuv_sample_t* high = x == p.band_buf2 ? p.band_buf3 : p.band_buf2;
            crossover_flow(effp, band.filter, x, p.band_buf1, high, len);
            band_flow(effp, band, p.band_buf1, obuf, len);
            x = high;
        } else {
            band_flow(effp, band, x, obuf, len);
        }
    }
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t*, zuv_sample_t*, size_t* osamp)
{
    *osamp = 0;  // no band holds samples back
    return ZUV_EOF;
}

int stop(zuv_effect_t* effp)
{
    mcompand_priv_t& p = kwo_priv<mcompand_priv_t>(effp);
    free(p.band_buf1);
    free(p.band_buf2);
    free(p.band_buf3);
    // Clearing the pointers and the length makes the next flow allocate again and lets kill free
    // the history pointers once more without harm.
    p.band_buf1 = p.band_buf2 = p.band_buf3 = nullptr;
    p.band_buf_len = 0;
    for (size_t i = 0; i < p.nBands; ++i) {
        free(p.bands[i].filter.previous);
        p.bands[i].filter.previous = nullptr;
    }
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    mcompand_priv_t& p = kwo_priv<mcompand_priv_t>(effp);
    // The band count is set before the array is allocated, so the pointer is tested too.
    for (size_t i = 0; p.bands && i < p.nBands; ++i) {
        comp_band_t& band = p.bands[i];
        kwo_compandt_kill(&band.transfer_fn);
        free(band.attackRate);
        free(band.decayRate);
        free(band.volume);
        free(band.filter.previous);
    }
    free(p.bands);
    free(p.arg);
    p.bands = nullptr;
    p.arg = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_mcompand_effect_fn(void)
{
    // One instance has to see all channels interleaved, because a shared attack and decay pair
    // needs the peak across the frame.
    static const zuv_effect_handler_t handler = {
        .name = "mcompand",
        .usage = "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n\n"
                 "quoted_compand_args are as for the compand effect:\n\n"
                 "  attack1,decay1[,attack2,decay2...]\n"
                 "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
                 "                [ gain [ initial-volume [ delay ] ] ]",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(mcompand_priv_t),
    };
    return &handler;
}
