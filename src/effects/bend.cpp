// bend: glides the pitch up or down by given amounts of cents over given
// time ranges, keeping the duration, with a phase vocoder: short-time
// Fourier analysis, each bin's true frequency from its phase advance, the
// bins moved by the pitch factor, and re-synthesis by overlap-add. The
// output lags the input by the analysis latency; there is no drain.
#include "zuv_i.h"

#include "dsp/dsp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// The largest analysis frame (samples); the frame grows with the rate.
constexpr int k_max_frame_length = 8192;
constexpr double k_pi = std::numbers::pi;

// One {start,cents,end} argument. Its text is kept because positions can only be turned into
// samples once the rate is known; parse() then fills in start and duration.
struct bend_t {
    char* str;  // the argument text
    zuv_uint64_t start;
    double cents;
    zuv_uint64_t duration;
};

struct bend_priv_t {
    unsigned nbends;
    bend_t* bends;
    unsigned frame_rate;
    int ovsamp;
    size_t in_pos;
    unsigned bends_pos;
    double shift;
    // Working arrays, fftFrameSize long unless said, in one block.
    float* gInFIFO;
    float* gOutFIFO;
    double* gFFTworksp;   // 2 x: interleaved real and imaginary parts
    float* gLastPhase;    // fftFrameSize / 2 + 1
    // The running synthesis phase, carried from frame to frame so that successive frames join
    // without phase jumps.
    float* gSumPhase;     // fftFrameSize / 2 + 1
    // Frames are added into the first half. The second half stays zero, so each shift to the left
    // by one hop brings zeros in at the end.
    float* gOutputAccum;  // 2 x
    float* gAnaFreq;
    float* gAnaMagn;
    float* gSynFreq;
    float* gSynMagn;
    double* window;  // the Hann window, fftFrameSize long
    long gRover;
    int fftFrameSize;
};

const char* const k_usage = "[-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}";

// The bends' positions at `rate` (end: the input length per channel); with
// no rate, only their syntax.
int parse(zuv_effect_t* effp, bool positions, zuv_rate_t rate, zuv_uint64_t end)
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    zuv_uint64_t last_seen = 0;
    for (unsigned i = 0; i < p.nbends; ++i) {
        bend_t& b = p.bends[i];
        zuv_uint64_t start = 0, stop = 0;
        const char* next =
            kwo_parseposition(rate, b.str, positions ? &start : nullptr, last_seen, end, '+');
        if (!next || *next++ != ',')
            return kwo_usage(effp);
        char* after;
        b.cents = strtod(next, &after);
        // strtod also accepts words such as inf and nan, hence the check for a finite value. A
        // bend of 0 cents is refused as well.
        if (after == next || *after++ != ',' || b.cents == 0 || !std::isfinite(b.cents))
            return kwo_usage(effp);
        next = kwo_parseposition(rate, after, positions ? &stop : nullptr, start, end, '+');
        if (!next || *next)
            return kwo_usage(effp);
        if (positions) {
            if (stop < start) {
                kwo_effect_fail(effp)("Bend %lu has negative width", (unsigned long)i + 1);
                return ZUV_EOF;
            }
            if (i && start < p.bends[i - 1].start) {
                kwo_effect_fail(effp)("Bend %lu overlaps with previous one", (unsigned long)i + 1);
                return ZUV_EOF;
            }
            b.start = start;
            b.duration = stop - start;
            last_seen = stop;
        }
    }
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    p.frame_rate = 25;
    p.ovsamp = 16;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+f:o:", nullptr, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        char* end;
        double value;
        switch (c) {
        case 'f':
            value = strtod(optstate.arg, &end);
            // The range test is written negated so that NaN, which fails every comparison, is
            // refused too. Fractions are then dropped: 25.9 becomes 25.
            if (end == optstate.arg || *end || !(value >= 10 && value <= 80)) {
                kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "p->frame_rate",
                                      10., 80.);
                return kwo_usage(effp);
            }
            p.frame_rate = (unsigned)value;
            break;
        case 'o':
            value = strtod(optstate.arg, &end);
            if (end == optstate.arg || *end || !(value >= 4 && value <= 32)) {
                kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "p->ovsamp", 4.,
                                      32.);
                return kwo_usage(effp);
            }
            p.ovsamp = (int)value;
            break;
        default:
            kwo_effect_fail(effp)("unknown option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    argc -= optstate.ind, argv += optstate.ind;
    p.nbends = (unsigned)argc;
    p.bends = argc ? kwo_valloc<bend_t>((size_t)argc) : nullptr;
    for (int i = 0; i < argc; ++i)
        p.bends[i].str = kwo_strdup(argv[i]);
    // The rate is not known yet, so this pass checks only the syntax; start() parses the same
    // texts again to get positions.
    return parse(effp, false, 0, 0);
}

