// Windows, the Kaiser low-pass design, phase conversion of FIR filters,
// filter plots, the cubic spline and block conversion between samples and
// doubles.
#include "dsp/dsp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// Designs and reshapes FIR filters, prints them for plotting, interpolates curves and moves
// samples in and out of doubles. A low-pass starts in kwo_design_lpf, which normalises the band
// edges, has kwo_kaiser_params settle beta and the length, and leaves the taps to kwo_make_lpf;
// kwo_fir_to_phase can then change their phase, replacing the caller's array. The spline works in
// two steps: kwo_prepare_spline3 fills the second derivatives that kwo_spline3 reads. Apart from
// the debug subsystem name, nothing here keeps state between calls.
constexpr double pi = std::numbers::pi;

}  // namespace

// ---------------------------------------------------------------- windows

void kwo_apply_hann_f(float* h, const int num_points)
{
    // Dividing by num_points - 1 makes the window symmetric with both ends at 0, and calls for at
    // least two points. Five points weigh 0, .5, 1, .5, 0.
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        const double x = 2 * pi * i / m;
        h[i] *= (float)(.5 - .5 * std::cos(x));
    }
}

void kwo_apply_hann(double* h, const int num_points)
{
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        const double x = 2 * pi * i / m;
        h[i] *= .5 - .5 * std::cos(x);
    }
}

// Unlike the Hann window, the ends stay above zero, at .53836 - .46164 = .07672.
void kwo_apply_hamming(double* h, const int num_points)
{
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        const double x = 2 * pi * i / m;
        h[i] *= .53836 - .46164 * std::cos(x);
    }
}

// A triangle measured from the middle m / 2: with five points m is 4, and the weights are 0, .5,
// 1, .5, 0.
void kwo_apply_bartlett(double* h, const int num_points)
{
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i)
        h[i] *= 2. / m * (m / 2. - std::fabs(i - m / 2.));
}

// Whatever alpha is, the terms cancel to 0 at the ends and add up to 1 in the middle; alpha only
// shapes the slope between.
void kwo_apply_blackman(double* h, const int num_points, const double alpha)
{
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        const double x = 2 * pi * i / m;
        h[i] *= (1 - alpha) * .5 - .5 * std::cos(x) + alpha * .5 * std::cos(2 * x);
    }
}

// The four coefficients add up to 1, the weight in the middle; with alternating signs they leave
// about .00036 at the ends.
void kwo_apply_blackman_nutall(double* h, const int num_points)
{
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        const double x = 2 * pi * i / m;
        h[i] *= .3635819 - .4891775 * std::cos(x) + .1365995 * std::cos(2 * x) -
                .0106411 * std::cos(3 * x);
    }
}

// Sums the squares of (x/2)^i / i!, each term made from the one before, until a term is too small
// to change the sum. For x = 2 the terms 1, 1, 1/4, 1/36 and so on reach about 2.2796.
double kwo_bessel_I_0(double x)
{
    double term = 1, sum = 1, last_sum, x2 = x / 2;
    int i = 1;
    do {
        const double y = x2 / i++;
        last_sum = sum;
        sum += term *= y * y;
    } while (sum != last_sum);
    return sum;
}

void kwo_apply_kaiser(double* h, const int num_points, const double beta)
{
    const double i0_beta = kwo_bessel_I_0(beta);
    // A single point would make m zero below; it is the centre of its window, so its weight is 1.
    if (num_points == 1) {
        h[0] *= 1;
        return;
    }
    const int m = num_points - 1;
    for (int i = 0; i < num_points; ++i) {
        // t runs from -1 to 1 across the window, so the ends weigh 1 / i0_beta and the centre 1.
        // The max below keeps a rounding error at the ends from putting a negative number under
        // the root.
        const double t = 2. * i / m - 1;
        h[i] *= kwo_bessel_I_0(beta * std::sqrt(std::max(0., 1 - t * t))) / i0_beta;
    }
}

namespace {

// The Chebyshev polynomial of the first kind, order n, anywhere on the line.
double chebyshev(int n, double x)
{
    if (std::fabs(x) <= 1)
        return std::cos(n * std::acos(x));
    // The cosine form holds only within [-1, 1]; outside, cosh takes over for |x|, and an odd
    // order gets back the sign of x.
    const double v = std::cosh(n * std::acosh(std::fabs(x)));
    return x < 0 && (n & 1) ? -v : v;
}

}  // namespace

