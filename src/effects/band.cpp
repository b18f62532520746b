// band: a two-pole resonator around a centre frequency, with unity gain at
// the centre, or with -n scaled so that white noise keeps its power. Without
// a width the band is half the centre frequency wide.
#include "effects/biquad.h"

#include <cmath>
#include <cstring>

namespace {

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    filter_t type = filter_BPF_SPK;
    if (argc > 1 && strcmp(argv[1], "-n") == 0) {
        type = filter_BPF_SPK_N;
        --argc, ++argv;
    }
    return kwo_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, kwo_biquad_no_arg, "hkqo", type);
}

// The band-width in Hz that the width stands for.
double bandwidth_hz(const biquad_t& p)
{
    switch (p.width_type) {
    case width_Q: return p.fc / p.width;
    case width_bw_oct: return (std::pow(2., p.width) - 1) * p.fc * std::pow(2., -p.width / 2);
    default: return p.width;
    }
}

int start(zuv_effect_t* effp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    if (!kwo_biquad_below_nyquist(effp))
        return ZUV_EOF;
    if (p.width == 0)
        p.width = p.fc / 2;
    const double rate = effp->in_signal.rate;
    const double bw = bandwidth_hz(p);
    p.a0 = 1;
    p.a2 = std::exp(-2 * M_PI * bw / rate);
    p.a1 = -4 * p.a2 / (1 + p.a2) * std::cos(2 * M_PI * p.fc / rate);
    p.b0 = std::sqrt(1 - p.a1 * p.a1 / (4 * p.a2)) * (1 - p.a2);
    p.b1 = p.b2 = 0;
    double mult = 1;
    if (p.filter_type == filter_BPF_SPK_N) {
        const double b0 = std::sqrt(((1 + p.a2) * (1 + p.a2) - p.a1 * p.a1) * (1 - p.a2) / (1 + p.a2));
        mult = b0 / p.b0;
        p.b0 = b0;
    }
    return kwo_biquad_start_with_mult(effp, mult);
}

}  // namespace

const zuv_effect_handler_t* kwo_band_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "band",
        .usage = "[-n] center [width[h|k|q|o]]",
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
