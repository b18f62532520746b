// speed: plays the audio faster or slower by relabelling its rate; the
// samples pass unchanged, and the rate conversion added before the output
// brings them to the output's rate, so speed and pitch change together.
#include "zuv_i.h"

#include <cmath>
#include <cstdio>

namespace {

struct speed_priv_t {
    double factor;
};

// A plain factor ("2", "0.5") or a shift in cents ("-1200c").
int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    speed_priv_t& p = kwo_priv<speed_priv_t>(effp);
    if (argc != 2)
        return kwo_usage(effp);
    char unit = 0, trailing = 0;
    double value;
    const int fields = sscanf(argv[1], "%lf%c %c", &value, &unit, &trailing);
    if (fields == 1 && value > 0)
        p.factor = value;
    else if (fields == 2 && unit == 'c')
        p.factor = pow(2., value / 1200);
    else
        return kwo_usage(effp);
    // A shift of some hundred thousand cents, or "inf", is no factor to play at.
    if (!std::isfinite(p.factor) || p.factor <= 0)
        return kwo_usage(effp);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    const speed_priv_t& p = kwo_priv<speed_priv_t>(effp);
    if (p.factor == 1)
        return ZUV_EFFECT_NULL;
    const double rate = effp->in_signal.rate * p.factor;
    if (!std::isfinite(rate) || rate <= 0) {
        kwo_effect_fail(effp)("a rate of %g Hz sped up by %g is no rate", effp->in_signal.rate,
                              p.factor);
        return ZUV_EOF;
    }
    effp->out_signal.rate = rate;
    effp->out_signal.length = effp->in_signal.length;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_speed_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "speed",
        .usage = "factor[c]",
        .flags = ZUV_EFFECT_RATE | ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL |
                 ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .priv_size = sizeof(speed_priv_t),
    };
    return &handler;
}
