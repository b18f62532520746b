// sinc: Kaiser-windowed sinc low-pass, high-pass, band-pass and band-reject
// filters of any phase response, applied by FFT convolution.
#include "dsp/dft_filter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// base has to stay the first member: start passes the same effp on to the DFT filter's start, and
// the handler keeps that filter's other functions, which take this memory for their own type.
// Suffix or index 0 is the high-pass edge, 1 the low-pass edge.
struct sinc_priv_t {
    dft_filter_priv_t base;
    double att, beta, phase, Fc0, Fc1, tbw0, tbw1;
    int num_taps[2];
    zuv_bool round;
};

constexpr const char* k_usage =
    "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] [freqHP][-freqLP [-t tbw|-n taps]]";

// A dash followed by a digit or a point starts a low-pass frequency, not an option.
bool is_frequency_argument(const char* arg)
{
    return arg[0] == '-' && (isdigit((unsigned char)arg[1]) || arg[1] == '.');
}

// One pass over the options; false after a failure has been reported.
bool parse_options(zuv_effect_t* effp, kwo_getopt_t& optstate)
{
    auto& p = kwo_priv<sinc_priv_t>(effp);
    // A nonzero curpos means getopt is still inside a group of letters such as -ML, so argv[ind]
    // is not looked at yet. Otherwise an argument such as -2000 ends the pass before getopt could
    // take its 2 for an option.
    while (optstate.curpos || optstate.ind >= optstate.argc ||
           !is_frequency_argument(optstate.argv[optstate.ind])) {
        const int c = kwo_getopt(&optstate);
        if (c == -1)
            break;
        double value;
        const char* end;
        switch (c) {
        case 'r':
            p.round = zuv_true;
            break;
        case 'a':
            if (!kwo_numeric_parameter(effp, optstate.arg, "p->att", 40, 180, &p.att))
                return false;
            break;
        case 'b':
            if (!kwo_numeric_parameter(effp, optstate.arg, "p->beta", 0, 256, &p.beta))
                return false;
            break;
        case 'p':
            if (!kwo_numeric_parameter(effp, optstate.arg, "p->phase", 0, 100, &p.phase))
                return false;
            break;
        case 'M': p.phase = 0; break;
        case 'I': p.phase = 25; break;
        case 'L': p.phase = 50; break;
        case 'n':
            if (!kwo_numeric_parameter(effp, optstate.arg, "p->num_taps[1]", 11, 32767, &value))
                return false;
            p.num_taps[1] = (int)value;
            break;
        case 't':
            p.tbw1 = kwo_parse_frequency(optstate.arg, &end);
            if (p.tbw1 < 1 || *end) {
                kwo_usage(effp);
                return false;
            }
            break;
        default:
            kwo_usage(effp);
            return false;
        }
    }
    // Nonzero att means -a was given, beta >= 0 means -b. The fields survive from the first pass
    // to the second, so -t before the frequency and -n after it clash too.
    if ((p.att && p.beta >= 0) || (p.tbw1 && p.num_taps[1])) {
        kwo_usage(effp);
        return false;
    }
    return true;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<sinc_priv_t>(effp);
    p.base.filter_ptr = &p.base.filter;
    p.phase = 50;
    // Zero is a valid beta, so -1 stands for "not given".
    p.beta = -1;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+ra:b:p:MILt:n:", nullptr, kwo_getopt_flag_none, 1, &optstate);

    // The first pass's options serve both edges.
    if (!parse_options(effp, optstate))
        return ZUV_EOF;
    p.tbw0 = p.tbw1, p.num_taps[0] = p.num_taps[1];

    const char* rest = "";
    // 300-3000 sets Fc0 to 300 and Fc1 to 3000, -3000 leaves Fc0 at 0 and sets Fc1, and 300 sets
    // Fc0 alone.
    if (optstate.ind < argc) {
        rest = argv[optstate.ind++];
        if (*rest != '-')
            p.Fc0 = kwo_parse_frequency(rest, &rest);
        if (p.Fc0 >= 0 && *rest == '-')
            p.Fc1 = kwo_parse_frequency(rest + 1, &rest);
    }
    // Without a frequency there would be no filter at all.
    if (p.Fc0 < 0 || p.Fc1 < 0 || *rest || (!p.Fc0 && !p.Fc1))
        return kwo_usage(effp);

    // The second pass's serve the low-pass edge, or the only one.
    if (!parse_options(effp, optstate))
        return ZUV_EOF;
    // With a lone high-pass frequency, options written after it were parsed into slot 1 and move
    // to slot 0, where start reads them for Fc0.
    if (!p.Fc1)
        p.tbw0 = p.tbw1, p.num_taps[0] = p.num_taps[1];
    return optstate.ind != argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

// A low-pass prototype for the edge Fc Hz, or null (and no taps) when the
// edge is absent.
double* lpf(zuv_effect_t* effp, double Fn, double Fc, double tbw, int* num_taps, double att,
            double* beta, bool round)
{
    if ((Fc /= Fn) <= 0 || Fc >= 1) {
        *num_taps = 0;
        return nullptr;
    }
    att = att ? att : 120;
    const int given = *num_taps;
    // Zero taps ask for an estimate. Without -t the transition band is .05 of Fn, 1102.5 Hz at a
    // rate of 44100.
    kwo_kaiser_params(att, Fc, (tbw ? tbw / Fn : .05) * .5, beta, num_taps);
    if (!given) {
        const int estimated = *num_taps;
        // With Fc .25 and an estimate of 101, the half length 50 gives 12.5, rounded to 13; 13 /
        // .25 is 52, so the filter gets 105 taps.
        double n = std::clamp(estimated, 11, 32767);
        // Rounded so that a whole number of the pass band's cycles fits.
        if (round)
            n = 1 + 2 * std::floor(std::floor((int)(n / 2) * Fc + .5) / Fc + .5);
        *num_taps = (int)std::clamp(n, 11., 32767.);
        kwo_effect_report(effp)("num taps = %i (from %i)", *num_taps, estimated);
    }
    *num_taps |= 1;
    return kwo_make_lpf(*num_taps, Fc, *beta, 0., 1., zuv_false);
}

// Low-pass to high-pass and back: the complement about the middle tap.
void invert(double* h, int n)
{
    for (int i = 0; i < n; ++i)
        h[i] = -h[i];
    // Needs an odd n, where one tap is the centre; lpf sees to that by setting the lowest bit of
    // the count.
    h[(n - 1) / 2] += 1;
}

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<sinc_priv_t>(effp);
    dft_filter_t* f = p.base.filter_ptr;
    if (!f->num_taps) {
        const double Fn = effp->in_signal.rate * .5;
        if (p.Fc0 >= Fn || p.Fc1 >= Fn) {
            kwo_effect_fail(effp)("filter frequency must be less than sample-rate / 2");
            return ZUV_EOF;
        }
        double* h[2];
        h[0] = lpf(effp, Fn, p.Fc0, p.tbw0, &p.num_taps[0], p.att, &p.beta, p.round);
        h[1] = lpf(effp, Fn, p.Fc1, p.tbw1, &p.num_taps[1], p.att, &p.beta, p.round);
        if (h[0])
            invert(h[0], p.num_taps[0]);

        // An absent edge has 0 taps, so this picks the one that exists; on a tie, index 0.
        const int longer = p.num_taps[1] > p.num_taps[0];
        int n = p.num_taps[longer];
        if (h[0] && h[1]) {
            // Both lengths are odd, so their difference is even and the centres meet: 101 taps go
            // into 201 at offset 50, which puts tap 50 on tap 100.
            const int shorter_n = p.num_taps[!longer];
            for (int i = 0; i < shorter_n; ++i)
                h[longer][i + (n - shorter_n) / 2] += h[!longer][i];
            free(h[!longer]);
            // For 300-3000, high-pass plus low-pass gives 1 below 300, 2 between and 1 above; the
            // inversion turns the outer parts to 0 and leaves the band at magnitude 1. 3000-300
            // sums to 1, 0, 1, which is already band-reject.
            if (p.Fc0 < p.Fc1)
                invert(h[longer], n);
        }
        int post_peak;
        if (p.phase != 50)
            kwo_fir_to_phase(&h[longer], &n, &post_peak, p.phase);
        else
            post_peak = n / 2;

        // The plot replaces the audio run: ZUV_EOF ends the start here, before the filter is set.
        if (effp->global_info->plot != zuv_plot_off) {
            char title[100];
            snprintf(title, sizeof title, "ZuV effect: sinc filter freq=%g-%g", p.Fc0,
                     p.Fc1 ? p.Fc1 : Fn);
            kwo_plot_fir(h[longer], n, effp->in_signal.rate, effp->global_info->plot, title,
                         -p.beta * 10 - 25, 5.);
            free(h[longer]);
            return ZUV_EOF;
        }
        kwo_set_dft_filter(f, h[longer], n, post_peak);
    }
    return kwo_dft_filter_effect_fn()->start(effp);
}

}  // namespace

const zuv_effect_handler_t* kwo_sinc_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        // Whatever is not overwritten below stays the DFT filter's own. priv_size must cover the
        // larger struct used here.
        zuv_effect_handler_t h = *kwo_dft_filter_effect_fn();
        h.name = "sinc";
        h.usage = k_usage;
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(sinc_priv_t);
        return h;
    }();
    return &handler;
}
