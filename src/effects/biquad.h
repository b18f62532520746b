// The second-order IIR ("biquad") base that the filter effects share: one
// record of filter type, frequency, width and gain filled by a common
// argument parser, coefficient designs, the response printed for plotting
// programs, and the difference equation run per channel.
#ifndef ZUV_EFFECTS_BIQUAD_H
#define ZUV_EFFECTS_BIQUAD_H

#include "zuv_i.h"

// How a width argument is meant; the suffix letters in this order are "hkboqs".
enum width_t {
    width_bw_Hz,   // h
    width_bw_kHz,  // k: turned into Hz while parsing
    width_bw_old,  // b: band-width in Hz, without frequency warping
    width_bw_oct,  // o: octaves
    width_Q,       // q
    width_slope,   // s: shelf slope, at most 1
};

enum filter_t {
    filter_LPF,
    filter_HPF,
    filter_BPF_CSG,  // constant skirt gain, peak gain = Q
    filter_BPF,      // constant 0 dB peak gain
    filter_notch,
    filter_APF,
    filter_peakingEQ,
    filter_lowShelf,
    filter_highShelf,
    filter_LPF_1,
    filter_HPF_1,
    filter_BPF_SPK,    // two-pole resonator, unity gain at the centre
    filter_BPF_SPK_N,  // the same scaled for unity noise gain
    filter_AP1,
    filter_AP2,
    filter_deemph,
    filter_riaa,
};

// Every member's private state. The coefficients are fixed once start has
// run; i1, i2, o1, o2 are the channel's delay line.
struct biquad_t {
    double gain;  // dB
    double fc;    // Hz
    double width;
    width_t width_type;
    filter_t filter_type;
    double b0, b1, b2;
    double a0, a1, a2;
    zuv_sample_t i1, i2;  // the last two inputs
    double o1, o2;        // the last two outputs, before rounding
};

// Marks an argument that an effect does not take.
constexpr int kwo_biquad_no_arg = -1;

// Reads the arguments after argv[0] into the record: their count must lie in
// [min_args, max_args]; the arguments at fc_pos, width_pos and gain_pos (when
// present) give the frequency, the width with an optional suffix letter out
// of allowed_width_types (the first is the default unit) and the gain in dB.
// Fields not given keep what the caller set. Shows the usage on bad text.
int kwo_biquad_getopts(zuv_effect_t* effp, int argc, char* argv[], int min_args, int max_args, int fc_pos,
                       int width_pos, int gain_pos, const char* allowed_width_types, filter_t filter_type);

// The arguments of the high- and low-pass filters: after -1 a first-order
// filter of type first_order (a frequency only); otherwise, -2 optional, a
// second-order one of type second_order, Butterworth unless a width is given.
int kwo_biquad_pass_getopts(zuv_effect_t* effp, int argc, char* argv[], filter_t first_order,
                            filter_t second_order);

// The arguments of the shelving filters: gain [frequency [width]], the
// frequency default_fc and the width a slope of 0.5 when not given.
int kwo_biquad_shelf_getopts(zuv_effect_t* effp, int argc, char* argv[], double default_fc,
                             filter_t filter_type);

// The start of the members whose coefficients come from the published
// audio-equalizer formulas (and the one-pole forms): designs them for the
// input rate, drops shelves and peaks of 0 dB from the chain, and finishes
// with kwo_biquad_start_with_mult.
int kwo_biquad_design_start(zuv_effect_t* effp);

// False (after saying so) when the frequency lies above half the rate.
bool kwo_biquad_below_nyquist(zuv_effect_t* effp);

// Gives headroom for a filter that boosts by mult (divides the chain's gain
// multiplier by it), then kwo_biquad_start.
int kwo_biquad_start_with_mult(zuv_effect_t* effp, double mult);

// Clears the delay line, divides the coefficients by a0 and, when a plot kind
// is selected, prints the response and fails (so that nothing is processed).
// Coefficients that are not usable numbers fail with a message.
int kwo_biquad_start(zuv_effect_t* effp);

int kwo_biquad_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                    size_t* osamp);

#endif
