// allpass: a second-order all-pass filter (phase turns by 360 degrees
// through the band), or with -1 a first-order one and with -2 a second-order
// one of fixed width, centred on the frequency.
#include "effects/biquad.h"

#include <cstring>

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    if (argc > 1 && strcmp(argv[1], "-1") == 0)
        return kwo_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, "",
                                  filter_AP1);
    if (argc > 1 && strcmp(argv[1], "-2") == 0)
        return kwo_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, "",
                                  filter_AP2);
    return kwo_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, kwo_biquad_no_arg, "hkqo", filter_APF);
}

}  // namespace

const zuv_effect_handler_t* kwo_allpass_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "allpass",
        .usage = "frequency width[h|k|q|o]",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
