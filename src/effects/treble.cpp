// treble: boosts or cuts the high frequencies with a shelving filter.
#include "effects/biquad.h"

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_shelf_getopts(effp, argc, argv, 3000, filter_highShelf);
}

}  // namespace

const zuv_effect_handler_t* kwo_treble_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "treble",
        .usage = "gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
