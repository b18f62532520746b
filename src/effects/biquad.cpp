// The biquad base: the argument parser, the cookbook designs, the plot
// scripts and the per-channel difference equation that the filter effects
// share, and the raw `biquad` effect that takes its six coefficients as
// given.
#include "effects/biquad.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Suffix letters in the order of width_t.
constexpr char k_width_letters[] = "hkboqs";

// The width's meaning as the plot titles give it, in the order of width_t.
const char* const k_width_names[] = {
    "band-width(Hz)", "band-width(kHz)", "band-width(Hz, no warp)", "band-width(octaves)", "Q", "slope",
};

// Positions count from 0 once the effect name is dropped, so with one argument left, position 1 is
// absent and its field keeps the value set beforehand.
bool has_arg(int argc, int pos)
{
    return pos != kwo_biquad_no_arg && pos < argc;
}

// Writes *fc only on success, so a refused text leaves the record's frequency as it was.
bool read_frequency(const char* text, double* fc)
{
    const char* end;
    const double value = kwo_parse_frequency(text, &end);
    // The negated comparison turns away NaN along with zero and negative values, and a nonzero
    // *end means text was left over after the number.
    if (!(value > 0) || *end)
        return false;
    *fc = value;
    return true;
}

// A positive number with at most one suffix letter, which replaces *letter.
bool read_width(const char* text, double* width, char* letter)
{
    char trailing;
    double value;
    char suffix = *letter;
    // "2" yields one item and the default letter stays, "2q" yields two, and "2q x" yields three
    // and is refused. In "2 " the blank itself becomes the suffix, which the caller then fails to
    // find among its allowed letters.
    const int items = sscanf(text, "%lf%c %c", &value, &suffix, &trailing);
    if (items < 1 || items > 2 || !(value > 0) || !std::isfinite(value))
        return false;
    *width = value;
    *letter = suffix;
    return true;
}

// A plain finite number, white space around it allowed.
bool read_number(const char* text, double* value)
{
    char trailing;
    // The blank before %c skips white space, so a result of 1 means that nothing but white space
    // follows the number. *value may already be overwritten when the text is refused.
    return sscanf(text, "%lf %c", value, &trailing) == 1 && std::isfinite(*value);
}

// alpha of the cookbook formulas: the width given as whatever unit it is in.
double alpha_of(const biquad_t& p, double w0, double A, double rate)
{
    // The Q, slope and octave cases divide by the width or scale with it; returning early keeps a
    // width of 0 from reaching a division. The parser refuses a typed 0, so this is a width nobody
    // gave.
    if (p.width == 0)
        return 0;
    const double s = std::sin(w0);
    switch (p.width_type) {
    // With the slope at most 1, the term 1 / width - 1 is not negative and the root stays real. A
    // slope of 1 leaves s / 2 * sqrt(2), the same alpha as a Q of 0.7071.
    case width_slope: return s / 2 * std::sqrt((1 / p.width - 1) * (A + 1 / A) + 2);
    case width_Q: return s / (2 * p.width);
    // The factor w0 / s makes up for the frequency warping of the digital design. At low
    // frequencies it is close to 1, and one octave then gives about 0.354 * s, a Q near 1.41.
    case width_bw_oct: return s * std::sinh(M_LN2 / 2 * p.width * w0 / s);
    // The centre frequency plays no part here: 4800 Hz at a rate of 48000 gives tan(0.314), about
    // 0.325, wherever the filter sits.
    case width_bw_old: return std::tan(M_PI * p.width / rate);
    // This is the Q case with Q = fc / width: 500 Hz around 1000 Hz is a Q of 2, and both forms
    // give s / 4.
    case width_bw_Hz: return s * p.width / (2 * p.fc);
    case width_bw_kHz: break;  // turned into Hz while parsing
    }
    return 0;
}

// Takes the numerator first and leaves a0 undivided; kwo_biquad_start does the scaling, so designs
// can be written in their plain form.
void set_coefs(biquad_t& p, double b0, double b1, double b2, double a0, double a1, double a2)
{
    p.b0 = b0, p.b1 = b1, p.b2 = b2;
    p.a0 = a0, p.a1 = a1, p.a2 = a2;
}

