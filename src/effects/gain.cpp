// gain and norm: a fixed gain in dB, optionally with normalisation, channel
// equalisation or balancing worked out over the whole audio, a simple
// limiter, and the headroom hand-over between a making and a reclaiming gain.
#include "zuv_i.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Scales samples by one factor, either block by block as they pass or, when the factor depends on
// the whole audio, after a first pass into a temporary file. Getopts sets the flags and
// fixed_gain, and start opens the file if do_scan is set. In that mode flow stores its input and
// collects peaks or squares, and the first drain turns them into mult before reading the file
// back. Balancing and equalising read and write the private data of every channel's instance, so
// all channels must have had their last flow before one of them drains.
struct gain_priv_t {
    bool do_equalise, do_balance, do_balance_no_clip, do_limiter;
    bool do_restore, make_headroom, do_normalise, do_scan;
    double fixed_gain;  // with -h: the headroom factor later effects may lower
    double mult;        // factor applied while draining; 0 until worked out
    // Inverse of the incoming headroom factor, set by start for -r.
    double reclaim;
    double rms;         // sum of squares of samples scaled to [-1, 1)
    // Bend of the knee in limit, per sample unit; 0 leaves the line straight.
    double limiter;
    int64_t num_samples;  // samples summed into rms
    zuv_sample_t min, max;
    bool factors_ready;  // mult may legitimately be 0 (gain -inf)
    FILE* tmp_file;
};

const char* const s_gain_usage_lines[] = {
    "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]",
    "-e\t Equalise channels: peak to that with max peak;",
    "-B\t Balance channels: rms to that with max rms; no clip protection",
    "-b\t Balance channels: rms to that with max rms; clip protection",
    "\t   Note -Bn = -bn",
    "-r\t Reclaim headroom (as much as possible without clipping); see -h",
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0",
    "-l\t Use simple limiter",
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if",
    "\t   present, is subject to reclaim by a subsequent gain -r",
    "gain-dB\t Apply gain in dB",
};

// Option words are "-" followed by anything but a digit or ".", so that a
// negative gain reads as a number.
bool is_option_word(const char* word)
{
    // A lone "-" is not an option, and "-3" and "-.5" are left to be read as the gain.
    return word[0] == '-' && word[1] && !(word[1] >= '0' && word[1] <= '9') && word[1] != '.';
}

