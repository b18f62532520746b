// The pitch search: the AMDF of the low-passed, inverse-filtered speech over
// the table's lags, its minimum checked against period multiples and
// against the previous frame's period.
#include "coder.h"

#include <algorithm>
#include <cmath>

namespace lpc10 {

void inverse_filter(const float* lp, float* e, int from, int to, int window_from, int window_to)
{
    double r[3] = {};
    for (int lag = 0; lag < 3; ++lag)
        for (int i = window_from; i < window_to; ++i)
            r[lag] += (double)lp[i] * lp[i - lag];
    float rc[2] = {};
    r[0] *= 1.0001;
    if (r[0] > 0)
        levinson(r, 2, rc);
    // Predictor from the two reflection coefficients.
    const float a2 = rc[1], a1 = rc[0] * (1 - rc[1]);
    for (int i = from; i < to; ++i)
        e[i] = lp[i] - a1 * lp[i - 1] - a2 * lp[i - 2];
}

void amdf(const float* e, int len, int step, std::array<float, pitch_count>& out)
{
    for (int i = 0; i < pitch_count; ++i) {
        const int lag = pitch_lags[i];
        float sum = 0;
        for (int n = 0; n < len; n += step)
            sum += std::fabs(e[n] - e[n + lag]);
        out[i] = sum;
    }
}

namespace {

// The lowest AMDF among the table entries within the given ratio of a lag.
int best_near(const std::array<float, pitch_count>& d, float lag, float ratio)
{
    int best = -1;
    for (int i = 0; i < pitch_count; ++i) {
        const float l = (float)pitch_lags[i];
        if (l >= lag / ratio && l <= lag * ratio && (best < 0 || d[i] < d[best]))
            best = i;
    }
    return best;
}

constexpr float short_lag_weight = 0.3f;

bool is_dip(const std::array<float, pitch_count>& d, int i)
{
    return (i == 0 || d[i] <= d[i - 1]) && (i == pitch_count - 1 || d[i] <= d[i + 1]);
}

}  // namespace

int choose_pitch(const std::array<float, pitch_count>& raw, int previous_lag)
{
    // Short lags compare samples that are close anyway, which favours them
    // wherever the level changes; a mild weight evens that out.
    std::array<float, pitch_count> d;
    for (int i = 0; i < pitch_count; ++i)
        d[i] = raw[i] * (1 + short_lag_weight * (float)(max_lag - pitch_lags[i]) / (float)(max_lag - min_lag));
    const auto [low, high] = std::minmax_element(d.begin(), d.end());
    // The deepest dip inside the range: a minimum at its very end is a slope
    // more often than a period.
    int deepest = (int)(low - d.begin());
    if (deepest == 0) {
        for (int i = 1; i + 1 < pitch_count; ++i)
            if (is_dip(d, i) && (deepest == 0 || d[i] < d[deepest]))
                deepest = i;
    }
    const float span = *high - *low;
    // Pitch moves slowly: a dip near the last period wins when close enough.
    if (previous_lag > 0) {
        const int i = best_near(d, (float)previous_lag, 1.15f);
        if (i >= 0 && is_dip(d, i) && d[i] <= *low + 0.15f * span)
            return i;
    }
    // A minimum at two or three periods is common; the period itself shows a
    // dip nearly as deep.
    for (int multiple : {3, 2}) {
        const int i = best_near(d, (float)pitch_lags[deepest] / (float)multiple, 1.06f);
        if (i >= 0 && i < deepest && is_dip(d, i) && d[i] <= *low + 0.2f * span)
            return i;
    }
    return deepest;
}

}  // namespace lpc10