// At 0 Hz the coefficient sums come to 4 * A * A * (1 - c) over 4 * (1 - c), a gain of A squared,
// while at half the rate the gain is 1. Since A is 10^(gain/40), A squared is the full gain asked
// for.
void design_low_shelf(biquad_t& p, double A, double c, double alpha)
{
    const double root = 2 * std::sqrt(A) * alpha;
    set_coefs(p, A * ((A + 1) - (A - 1) * c + root), 2 * A * ((A - 1) - (A + 1) * c),
              A * ((A + 1) - (A - 1) * c - root), (A + 1) + (A - 1) * c + root, -2 * ((A - 1) + (A + 1) * c),
              (A + 1) + (A - 1) * c - root);
}

// The mirror image of the low shelf: the sign of c is turned round, as are those of b1 and a1, so
// the gain is 1 at 0 Hz and A squared at half the rate.
void design_high_shelf(biquad_t& p, double A, double c, double alpha)
{
    const double root = 2 * std::sqrt(A) * alpha;
    set_coefs(p, A * ((A + 1) + (A - 1) * c + root), -2 * A * ((A - 1) + (A + 1) * c),
              A * ((A + 1) + (A - 1) * c - root), (A + 1) - (A - 1) * c + root, 2 * ((A - 1) - (A + 1) * c),
              (A + 1) - (A - 1) * c - root);
}

// For these types A = 1 makes numerator and denominator equal, so the filter would pass its input
// unchanged. filter_deemph shares the high-shelf formula but is not listed, so it is not dropped
// at 0 dB.
bool is_shelf_or_peak(filter_t type)
{
    return type == filter_peakingEQ || type == filter_lowShelf || type == filter_highShelf;
}

// Meant for coefficients already divided by a0: an a0 of 0 shows up here as infinity or NaN. a0
// itself is not looked at because the difference equation does not use it.
bool coefs_usable(const biquad_t& p)
{
    for (double c : {p.b0, p.b1, p.b2, p.a1, p.a2})
        if (!std::isfinite(c))
            return false;
    return true;
}

// Expects divided coefficients, since each script writes the leading denominator term as a plain
// 1. The title shows a width typed in kHz as Hz, because the parser has converted it by then.
void print_plot(zuv_effect_t* effp, const biquad_t& p)
{
    const double rate = effp->in_signal.rate;
    const char* name = effp->handler.name;
    const char* width_name = k_width_names[p.width_type];
    switch (effp->global_info->plot) {
    case zuv_plot_off: break;
    case zuv_plot_octave:
        printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
               "Fs=%g;minF=10;maxF=Fs/2;\n"
               "sweepF=logspace(log10(minF),log10(maxF),200);\n"
               "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
               "semilogx(w,20*log10(h))\n"
               "title('ZuV effect: %s gain=%g frequency=%g %s=%g (rate=%g)')\n"
               "xlabel('Frequency (Hz)')\n"
               "ylabel('Amplitude Response (dB)')\n"
               "axis([minF maxF -35 25])\n"
               "grid on\n"
               "disp('Hit return to continue')\n"
               "pause\n",
               rate, p.b0, p.b1, p.b2, p.a1, p.a2, name, p.gain, p.fc, width_name, p.width, rate);
        break;
    case zuv_plot_gnuplot:
        // H(f) is the magnitude of the transfer function on the unit circle, with the squared sums
        // multiplied out into cosines of one and two times the angle f*o, so gnuplot needs no
        // complex arithmetic.
        printf("# gnuplot file\n"
               "set title 'ZuV effect: %s gain=%g frequency=%g %s=%g (rate=%g)'\n"
               "set xlabel 'Frequency (Hz)'\n"
               "set ylabel 'Amplitude Response (dB)'\n"
               "Fs=%g\n"
               "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n"
               "o=2*pi/Fs\n"
               "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
               "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
               "set logscale x\n"
               "set samples 250\n"
               "set grid xtics ytics\n"
               "set key off\n"
               "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
               "pause -1 'Hit return to continue'\n",
               name, p.gain, p.fc, width_name, p.width, rate, rate, p.b0, p.b1, p.b2, p.a1, p.a2);
        break;
    case zuv_plot_data:
        printf("# ZuV effect: %s gain=%g frequency=%g %s=%g (rate=%g)\n"
               "# IIR filter\n"
               "# rate: %g\n"
               "# name: b\n"
               "# type: matrix\n"
               "# rows: 3\n"
               "# columns: 1\n"
               "%24.16e\n%24.16e\n%24.16e\n"
               "# name: a\n"
               "# type: matrix\n"
               "# rows: 3\n"
               "# columns: 1\n"
               "%24.16e\n%24.16e\n%24.16e\n",
               name, p.gain, p.fc, width_name, p.width, rate, rate, p.b0, p.b1, p.b2, 1., p.a1, p.a2);
        break;
    }
    // Pushes the script out of the stdio buffer before start returns its ZUV_EOF.
    fflush(stdout);
}

}  // namespace