// Takes several letters from one word, so "-nl" equals "-n -l". Letters whose factor depends on
// the whole audio also set do_scan, which flow and drain test.
int read_letters(zuv_effect_t* effp, gain_priv_t& p, const char* letters)
{
    for (const char* c = letters; *c; ++c) {
        switch (*c) {
        case 'e': p.do_scan = p.do_equalise = true; break;
        case 'B': p.do_scan = p.do_balance = true; break;
        case 'b': p.do_scan = p.do_balance_no_clip = true; break;
        case 'r': p.do_scan = p.do_restore = true; break;
        case 'n': p.do_scan = p.do_normalise = true; break;
        case 'h': p.make_headroom = true; break;
        case 'l': p.do_limiter = true; break;
        default:
            kwo_effect_fail(effp)("invalid option `-%c'", *c);
            return kwo_usage(effp);
        }
    }
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    gain_priv_t& p = kwo_priv<gain_priv_t>(effp);
    p.fixed_gain = 1;
    --argc, ++argv;
    for (; argc && is_option_word(*argv); --argc, ++argv)
        if (read_letters(effp, p, *argv + 1) != ZUV_SUCCESS)
            return ZUV_EOF;

    // The flags count as 0 or 1 in the sum, so -e with -b gives 2 and is refused.
    if (p.do_equalise + p.do_balance + p.do_balance_no_clip + p.do_restore > 1) {
        kwo_effect_fail(effp)("only one of -e, -B, -b, -r may be given");
        return ZUV_EOF;
    }
    if (p.do_normalise && p.do_restore) {
        kwo_effect_fail(effp)("only one of -n, -r may be given");
        return ZUV_EOF;
    }
    if (p.do_limiter && p.make_headroom) {
        kwo_effect_fail(effp)("only one of -l, -h may be given");
        return ZUV_EOF;
    }

    if (argc) {
        char* end;
        const double db = strtod(*argv, &end);
        if (end == *argv)
            return kwo_usage(effp);
        // Text after the number, as in "3x", is refused, and so are inf and nan, which strtod
        // accepts.
        if (*end || !std::isfinite(db)) {
            kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "fixed_gain",
                                  -HUGE_VAL, HUGE_VAL);
            return kwo_usage(effp);
        }
        // Amplitude decibels: 20 gives a factor of 10, and -20 gives 0.1.
        p.fixed_gain = pow(10., db / 20);
        --argc, ++argv;
    }
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    gain_priv_t& p = kwo_priv<gain_priv_t>(effp);
    if (effp->flow == 0) {
        if (p.do_restore) {
            if (!effp->in_signal.mult || *effp->in_signal.mult >= 1) {
                kwo_effect_fail(effp)("can't reclaim headroom");
                return ZUV_EOF;
            }
            // An incoming factor of 0.5 gives 2, the most that work_out_peak_gain will raise the
            // signal before fixed_gain.
            p.reclaim = 1 / *effp->in_signal.mult;
        }
        // This is a pointer into the first instance, not a copy, so a later effect that lowers the
        // value changes what flow applies.
        effp->out_signal.mult = p.make_headroom ? &p.fixed_gain : nullptr;
        // Only per-channel statistics need one instance per channel.
        if (!p.do_equalise && !p.do_balance && !p.do_balance_no_clip)
            effp->flows = 1;
    }
    p.mult = 0;
    p.factors_ready = false;
    // Starting the extremes at 1 and -1 instead of 0 keeps the divisions by a peak finite when the
    // audio is silent.
    p.max = 1;
    p.min = -1;
    if (p.do_scan) {
        p.tmp_file = kwo_tmpfile();
        if (!p.tmp_file) {
            kwo_effect_fail(effp)("can't create temporary file: %s", strerror(errno));
            return ZUV_EOF;
        }
    }
    // With fixed_gain 2 this is 0.5 / ZUV_SAMPLE_MAX, and limit then maps 2 * ZUV_SAMPLE_MAX back
    // to ZUV_SAMPLE_MAX. Without the limiter, a whole-number factor leaves the unused low bits of
    // a sample at zero, so the input precision still holds.
    if (p.do_limiter)
        p.limiter = (1 - 1 / p.fixed_gain) * (1. / ZUV_SAMPLE_MAX);
    else if (p.fixed_gain == floor(p.fixed_gain) && !p.do_scan)
        effp->out_signal.precision = effp->in_signal.precision;
    return ZUV_SUCCESS;
}

// Soft knee that meets full scale at full-scale input: |x| is bent by its
// reciprocal so that small values pass almost unchanged.
zuv_sample_t limit(double x, double limiter)
{
    // Zero has to stay out of the reciprocals. The 0.5 goes away from zero so that the final cast,
    // which truncates, rounds to nearest.
    double y;
    if (x < 0)
        y = 1 / (1 / x - limiter) - 0.5;
    else if (x > 0)
        y = 1 / (limiter + 1 / x) + 0.5;
    else
        return 0;
    // A NaN differs from itself. It would pass both range tests below and reach the cast, where
    // its conversion to an integer is undefined.
    if (!(y == y))
        return 0;
    if (y <= ZUV_SAMPLE_MIN)
        return ZUV_SAMPLE_MIN;
    if (y >= ZUV_SAMPLE_MAX)
        return ZUV_SAMPLE_MAX;
    return (zuv_sample_t)y;
}

void apply(zuv_effect_t* effp, const gain_priv_t& p, double mult, const zuv_sample_t* in,
           zuv_sample_t* out, size_t n)
{
    // Each output depends on the input at the same index alone, so in and out may be one buffer,
    // as they are in drain. The limiter saturates without counting clips.
    if (p.do_limiter) {
        for (size_t i = 0; i < n; ++i)
            out[i] = limit(in[i] * mult, p.limiter);
    } else {
        zuv_uint64_t clips = effp->clips;
        for (size_t i = 0; i < n; ++i)
            out[i] = ZUV_ROUND_CLIP_COUNT(in[i] * mult, clips);
        effp->clips = clips;
    }
}