void release_arrays(bend_priv_t& p)
{
    free(p.gFFTworksp);  // the block holding every array
    p.gFFTworksp = nullptr;
    p.gInFIFO = p.gOutFIFO = p.gLastPhase = p.gSumPhase = p.gOutputAccum = nullptr;
    p.gAnaFreq = p.gAnaMagn = p.gSynFreq = p.gSynMagn = nullptr;
    p.window = nullptr;
}

int start(zuv_effect_t* effp)
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    const double rate = effp->in_signal.rate;
    const double frames = floor(.5 + rate / p.frame_rate);
    // Refuses infinite, NaN or huge quotients before the conversion to long below. The exact limit
    // is tested after rounding.
    if (!(frames <= 2. * k_max_frame_length)) {
        kwo_effect_fail(effp)("a rate of %g Hz at %u frames per second needs frames above %d "
                              "samples; raise the frame rate with -f",
                              rate, p.frame_rate, k_max_frame_length);
        return ZUV_EOF;
    }
    // Rounds to a power of two, switching at one and a half times the lower one: 1535 gives 1024
    // and 1536 gives 2048. At 44100 Hz and 25 frames per second, 1764 gives 2048.
    int size = 2;
    for (long n = (long)frames; n > 2; n /= 2)
        size *= 2;
    if (size > k_max_frame_length) {
        kwo_effect_fail(effp)("a rate of %g Hz at %u frames per second needs frames of %d "
                              "samples, above the %d that bend handles; raise the frame rate with -f",
                              rate, p.frame_rate, size, k_max_frame_length);
        return ZUV_EOF;
    }
    // A hop of 0 samples would make the latency equal to the frame length, and flow() would then
    // write past the end of gInFIFO.
    if (size / p.ovsamp == 0) {
        kwo_effect_fail(effp)("frames of %d samples at a rate of %g Hz are too short for an "
                              "over-sampling of %d; lower it with -o",
                              size, rate, p.ovsamp);
        return ZUV_EOF;
    }
    p.fftFrameSize = size;

    p.shift = 1;
    const zuv_uint64_t length = effp->in_signal.length;
    const zuv_uint64_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const int parsed =
        parse(effp, true, rate, length == ZUV_UNKNOWN_LEN ? ZUV_UNKNOWN_LEN : length / channels);
    if (parsed != ZUV_SUCCESS)
        return parsed;
    p.bends_pos = 0;
    p.in_pos = 0;
    bool any = false;
    for (unsigned i = 0; i < p.nbends; ++i)
        any |= p.bends[i].duration != 0;
    if (!any)
        return ZUV_EFFECT_NULL;

    const size_t n = (size_t)size, half = n / 2 + 1;
    // The terms follow the order in which the pointers are handed out below, and must change with
    // them. The doubles come first in the block to keep them aligned. For n = 2048 there are 6144
    // doubles and 18434 floats. The zero fill makes the FIFOs start silent and the phases start at
    // 0.
    const size_t floats = n + n + half + half + 2 * n + 4 * n;
    double* block =
        static_cast<double*>(kwo_calloc(1, 3 * n * sizeof(double) + floats * sizeof(float)));
    p.gFFTworksp = block;
    p.window = block + 2 * n;
    for (size_t k = 0; k < n; ++k)
        p.window[k] = .5 - .5 * cos(2 * k_pi * (double)k / (double)n);
    float* f = reinterpret_cast<float*>(block + 3 * n);
    p.gInFIFO = f, f += n;
    p.gOutFIFO = f, f += n;
    p.gLastPhase = f, f += half;
    p.gSumPhase = f, f += half;
    p.gOutputAccum = f, f += 2 * n;
    p.gAnaFreq = f, f += n;
    p.gAnaMagn = f, f += n;
    p.gSynFreq = f, f += n;
    p.gSynMagn = f;
    p.gRover = 0;
    return ZUV_SUCCESS;
}