// Works in place on the record: callers store their defaults first, and only arguments that are
// present replace them. A text is checked in full before the width type is settled, because the
// suffix decides how the width is read.
int kwo_biquad_getopts(zuv_effect_t* effp, int argc, char* argv[], int min_args, int max_args, int fc_pos,
                       int width_pos, int gain_pos, const char* allowed_width_types, filter_t filter_type)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    --argc, ++argv;
    p.filter_type = filter_type;
    if (argc < min_args || argc > max_args)
        return kwo_usage(effp);
    if (has_arg(argc, fc_pos) && !read_frequency(argv[fc_pos], &p.fc))
        return kwo_usage(effp);
    // The first allowed letter also gives the unit of a width the caller preset, so a preset must
    // be in that unit. An empty list gives the terminator, which skips the lookup below.
    char letter = *allowed_width_types;
    if (has_arg(argc, width_pos) && !read_width(argv[width_pos], &p.width, &letter))
        return kwo_usage(effp);
    if (has_arg(argc, gain_pos) && !read_number(argv[gain_pos], &p.gain))
        return kwo_usage(effp);
    if (letter) {  // effects without a width keep the type the record started with
        const char* allowed = strchr(allowed_width_types, letter);
        // A slope above 1 could make the root in alpha_of negative.
        if (!allowed || (letter == 's' && p.width > 1))
            return kwo_usage(effp);
        // The position in k_width_letters is the enum value: 'q' stands at index 4, which is
        // width_Q. The string and width_t must be changed together.
        p.width_type = (width_t)(strchr(k_width_letters, letter) - k_width_letters);
    }
    // "2k" becomes 2000 with width_bw_Hz, so the designs need no kHz case of their own.
    if (p.width_type == width_bw_kHz) {
        p.width *= 1000;
        p.width_type = width_bw_Hz;
    }
    return ZUV_SUCCESS;
}

int kwo_biquad_pass_getopts(zuv_effect_t* effp, int argc, char* argv[], filter_t first_order,
                            filter_t second_order)
{
    // Moving argv on by one puts "-1" where the effect name stood, and the common parser drops it
    // from there. The arguments "-1 1000" thus arrive as a single one, the frequency at position
    // 0.
    if (argc > 1 && strcmp(argv[1], "-1") == 0)
        return kwo_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, kwo_biquad_no_arg, kwo_biquad_no_arg, "",
                                  first_order);
    if (argc > 1 && strcmp(argv[1], "-2") == 0)
        --argc, ++argv;
    // Set before parsing so that a typed width replaces it; 0.7071 is read as a Q because 'q'
    // leads the allowed letters.
    kwo_priv<biquad_t>(effp).width = std::sqrt(0.5);
    return kwo_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, kwo_biquad_no_arg, "qohk", second_order);
}

