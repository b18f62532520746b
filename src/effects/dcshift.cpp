// dcshift: adds a constant offset, optionally bending the peaks on the side
// of the shift down with a limiter.
#include "zuv_i.h"

#include <cmath>
#include <cstdio>

namespace {

// Adds an offset, given as a fraction of full scale, to each sample and counts the results that
// had to be clipped. With a second argument, samples beyond a threshold on the side the shift
// moves towards take a separate limiter formula. Option parsing fixes shift and threshold, start
// clears the counters, flow picks one of the two paths by uselimiter, and stop reports how much
// was limited. Both paths treat samples alike whatever their channel.
struct dcshift_priv_t {
    double dcshift;  // fraction of full scale
    int uselimiter;
    double limiterthreshhold;  // sample units
    double limitergain;
    zuv_uint64_t limited, totalprocessed;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    dcshift_priv_t& p = kwo_priv<dcshift_priv_t>(effp);
    p.uselimiter = 0;
    p.dcshift = 1;
    if (argc < 2 || sscanf(argv[1], "%lf", &p.dcshift) != 1)
        return kwo_usage(effp);
    if (argc > 2) {
        if (sscanf(argv[2], "%lf", &p.limitergain) != 1)
            return kwo_usage(effp);
        p.uselimiter = 1;
        // The threshold follows the size of the shift, not its sign: a shift of -0.2 with a gain
        // of 0.05 gives 1 - (0.2 - 0.05) = 0.85 of full scale, which flow_limited negates for
        // downward shifts.
        p.limiterthreshhold = ZUV_SAMPLE_MAX * (1 - (std::fabs(p.dcshift) - p.limitergain));
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    dcshift_priv_t& p = kwo_priv<dcshift_priv_t>(effp);
    if (p.dcshift == 0)
        return ZUV_EFFECT_NULL;
    // Each start counts afresh, so the percentage given in stop covers a single run.
    p.limited = p.totalprocessed = 0;
    return ZUV_SUCCESS;
}

// Peaks beyond the threshold on the side of the shift are squeezed by the
// limiter's gain; the shift itself is in sample units on every path.
void flow_limited(dcshift_priv_t& p, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t len,
                  zuv_uint64_t& clips)
{
    const double threshold = p.limiterthreshhold, gain = p.limitergain;
    const double shift = p.dcshift * ZUV_SAMPLE_MAX;
    const double squeeze = gain / (ZUV_SAMPLE_MAX - threshold);
    p.totalprocessed += len;
    for (size_t i = 0; i < len; ++i) {
        double s = ibuf[i];
        if (s > threshold && p.dcshift > 0) {
            ++p.limited;
            obuf[i] = ZUV_ROUND_CLIP_COUNT((s - threshold) * squeeze + threshold + shift, clips);
        } else if (s < -threshold && p.dcshift < 0) {
            ++p.limited;
            obuf[i] = ZUV_ROUND_CLIP_COUNT((s + threshold) * squeeze - threshold + shift, clips);
        } else {
            s += shift;
            // These tests must come before the cast, because converting a double that is out of
            // range or not a number to an integer is undefined in C++. The cast truncates, where
            // the path without the limiter rounds.
            if (!(s == s)) {
                obuf[i] = 0;  // a shift that is not a number
            } else if (s > ZUV_SAMPLE_MAX) {
                ++clips;
                obuf[i] = ZUV_SAMPLE_MAX;
            } else if (s < ZUV_SAMPLE_MIN) {
                ++clips;
                obuf[i] = ZUV_SAMPLE_MIN;
            } else {
                obuf[i] = static_cast<zuv_sample_t>(s);
            }
        }
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    dcshift_priv_t& p = kwo_priv<dcshift_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    zuv_uint64_t clips = effp->clips;
    if (p.uselimiter) {
        flow_limited(p, ibuf, obuf, len, clips);
    } else {
        // A shift of 0.5 becomes 1073741824. The sum is formed in double, so it can pass the
        // 32-bit range before the macro clips it.
        const double shift = p.dcshift * 2147483648.0;
        for (size_t i = 0; i < len; ++i)
            obuf[i] = ZUV_ROUND_CLIP_COUNT(ibuf[i] + shift, clips);
    }
    effp->clips = clips;
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    const dcshift_priv_t& p = kwo_priv<dcshift_priv_t>(effp);
    // When limited is not zero, totalprocessed is not zero either, since flow_limited raises both,
    // so the division has a valid divisor.
    if (p.limited)
        kwo_effect_warn(effp)("DCSHIFT limited %lu values (%d percent).", (unsigned long)p.limited,
                              static_cast<int>(p.limited * 100.0 / p.totalprocessed));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_dcshift_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "dcshift",
        .usage = "shift [ limitergain ]\n"
                 "\tThe peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) which\n"
                 "\tis only used on peaks to prevent clipping. (default is no limiter)",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .priv_size = sizeof(dcshift_priv_t),
    };
    return &handler;
}
