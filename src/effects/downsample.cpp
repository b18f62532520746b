// downsample: lowers the rate by a whole factor by keeping the first sample
// of every group of factor samples; anything that would alias is left for a
// filter before it to remove.
#include "zuv_i.h"

#include <algorithm>

namespace {

struct downsample_priv_t {
    unsigned factor;
    unsigned skip;  // samples of the current group still to be dropped
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_whole_factor_getopts(effp, argc, argv, 16384, &kwo_priv<downsample_priv_t>(effp).factor);
}

int start(zuv_effect_t* effp)
{
    downsample_priv_t& p = kwo_priv<downsample_priv_t>(effp);
    effp->out_signal.rate = effp->in_signal.rate / p.factor;
    p.skip = 0;
    return p.factor == 1 ? ZUV_EFFECT_NULL : ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    downsample_priv_t& p = kwo_priv<downsample_priv_t>(effp);
    const size_t ilen = *isamp, olen = *osamp;
    size_t i = std::min<size_t>(p.skip, ilen), o = 0;
    p.skip -= (unsigned)i;
    while (i < ilen && o < olen) {
        obuf[o++] = ibuf[i++];
        const size_t dropped = std::min<size_t>(p.factor - 1, ilen - i);
        i += dropped;
        p.skip = p.factor - 1 - (unsigned)dropped;
    }
    *isamp = i;
    *osamp = o;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_downsample_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "downsample",
        .usage = "[factor (2)]",
        .flags = ZUV_EFFECT_RATE | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .priv_size = sizeof(downsample_priv_t),
    };
    return &handler;
}
