// The LPC-10e speech coder: 8000 Hz speech in frames of 180 samples, each
// coded into 54 bits (2400 bit/s).
//
// Samples are floats in -1 to 1; bits are ints of value 0 or 1, in
// transmission order. The encoder delays the speech by two frames (it looks
// ahead to decide voicing) and the decoder by one more frame (it looks ahead
// to resolve voicing transitions and damaged pitch codes), plus the part of
// a pitch period that is still being synthesised at the end of a frame.
#ifndef ZUV_LPC10_LPC10_H
#define ZUV_LPC10_LPC10_H

constexpr int kwo_lpc10_samples_per_frame = 180;
constexpr int kwo_lpc10_bits_per_frame = 54;

struct lpc10_encoder_state;
struct lpc10_decoder_state;

// A fresh coder state, or absent when memory runs out.
lpc10_encoder_state* kwo_lpc10_create_encoder_state();
lpc10_decoder_state* kwo_lpc10_create_decoder_state();

// Codes 180 samples into 54 bits; returns 0.
int kwo_lpc10_encode(const float* speech, int* bits, lpc10_encoder_state* st);
// Turns 54 bits (any non-zero value counts as 1) into 180 samples; returns 0.
int kwo_lpc10_decode(const int* bits, float* speech, lpc10_decoder_state* st);

// Releases a state; absent is allowed.
void kwo_lpc10_release(lpc10_encoder_state* st);
void kwo_lpc10_release(lpc10_decoder_state* st);

#endif
