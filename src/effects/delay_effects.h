// The flow and the drain of the effects that mix delayed copies of their
// input on the 24-bit scale (echo, echos, chorus), around each one's step:
// zuv_sample_t step(zuv_effect_t*, P&, T in). The input goes in scaled to 24
// bits as a T; the tail comes over one or more calls, each stopping once it
// has made as many samples as are still to come after them (P::fade_out).
#ifndef ZUV_DELAY_EFFECTS_H
#define ZUV_DELAY_EFFECTS_H

#include "zuv_i.h"

template <class P, class T, zuv_sample_t (*step)(zuv_effect_t*, P&, T)>
int kwo_delayed_mix_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                         size_t* isamp, size_t* osamp)
{
    P& p = kwo_priv<P>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    for (size_t i = 0; i < len; ++i)
        obuf[i] = step(effp, p, static_cast<T>(ibuf[i]) / 256);
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

template <class P, class T, zuv_sample_t (*step)(zuv_effect_t*, P&, T)>
int kwo_delayed_mix_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    P& p = kwo_priv<P>(effp);
    size_t done = 0;
    for (; done < *osamp && done < p.fade_out; ++done, --p.fade_out)
        obuf[done] = step(effp, p, 0);
    *osamp = done;
    return p.fade_out == 0 ? ZUV_EOF : ZUV_SUCCESS;
}

#endif
