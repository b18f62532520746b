// hilbert: a 90-degree phase shifter, the Blackman-windowed ideal Hilbert
// transformer, applied by FFT convolution.
#include "dsp/dft_filter.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// Designs an odd-length, antisymmetric impulse response and leaves the filtering to the DFT filter
// effect, whose handler is copied with a few entries replaced. The private data begins with that
// effect's own, so its methods find their state where they expect it. Getopts must point
// filter_ptr at the filter before start looks there for an existing design.
struct hilbert_priv_t {
    dft_filter_priv_t base;
    int taps;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<hilbert_priv_t>(effp);
    p.base.filter_ptr = &p.base.filter;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+n:", nullptr, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        double value;
        switch (c) {
        case 'n':
            if (!kwo_numeric_parameter(effp, optstate.arg, "p->taps", 3, 32767, &value))
                return kwo_usage(effp);
            p.taps = (int)value;
            break;
        default:
            kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    // An odd length has a middle tap, which makes the delay a whole number of samples. Zero means
    // that start chooses the length.
    if (p.taps && p.taps % 2 == 0) {
        kwo_effect_fail(effp)("only filters with an odd number of taps are supported");
        return ZUV_EOF;
    }
    return optstate.ind != argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<hilbert_priv_t>(effp);
    dft_filter_t* f = p.base.filter_ptr;
    if (!f->num_taps) {
        if (!p.taps) {
            // A rate so high that no allowed length serves it.
            const double wanted = effp->in_signal.rate / 76.5 + 2;
            // At 44100 Hz this gives 578, made odd as 579. The cap is applied before the cast so
            // that a huge rate cannot overflow the int; it then becomes 32769 and is refused
            // below.
            p.taps = wanted < 32768 ? (int)wanted : 32768;
            p.taps += 1 - (p.taps % 2);
            if (p.taps > 32767) {
                kwo_effect_fail(effp)("rate too high for the default number of taps; give -n");
                return ZUV_EOF;
            }
            kwo_effect_debug(effp)("choosing number of taps = %d (override with -n)", p.taps);
        }
        double* h = kwo_valloc<double>(p.taps);
        const int half = p.taps / 2;
        for (int i = 0; i < p.taps; ++i) {
            // Negative odd k leaves a remainder of -1, which also counts as true, so both sides
            // are filled with opposite signs.
            const int k = i - half;
            // 2 / (k pi) for odd k, 0 for even k (and the middle).
            h[i] = k % 2 ? 2 / (k * std::numbers::pi) : 0.;
        }
        kwo_apply_blackman(h, p.taps, .16);
        if (effp->global_info->plot != zuv_plot_off) {
            char title[100];
            snprintf(title, sizeof title, "ZuV effect: hilbert (%d taps)", p.taps);
            kwo_plot_fir(h, p.taps, effp->in_signal.rate, effp->global_info->plot, title, -20., 5.);
            // A plot ends the effect here, before the filter is given the response.
            free(h);
            return ZUV_EOF;
        }
        kwo_set_dft_filter(f, h, p.taps, p.taps >> 1);
    }
    return kwo_dft_filter_effect_fn()->start(effp);
}

}  // namespace

const zuv_effect_handler_t* kwo_hilbert_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_dft_filter_effect_fn();
        h.name = "hilbert";
        h.usage = "[-n taps]";
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(hilbert_priv_t);
        return h;
    }();
    return &handler;
}
