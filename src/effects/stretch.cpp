// stretch: changes the duration by a factor without changing the pitch, by
// cutting the input into overlapping segments and laying them out at a
// different spacing with linear cross-fades. One instance per channel.
#include "zuv_i.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Samples a segment may hold; far beyond any window at any audio rate.
constexpr double k_max_segment = 1 << 24;

// In input_state ibuf still needs samples; in output_state a finished stretch of obuf is waiting
// to be written out.
enum stretch_status_t { input_state, output_state };

struct stretch_priv_t {
    // window is in milliseconds; shift and fading are fractions of a segment, which start turns
    // into sample counts.
    double factor, window, shift, fading;
    stretch_status_t state;
    size_t segment;  // samples per segment
    size_t index;    // fill level of ibuf
    zuv_sample_t* ibuf;
    size_t ishift;   // input advance per segment
    size_t oindex;   // read position in obuf
    // A running sum in which successive segments overlap, kept in double and clipped only on the
    // way out.
    double* obuf;
    size_t oshift;   // output advance per segment
    size_t overlap;  // cross-fade length
    double* fade_coefs;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    stretch_priv_t& p = kwo_priv<stretch_priv_t>(effp);
    --argc, ++argv;
    p.factor = 1;
    p.window = 20;
    if (argc > 0 && sscanf(argv[0], "%lf", &p.factor) != 1) {
        kwo_effect_fail(effp)("error while parsing factor");
        return kwo_usage(effp);
    }
    // A factor that is no positive number lays the output out nowhere.
    if (!(p.factor > 0) || !std::isfinite(p.factor)) {
        kwo_effect_fail(effp)("the factor must be a positive number");
        return kwo_usage(effp);
    }
    if (argc > 1 && sscanf(argv[1], "%lf", &p.window) != 1) {
        kwo_effect_fail(effp)("error while parsing window size");
        return kwo_usage(effp);
    }
    // Only the first letter is looked at, and linear is the one fade accepted.
    if (argc > 2 && argv[2][0] != 'l' && argv[2][0] != 'L') {
        kwo_effect_fail(effp)("error while parsing fade type");
        return kwo_usage(effp);
    }
    // Up to factor 1 the input segments follow one another without overlap; above it they are laid
    // out 0.8 of a segment apart.
    p.shift = p.factor <= 1 ? 1 : 0.8;
    if (argc > 3 && sscanf(argv[3], "%lf", &p.shift) != 1) {
        kwo_effect_fail(effp)("error while parsing shift ratio");
        return kwo_usage(effp);
    }
    // The self-comparison catches NaN, which sscanf accepts and which passes both range tests.
    if (p.shift > 1 || p.shift <= 0 || p.shift != p.shift) {
        kwo_effect_fail(effp)("error with shift ratio value");
        return kwo_usage(effp);
    }
    // By default the fade covers what neighbouring output segments share, up to half a segment:
    // factor 2 gives 1 - 0.8 = 0.2, while factor 0.25 gives 0.75, cut to 0.5.
    p.fading = p.factor < 1 ? 1 - p.factor * p.shift : 1 - p.shift;
    if (p.fading > 0.5)
        p.fading = 0.5;
    if (argc > 4 && sscanf(argv[4], "%lf", &p.fading) != 1) {
        kwo_effect_fail(effp)("error while parsing fading ratio");
        return kwo_usage(effp);
    }
    // At most half a segment, so that the fade-in and fade-out in combine never overlap within one
    // segment.
    if (p.fading > 0.5 || p.fading < 0 || p.fading != p.fading) {
        kwo_effect_fail(effp)("error with fading ratio value");
        return kwo_usage(effp);
    }
    return ZUV_SUCCESS;
}

void release(stretch_priv_t& p)
{
    free(p.ibuf);
    free(p.obuf);
    free(p.fade_coefs);
    p.ibuf = nullptr;
    p.obuf = nullptr;
    p.fade_coefs = nullptr;
}

