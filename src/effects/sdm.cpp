// sdm: sigma-delta modulation of each channel to 1-bit values, with a choice
// of noise-shaping filter and, optionally, the trellis search.
#include "zuv_i.h"

#include "dsp/sdm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The longest filter name kept; the array below adds one byte for the terminator.
constexpr size_t k_name_max = 63;

// Options fill everything but sdm, which start creates and stop closes. The trellis numbers go to
// sdm_init as they stand, with no default put in here.
struct sdm_effect_t {
    sdm_t* sdm;
    bool have_filter_name;
    char filter_name[k_name_max + 1];
    uint32_t trellis_order, trellis_num, trellis_lat;
};

sdm_effect_t& priv(zuv_effect_t* effp)
{
    return kwo_priv<sdm_effect_t>(effp);
}

// The whole argument as a number in [lo, hi]; its integer part goes to out.
bool number_in(const char* arg, double lo, double hi, uint32_t& out)
{
    char* end;
    errno = 0;
    const double v = strtod(arg, &end);
    // Refuses empty text, trailing characters, infinities and NaN. The range test must come before
    // the cast, which is undefined for a double that doesn't fit.
    if (end == arg || *end || !std::isfinite(v) || v < lo || v > hi)
        return false;
    // The limits apply before the fraction is cut: with 3 to 32, "3.9" gives 3 but "32.5" is
    // refused.
    out = uint32_t(v);
    return true;
}

// Hands back the result of kwo_usage, so an option case can return it directly.
int range_fail(zuv_effect_t* effp, const char* name, double lo, double hi)
{
    kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
    return kwo_usage(effp);
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    sdm_effect_t& p = priv(effp);
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+f:t:n:l:", nullptr, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        switch (c) {
        case 'f':
            p.have_filter_name = true;
            // Cuts a longer name to 63 characters and terminates it in either case.
            snprintf(p.filter_name, sizeof p.filter_name, "%s", optstate.arg);
            break;
        case 't':
            // The field is written only when the number is accepted, so a refused argument leaves
            // it as it was.
            if (!number_in(optstate.arg, 3, 32, p.trellis_order))
                return range_fail(effp, "p->trellis_order", 3, 32);
            break;
        case 'n':
            if (!number_in(optstate.arg, 4, 32, p.trellis_num))
                return range_fail(effp, "p->trellis_num", 4, 32);
            break;
        case 'l':
            if (!number_in(optstate.arg, 100, 2048, p.trellis_lat))
                return range_fail(effp, "p->trellis_lat", 100, 2048);
            break;
        default:
            kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    // The effect takes options only; a leftover argument gets the usage.
    if (optstate.ind < argc)
        return kwo_usage(effp);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    sdm_effect_t& p = priv(effp);
    const double rate = effp->in_signal.rate;
    // Clamps before converting, since an out-of-range double to unsigned is undefined. A rate of
    // 44100.5 becomes 44100, and zero, negative or NaN becomes 0.
    const unsigned freq = rate >= 4294967295.0 ? 4294967295u : rate > 0 ? unsigned(rate) : 0;
    // A null name tells sdm_init that no -f was given.
    p.sdm = sdm_init(p.have_filter_name ? p.filter_name : nullptr, freq, p.trellis_order, p.trellis_num,
                     p.trellis_lat);
    if (!p.sdm)
        return ZUV_EOF;
    // Set only once the modulator exists, so a failed start leaves the output signal alone.
    effp->out_signal.precision = 1;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    // Both counts go through by pointer, so how much is consumed and produced is settled in
    // sdm_process.
    return sdm_process(priv(effp).sdm, ibuf, obuf, isamp, osamp);
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    return sdm_drain(priv(effp).sdm, obuf, osamp);
}

int stop(zuv_effect_t* effp)
{
    sdm_effect_t& p = priv(effp);
    sdm_close(p.sdm);
    // Cleared so that no pointer to the closed modulator remains.
    p.sdm = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_sdm_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "sdm",
        .usage = "[-f filter] [-t order] [-n num] [-l latency]\n"
                 "  -f       Noise-shaping filter\n"
                 "           Advanced options:\n"
                 "  -t       Override trellis order\n"
                 "  -n       Override number of trellis paths\n"
                 "  -l       Override trellis latency",
        .flags = ZUV_EFFECT_PRECISION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(sdm_effect_t),
    };
    return &handler;
}
