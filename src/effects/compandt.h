// The transfer function of the companders: level pairs in dB joined by
// rounded knees, looked up on the natural-log scale of input level and gain.
#ifndef ZUV_COMPANDT_H
#define ZUV_COMPANDT_H

#include "zuv_i.h"

// One piece: for a log input L from x on, the log gain is
// y + (L - x) (a (L - x) + b).
struct zuv_compandt_segment {
    double x, y;
    double a, b;
};

struct zuv_compandt_t {
    zuv_compandt_segment* segments;
    double in_min_lin;   // at or below this input level the gain is constant:
    double out_min_lin;  // this one
    double outgain_dB;
    double curve_dB;     // size of the knees
};

// "[soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2}" and the optional gain
// (null: none). Both texts are cut up in place. Reports what is wrong.
bool kwo_compandt_parse(zuv_compandt_t* t, char* points, char* gain);
// Logs the segments; for an Octave or gnuplot plot, prints the script and
// returns false (the caller's start then fails).
bool kwo_compandt_show(zuv_compandt_t* t, zuv_plot_t plot);
void kwo_compandt_kill(zuv_compandt_t* t);
// The gain for a linear level (1 = full scale).
double kwo_compandt(const zuv_compandt_t* t, double in_lin);

// A gain stage's output: clipped to 32 bits (counted), truncated toward zero.
inline zuv_sample_t kwo_compand_output(double value, zuv_uint64_t& clips)
{
    if (value > 2147483647.0) {
        ++clips;
        return ZUV_SAMPLE_MAX;
    }
    if (value < -2147483648.0) {
        ++clips;
        return ZUV_SAMPLE_MIN;
    }
    if (!(value == value))
        return 0;
    return static_cast<zuv_sample_t>(value);
}

// An attack or decay time in seconds as a per-sample coefficient.
double kwo_compand_rate(double seconds, double rate);

#endif
