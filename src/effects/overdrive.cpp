// overdrive: soft-clipping distortion (a cubic shaper with a bias that
// brings in even harmonics), followed by a DC-blocking high-pass.
#include "zuv_i.h"

#include <cmath>

namespace {

struct overdrive_priv_t {
    double gain;    // factor
    double colour;  // bias before the shaper
    // Previous input and output of the high-pass, which treats the buffer as one run of samples.
    double last_in, last_out;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    overdrive_priv_t& p = kwo_priv<overdrive_priv_t>(effp);
    --argc, ++argv;
    double gain = 20, colour = 20;
    struct {
        const char* name;
        double* value;
    } params[] = {{"gain", &gain}, {"colour", &colour}};
    for (auto& param : params) {
        if (!argc)
            break;
        // An argument that is not taken as gain is offered to colour next; whatever is left after
        // both is a usage error.
        const kwo_param_t r = kwo_optional_number(effp, *argv, param.name, 0, 100, param.value);
        if (r == kwo_param_bad)
            return kwo_usage(effp);
        if (r == kwo_param_taken)
            --argc, ++argv;
    }
    // Decibels to a factor, so the default 20 becomes 10. Colour 20 becomes a bias of 0.1.
    p.gain = std::pow(10, gain / 20);
    p.colour = colour / 200;
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    overdrive_priv_t& p = kwo_priv<overdrive_priv_t>(effp);
    // A gain of 0 dB gives exactly 1, and the effect then drops out whatever the colour is.
    if (p.gain == 1)
        return ZUV_EFFECT_NULL;
    p.last_in = p.last_out = 0;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    overdrive_priv_t& p = kwo_priv<overdrive_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    zuv_uint64_t unreported = 0;  // clipping here is part of the sound
    for (size_t i = 0; i < len; ++i) {
        const double x = ibuf[i] * (1.0 / 2147483648.0);
        double d = x * p.gain + p.colour;
        // The cubic reaches 2/3 with zero slope at 1, so it meets the flat limits without a kink;
        // 0.6 becomes 0.528.
        d = d < -1 ? -2. / 3 : d > 1 ? 2. / 3 : d - d * d * d * (1. / 3);
        // A constant input adds no difference and the old output shrinks by 0.995 per sample, so
        // the bias dies away. last_in must be updated afterwards.
        p.last_out = p.last_out * 0.995 + (d - p.last_in);
        p.last_in = d;
        // Mixes half of the dry signal with three quarters of the shaped one.
        obuf[i] = ZUV_FLOAT_64BIT_TO_SAMPLE(x * 0.5 + p.last_out * 0.75, unreported);
    }
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_overdrive_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "overdrive",
        .usage = "[gain [colour]]",
        .flags = ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .priv_size = sizeof(overdrive_priv_t),
    };
    return &handler;
}
