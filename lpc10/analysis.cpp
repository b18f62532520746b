// Filters ahead of the analysis and the linear prediction of a frame.
#include "coder.h"

#include <cmath>

namespace lpc10 {

namespace {

constexpr double rate = 8000;
constexpr double pi = 3.14159265358979323846;

}  // namespace

// Both sections share the 100 Hz corner and differ only in Q. In each, b0 + b1 + b2 = 0, so a
// constant offset in the input is removed.
high_pass::high_pass()
{
    // The two sections of a fourth-order Butterworth response.
    const double qs[2] = {0.54119610, 1.30656296};
    const double w0 = 2 * pi * 100 / rate, c = std::cos(w0);
    for (int i = 0; i < 2; ++i) {
        const double alpha = std::sin(w0) / (2 * qs[i]), a0 = 1 + alpha;
        section& s = sections_[i];
        s.b0 = (float)((1 + c) / 2 / a0);
        s.b1 = (float)(-(1 + c) / a0);
        s.b2 = s.b0;
        s.a1 = (float)(-2 * c / a0);
        s.a2 = (float)((1 - alpha) / a0);
    }
}

float high_pass::process(float x)
{
    // Each section's output is the next one's input. The delays persist between calls, so samples
    // must arrive in order, one call each.
    for (section& s : sections_) {
        const float y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        x = y;
    }
    return x;
}

low_pass::low_pass()
{
    // Windowed sinc, unity gain at 0 Hz.
    const int mid = taps / 2;
    double sum = 0;
    std::array<double, taps> h{};
    for (int i = 0; i < taps; ++i) {
        const int k = i - mid;
        const double fc = 800 / rate;
        // At k = 0 the quotient would be 0 / 0, so its limit 2 * fc = 0.2 stands in.
        const double sinc = k ? std::sin(2 * pi * fc * k) / (pi * k) : 2 * fc;
        h[i] = sinc * (0.54 - 0.46 * std::cos(2 * pi * i / (taps - 1)));
        sum += h[i];
    }
    for (int i = 0; i < taps; ++i)
        coefficients_[i] = (float)(h[i] / sum);
}

float low_pass::process(float x)
{
    // history_ is a ring: at_ holds the newest sample, and the loop walks back in time, wrapping
    // from 0 to taps - 1.
    history_[at_] = x;
    float y = 0;
    int j = at_;
    for (int i = 0; i < taps; ++i) {
        y += coefficients_[i] * history_[j];
        j = j ? j - 1 : taps - 1;
    }
    at_ = at_ + 1 == taps ? 0 : at_ + 1;
    return y;
}

// Levinson-Durbin recursion: reads r[0..p], writes p reflection coefficients and returns the
// remaining prediction error. p must not exceed order, the size of the work arrays. For r = {1,
// 0.5, 0.25}, k is 0.5, then (0.25 - 0.5 * 0.5) / 0.75 = 0.
double levinson(const double* r, int p, float* rc)
{
    double a[order + 1] = {}, previous[order + 1] = {};
    double error = r[0];
    for (int m = 1; m <= p; ++m) {
        double acc = r[m];
        for (int j = 1; j < m; ++j)
            acc -= a[j] * r[m - j];
        const double k = error > 0 ? acc / error : 0;
        rc[m - 1] = (float)k;
        // The update pairs a[j] with a[m - j], so it needs the old values of both.
        for (int j = 1; j < m; ++j)
            previous[j] = a[j];
        for (int j = 1; j < m; ++j)
            a[j] = previous[j] - k * previous[m - j];
        a[m] = k;
        error *= 1 - k * k;
    }
    return error;
}

namespace {

// Predictor coefficients a[1..order] to reflection coefficients; false when
// the filter they make is not stable.
bool step_down(double* a, rc_array& rc)
{
    // Undoes levinson's order update from the top down, overwriting a. With two coefficients {0.3,
    // 0.4}, k = 0.4 and the lower one becomes (0.3 + 0.4 * 0.3) / 0.84 = 0.5.
    for (int m = order; m >= 1; --m) {
        const double k = a[m];
        // Written as a negation so that NaN fails too; the bound also keeps 1 - k * k above zero.
        if (!(std::fabs(k) < 0.999))
            return false;
        rc[m - 1] = (float)k;
        double lower[order + 1] = {};
        for (int j = 1; j < m; ++j)
            lower[j] = (a[j] + k * a[m - j]) / (1 - k * k);
        for (int j = 1; j < m; ++j)
            a[j] = lower[j];
    }
    return true;
}

// Solves phi a = psi for the symmetric positive definite covariance matrix
// by Cholesky factors; false when it is not positive definite.
bool solve_covariance(double phi[order + 1][order + 1], double* a)
{
    // Column 0 of phi holds psi, and the matrix itself starts at index 1.
    double l[order][order] = {}, y[order] = {};
    for (int i = 0; i < order; ++i) {
        for (int j = 0; j <= i; ++j) {
            double sum = phi[i + 1][j + 1];
            for (int k = 0; k < j; ++k)
                sum -= l[i][k] * l[j][k];
            if (i == j) {
                if (!(sum > 0))
                    return false;
                l[i][i] = std::sqrt(sum);
            } else {
                l[i][j] = sum / l[j][j];
            }
        }
    }
    // Forward substitution with l, then back substitution with its transpose, hence l[k][i] below.
    for (int i = 0; i < order; ++i) {
        double sum = phi[i + 1][0];
        for (int k = 0; k < i; ++k)
            sum -= l[i][k] * y[k];
        y[i] = sum / l[i][i];
    }
    for (int i = order - 1; i >= 0; --i) {
        double sum = y[i];
        for (int k = i + 1; k < order; ++k)
            sum -= l[k][i] * a[k + 1];
        a[i + 1] = sum / l[i][i];
    }
    return true;
}

// Windows both factors by their own positions; n must be above 1 for the division.
void autocorrelation_lpc(const float* x, int n, rc_array& rc)
{
    double r[order + 1] = {};
    for (int lag = 0; lag <= order; ++lag) {
        double sum = 0;
        for (int i = lag; i < n; ++i) {
            const double wi = 0.54 - 0.46 * std::cos(2 * pi * i / (n - 1));
            const double wj = 0.54 - 0.46 * std::cos(2 * pi * (i - lag) / (n - 1));
            sum += x[i] * wi * x[i - lag] * wj;
        }
        r[lag] = sum;
    }
    r[0] *= 1.0001;
    // Clears what a failed step_down may have left in rc.
    rc.fill(0);
    if (r[0] > 0)
        levinson(r, order, rc.data());
}

}  // namespace

// Reads back to x[-order], so the caller must provide that many samples before x.
void analyse_lpc(const float* x, int n, rc_array& rc)
{
    double phi[order + 1][order + 1];
    for (int i = 0; i <= order; ++i)
        for (int k = 0; k <= i; ++k) {
            double sum = 0;
            for (int m = 0; m < n; ++m)
                sum += (double)x[m - i] * x[m - k];
            phi[i][k] = phi[k][i] = sum;
        }
    rc.fill(0);
    if (!(phi[0][0] > 1e-3 * n))
        return;  // silence: a flat spectrum
    // A little noise on the diagonal keeps the system well conditioned.
    for (int i = 1; i <= order; ++i)
        phi[i][i] *= 1.0001;
    double a[order + 1] = {};
    if (solve_covariance(phi, a) && step_down(a, rc))
        return;
    // Reached when the covariance solution fails or is unstable.
    autocorrelation_lpc(x, n, rc);
}

}  // namespace lpc10
