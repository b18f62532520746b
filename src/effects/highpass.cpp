// highpass: a second-order high-pass filter (Butterworth unless a width is
// given), or with -1 a first-order one.
#include "effects/biquad.h"

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_pass_getopts(effp, argc, argv, filter_HPF_1, filter_HPF);
}

}  // namespace

const zuv_effect_handler_t* kwo_highpass_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "highpass",
        .usage = "[-1|-2] frequency [width[q|o|h|k](0.707q)]",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