int start(zuv_effect_t* effp)
{
    stretch_priv_t& p = kwo_priv<stretch_priv_t>(effp);
    if (p.factor == 1)
        return ZUV_EFFECT_NULL;
    p.state = input_state;
    const double segment = 0.001 * effp->in_signal.rate * p.window;
    if (segment >= k_max_segment) {
        kwo_effect_fail(effp)("a window of %g ms at %g Hz is too long", p.window,
                              effp->in_signal.rate);
        return ZUV_EOF;
    }
    // A negative or NaN window also ends up as 0 here, because converting such a value to size_t
    // is undefined; the progress check below then refuses it.
    p.segment = segment >= 1 ? (size_t)segment : 0;
    // Input starts halfway into the segment and reading starts at the same place in obuf, so the
    // output begins with the first input sample, not with the half segment before it.
    p.index = p.oindex = p.segment / 2;
    // The ratio of oshift to ishift is the factor, apart from truncation. With 960 samples per
    // segment, factor 0.5 gives 960 in and 480 out; factor 2 gives 384 in and 768 out. Neither may
    // exceed the segment, since flow subtracts both from it.
    if (p.factor < 1) {
        p.ishift = (size_t)(p.shift * (double)p.segment);
        p.oshift = (size_t)(p.factor * (double)p.ishift);
    } else {
        p.oshift = (size_t)((double)p.segment * p.shift);
        const double ishift = (double)p.oshift / p.factor;
        p.ishift = ishift < (double)p.segment ? (size_t)ishift : p.segment;
    }
    p.overlap = (size_t)((double)p.segment * p.fading);
    // Segments that hold nothing, or that advance by nothing, make no progress.
    if (p.segment == 0 || p.ishift == 0 || p.oshift == 0) {
        kwo_effect_fail(effp)("a window of %g ms at %g Hz gives segments of %zu samples that "
                              "advance by %zu in and %zu out: nothing would progress",
                              p.window, effp->in_signal.rate, p.segment, p.ishift, p.oshift);
        return ZUV_EOF;
    }
    p.ibuf = kwo_valloc<zuv_sample_t>(p.segment);
    p.obuf = kwo_valloc<double>(p.segment);
    p.fade_coefs = kwo_valloc<double>(p.overlap ? p.overlap : 1);
    // The ramp falls from 1 to 0, for example 1, 0.5, 0 for an overlap of 3. A single coefficient
    // would divide by zero.
    if (p.overlap == 1)
        p.fade_coefs[0] = 1;
    else
        for (size_t i = 0; i < p.overlap; ++i)
            p.fade_coefs[i] = (double)(p.overlap - 1 - i) / (double)(p.overlap - 1);
    kwo_effect_debug(effp)("start: (factor=%g segment=%g shift=%g overlap=%g)\nstate=%d\n"
                           "segment=%lu\nindex=%lu\nishift=%lu\noindex=%lu\noshift=%lu\n"
                           "overlap=%lu",
                           p.factor, p.window, p.shift, p.fading, (int)p.state,
                           (unsigned long)p.segment, (unsigned long)p.index,
                           (unsigned long)p.ishift, (unsigned long)p.oindex,
                           (unsigned long)p.oshift, (unsigned long)p.overlap);
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// Adds ibuf into obuf, fading in over the first overlap samples and out
// over the last.
void combine(stretch_priv_t& p)
{
    // Reading the ramp backwards gives the fade-in. In the last loop overlap + i is at least
    // segment, so the unsigned index runs from 0 without wrapping.
    const size_t overlap = p.overlap, segment = p.segment;
    size_t i = 0;
    for (; i < overlap; ++i)
        p.obuf[i] += p.fade_coefs[overlap - 1 - i] * p.ibuf[i];
    for (; i < segment - overlap; ++i)
        p.obuf[i] += p.ibuf[i];
    for (; i < segment; ++i)
        p.obuf[i] += p.fade_coefs[overlap + i - segment] * p.ibuf[i];
}

zuv_sample_t to_sample(double value, zuv_uint64_t& clips)
{
    // Rounding to float can turn values just under full scale into exactly 2147483648, which does
    // not fit a sample; that case returns the maximum without counting as a clip.
    const float f = (float)value;
    if (f > 2147483648.f) {
        ++clips;
        return ZUV_SAMPLE_MAX;
    }
    if (f < -2147483648.f) {
        ++clips;
        return ZUV_SAMPLE_MIN;
    }
    if (f == 2147483648.f)
        return ZUV_SAMPLE_MAX;
    // NaN fails every comparison above, and converting it to an integer is undefined.
    if (f != f)
        return 0;
    return (zuv_sample_t)f;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    stretch_priv_t& p = kwo_priv<stretch_priv_t>(effp);
    size_t iindex = 0, oindex = 0;
    zuv_uint64_t clips = effp->clips;
    while (iindex < *isamp && oindex < *osamp) {
        if (p.state == input_state) {
            // Takes what the segment lacks or what the caller has left, so a segment can fill over
            // several calls.
            size_t n = p.segment - p.index;
            if (n > *isamp - iindex)
                n = *isamp - iindex;
            memcpy(p.ibuf + p.index, ibuf + iindex, n * sizeof(zuv_sample_t));
            iindex += n;
            p.index += n;
            if (p.index == p.segment) {
                combine(p);
                // Keeps the input that the next segment shares with this one; index drops by the
                // same amount to stay the fill level.
                memmove(p.ibuf, p.ibuf + p.ishift, (p.segment - p.ishift) * sizeof(zuv_sample_t));
                p.index -= p.ishift;
                p.state = output_state;
            }
        }
        if (p.state == output_state) {
            // Only the first oshift samples are final, as the next segment is added from there on.
            while (p.oindex < p.oshift && oindex < *osamp)
                obuf[oindex++] = to_sample(p.obuf[p.oindex++], clips);
            // If the output is full the shift waits for the next call, with the state unchanged.
            if (p.oindex >= p.oshift && oindex < *osamp) {
                p.oindex -= p.oshift;
                memmove(p.obuf, p.obuf + p.oshift, (p.segment - p.oshift) * sizeof(double));
                // combine adds to what is there, so the space that moves in must be silent.
                memset(p.obuf + p.segment - p.oshift, 0, p.oshift * sizeof(double));
                p.state = input_state;
            }
        }
    }
    effp->clips = clips;
    *isamp = iindex;
    *osamp = oindex;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    stretch_priv_t& p = kwo_priv<stretch_priv_t>(effp);
    // Pads the unfinished segment with silence and adds it once; the state change keeps a repeated
    // call from adding it again.
    if (p.state == input_state) {
        memset(p.ibuf + p.index, 0, (p.segment - p.index) * sizeof(zuv_sample_t));
        combine(p);
        p.state = output_state;
    }
    size_t oindex = 0;
    zuv_uint64_t clips = effp->clips;
    // Stops at the fill level, since what lies beyond it in the last segment is padding.
    while (p.oindex < p.index && oindex < *osamp)
        obuf[oindex++] = to_sample(p.obuf[p.oindex++], clips);
    effp->clips = clips;
    *osamp = oindex;
    return p.oindex >= p.index ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    release(kwo_priv<stretch_priv_t>(effp));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_stretch_effect_fn(void)
{
    // Static, because the caller gets a pointer to it; what differs between channels lives in the
    // private data.
    static const zuv_effect_handler_t handler = {
        .name = "stretch",
        .usage = "factor [window fade shift fading]\n"
                 "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
                 "       (defaults: 1.0 20 lin ...)",
        .flags = ZUV_EFFECT_LENGTH,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(stretch_priv_t),
    };
    return &handler;
}
