// firfit: an FIR filter whose magnitude response follows a smooth curve
// drawn through frequency/gain knots read from a text file.
#include "dsp/dft_filter.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Designs filter taps from a list of frequency/gain knots and leaves the filtering itself to the
// DFT filter effect. On a start with no taps set, the knots are read and checked, turned into a
// curve over log frequency, sampled into an impulse response, windowed and handed to the base
// filter. Control then passes to the DFT filter's own start. The knots stay in the private state
// until kill, while the taps belong to the filter once they are handed over.
struct knot_t {
    double f, gain;
};

// base stays first: the DFT filter's handlers run on the same effp and look for their own state at
// the start of this block.
struct firfit_priv_t {
    dft_filter_priv_t base;
    char* filename;
    knot_t* knots;
    int num_knots, n;
};

// Knots beyond this are surely not a response curve.
constexpr int k_max_knots = 1 << 16;

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<firfit_priv_t>(effp);
    p.base.filter_ptr = &p.base.filter;
    // An odd count gives a true centre tap: index 1023, with 1023 taps on either side.
    p.n = 2047;
    --argc, ++argv;
    if (argc == 1)
        p.filename = kwo_strdup(argv[0]), --argc;
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

// Whether the rest of the line holds only white space or a comment.
bool nothing_more(const char* s)
{
    while (isspace((unsigned char)*s))
        ++s;
    return *s == '\0' || *s == '#';
}

// One "frequency gain" pair per line; "#" starts a comment to the end of the line.
int read_knots(zuv_effect_t* effp, firfit_priv_t& p, FILE* file)
{
    const char* name = p.filename ? p.filename : "-";
    std::vector<knot_t> knots;
    char line[1024];
    unsigned line_number = 0;
    while (fgets(line, sizeof line, file)) {
        ++line_number;
        // A line too long for the buffer arrives without its newline and is refused below; a last
        // line that merely lacks one passes through feof.
        const bool whole_line = strchr(line, '\n') || feof(file);
        knot_t k;
        int used = 0;
        if (nothing_more(line) && whole_line)
            continue;
        // %n does not count towards the result, so 2 means both numbers were read. For "100 -3 #
        // x", used is 6 and the rest is only a comment; "100 -3 5" is refused.
        if (!whole_line || sscanf(line, " %lf %lf%n", &k.f, &k.gain, &used) != 2 ||
            !nothing_more(line + used) || !std::isfinite(k.f) || !std::isfinite(k.gain) ||
            knots.size() == k_max_knots) {
            kwo_effect_fail(effp)("error reading knot file `%s', line number %u", name, line_number);
            return ZUV_EOF;
        }
        if (!knots.empty() && k.f <= knots.back().f) {
            kwo_effect_fail(effp)("knot frequencies must be strictly increasing");
            return ZUV_EOF;
        }
        knots.push_back(k);
    }
    if (ferror(file)) {
        kwo_effect_fail(effp)("error reading knot file `%s', line number %u", name, line_number + 1);
        return ZUV_EOF;
    }
    if (knots.empty()) {
        kwo_effect_fail(effp)("knot file `%s' has no knots", name);
        return ZUV_EOF;
    }
    p.num_knots = (int)knots.size();
    p.knots = kwo_valloc<knot_t>(knots.size());
    std::copy(knots.begin(), knots.end(), p.knots);
    return ZUV_SUCCESS;
}

// The curve on a log-frequency axis: a natural cubic spline through the knots
// at or above 1 Hz (of those below, only the last counts).
struct curve_t {
    std::vector<double> x, y, y_2d;
    double first_f, last_f;

    // Needs at least one knot, which read_knots ensures. Frequencies under 1 Hz are raised to 1,
    // so knots at 0, 0.5 and 1 Hz all land on x = 0 and each replaces the one before. That keeps x
    // strictly increasing, as the spline needs.
    explicit curve_t(const knot_t* knots, int n)
    {
        for (int i = 0; i < n; ++i) {
            const double xi = std::log(std::max(1., knots[i].f));
            if (!x.empty() && xi <= x.back())
                x.pop_back(), y.pop_back();
            x.push_back(xi);
            y.push_back(knots[i].gain);
        }
        y_2d.resize(x.size());
        if (x.size() > 1)
            kwo_prepare_spline3(x.data(), y.data(), (int)x.size(), HUGE_VAL, HUGE_VAL, y_2d.data());
        first_f = knots[0].f;
        last_f = knots[n - 1].f;
    }

    static double gain_db(double f, const void* ctx)
    {
        const curve_t& c = *static_cast<const curve_t*>(ctx);
        // The curve is flat outside the knots, and a single knot gives one gain everywhere, since
        // no spline was prepared for it.
        if (f <= c.first_f || f < 1 || c.x.size() == 1)
            return c.y.front();
        if (f >= c.last_f)
            return c.y.back();
        return kwo_spline3(c.x.data(), c.y.data(), c.y_2d.data(), (int)c.x.size(), std::log(f));
    }
};

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<firfit_priv_t>(effp);
    dft_filter_t* f = p.base.filter_ptr;
    if (!f->num_taps) {
        // Knots kept from an earlier start are used again, as standard input could not be read
        // twice.
        if (!p.knots) {
            FILE* file = kwo_open_input_file(effp, p.filename, zuv_true);
            if (!file)
                return ZUV_EOF;
            const int read = read_knots(effp, p, file);
            if (file != stdin)
                fclose(file);
            if (read != ZUV_SUCCESS)
                return ZUV_EOF;
            kwo_effect_report(effp)("%i knots", p.num_knots);
        }
        const curve_t curve(p.knots, p.num_knots);
        double* h = kwo_fir_from_response(p.n, effp->in_signal.rate, curve_t::gain_db, &curve);
        kwo_apply_blackman_nutall(h, p.n);
        // When plotting, the taps never reach the filter, so they are freed here.
        if (effp->global_info->plot != zuv_plot_off) {
            kwo_plot_fir(h, p.n, effp->in_signal.rate, effp->global_info->plot,
                         "ZuV effect: firfit", -30., 30.);
            free(h);
            return ZUV_EOF;
        }
        kwo_set_dft_filter(f, h, p.n, p.n >> 1);
    }
    return kwo_dft_filter_effect_fn()->start(effp);
}

int kill(zuv_effect_t* effp)
{
    auto& p = kwo_priv<firfit_priv_t>(effp);
    free(p.knots);
    free(p.filename);
    p.knots = nullptr;
    p.filename = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_firfit_effect_fn(void)
{
    // Entries not overwritten below remain the DFT filter's; priv_size has to grow to hold the
    // larger state.
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_dft_filter_effect_fn();
        h.name = "firfit";
        h.usage = "[knots-file]";
        h.flags |= ZUV_EFFECT_EXPERIMENTAL;
        h.getopts = getopts;
        h.start = start;
        h.kill = kill;
        h.priv_size = sizeof(firfit_priv_t);
        return h;
    }();
    return &handler;
}