// The window is the inverse DFT of the Chebyshev polynomial sampled round the
// unit circle (equal ripple in the stop band), centred and scaled to a peak of 1.
void kwo_apply_dolph(double* h, const int N, const double att)
{
    if (N < 2)
        return;
    const int order = N - 1;
    // Chosen so that the polynomial reaches 10^(att/20) at x0 while its ripple stays within 1: for
    // att = 60 the main lobe stands 1000 times above the side lobes.
    const double x0 = std::cosh(std::acosh(std::pow(10., att / 20)) / order);
    std::vector<double> w(N);
    double peak = 0;
    for (int i = 0; i < N; ++i) {
        double sum = 0;
        for (int k = 0; k < N; ++k) {
            const double W = chebyshev(order, x0 * std::cos(pi * k / N));
            // The centring shift of (N-1)/2 samples, folded into the spectrum.
            sum += W * std::cos(2 * pi * k * (i - order / 2.) / N);
        }
        w[i] = sum;
        // The sums carry an arbitrary scale, so the largest one is kept to divide by. The double
        // loop makes the cost grow with the square of N.
        peak = std::max(peak, std::fabs(sum));
    }
    for (int i = 0; i < N; ++i)
        h[i] *= w[i] / peak;
}

// ---------------------------------------------------------- filter design

double kwo_kaiser_beta(const double att, const double tr_bw)
{
    if (att >= 60) {
        static const double coefs[][4] = {
            {-6.784957e-10, 1.02856e-05, .1087556, -.8978365},
            {-6.897885e-10, 1.027433e-05, .10876, -.8974658},
            {-1.000683e-09, 1.030092e-05, .1087677, -.8977898},
            {-3.654474e-10, 1.040631e-05, .1087085, -.8917766},
            {8.106988e-09, 6.983091e-06, .1091387, -.9022048},
            {9.519571e-09, 7.272678e-06, .1090068, -.8890768},
            {-5.626821e-09, 1.342186e-05, .1083999, -.8565452},
            {-9.965946e-08, 5.073548e-05, .1040967, -.6822778},
            {1.604808e-07, -5.856462e-05, .1185998, -1.24824},
            {-1.511964e-07, 6.363034e-05, .1064627, -.8076665},
        };
        // Each row is a cubic in att for one transition width, and the width doubles from row to
        // row, starting at .0005. A tr_bw of .003 gives log2(6), about 2.585, so rows 2 and 3 are
        // mixed with frac .585.
        const double realm = std::log2(tr_bw / .0005);
        // A transition width the table cannot place (zero, negative, not a
        // number) takes its end rows instead of an index out of range.
        const bool placed = std::isfinite(realm);
        const int i = placed ? (int)std::clamp(realm, -1., 10.) : 0;
        const double frac = placed ? realm - i : 0;
        // Both indices are clamped, so beyond either end c0 and c1 become the same row and frac no
        // longer matters. Between -1 and 0 the cast gives i = 0 with a negative frac, which
        // extends the line through rows 0 and 1.
        const double* c0 = coefs[std::clamp(i, 0, 9)];
        const double* c1 = coefs[std::clamp(i + 1, 0, 9)];
        const double b0 = ((c0[0] * att + c0[1]) * att + c0[2]) * att + c0[3];
        const double b1 = ((c1[0] * att + c1[1]) * att + c1[2]) * att + c1[3];
        return b0 + frac * (b1 - b0);
    }
    if (att > 50)
        return .1102 * (att - 8.7);
    if (att > 20.96)
        return .58417 * std::pow(att - 20.96, .4) + .07886 * (att - 20.96);
    // At 20.96 dB or less a beta of 0 makes the Kaiser window flat.
    return 0;
}

// beta has to be settled first, because from 60 dB up the length is computed from it. A beta of 0
// or more and a non-zero *num_taps are taken as the caller gave them.
void kwo_kaiser_params(const double att, const double Fc, const double tr_bw, double* beta,
                       int* num_taps)
{
    *beta = *beta < 0 ? kwo_kaiser_beta(att, tr_bw * .5 / Fc) : *beta;
    // This is the length times the transition width. For att = 50 it is about 2.929, so a tr_bw of
    // .05 gives 1 + 58.6, rounded up to 60 taps.
    const double a = att < 60 ? (att - 7.95) / (2.285 * 2 * pi)
                              : ((.0007528358 - 1.577737e-5 * *beta) * *beta + .6248022) * *beta +
                                    .06186902;
    if (!*num_taps)
        *num_taps = (int)std::ceil(1 + a / tr_bw);
}

