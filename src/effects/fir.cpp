// fir: an FIR filter of the user's coefficients, given as arguments or read
// from a text file (or standard input), applied by FFT convolution.
#include "dsp/dft_filter.h"

#include <cstdio>
#include <cstring>

namespace {

struct fir_priv_t {
    dft_filter_priv_t base;
    char* filename;  // null: standard input, or the coefficients are in h already
    double* h;
    int n;
};

// More taps than this would make the convolution's DFT too large to be useful.
constexpr int k_max_coefficients = 1 << 22;

void append(fir_priv_t& p, double d)
{
    p.h = static_cast<double*>(kwo_realloc(p.h, (p.n + 1) * sizeof(*p.h)));
    p.h[p.n++] = d;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<fir_priv_t>(effp);
    p.base.filter_ptr = &p.base.filter;
    --argc, ++argv;
    if (argc == 1) {
        p.filename = kwo_strdup(argv[0]), --argc;
    } else {
        for (; argc && argc <= k_max_coefficients; --argc, ++argv) {
            double d;
            char c;
            if (sscanf(*argv, "%lf%c", &d, &c) != 1)
                break;
            append(p, d);
        }
    }
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

// Numbers separated by white space; "#" starts a comment to the end of the line.
int read_coefficients(zuv_effect_t* effp, fir_priv_t& p, FILE* file)
{
    for (;;) {
        char c;
        const int comment = fscanf(file, " #%*[^\n]%c", &c);
        double d;
        const int number = fscanf(file, "%lf", &d);
        if (number > 0) {
            if (p.n == k_max_coefficients) {
                kwo_effect_fail(effp)("too many coefficients (at most %d)", k_max_coefficients);
                return kwo_usage(effp);
            }
            append(p, d);
        }
        if (comment + number <= 0)
            break;
    }
    if (!feof(file)) {
        kwo_effect_fail(effp)("error reading coefficient file");
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<fir_priv_t>(effp);
    dft_filter_t* f = p.base.filter_ptr;
    if (!f->num_taps) {
        if (!p.n) {
            FILE* file = kwo_open_input_file(effp, p.filename, zuv_true);
            if (!file)
                return ZUV_EOF;
            const int read = read_coefficients(effp, p, file);
            if (file != stdin)
                fclose(file);
            if (read != ZUV_SUCCESS)
                return ZUV_EOF;
        }
        kwo_effect_report(effp)("%i coefficients", p.n);
        if (!p.n)
            return ZUV_EFFECT_NULL;
        if (effp->global_info->plot != zuv_plot_off) {
            char title[100];
            snprintf(title, sizeof title, "ZuV effect: fir (%d coefficients)", p.n);
            kwo_plot_fir(p.h, p.n, effp->in_signal.rate, effp->global_info->plot, title, -30., 30.);
            return ZUV_EOF;
        }
        // The filter takes over the coefficients.
        kwo_set_dft_filter(f, p.h, p.n, p.n >> 1);
        p.h = nullptr;
    }
    return kwo_dft_filter_effect_fn()->start(effp);
}

// Coefficients never handed to a filter (a plot, a failure) are freed here.
int kill(zuv_effect_t* effp)
{
    auto& p = kwo_priv<fir_priv_t>(effp);
    free(p.h);
    free(p.filename);
    p.h = nullptr;
    p.filename = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_fir_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_dft_filter_effect_fn();
        h.name = "fir";
        h.usage = "[coef-file|coefs]";
        h.getopts = getopts;
        h.start = start;
        h.kill = kill;
        h.priv_size = sizeof(fir_priv_t);
        return h;
    }();
    return &handler;
}