void gather_statistics(gain_priv_t& p, const zuv_sample_t* buf, size_t n)
{
    const bool want_rms = p.do_balance || p.do_balance_no_clip;
    // Only -B without -n has no use for peaks, since it neither checks for clipping nor scales to
    // full scale.
    const bool want_peaks = !(p.do_balance && !p.do_normalise);
    if (want_rms) {
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const double d = buf[i] * (1. / 2147483648.);
            sum += d * d;
        }
        p.rms += sum;
        p.num_samples += (int64_t)n;
    }
    if (want_peaks) {
        zuv_sample_t lo = p.min, hi = p.max;
        for (size_t i = 0; i < n; ++i) {
            lo = buf[i] < lo ? buf[i] : lo;
            hi = buf[i] > hi ? buf[i] : hi;
        }
        p.min = lo;
        p.max = hi;
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    gain_priv_t& p = kwo_priv<gain_priv_t>(effp);
    if (p.do_scan) {
        // Scanning takes the whole input block and gives out nothing until drain.
        if (fwrite(ibuf, sizeof(*ibuf), *isamp, p.tmp_file) != *isamp) {
            kwo_effect_fail(effp)("error writing temporary file: %s", strerror(errno));
            return ZUV_EOF;
        }
        gather_statistics(p, ibuf, *isamp);
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    // Stepping back by the flow number reaches the first instance, the one out_signal.mult points
    // into. The factor is fetched again for each block, so a lowered headroom takes effect at the
    // next one.
    const gain_priv_t& first = kwo_priv<gain_priv_t>(effp - effp->flow);
    apply(effp, p, first.fixed_gain, ibuf, obuf, n);
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

double channel_peak(const gain_priv_t& p)
{
    // The two ends of the sample range differ by one, so each has its own divisor and either
    // extreme gives exactly 1.
    const double lo = p.min / -2147483648., hi = p.max / 2147483647.;
    return lo > hi ? lo : hi;
}

double channel_rms(const gain_priv_t& p)
{
    return p.num_samples ? sqrt(p.rms / (double)p.num_samples) : 0;
}

// Balancing: every channel is brought to the RMS of the loudest, then, with
// -n, or with -b when that would clip, all are lowered together to fit.
void work_out_balance(zuv_effect_t* flows)
{
    const size_t n = flows->flows;
    double max_rms = 0, max_peak = 0;
    // The largest RMS must be known before any factor can be set, hence two passes. Each file is
    // rewound here because it was last written and stdio needs a reposition before reading.
    for (size_t f = 0; f < n; ++f) {
        gain_priv_t& q = kwo_priv<gain_priv_t>(&flows[f]);
        const double rms = channel_rms(q);
        max_rms = rms > max_rms ? rms : max_rms;
        rewind(q.tmp_file);
    }
    for (size_t f = 0; f < n; ++f) {
        gain_priv_t& q = kwo_priv<gain_priv_t>(&flows[f]);
        const double rms = channel_rms(q);
        // Channels with RMS 0.1 and 0.2 get factors 2 and 1. A silent channel keeps 1 rather than
        // dividing by zero.
        const double c = rms ? max_rms / rms : 1;
        q.mult = c * q.fixed_gain;
        // The peak leaves fixed_gain out, so with -n the requested level is applied on top of full
        // scale instead of being normalised away.
        const double peak = channel_peak(q) * c;
        max_peak = peak > max_peak ? peak : max_peak;
    }
    const gain_priv_t& p = kwo_priv<gain_priv_t>(flows);
    // One common divisor keeps the channels in balance: if the highest peak would be 1.25, each
    // factor is divided by 1.25.
    if (p.do_normalise || (p.do_balance_no_clip && max_peak > 1))
        for (size_t f = 0; f < n; ++f)
            kwo_priv<gain_priv_t>(&flows[f]).mult /= max_peak;
    // Marking every instance keeps the other channels from working this out again and rewinding
    // files already partly read.
    for (size_t f = 0; f < n; ++f)
        kwo_priv<gain_priv_t>(&flows[f]).factors_ready = true;
}

// Equalising: every channel's peak is raised to that of the loudest.
void work_out_equalise(zuv_effect_t* flows)
{
    const size_t n = flows->flows;
    double max_peak = 0;
    for (size_t f = 0; f < n; ++f) {
        gain_priv_t& q = kwo_priv<gain_priv_t>(&flows[f]);
        const double peak = channel_peak(q);
        max_peak = peak > max_peak ? peak : max_peak;
        // Half of the factor; the second loop supplies max_peak. Peaks of 0.25 and 0.5 end with
        // factors 2 and 1 times fixed_gain.
        q.mult = q.fixed_gain / peak;
        rewind(q.tmp_file);
    }
    for (size_t f = 0; f < n; ++f) {
        gain_priv_t& q = kwo_priv<gain_priv_t>(&flows[f]);
        q.mult *= max_peak;
        q.factors_ready = true;
    }
}

void work_out_peak_gain(zuv_effect_t* effp, gain_priv_t& p)
{
    // Each side has its own room, and the smaller gain wins: a max of 1073741824 allows about 2
    // and a min of -536870912 allows 4, so the gain is about 2.
    const double up = 2147483647. / p.max, down = -2147483648. / p.min;
    double gain = up < down ? up : down;
    // Reclaiming stops at the headroom that was made. With room for 1.5 and a reclaim of 2, 1.5 is
    // used and about 2.5 dB is reported as lost.
    if (p.do_restore) {
        if (gain < p.reclaim)
            kwo_effect_report(effp)("%.3gdB not reclaimed", 20 * log10(p.reclaim / gain));
        else
            gain = p.reclaim;
    }
    p.mult = gain * p.fixed_gain;
    p.factors_ready = true;
    rewind(p.tmp_file);
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    gain_priv_t& p = kwo_priv<gain_priv_t>(effp);
    *osamp -= *osamp % effp->in_signal.channels;
    if (!p.do_scan) {
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    if (!p.factors_ready) {
        zuv_effect_t* flows = effp - effp->flow;
        // With -e and -n together each channel is brought to full scale from its own peak, which
        // makes the peaks equal without looking at the other channels.
        if (p.do_balance || p.do_balance_no_clip)
            work_out_balance(flows);
        else if (!p.do_equalise || p.do_normalise)
            work_out_peak_gain(effp, p);
        else
            work_out_equalise(flows);
    }
    const size_t got = fread(obuf, sizeof(*obuf), *osamp, p.tmp_file);
    // A short read is normal at the end of the file, so ferror decides whether it was a failure.
    if (got != *osamp && ferror(p.tmp_file)) {
        kwo_effect_fail(effp)("error reading temporary file: %s", strerror(errno));
        *osamp = 0;
        return ZUV_EOF;
    }
    apply(effp, p, p.mult, obuf, obuf, got);
    *osamp = got;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    gain_priv_t& p = kwo_priv<gain_priv_t>(effp);
    if (p.tmp_file)
        fclose(p.tmp_file);
    p.tmp_file = nullptr;
    return ZUV_SUCCESS;
}

// norm [level] is gain -n [level].
int norm_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    if (argc > 2)
        return kwo_usage(effp);
    char normalise[] = "-n";
    // "norm -3" becomes "norm -n -3", and a bare "norm" becomes "norm -n". Argc grows by one for
    // the inserted word.
    char* args[] = {argv[0], normalise, argc > 1 ? argv[1] : nullptr, nullptr};
    return getopts(effp, argc + 1, args);
}

}  // namespace

const zuv_effect_handler_t* kwo_gain_effect_fn(void)
{
    static char* usage;
    static const zuv_effect_handler_t handler = {
        .name = "gain",
        .usage = kwo_usage_lines(&usage, s_gain_usage_lines, sizeof s_gain_usage_lines / sizeof *s_gain_usage_lines),
        .flags = ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(gain_priv_t),
    };
    return &handler;
}

const zuv_effect_handler_t* kwo_norm_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        // Everything not replaced below, including the private data size, stays that of gain.
        zuv_effect_handler_t h = *kwo_gain_effect_fn();
        h.name = "norm";
        h.usage = "[level]";
        h.getopts = norm_getopts;
        return h;
    }();
    return &handler;
}