double* kwo_make_lpf(const int num_taps, double Fc, const double beta, const double rho,
                     double scale, const zuv_bool dc_norm)
{
    const double m = (num_taps - 1) / 2.;
    const double i0_beta = kwo_bessel_I_0(beta);
    double* h = static_cast<double*>(kwo_malloc(num_taps * sizeof(*h)));
    double mult = scale / i0_beta;
    // rho puts the window's edge beyond the outer taps: with five taps and rho = .5 these sit at y
    // = -.8 and .8 and keep more weight than at the very edge.
    double mult1 = 1 / (m + rho);

    assert(Fc >= 0 && Fc <= 1);
    zuv_globals.subsystem = "effects_i_dsp";
    kwo_debug_impl("make_lpf(n=%i Fc=%.7g \xce\xb2=%g \xcf\x81=%g dc-norm=%i scale=%g)", num_taps,
                   Fc, beta, rho, dc_norm, scale);

    double sum = 0;
    // Only the first half is computed and then mirrored, which keeps the taps exactly symmetric.
    for (int i = 0; i <= m; ++i) {
        const double z = i - m, x = z * pi, y = z * mult1;
        // At the centre the sinc would be 0/0; its limit there is Fc.
        h[i] = x != 0 ? std::sin(Fc * x) / x : Fc;
        sum += h[i] *= kwo_bessel_I_0(beta * std::sqrt(std::max(0., 1 - y * y))) * mult;
        // With an odd length the middle tap is its own mirror and must enter the sum once.
        if (num_taps - 1 - i != i) {
            h[num_taps - 1 - i] = h[i];
            sum += h[i];
        }
    }
    // Without this step the taps add up only roughly to scale; dividing by their real sum sets the
    // gain at zero frequency.
    if (dc_norm)
        for (int i = 0; i < num_taps; ++i)
            h[i] *= scale / sum;
    return h;
}

double* kwo_design_lpf(double Fp, double Fs, double Fn, double att, int* num_taps, int k,
                       double beta)
{
    // One argument carries two requests: a positive k asks for phases, a negative one for a length
    // rule, and whichever is not asked for becomes 1.
    const int phases = std::max(k, 1);
    const int modulo = std::max(-k, 1);
    const double rho = phases == 1 ? .5 : att < 120 ? .63 : .75;
    const bool chosen_here = *num_taps == 0;

    // Only the size of Fn counts here; its sign is kept for the choice at the end.
    Fp /= std::fabs(Fn), Fs /= std::fabs(Fn);
    // tr_bw is half the transition band and Fc its middle. Edges of 18 and 24 with Fn = 24 become
    // .75 and 1, so tr_bw is .125 and Fc .875. Several phases shrink all of it, and the cap at
    // half of Fs keeps Fc - tr_bw from going below 0.
    double tr_bw = .5 * (Fs - Fp);
    tr_bw /= phases, Fs /= phases;
    tr_bw = std::min(tr_bw, .5 * Fs);
    const double Fc = Fs - tr_bw;
    assert(Fc - tr_bw >= 0);
    kwo_kaiser_params(att, Fc, tr_bw, &beta, num_taps);
    // Only a length chosen here is rounded up. From 30 taps, k = 4 gives 4 * 8 - 1 = 31, while k =
    // -4 gives 4 * 8 + 1 = 33.
    if (chosen_here) {
        if (phases != 1)
            *num_taps = phases * (*num_taps / phases + 1) - 1;
        else
            *num_taps = modulo * ((*num_taps + modulo - 2) / modulo) + 1;
    }
    // The scale of phases makes up for each phase getting only every phases-th tap. A negative Fn
    // stops here, with *num_taps already settled.
    return Fn < 0 ? nullptr : kwo_make_lpf(*num_taps, Fc, beta, rho, (double)phases, zuv_false);
}

// ---------------------------------------------------- phase conversion

namespace {

// Keeps *a within (-pi, pi] of the previous value by whole turns.
struct unwrapper_t {
    // Follows the angle from bin to bin and must see the bins in order. turns undoes the jumps of
    // atan2, while half_turns adds up the sign flips of the spectrum in radians, pi for each.
    double prev_angle = 0, turns = 0, prev_unwrapped = 0, half_turns = 0;

