// upsample: raises the rate by a whole factor by following every sample with
// factor - 1 zeros; the images this makes are left for a filter to remove.
#include "zuv_i.h"

#include <algorithm>

namespace {

struct upsample_priv_t {
    unsigned factor;
    unsigned zeros_owed;  // zeros of the current group not yet written
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_whole_factor_getopts(effp, argc, argv, 256, &kwo_priv<upsample_priv_t>(effp).factor);
}

int start(zuv_effect_t* effp)
{
    upsample_priv_t& p = kwo_priv<upsample_priv_t>(effp);
    effp->out_signal.rate = effp->in_signal.rate * p.factor;
    p.zeros_owed = 0;
    return p.factor == 1 ? ZUV_EFFECT_NULL : ZUV_SUCCESS;
}

// Writes the zeros still owed, as many as fit from obuf[*o].
void pay_zeros(upsample_priv_t& p, zuv_sample_t* obuf, size_t* o, size_t olen)
{
    const size_t zeros = std::min<size_t>(p.zeros_owed, olen - *o);
    std::fill_n(obuf + *o, zeros, 0);
    *o += zeros;
    p.zeros_owed -= (unsigned)zeros;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    upsample_priv_t& p = kwo_priv<upsample_priv_t>(effp);
    const size_t ilen = *isamp, olen = *osamp;
    size_t i = 0, o = 0;
    for (;;) {
        pay_zeros(p, obuf, &o, olen);
        if (o == olen || i == ilen)
            break;
        obuf[o++] = ibuf[i++];
        p.zeros_owed = p.factor - 1;
    }
    *isamp = i;
    *osamp = o;
    return ZUV_SUCCESS;
}

// The zeros after the last sample, should the output have filled before them.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    size_t o = 0;
    pay_zeros(kwo_priv<upsample_priv_t>(effp), obuf, &o, *osamp);
    *osamp = o;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_upsample_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "upsample",
        .usage = "[factor (2)]",
        .flags = ZUV_EFFECT_RATE | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .priv_size = sizeof(upsample_priv_t),
    };
    return &handler;
}
