// bandreject: a second-order notch filter.
#include "effects/biquad.h"

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, kwo_biquad_no_arg, "hkqob", filter_notch);
}

}  // namespace

const zuv_effect_handler_t* kwo_bandreject_effect_fn(void)
{
    // One constant handler is built on the first call and shared by all callers. The state of a
    // run belongs in the biquad_t whose size is given here, not in the handler.
    static const zuv_effect_handler_t handler = {
        .name = "bandreject",
        .usage = "frequency width[h|k|q|o]",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
