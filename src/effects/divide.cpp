// divide: every channel after the first divided by the first.
#include "zuv_i.h"

#include <cstdlib>

namespace {

// Scales the later channels of each frame by the reciprocal of the first, which itself passes
// through unchanged. start allocates one held quotient per channel in the private state, flow
// refreshes it whenever the divisor is nonzero and repeats it when the divisor is zero, and stop
// frees it. Slot 0 goes unused.
struct divide_priv_t {
    zuv_sample_t* last;  // the last quotient of each channel, held over a zero divisor
};

int start(zuv_effect_t* effp)
{
    divide_priv_t& p = kwo_priv<divide_priv_t>(effp);
    p.last = kwo_valloc<zuv_sample_t>(effp->in_signal.channels);
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    divide_priv_t& p = kwo_priv<divide_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    // Only whole frames that fit both buffers are handled, so both counts report the same total.
    const size_t frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    zuv_uint64_t clips = effp->clips;
    for (size_t f = 0; f < frames; ++f, ibuf += channels, obuf += channels) {
        const zuv_sample_t divisor = ibuf[0];
        obuf[0] = divisor;
        if (divisor == 0) {
            for (size_t c = 1; c < channels; ++c)
                obuf[c] = p.last[c];
            continue;
        }
        // The divisor counts as a fraction of full scale: 2^30 is 0.5, so factor is 2 and the
        // other channels double, clipping where they overflow.
        const double factor = 1 / (divisor * (1.0 / 2147483648.0));
        for (size_t c = 1; c < channels; ++c)
            obuf[c] = p.last[c] = ZUV_ROUND_CLIP_COUNT(ibuf[c] * factor, clips);
    }
    effp->clips = clips;
    *isamp = *osamp = frames * channels;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    divide_priv_t& p = kwo_priv<divide_priv_t>(effp);
    free(p.last);
    p.last = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_divide_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "divide",
        .usage = nullptr,
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN | ZUV_EFFECT_EXPERIMENTAL,
        .start = start,
        .flow = flow,
        .stop = stop,
        .priv_size = sizeof(divide_priv_t),
    };
    return &handler;
}
