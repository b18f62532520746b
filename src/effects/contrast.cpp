// contrast: a loudness enhancement that bends each sample through a sine
// shaper with a touch of phase modulation.
#include "zuv_i.h"

#include <cmath>
#include <numbers>

namespace {

struct contrast_priv_t {
    double contrast;  // the enhancement / 750
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    contrast_priv_t& p = kwo_priv<contrast_priv_t>(effp);
    --argc, ++argv;
    double enhancement = 75;
    if (argc) {
        const kwo_param_t r = kwo_optional_number(effp, *argv, "contrast", 0, 100, &enhancement);
        if (r == kwo_param_bad)
            return kwo_usage(effp);
        if (r == kwo_param_taken)
            --argc, ++argv;
    }
    p.contrast = enhancement / 750;
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    const contrast_priv_t& p = kwo_priv<contrast_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    // Full scale maps to plus or minus a quarter turn.
    constexpr double to_angle = std::numbers::pi / 4294967296.0;
    for (size_t i = 0; i < len; ++i) {
        const double b = ibuf[i] * to_angle;
        obuf[i] = static_cast<zuv_sample_t>(std::sin(b + p.contrast * std::sin(4 * b)) * 2147483647);
    }
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_contrast_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "contrast",
        .usage = "[enhancement (75)]",
        .flags = 0,
        .getopts = getopts,
        .flow = flow,
        .priv_size = sizeof(contrast_priv_t),
    };
    return &handler;
}
