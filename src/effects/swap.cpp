// swap: exchanges the channels of each pair (1 with 2, 3 with 4 ...).
#include "zuv_i.h"

#include <algorithm>

namespace {

// Reorders interleaved samples frame by frame and keeps no state between calls; with fewer than
// two channels there is no pair, so start reports a null effect instead of success.
int start(zuv_effect_t* effp)
{
    return effp->in_signal.channels < 2 ? ZUV_EFFECT_NULL : ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    const size_t channels = effp->in_signal.channels;
    // Only whole frames are handled, so a trailing partial frame is neither read nor counted: 7
    // samples of stereo give 3 frames and a count of 6.
    const size_t frames = std::min(*isamp, *osamp) / channels;
    const size_t pairs_end = channels & ~(size_t)1;  // an odd last channel stays put
    for (size_t f = 0; f < frames; ++f, ibuf += channels, obuf += channels) {
        for (size_t c = 0; c < pairs_end; c += 2) {
            obuf[c] = ibuf[c + 1];
            obuf[c + 1] = ibuf[c];
        }
        if (pairs_end < channels)
            obuf[pairs_end] = ibuf[pairs_end];
    }
    *isamp = *osamp = frames * channels;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_swap_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "swap",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .start = start,
        .flow = flow,
    };
    return &handler;
}
