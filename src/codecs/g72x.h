// ITU-T G.721 (32 kbit/s, 4-bit codes) and G.723 (24 kbit/s with 3-bit codes,
// 40 kbit/s with 5-bit codes) adaptive differential PCM, as in G.726. One
// sample is coded at a time; the adaptive predictor and quantiser state of the
// recommendation is carried between calls in a g72x_state.
#ifndef ZUV_G72X_H
#define ZUV_G72X_H

#include <cstdint>

struct g72x_state {
    long yl;        // slow (locked) quantiser scale factor
    short yu;       // fast (unlocked) scale factor
    short dms;      // short-term average of the code magnitude's F value
    short dml;      // long-term average of it
    short ap;       // speed control between the two scale factors
    short a[2];     // pole predictor coefficients
    short b[6];     // zero predictor coefficients
    short pk[2];    // signs of the two latest partial reconstructions
    short dq[6];    // latest quantised differences, in the floating format
    short sr[2];    // latest reconstructed signals, in the floating format
    char td;        // tone detector: the signal may be a modem's
};

// Sample side of a coder: a mu-law byte, an A-law byte or a 16-bit value.
enum {
    KWO_G72X_ULAW = 1,
    KWO_G72X_ALAW = 2,
    KWO_G72X_LINEAR = 3
};

// The reset state of the recommendation.
void kwo_g72x_init_state(g72x_state* state);

// Encoders: the code for one sample in the given coding (a linear sample is
// taken to 14 bits), or -1 for an unknown coding.
int kwo_g721_encoder(int sl, int in_coding, g72x_state* state);
int kwo_g723_24_encoder(int sl, int in_coding, g72x_state* state);
int kwo_g723_40_encoder(int sl, int in_coding, g72x_state* state);

// Decoders: the sample a code (only its low 4, 3 or 5 bits) reconstructs, as a
// mu-law or A-law byte after the synchronous coding adjustment, or as the
// reconstructed signal times 4 (16-bit scale); -1 for an unknown coding.
int kwo_g721_decoder(int code, int out_coding, g72x_state* state);
int kwo_g723_24_decoder(int code, int out_coding, g72x_state* state);
int kwo_g723_40_decoder(int code, int out_coding, g72x_state* state);

// The recommendation's blocks, shared by the three rates.

// Signal estimates of the zero (six past differences) and pole (two past
// reconstructions) sections, at twice the signal's scale.
int kwo_g72x_predictor_zero(const g72x_state* state);
int kwo_g72x_predictor_pole(const g72x_state* state);
// The quantiser scale factor y mixed from the fast and slow factors.
int kwo_g72x_step_size(const g72x_state* state);
// The code for difference d at scale y: levels holds the `size` decision
// levels of the code magnitudes (log domain, 7 fractional bits) in rising
// order; the sign bit is size + 1.
int kwo_g72x_quantize(int d, int y, const short* levels, int size);
// The quantised difference for a code's log magnitude dqln at scale y, in
// sign-magnitude form: negative values are the magnitude minus 0x8000.
int kwo_g72x_reconstruct(int sign, int dqln, int y);
// Adapts the state after one sample: wi and fi are the code's scale factor
// multiplier and speed control value, dq the quantised difference, sr the
// reconstructed signal, dqsez the partial reconstruction.
void kwo_g72x_update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez,
                     g72x_state* state);
// The synchronous coding adjustment: the PCM byte for sr, moved one step when
// coding it again would not give code i.
int kwo_g72x_tandem_adjust_ulaw(int sr, int se, int y, int i, int sign, const short* levels);
int kwo_g72x_tandem_adjust_alaw(int sr, int se, int y, int i, int sign, const short* levels);

#endif
