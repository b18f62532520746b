// equalizer: a peaking filter that boosts or cuts a band around a frequency.
#include "effects/biquad.h"

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_getopts(effp, argc, argv, 3, 3, 0, 1, 2, "qohk", filter_peakingEQ);
}

}  // namespace

const zuv_effect_handler_t* kwo_equalizer_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "equalizer",
        .usage = "frequency width[q|o|h|k] gain",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
