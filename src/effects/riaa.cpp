// riaa: the playback equalisation of vinyl records, as fixed zeros and
// poles for the common rates, normalised to 0 dB at 1 kHz.
#include "effects/biquad.h"

#include <cmath>
#include <complex>

namespace {

// Holds one sample rate with the two real zeros and two real poles of a second-order section, all
// of them in the z-plane.
struct riaa_design_t {
    double rate;
    double zeros[2];
    double poles[2];
};

const riaa_design_t k_designs[] = {
    {44100, {-0.2014898, 0.923382}, {0.7083149, 0.9924091}},
    {48000, {-0.1766069, 0.932159}, {0.7396325, 0.993133}},
    {88200, {-0.1168735, 0.9648312}, {0.8590646, 0.9964002}},
    {96000, {-0.1141486, 0.9676817}, {0.8699137, 0.9966946}},
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return kwo_biquad_getopts(effp, argc, argv, 0, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, kwo_biquad_no_arg,
                              "", filter_riaa);
}

// |H| at w radians per sample.
double magnitude(const biquad_t& p, double w)
{
    // Despite its name, z holds z^-1, a point on the unit circle at angle -w, so both polynomials
    // run in rising powers of the delay.
    const std::complex<double> z = std::polar(1., -w);
    return std::abs((p.b0 + z * (p.b1 + z * p.b2)) / (p.a0 + z * (p.a1 + z * p.a2)));
}

int start(zuv_effect_t* effp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    const riaa_design_t* design = nullptr;
    // Rates match exactly or not at all, as the coefficients hold for one rate only.
    for (const riaa_design_t& d : k_designs)
        if (effp->in_signal.rate == d.rate)
            design = &d;
    if (!design) {
        kwo_effect_fail(effp)("Sample rate must be 44.1k, 48k, 88.2k, or 96k");
        return ZUV_EOF;
    }
    const double z0 = design->zeros[0], z1 = design->zeros[1];
    const double p0 = design->poles[0], p1 = design->poles[1];
    // Multiplies out (1 - z0 z^-1)(1 - z1 z^-1), and the same for the poles. At 44100 this gives
    // b1 = -0.7218922 and a1 = -1.700724.
    p.b0 = 1, p.b1 = -(z0 + z1), p.b2 = z0 * z1;
    p.a0 = 1, p.a1 = -(p0 + p1), p.a2 = p0 * p1;

    const double gain_1k = magnitude(p, 2 * M_PI * 1000 / effp->in_signal.rate);
    // Scaling just the numerator scales the whole response, so the gain at 1 kHz becomes 1 and a0
    // stays 1.
    p.b0 /= gain_1k, p.b1 /= gain_1k, p.b2 /= gain_1k;
    // At zero frequency z^-1 is 1, so each polynomial is the sum of its coefficients.
    const double dc_gain = (p.b0 + p.b1 + p.b2) / (p.a0 + p.a1 + p.a2);
    kwo_effect_debug(effp)("gain=%f", 20 * std::log10(dc_gain));
    return kwo_biquad_start_with_mult(effp, dc_gain);
}

}  // namespace

const zuv_effect_handler_t* kwo_riaa_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "riaa",
        .usage = nullptr,
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
