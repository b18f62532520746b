// The look-ahead limiter: wanted gains from the interpolated peaks, their
// minimum over the look-ahead, a slow recovery, and a running mean over the
// look-ahead so that the gain glides down before the peak. Every gain in the
// mean window is at most the one the delayed frame needs, so the mean is too.
#include "dsp/peak_limiter.h"

#include <cmath>

namespace {

constexpr size_t k_interp_half = 8;  // 16 taps per interpolated point
constexpr double k_kaiser_beta = 5;

// The zeroth-order modified Bessel function of the first kind, by its series.
double bessel_i0(double x)
{
    double term = 1, sum = 1;
    for (int k = 1; k < 50 && term > sum * 1e-17; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

kwo_peak_limiter::kwo_peak_limiter(unsigned channels, double rate, double ceiling,
                                   double lookahead_seconds, double release_seconds)
    : channels_(channels),
      ceiling_(ceiling),
      interp_half_(k_interp_half),
      lookahead_((size_t)std::lround(lookahead_seconds * rate)),
      release_(std::exp(-1 / (release_seconds * rate)))
{
    if (lookahead_ < 1)
        lookahead_ = 1;
    const size_t width = 2 * interp_half_;
    // Windowed sinc taps for the points 1/4, 2/4 and 3/4 of the way to the
    // next sample, each phase scaled to pass a constant unchanged.
    taps_.resize((oversampling - 1) * width);
    for (unsigned k = 1; k < oversampling; ++k) {
        double* phase = &taps_[(k - 1) * width];
        double sum = 0;
        for (size_t i = 0; i < width; ++i) {
            const double u = (double)i - (double)(interp_half_ - 1) - (double)k / oversampling;
            const double x = M_PI * u;
            const double sinc = u == 0 ? 1 : std::sin(x) / x;
            const double r = u / (double)interp_half_;
            const double window = bessel_i0(k_kaiser_beta * std::sqrt(std::fmax(0, 1 - r * r))) /
                                  bessel_i0(k_kaiser_beta);
            phase[i] = sinc * window;
            sum += phase[i];
        }
        for (size_t i = 0; i < width; ++i)
            phase[i] /= sum;
    }
    history_.assign((size_t)channels_ * 2 * width, 0.);
    delay_.assign((latency() + 1) * channels_, 0.);
    min_value_.assign(lookahead_ + 1, 1.);
    min_index_.assign(lookahead_ + 1, 0);
    mean_ring_.assign(lookahead_ + 1, 1.);
    mean_sum_ = (double)(lookahead_ + 1);
}

double kwo_peak_limiter::interval_peak(const double* window) const
{
    const size_t width = 2 * interp_half_;
    double peak = std::fabs(window[interp_half_ - 1]);
    for (unsigned k = 1; k < oversampling; ++k) {
        const double* phase = &taps_[(k - 1) * width];
        double v = 0;
        for (size_t i = 0; i < width; ++i)
            v += window[i] * phase[i];
        peak = std::fmax(peak, std::fabs(v));
    }
    return peak;
}

double kwo_peak_limiter::required_gain(double peak) const
{
    return peak > ceiling_ ? ceiling_ / peak : 1.;
}

// Adds the gain wanted for the newest frame to the sliding minimum.
void kwo_peak_limiter::push_gain(double wanted)
{
    const size_t size = min_value_.size();
    while (min_count_ && min_value_[(min_head_ + min_count_ - 1) % size] >= wanted)
        --min_count_;
    const size_t back = (min_head_ + min_count_) % size;
    min_value_[back] = wanted;
    min_index_[back] = frame_;
    ++min_count_;
    while (min_index_[min_head_] + lookahead_ < frame_) {
        min_head_ = (min_head_ + 1) % size;
        --min_count_;
    }
}

void kwo_peak_limiter::process(const double* in, double* out)
{
    const size_t width = 2 * interp_half_;
    double peak = 0;
    for (unsigned c = 0; c < channels_; ++c) {
        double* h = &history_[c * 2 * width];
        h[history_pos_] = h[history_pos_ + width] = in[c];
        peak = std::fmax(peak, interval_peak(h + history_pos_ + 1));
    }
    history_pos_ = (history_pos_ + 1) % width;

    // The frame interp_half_ back is covered on both its sides.
    push_gain(required_gain(std::fmax(peak, previous_peak_)));
    previous_peak_ = peak;
    const double floor = min_value_[min_head_];
    released_ = floor < released_ ? floor : floor + (released_ - floor) * release_;
    if (released_ > 1 - 1e-4)
        released_ = 1;  // near enough (under 0.001 dB): from here the audio passes exactly

    mean_sum_ += released_ - mean_ring_[mean_pos_];
    mean_ring_[mean_pos_] = released_;
    if (++mean_pos_ == mean_ring_.size()) {
        mean_pos_ = 0;
        mean_sum_ = 0;  // afresh now and then, so that rounding cannot creep up
        for (double g : mean_ring_)
            mean_sum_ += g;
    }
    const double gain = std::fmin(1., mean_sum_ / (double)mean_ring_.size());

    const size_t frames = delay_.size() / channels_;
    double* newest = &delay_[delay_pos_ * channels_];
    for (unsigned c = 0; c < channels_; ++c)
        newest[c] = in[c];
    delay_pos_ = (delay_pos_ + 1) % frames;
    const double* oldest = &delay_[delay_pos_ * channels_];
    for (unsigned c = 0; c < channels_; ++c)
        out[c] = oldest[c] * gain;

    if (gain < 1 - 1e-12) {
        ++limited_frames_;
        lowest_gain_ = std::fmin(lowest_gain_, gain);
    }
    ++frame_;
}