int kwo_biquad_shelf_getopts(zuv_effect_t* effp, int argc, char* argv[], double default_fc,
                             filter_t filter_type)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    // Both defaults go in before the parse, and the 0.5 counts as a slope because 's' comes first
    // in the list.
    p.fc = default_fc;
    p.width = 0.5;
    return kwo_biquad_getopts(effp, argc, argv, 1, 3, 1, 2, 0, "shkqo", filter_type);
}

bool kwo_biquad_below_nyquist(zuv_effect_t* effp)
{
    const biquad_t& p = kwo_priv<biquad_t>(effp);
    // The angle passes pi once fc exceeds half the rate: 30000 Hz at 48000 gives 1.25 pi and
    // fails.
    if (2 * M_PI * p.fc / effp->in_signal.rate > M_PI) {
        kwo_effect_fail(effp)("frequency must be less than half the sample-rate (Nyquist rate)");
        return false;
    }
    return true;
}

int kwo_biquad_design_start(zuv_effect_t* effp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    if (!kwo_biquad_below_nyquist(effp))
        return ZUV_EOF;
    const double rate = effp->in_signal.rate;
    const double w0 = 2 * M_PI * p.fc / rate;
    // A is the square root of the amplitude gain, mult the gain itself: 12 dB gives A of about 2.0
    // and mult of about 3.98. Cuts keep mult at 1, as they need no headroom.
    const double A = std::pow(10., p.gain / 40);
    const double mult = p.gain >= 0 ? std::pow(10., p.gain / 20) : 1;
    if (is_shelf_or_peak(p.filter_type) && A == 1)
        return ZUV_EFFECT_NULL;

    const double alpha = alpha_of(p, w0, A, rate);
    const double c = std::cos(w0), s = std::sin(w0);
    const double e = std::exp(-w0);
    // Leaves a defined filter, silent with a0 = 1, for the types whose case below only breaks.
    set_coefs(p, 0, 0, 0, 1, 0, 0);
    switch (p.filter_type) {
    case filter_LPF: set_coefs(p, (1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha); break;
    case filter_HPF: set_coefs(p, (1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha); break;
    case filter_BPF_CSG: set_coefs(p, s / 2, 0, -s / 2, 1 + alpha, -2 * c, 1 - alpha); break;
    case filter_BPF: set_coefs(p, alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha); break;
    case filter_notch: set_coefs(p, 1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha); break;
    // The numerator is the denominator in reverse order, which makes the magnitude 1 at every
    // frequency and changes only the phase.
    case filter_APF: set_coefs(p, 1 - alpha, -2 * c, 1 + alpha, 1 + alpha, -2 * c, 1 - alpha); break;
    case filter_peakingEQ:
        // At the centre frequency the ratio comes down to alpha * A over alpha / A, which is A
        // squared, the gain asked for.
        set_coefs(p, 1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
        break;
    case filter_lowShelf: design_low_shelf(p, A, c, alpha); break;
    case filter_highShelf:
    case filter_deemph: design_high_shelf(p, A, c, alpha); break;
    // The pole e falls as the frequency rises: 1000 Hz at 48000 gives w0 = 0.1309 and e = 0.877.
    // Taking b0 as 1 - e keeps the gain at 0 Hz at 1.
    case filter_LPF_1: set_coefs(p, 1 - e, 0, 0, 1, -e, 0); break;
    case filter_HPF_1: set_coefs(p, (1 + e) / 2, -(1 + e) / 2, 0, 1, -e, 0); break;
    case filter_AP1: set_coefs(p, e, -1, 0, 1, -e, 0); break;
    // Here s stands in for alpha, which fixes the Q at 0.5 whatever width the record holds.
    case filter_AP2: set_coefs(p, 1 - s, -2 * c, 1 + s, 1 + s, -2 * c, 1 - s); break;
    case filter_BPF_SPK:
    case filter_BPF_SPK_N:
    case filter_riaa: break;  // designed by their own effects
    }
    return kwo_biquad_start_with_mult(effp, mult);
}

int kwo_biquad_start_with_mult(zuv_effect_t* effp, double mult)
{
    // A degenerate design (a resonator squeezed against 0 Hz or the Nyquist
    // rate) can give a ratio of 0 or infinity, which would wreck the chain's
    // multiplier instead of giving headroom.
    if (effp->in_signal.mult && mult > 0 && std::isfinite(mult))
        *effp->in_signal.mult /= mult;
    return kwo_biquad_start(effp);
}

// The coefficients must be set beforehand. They are divided in place while a0 keeps its value, so
// another call needs them set afresh.
int kwo_biquad_start(zuv_effect_t* effp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    p.i1 = p.i2 = 0;
    p.o1 = p.o2 = 0;
    p.b0 /= p.a0;
    p.b1 /= p.a0;
    p.b2 /= p.a0;
    p.a1 /= p.a0;
    p.a2 /= p.a0;
    if (!coefs_usable(p)) {
        kwo_effect_fail(effp)("these parameters give no usable filter (its coefficients are not "
                              "finite numbers)");
        return ZUV_EOF;
    }
    if (effp->global_info->plot != zuv_plot_off) {
        print_plot(effp, p);
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int kwo_biquad_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                    size_t* osamp)
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    // Coefficients and delay line in locals, so that the loop keeps them in
    // registers instead of reloading them through the record.
    const double b0 = p.b0, b1 = p.b1, b2 = p.b2, a1 = p.a1, a2 = p.a2;
    double i1 = p.i1, i2 = p.i2, o1 = p.o1, o2 = p.o2;
    zuv_uint64_t clips = 0;
    for (size_t k = 0; k < n; ++k) {
        const double x = ibuf[k];
        // The b terms weigh inputs and the a terms earlier outputs, with a0 taken as 1 after the
        // division in start.
        const double y = b0 * x + b1 * i1 + b2 * i2 - a1 * o1 - a2 * o2;
        // The older value moves first; storing x in i1 before this would lose the previous input.
        i2 = i1;
        i1 = x;
        o2 = o1;
        o1 = y;
        // Only the output sample is rounded and clipped. o1 keeps the exact y, so rounding errors
        // do not circulate through the feedback.
        obuf[k] = ZUV_ROUND_CLIP_COUNT(y, clips);
    }
    // The locals hold nothing but input samples, so casting them back loses nothing, whereas the
    // outputs are stored as doubles.
    p.i1 = (zuv_sample_t)i1;
    p.i2 = (zuv_sample_t)i2;
    p.o1 = o1;
    p.o2 = o2;
    effp->clips += clips;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------- raw biquad

namespace {

int biquad_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    biquad_t& p = kwo_priv<biquad_t>(effp);
    --argc, ++argv;
    if (argc == 0)
        return ZUV_SUCCESS;  // start refuses the filter of all-zero coefficients
    if (argc != 6)
        return kwo_usage(effp);
    // The order matches the usage text, and argument i is stored through pointer i.
    double* const coefs[] = {&p.b0, &p.b1, &p.b2, &p.a0, &p.a1, &p.a2};
    for (int i = 0; i < 6; ++i) {
        char trailing;
        // With no blank before %c, even a space after the number counts as trailing text and is
        // refused.
        if (sscanf(argv[i], "%lf%c", coefs[i], &trailing) != 1 || !std::isfinite(*coefs[i]))
            return kwo_usage(effp);
    }
    if (p.a0 == 0) {
        kwo_effect_fail(effp)("the coefficient a0 must not be 0");
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int biquad_start(zuv_effect_t* effp)
{
    // A typed a0 of 0 was already refused by biquad_getopts, so a 0 here can only mean that the
    // arguments were left out.
    if (kwo_priv<biquad_t>(effp).a0 == 0)
        return kwo_usage(effp);  // no coefficients were given
    return kwo_biquad_start(effp);
}

}  // namespace

const zuv_effect_handler_t* kwo_biquad_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "biquad",
        .usage = "b0 b1 b2 a0 a1 a2",
        .flags = 0,
        .getopts = biquad_getopts,
        .start = biquad_start,
        .flow = kwo_biquad_flow,
        .priv_size = sizeof(biquad_t),
    };
    return &handler;
}
