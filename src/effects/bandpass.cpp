// bandpass: a second-order band-pass filter with 0 dB at the centre, or
// with -c one of constant skirt gain (its peak gain is the Q).
#include "effects/biquad.h"

#include <cstring>

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    filter_t type = filter_BPF;
    if (argc > 1 && strcmp(argv[1], "-c") == 0) {
        type = filter_BPF_CSG;
        --argc, ++argv;
    }
    return kwo_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, kwo_biquad_no_arg, "hkqob", type);
}

}  // namespace

const zuv_effect_handler_t* kwo_bandpass_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "bandpass",
        .usage = "[-c] frequency width[h|k|q|o]",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