// The pitch factor at the current input position: the completed bends'
// product, times the raised-cosine glide of the bend in progress.
float pitch_factor(bend_priv_t& p)
{
    // At most one bend is completed per call, which means per frame; the next bend may start its
    // glide in the same call.
    if (p.bends_pos < p.nbends) {
        const bend_t* b = &p.bends[p.bends_pos];
        if (p.in_pos >= b->start + b->duration) {
            p.shift *= pow(2., b->cents / 1200);
            ++p.bends_pos;
            b = p.bends_pos < p.nbends ? &p.bends[p.bends_pos] : nullptr;
        }
        // A bend of no width is a step, taken when it is complete.
        if (b && p.in_pos >= b->start && b->duration) {
            // The glide has zero slope at both ends. Halfway through a bend of 1200 cents the
            // cosine is 0, which leaves 600 cents, a factor of about 1.414.
            const double progress = (double)(p.in_pos - b->start) / (double)b->duration;
            return (float)(p.shift * pow(2., b->cents / 1200 * (1 - cos(k_pi * progress)) / 2));
        }
    }
    return (float)p.shift;
}

// Turns the full gInFIFO into the next hop of output in gOutFIFO, then shifts the queues by one
// hop so that flow() can go on filling from the latency index.
void process_frame(bend_priv_t& p, double rate)
{
    const int n = p.fftFrameSize, h = n / 2;
    const long step = n / p.ovsamp;
    const double freq_per_bin = rate / n;
    // The phase that bin 1 advances in one hop; bin k advances k times as much. With an
    // over-sampling of 16 and a frame of 2048 this is pi / 8.
    const double expct = 2 * k_pi * (double)step / n;
    const float factor = pitch_factor(p);
    double* ws = p.gFFTworksp;

    for (int k = 0; k < n; ++k) {
        ws[2 * k] = p.gInFIFO[k] * p.window[k];
        ws[2 * k + 1] = 0;
    }
    kwo_safe_cdft(2 * n, 1, ws);

    for (int k = 0; k <= h; ++k) {
        const double re = ws[2 * k], im = -ws[2 * k + 1];
        const double magn = 2 * sqrt(re * re + im * im);
        const double phase = atan2(im, re);
        double d = phase - p.gLastPhase[k];
        p.gLastPhase[k] = (float)phase;
        d -= k * expct;
        // Wraps the deviation into -pi to pi by taking off an even multiple of pi. For 1.5 pi, q
        // is 1 and goes up to 2, leaving -0.5 pi; for -1.5 pi it goes from -1 to -2, leaving 0.5
        // pi.
        long q = (long)(d / k_pi);
        if (q >= 0)
            q += q & 1;
        else
            q -= q & 1;
        d -= k_pi * (double)q;
        // From radians per hop to a distance in bins: with an over-sampling of 16, a deviation of
        // pi / 2 is 4 bins.
        d = p.ovsamp * d / (2 * k_pi);
        p.gAnaFreq[k] = (float)(k * freq_per_bin + d * freq_per_bin);
        p.gAnaMagn[k] = (float)magn;
    }

    memset(p.gSynMagn, 0, n * sizeof(float));
    memset(p.gSynFreq, 0, n * sizeof(float));
    // Compared before the conversion, so that bins moved far beyond the top
    // (or a factor grown out of range) are dropped rather than converted.
    for (int j = 0; j <= h; ++j) {
        const float moved = (float)j * factor;
        if (moved < (float)(h + 1)) {
            const long i = (long)moved;
            // When the pitch goes down, several bins can land on one: at a factor of 0.5, bins 10
            // and 11 both reach 5. Their magnitudes add up, while the frequency kept is that of
            // the last.
            p.gSynMagn[i] += p.gAnaMagn[j];
            p.gSynFreq[i] = p.gAnaFreq[j] * factor;
        }
    }

    for (int j = 0; j <= h; ++j) {
        // The analysis in reverse: the distance from the bin's centre becomes a phase deviation
        // per hop, and the expected advance is added back.
        double d = (p.gSynFreq[j] - j * freq_per_bin) / freq_per_bin;
        d = d * 2 * k_pi / p.ovsamp + j * expct;
        p.gSumPhase[j] = (float)(p.gSumPhase[j] + d);
        ws[2 * j] = p.gSynMagn[j] * cos(p.gSumPhase[j]);
        ws[2 * j + 1] = -p.gSynMagn[j] * sin(p.gSumPhase[j]);
    }
    // Bins 0 to h fill ws up to index n + 1. The mirrored half is cleared, since only the real
    // part of the inverse transform is used below.
    for (int k = n + 2; k < 2 * n; ++k)
        ws[k] = 0;
    kwo_safe_cdft(2 * n, -1, ws);

    for (int k = 0; k < n; ++k) {
        // The window is applied a second time here, so that each frame fades out at its edges even
        // after its bins have been moved.
        p.gOutputAccum[k] =
            (float)(p.gOutputAccum[k] + 2 * p.window[k] * ws[2 * k] / (h * p.ovsamp));
    }
    memcpy(p.gOutFIFO, p.gOutputAccum, step * sizeof(float));
    memmove(p.gOutputAccum, p.gOutputAccum + step, n * sizeof(float));
    memmove(p.gInFIFO, p.gInFIFO + step, (n - step) * sizeof(float));
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    const long latency = p.fftFrameSize - p.fftFrameSize / p.ovsamp;
    // Zero can mark the first call after start() because the latency itself is never 0: with an
    // over-sampling of at least 4, a hop is at most a quarter of the frame.
    if (p.gRover == 0)
        p.gRover = latency;
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < len; ++i) {
        ++p.in_pos;
        p.gInFIFO[p.gRover] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[i], clips);
        // Reads the hop that the previous frame produced, at indices 0 to one below the hop
        // length. Until the first frame has run, these are the zeros from the allocation.
        obuf[i] = ZUV_FLOAT_32BIT_TO_SAMPLE(p.gOutFIFO[p.gRover - latency], clips);
        if (++p.gRover >= p.fftFrameSize) {
            process_frame(p, effp->in_signal.rate);
            p.gRover = latency;
        }
    }
    effp->clips = clips;
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    // A bend counts as applied only once a frame has been processed at or after its end, as
    // bends_pos moves in pitch_factor() alone.
    if (p.bends_pos != p.nbends)
        kwo_effect_warn(effp)("Input audio too short; bends not applied: %u",
                              p.nbends - p.bends_pos);
    release_arrays(p);
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    bend_priv_t& p = kwo_priv<bend_priv_t>(effp);
    // The texts are freed here and not in stop(), because start() needs them for parsing. Clearing
    // the count and the pointer makes a repeated call harmless.
    for (unsigned i = 0; i < p.nbends; ++i)
        free(p.bends[i].str);
    free(p.bends);
    p.bends = nullptr;
    p.nbends = 0;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_bend_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "bend",
        .usage = k_usage,
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(bend_priv_t),
    };
    return &handler;
}