    // Returns the count of half turns (times pi) seen so far.
    double next(double angle)
    {
        const double d = angle - prev_angle;
        prev_angle = angle;
        // The limit is 1.4 pi. Going from 3.0 to -3.0 is a step of -6, so a whole turn is added
        // and the unwrapped angle moves on by only .28.
        if (d < -4.39822971502571)
            turns += 2 * pi;
        else if (d > 4.39822971502571)
            turns -= 2 * pi;
        const double unwrapped = angle + turns;
        const double du = unwrapped - prev_unwrapped;
        prev_unwrapped = unwrapped;
        // A step beyond .7 pi that is left after unwrapping counts as a sign flip. It adds pi in
        // either direction, so half_turns never falls.
        if (du < -2.199114857512855 || du > 2.199114857512855)
            half_turns += pi;
        return half_turns;
    }
};

int round_down_4(int x)
{
    return x & ~3;
}

int round_up_4(int x)
{
    return (x + 3) & ~3;
}

}  // namespace

void kwo_fir_to_phase(double** h, int* len, int* post_len, double phase)
{
    // 0 stands for minimum and 1 for linear phase. Values above 50 are built as their mirror
    // image, so 75 works like 25, and the taps are read backwards at the end.
    const double phase1 = (phase > 50 ? 100 - phase : phase) / 50;
    // The transform gets more than 16 times the filter's length, which limits wrap-round in the
    // cepstrum: 100 taps give 32 * 64 = 2048.
    int work_len = 32;
    for (int i = *len; i > 1; i >>= 1)
        work_len <<= 1;
    const int N = work_len;

    // Bins k = 0 ... N/2 as (re, im) pairs in slots 2k, 2k+1.
    std::vector<double> work(N + 2, 0.), pi_wraps(N / 2 + 1);
    std::copy(*h, *h + *len, work.begin());
    kwo_safe_rdft(N, 1, work.data());
    // The packed form keeps the real bin N/2 in slot 1; it moves to a pair of its own so that the
    // loop treats all bins alike. That pair is why work has N + 2 slots.
    work[N] = work[1], work[N + 1] = work[1] = 0;

    unwrapper_t unwrap;
    for (int i = 0; i <= N; i += 2) {
        const double angle = std::atan2(work[i + 1], work[i]);
        pi_wraps[i >> 1] = unwrap.next(angle);
        const double magnitude = std::hypot(work[i], work[i + 1]);
        if (magnitude == 0) {
            zuv_globals.subsystem = "effects_i_dsp";
            kwo_debug_impl("log(0)");
            // The logarithm of 0 is infinite and would spoil every value of the next transform, so
            // a very small magnitude, e^-26, stands in.
            work[i] = -26;
        } else {
            work[i] = std::log(magnitude);
        }
        work[i + 1] = 0;
    }

    // The real cepstrum, folded onto positive quefrencies: its spectrum is
    // the minimum-phase log spectrum.
    work[1] = work[N];
    kwo_safe_rdft(N, -1, work.data());
    for (int i = 0; i < N; ++i)
        work[i] *= 2. / N;
    // Slots 0 and N/2 have no mirror partner and stay as they are; the others are doubled to make
    // up for the half cleared next, so the magnitude is preserved.
    for (int i = 1; i < N / 2; ++i)
        work[i] *= 2;
    for (int i = N / 2 + 1; i < N; ++i)
        work[i] = 0;
    kwo_safe_rdft(N, 1, work.data());

    const double total_wraps = pi_wraps[N / 2];
    for (int i = 2; i < N; i += 2) {
        const int k = i >> 1;
        // With phase1 = 0 the wraps cancel and the minimum phase remains. With phase1 = 1 the
        // phase is a straight line up to total_wraps, less the flips already counted, which gives
        // the signs back to the spectrum.
        const double new_phase = (work[i + 1] + pi_wraps[k]) * (1 - phase1) +
                                 (double)i / N * phase1 * total_wraps - pi_wraps[k];
        const double magnitude = std::exp(work[i]);
        work[i] = magnitude * std::cos(new_phase);
        work[i + 1] = magnitude * std::sin(new_phase);
    }
    // Slots 0 and 1 are the real bins 0 and N/2, which carry no phase, so only the logarithm is
    // undone.
    work[0] = std::exp(work[0]);
    work[1] = std::exp(work[1]);
    kwo_safe_rdft(N, -1, work.data());
    for (int i = 0; i < N; ++i)
        work[i] *= 2. / N;

    // The peak: where the running sum is largest, then back over a rising
    // slope of the same sign.
    int peak = 0, imp_peak = 0;
    double peak_sum = 0, imp_sum = 0, sum = 0, peak_value = 0;
    // A straight phase that reaches total_wraps at the top bin is a delay of total_wraps / pi
    // samples, so the search ends there.
    const int search_end = (int)(total_wraps / pi + .5);
    for (int i = 0; i <= search_end && search_end >= 0 && i < N; ++i) {
        sum += work[i];
        if (std::fabs(sum) > std::fabs(peak_sum)) {
            peak_sum = sum;
            peak = i;
        }
        if (std::fabs(work[i]) > std::fabs(peak_value)) {
            peak_value = work[i];
            imp_peak = i;
        }
    }
    imp_sum = peak_sum;
    const int sum_peak = peak;
    // The running sum still grows while the main lobe falls away, so its maximum lies past the top
    // of the lobe.
    while (peak > 0 && std::fabs(work[peak - 1]) > std::fabs(work[peak]) &&
           work[peak - 1] * work[peak] > 0)
        --peak;

    int begin;
    if (phase1 == 0) {
        begin = 0;
    } else if (phase1 == 1) {
        begin = peak - *len / 2;
    } else {
        // For phase1 = .5 and 100 taps, pre is 67 cut to 64 and post is 89 raised to 92, so the
        // new length is 157. The array is resized to match, and the caller's old pointer must not
        // be used again.
        const int pre = round_down_4((int)((.997 - (2 - phase1) * .22) * *len + .5));
        const int post = round_up_4((int)((.997 - phase1 * .22) * *len + .5));
        begin = peak - pre;
        *len = pre + post + 1;
        *h = static_cast<double*>(kwo_realloc(*h, *len * sizeof(**h)));
    }
    for (int i = 0; i < *len; ++i) {
        // begin can be negative, since the result is circular: the double remainder turns -3 into
        // N - 3. Reading backwards for phases above 50 also swaps the taps before and after the
        // peak, hence the two forms of *post_len.
        const int from = phase > 50 ? begin + *len - 1 - i : begin + i;
        (*h)[i] = work[((from % N) + N) % N];
    }
    *post_len = phase > 50 ? peak - begin : begin + *len - (peak + 1);

    zuv_globals.subsystem = "effects_i_dsp";
    kwo_debug_impl("nPI=%g peak-sum@%i=%g (val@%i=%g); len=%i post=%i (%g%%)", total_wraps / pi,
                   sum_peak, imp_sum, imp_peak, peak_value, *len, *post_len,
                   100 - 100. * *post_len / (*len - 1));
}

