// deemph: the de-emphasis of audio CDs (50/15 us), a high shelf fitted to
// that response at 44100 and 48000 Hz.
#include "effects/biquad.h"

namespace {

// Sets up a biquad filter from fixed values for two sample rates and leaves the filtering itself
// to the shared biquad code. The input rate alone picks fc, width and gain in start, and a rate
// other than those two makes start fail with a message.
int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_getopts(effp, argc, argv, 0, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, kwo_biquad_no_arg,
                              "s", filter_deemph);
}

int start(zuv_effect_t* effp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    if (effp->in_signal.rate == 44100) {
        p.fc = 5283;
        p.width = 0.4845;
        p.gain = -9.477;
    } else if (effp->in_signal.rate == 48000) {
        p.fc = 5356;
        p.width = 0.479;
        p.gain = -9.62;
    } else {
        kwo_effect_fail(effp)("sample rate must be 44100 (audio-CD) or 48000 (DAT)");
        return ZUV_EOF;
    }
    // Comes last because the design must find the three values chosen above already in place.
    return kwo_biquad_design_start(effp);
}

}  // namespace

const zuv_effect_handler_t* kwo_deemph_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "deemph",
        .usage = nullptr,
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
