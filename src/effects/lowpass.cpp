// lowpass: a second-order low-pass filter (Butterworth unless a width is
// given), or with -1 a first-order one.
#include "effects/biquad.h"

#include <cmath>
#include <cstring>

namespace {

// Sorts out the -1 and -2 options and passes the rest to the shared biquad parser, which fills in
// the state that the shared start and flow work from; -1 selects the first-order filter without a
// width, and -2 is the default.
int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    if (argc > 1 && strcmp(argv[1], "-1") == 0)
        return kwo_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, "",
                                  filter_LPF_1);
    if (argc > 1 && strcmp(argv[1], "-2") == 0)
        --argc, ++argv;
    // Set before parsing because the width argument may be left out.
    kwo_priv<biquad_t>(effp).width = std::sqrt(0.5);
    return kwo_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, kwo_biquad_no_arg, "qohk", filter_LPF);
}

}  // namespace

const zuv_effect_handler_t* kwo_lowpass_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "lowpass",
        .usage = "[-1|-2] frequency [width[q|o|h|k]](0.707q)",
        .flags = 0,
        .getopts = getopts,
        .start = kwo_biquad_design_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