// ------------------------------------------------------------------- plots

void kwo_plot_fir(double* h, int num_points, zuv_rate_t rate, zuv_plot_t type, const char* title,
                  double y1, double y2)
{
    // The number of frequency points follows the filter's length. Only the Octave script uses y1
    // and y2.
    const int N = kwo_set_dft_length(num_points);
    if (type == zuv_plot_octave) {
        printf("%% GNU Octave file (may also work with MATLAB(R) )\nb=[");
        for (int i = 0; i < num_points; ++i)
            printf("%24.16e\n", h[i]);
        printf("];\n"
               "[h,w]=freqz(b,1,%i);\n"
               "plot(%g*w/pi,20*log10(h))\n"
               "title('%s')\n"
               "xlabel('Frequency (Hz)')\n"
               "ylabel('Amplitude Response (dB)')\n"
               "grid on\n"
               "axis([0 %g %g %g])\n"
               "disp('Hit return to continue')\n"
               "pause\n",
               N, rate * .5, title, rate * .5, y1, y2);
    } else if (type == zuv_plot_gnuplot) {
        // Zeros after the taps do not alter the response but sample it more finely.
        std::vector<double> padded(N, 0.), power(N / 2 + 1);
        std::copy(h, h + std::min(num_points, N), padded.begin());
        kwo_power_spectrum(N, padded.data(), power.data());
        printf("# gnuplot file\n"
               "set title '%s'\n"
               "set xlabel 'Frequency (Hz)'\n"
               "set ylabel 'Amplitude Response (dB)'\n"
               "set grid xtics ytics\n"
               "set key off\n"
               "plot '-' with lines\n",
               title);
        // Bin i lies at i * rate / N, the last one at half the rate. The values are squared
        // magnitudes, hence 10 and not 20 times the logarithm.
        for (int i = 0; i <= N / 2; ++i)
            printf("%g %g\n", i * rate / N, 10 * std::log10(power[i]));
        printf("e\n"
               "pause -1 'Hit return to continue'\n");
    } else if (type == zuv_plot_data) {
        printf("# %s\n"
               "# FIR filter\n"
               "# rate: %g\n"
               "# name: b\n"
               "# type: matrix\n"
               "# rows: %i\n"
               "# columns: 1\n",
               title, rate, num_points);
        for (int i = 0; i < num_points; ++i)
            printf("%24.16e\n", h[i]);
    }
    fflush(stdout);
}

