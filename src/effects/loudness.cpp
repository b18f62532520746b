// loudness: a gain change that follows the equal-loudness contours of
// ISO 226:2003, so that quieter playback keeps its perceived tonal balance;
// applied by FFT convolution.
#include "dsp/dft_filter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct loudness_priv_t {
    dft_filter_priv_t base;
    double delta, start;
    int n;
};

// The standard's table: frequency (Hz), exponent of loudness perception
// alpha_f, magnitude of the linear transfer function L_U (dB) and threshold
// of hearing T_f (dB).
struct contour_row_t {
    double f, af, Lu, Tf;
};

constexpr contour_row_t k_iso226[] = {
    {20, .532, -31.6, 78.5},   {25, .506, -27.2, 68.7},   {31.5, .480, -23.0, 59.5},
    {40, .455, -19.1, 51.1},   {50, .432, -15.9, 44.0},   {63, .409, -13.0, 37.5},
    {80, .387, -10.3, 31.5},   {100, .367, -8.1, 26.5},   {125, .349, -6.2, 22.1},
    {160, .330, -4.5, 17.9},   {200, .315, -3.1, 14.4},   {250, .301, -2.0, 11.4},
    {315, .288, -1.1, 8.6},    {400, .276, -.4, 6.2},     {500, .267, 0., 4.4},
    {630, .259, .3, 3.0},      {800, .253, .5, 2.2},      {1000, .250, 0., 2.4},
    {1250, .246, -2.7, 3.5},   {1600, .244, -4.1, 1.7},   {2000, .243, -1.0, -1.3},
    {2500, .243, 1.7, -4.2},   {3150, .243, 2.5, -6.0},   {4000, .242, 1.2, -5.4},
    {5000, .242, -2.1, -1.5},  {6300, .245, -7.1, 6.0},   {8000, .254, -11.2, 12.6},
    {10000, .271, -10.7, 13.9}, {12500, .301, -3.1, 12.3},
};
constexpr int k_rows = sizeof k_iso226 / sizeof k_iso226[0];

// The sound pressure level (dB) of a tone at the row's frequency heard as
// loud as `phon' phons.
double sound_pressure_level(const contour_row_t& r, double phon)
{
    const double Af = 4.47e-3 * (std::pow(10., .025 * phon) - 1.15) +
                      std::pow(.4 * std::pow(10., (r.Tf + r.Lu) / 10 - 9), r.af);
    return 10 / r.af * std::log10(Af) - r.Lu + 94;
}

// Reads the next number argument into *value if the argument is one; false
// after reporting a number out of range.
bool optional_number(zuv_effect_t* effp, int& argc, char**& argv, const char* name, double lo,
                     double hi, double* value)
{
    if (!argc)
        return true;
    char* end;
    strtod(*argv, &end);
    if (end == *argv)
        return true;
    if (!kwo_numeric_parameter(effp, *argv, name, lo, hi, value))
        return false;
    --argc, ++argv;
    return true;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<loudness_priv_t>(effp);
    p.base.filter_ptr = &p.base.filter;
    p.delta = -10;
    p.start = 65;
    double n = 1023;
    --argc, ++argv;
    if (!optional_number(effp, argc, argv, "delta", -50, 15, &p.delta) ||
        !optional_number(effp, argc, argv, "start", 50, 75, &p.start) ||
        !optional_number(effp, argc, argv, "n", 127, 2047, &n))
        return kwo_usage(effp);
    p.n = 2 * (int)n + 1;
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

// The gain curve on a log-frequency axis through the contour differences,
// leaning toward a fifth of the gain change far outside the table.
struct curve_t {
    double x[k_rows + 2], y[k_rows + 2], y_2d[k_rows + 2];

    curve_t(double delta, double phon)
    {
        x[0] = 0, y[0] = .2 * delta;
        for (int i = 0; i < k_rows; ++i) {
            x[i + 1] = std::log(k_iso226[i].f);
            y[i + 1] = sound_pressure_level(k_iso226[i], phon + delta) -
                       sound_pressure_level(k_iso226[i], phon);
        }
        x[k_rows + 1] = std::log(100000.), y[k_rows + 1] = .2 * delta;
        kwo_prepare_spline3(x, y, k_rows + 2, HUGE_VAL, HUGE_VAL, y_2d);
    }

    static double gain_db(double f, const void* ctx)
    {
        const curve_t& c = *static_cast<const curve_t*>(ctx);
        return f < 1 ? c.y[0] : kwo_spline3(c.x, c.y, c.y_2d, k_rows + 2, std::log(f));
    }
};

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<loudness_priv_t>(effp);
    dft_filter_t* f = p.base.filter_ptr;
    if (p.delta == 0)
        return ZUV_EFFECT_NULL;
    if (!f->num_taps) {
        const curve_t curve(p.delta, p.start);
        double* h = kwo_fir_from_response(p.n, effp->in_signal.rate, curve_t::gain_db, &curve);
        kwo_apply_kaiser(h, p.n, kwo_kaiser_beta(40 + 2. / 3 * std::fabs(p.delta), .1));
        if (effp->global_info->plot != zuv_plot_off) {
            char title[100];
            snprintf(title, sizeof title, "ZuV effect: loudness %g (%g)", p.delta, p.start);
            kwo_plot_fir(h, p.n, effp->in_signal.rate, effp->global_info->plot, title, p.delta - 5,
                         0.);
            free(h);
            return ZUV_EOF;
        }
        kwo_set_dft_filter(f, h, p.n, p.n >> 1);
    }
    return kwo_dft_filter_effect_fn()->start(effp);
}

}  // namespace

const zuv_effect_handler_t* kwo_loudness_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_dft_filter_effect_fn();
        h.name = "loudness";
        h.usage = "[gain [ref]]";
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(loudness_priv_t);
        return h;
    }();
    return &handler;
}
