// dft_filter_t: an FIR filter held as its spectrum for overlap-save FFT
// convolution, and the effect base that runs one per channel. An effect on
// this base puts dft_filter_priv_t first in its private record, points
// filter_ptr at filter in getopts (the engine's copies for further channels
// keep pointing at the first channel's, so the design is made once and
// shared), designs the taps in start when filter_ptr->num_taps is 0, hands
// them to kwo_set_dft_filter and calls the base start.
#ifndef ZUV_DFT_FILTER_H
#define ZUV_DFT_FILTER_H

#include "dsp/dsp.h"
#include "dsp/fifo.h"

struct dft_filter_t {
    int dft_length;  // D, the block transform length
    int num_taps;
    int post_peak;   // taps after the peak: the delay the preload takes back
    double* coefs;   // the taps' forward DFT, scaled by 2/D
};

struct dft_filter_priv_t {
    uint64_t samples_in, samples_out;
    fifo_t input_fifo, output_fifo;  // doubles
    dft_filter_t filter;
    dft_filter_t* filter_ptr;
};

// Settles the DFT length for n taps and stores the spectrum of h (freed here).
void kwo_set_dft_filter(dft_filter_t* f, double* h, int n, int post_peak);

// Multiplies a forward real DFT of f->dft_length points (the packing of
// kwo_rdft) by the filter's spectrum.
void kwo_dft_filter_multiply(const dft_filter_t* f, double* spectrum);

// Filters every whole block the input holds: each block consumes D - (taps - 1)
// input items and appends as many outputs.
void kwo_dft_filter_blocks(const dft_filter_t* f, fifo_t* input, fifo_t* output);

// The base effect (not registered): start, flow, drain and stop on a
// dft_filter_priv_t. Derived effects copy it and set their own fields.
const zuv_effect_handler_t* kwo_dft_filter_effect_fn(void);

#endif