// ------------------------------------------------------------------ spline

void kwo_prepare_spline3(const double* x, const double* y, int n, double start_1d, double end_1d,
                         double* y_2d)
{
    std::vector<double> u(n > 1 ? n - 1 : 1);
    // An infinite slope passes this test and fixes the second derivative at 0. At least two knots
    // are needed.
    if (start_1d > DBL_MAX) {
        y_2d[0] = u[0] = 0;
    } else {
        y_2d[0] = -.5;
        u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_1d);
    }
    // Forward sweep of a tridiagonal system: until the last loop y_2d holds elimination factors,
    // not derivatives. With even spacing and a natural start, sig is .5, p is 2 and y_2d[1]
    // becomes -.25.
    for (int i = 1; i < n - 1; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * y_2d[i - 1] + 2;
        y_2d[i] = (sig - 1) / p;
        u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[i] = (6 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
    }
    double qn, un;
    if (end_1d > DBL_MAX) {
        qn = un = 0;
    } else {
        qn = .5;
        un = 3 / (x[n - 1] - x[n - 2]) *
             (end_1d - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    }
    y_2d[n - 1] = (un - qn * u[n - 2]) / (qn * y_2d[n - 2] + 1);
    // Runs from the end down, as each value needs the finished one above it.
    for (int i = n - 2; i >= 0; --i)
        y_2d[i] = y_2d[i] * y_2d[i + 1] + u[i];
}

double kwo_spline3(const double* x, const double* y, const double* y_2d, int n, double x1)
{
    // Halves the range until two neighbouring knots remain. For knots 0, 1, 2, 3 and x1 = 1.5 it
    // ends on 1 and 2; an x1 outside the knots extends the first or last piece.
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) >> 1;
        if (x1 < x[mid])
            hi = mid;
        else
            lo = mid;
    }
    const double d = x[hi] - x[lo];
    assert(d != 0);
    // The weights add up to 1, and at a knot one of them is 1 and the cubic terms vanish, so the
    // curve passes through the given y.
    const double a = (x[hi] - x1) / d, b = (x1 - x[lo]) / d;
    return a * y[lo] + b * y[hi] + ((a * a * a - a) * y_2d[lo] + (b * b * b - b) * y_2d[hi]) * d * d / 6;
}

// ----------------------------------------------------- sample conversion

namespace {

// Adding and taking away 1.5 * 2^52 leaves a value below 2^51 rounded to an
// integer in the current rounding mode (to nearest, ties to even).
constexpr double k_round_magic = 6755399441055744.0;

inline zuv_sample_t save_one(double d, uint64_t& clips)
{
    // In range exactly when the value rounds to something a sample holds;
    // not a number falls out of range too.
    const bool fits = d >= -2147483648.5 && d < 2147483647.5;
    clips += !fits;
    // NaN is not above 0, so it becomes the lowest sample and is counted as a clip.
    const double clipped = d > 0 ? 2147483647. : -2147483648.;
    // The order matters: a compiler allowed to regroup the sum would cancel the constant and with
    // it the rounding. 2.5 gives 2 and 3.5 gives 4.
    const double v = fits ? (d + k_round_magic) - k_round_magic : clipped;
    return (zuv_sample_t)v;
}

}  // namespace

// Branch-free, so that the compiler can run it on vectors; the range test
// takes the place of a floating-point exception check.
void kwo_save_samples(zuv_sample_t* dest, const double* src, size_t n, uint64_t* clips)
{
    // A local count keeps the loop from writing through clips, which is added to once at the end.
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        dest[i] = save_one(src[i], count);
    *clips += count;
}

void kwo_load_samples(double* dest, const zuv_sample_t* src, size_t n)
{
    // A double holds every 32-bit value exactly, so nothing is rounded here.
    for (size_t i = 0; i < n; ++i)
        dest[i] = src[i];
}
