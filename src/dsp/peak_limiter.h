// A look-ahead limiter that keeps interleaved audio under a ceiling measured
// between the samples as well as on them (a 4x interpolation of each channel).
// One gain, shared by all channels so that the image stays put, falls over the
// look-ahead before a peak arrives and recovers slowly after it: below the
// ceiling the audio passes untouched apart from the delay.
#ifndef ZUV_PEAK_LIMITER_H
#define ZUV_PEAK_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class kwo_peak_limiter {
public:
    // ceiling: the largest magnitude allowed, as a fraction of full scale.
    kwo_peak_limiter(unsigned channels, double rate, double ceiling, double lookahead_seconds = .005,
                     double release_seconds = .2);

    // Takes one frame and gives back the frame that went in latency() frames
    // before, limited (zeros until the first one comes out).
    void process(const double* in, double* out);
    // Frames between a frame going in and coming out.
    size_t latency() const { return interp_half_ + lookahead_; }

    // The lowest gain applied so far, and how many frames it touched.
    double lowest_gain() const { return lowest_gain_; }
    std::uint64_t limited_frames() const { return limited_frames_; }

    static constexpr unsigned oversampling = 4;

private:
    // The largest magnitude between one sample and the next of a channel:
    // window holds 2 x interp_half_ samples, oldest first, and the sample is
    // the one at interp_half_ - 1; it is looked at and the three points after.
    double interval_peak(const double* window) const;
    double required_gain(double peak) const;
    void push_gain(double wanted);

    unsigned channels_;
    double ceiling_;
    size_t interp_half_;  // taps of the interpolator on each side
    size_t lookahead_;
    double release_;      // per-frame recovery factor

    std::vector<double> taps_;     // (oversampling - 1) phases of 2 x interp_half_ taps
    std::vector<double> history_;  // per channel, twice over so a window is contiguous
    size_t history_pos_ = 0;

    std::vector<double> delay_;    // (latency + 1) frames
    size_t delay_pos_ = 0;

    // Sliding minimum of the wanted gains over the look-ahead (a queue of
    // ascending values with the frame index each was wanted for).
    std::vector<double> min_value_;
    std::vector<std::uint64_t> min_index_;
    size_t min_head_ = 0, min_count_ = 0;

    double previous_peak_ = 0;
    double released_ = 1;

    // Running mean of the released gains over the look-ahead.
    std::vector<double> mean_ring_;
    size_t mean_pos_ = 0;
    double mean_sum_;

    std::uint64_t frame_ = 0;
    double lowest_gain_ = 1;
    std::uint64_t limited_frames_ = 0;
};

#endif
