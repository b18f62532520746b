// earwax: a fixed 64-tap filter over interleaved CD-audio stereo that moves
// the sound stage from inside the head to in front of the listener, for
// listening on headphones.
#include "zuv_i.h"

#include <cstring>

namespace {

constexpr int k_taps = 64;

// The taps alternate between the two channels, as the filter runs over the
// interleaved samples.
constexpr int filt[k_taps] = {
    4,   -6,  4,   -11, -1,  -5,  3,   3,   -2, 5,  -5, 0,   9,   1,   6,  3,
    -4,  -1,  -5,  -3,  -2,  -5,  -7,  1,   6,  -7, 30, -29, 12,  -3,  -11, 4,
    -3,  7,   -20, 23,  2,   0,   1,   -6,  -14, -5, 15, -18, 6,   7,   15, -10,
    -14, 22,  -7,  -2,  -4,  9,   6,   -12, 6,  -6, 0,  -11, 0,   -5,  4,  0,
};

struct earwax_priv_t {
    zuv_sample_t tap[k_taps];  // input / 64, newest first
};

int start(zuv_effect_t* effp)
{
    earwax_priv_t& p = kwo_priv<earwax_priv_t>(effp);
    if (effp->in_signal.rate != 44100 || effp->in_signal.channels != 2) {
        kwo_effect_fail(effp)("works only with stereo audio sampled at 44100Hz (i.e. CDDA)");
        return ZUV_EOF;
    }
    memset(p.tap, 0, sizeof p.tap);
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.6025595860743577;  // -4.4 dB
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    earwax_priv_t& p = kwo_priv<earwax_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < len; ++i) {
        memmove(p.tap + 1, p.tap, (k_taps - 1) * sizeof *p.tap);
        p.tap[0] = ibuf[i] / 64;
        // Products of at most 2^25 x 30 fit an int; their sum may not.
        double sum = 0;
        for (int t = 0; t < k_taps; ++t)
            sum += p.tap[t] * filt[t];
        obuf[i] = ZUV_ROUND_CLIP_COUNT(sum, clips);
    }
    effp->clips = clips;
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_earwax_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "earwax",
        .usage = nullptr,
        .flags = ZUV_EFFECT_MULTICHANNEL,
        .start = start,
        .flow = flow,
        .priv_size = sizeof(earwax_priv_t),
    };
    return &handler;
}
