// The signal-processing toolkit: real and complex DFTs over one shared table
// cache, the DFT length rule for FFT convolution, power spectra, windows, the
// Kaiser low-pass design, phase conversion of FIR filters, filter plots, a
// cubic spline and block conversion between samples and doubles.
#ifndef ZUV_DSP_H
#define ZUV_DSP_H

#include "zuv_i.h"

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ the transform
// In place on a; ip is the bit-reversal work area and w the cosine/sine table,
// both (re)built by the call itself when ip[0] is 0 or n exceeds what they
// were built for.
//
// Real DFT of n doubles (n a power of two, n >= 2). Forward (isgn >= 0):
// a[0] = R[0], a[1] = R[n/2], a[2k] = R[k] = sum a[j] cos(2 pi jk/n) and
// a[2k+1] = I[k] = sum a[j] sin(2 pi jk/n) (positive sine). Backward (isgn < 0)
// takes that packing back to samples scaled by n/2.
void kwo_rdft(int n, int isgn, double* a, int* ip, double* w);
// Complex DFT of n/2 (re, im) pairs: isgn >= 0 gives sum x[j] e^(+2 pi i jk/(n/2)),
// isgn < 0 the same with e^(-...). No scaling.
void kwo_cdft(int n, int isgn, double* a, int* ip, double* w);

// Whether the transforms may use the processor's wide vectors where it has
// them (they do by default); returns the previous setting. The results agree
// to rounding either way.
zuv_bool kwo_fft_allow_vectors(zuv_bool allow);

// Multiplies bins 1 ... end/2 - 1 of the packed spectrum by those of coefs,
// each product rounded as re = c.re x.re - c.im x.im, im = c.im x.re + c.re x.im
// on every path; bins 0 and end/2 are left to the caller.
void kwo_multiply_bins(double* spectrum, const double* coefs, int end);

// Work-area sizes for tables serving transforms up to len points.
size_t kwo_fft_br_size(int len);
size_t kwo_fft_sc_size(int len);

// The same transforms on the process-wide tables, safe to call from parallel
// flows. len is a power of two, at least 2; the library is initialised.
void kwo_safe_rdft(int len, int type, double* d);
void kwo_safe_cdft(int len, int type, double* d);

void init_fft_cache(void);
void clear_fft_cache(void);
// The largest length the shared tables serve: -1 before initialisation, 0
// before the first transform.
int kwo_fft_cache_length(void);

// The DFT length for convolving with a filter of num_taps taps: about four
// times the filter, at least 2^log2_dft_min_size, above 2^17 about twice.
int kwo_set_dft_length(int num_taps);

// n/2 + 1 squared magnitudes of the real DFT of the n inputs (left unchanged);
// no window, no scaling.
void kwo_power_spectrum(int n, const double* in, double* out);
void kwo_power_spectrum_f(int n, const float* in, float* out);

// ---------------------------------------------------------------- windows
// Each multiplies the n values in place; x = 2 pi i/(n - 1).

void kwo_apply_hann_f(float* h, int num_points);
void kwo_apply_hann(double* h, int num_points);
void kwo_apply_hamming(double* h, int num_points);
void kwo_apply_bartlett(double* h, int num_points);
void kwo_apply_blackman(double* h, int num_points, double alpha);
void kwo_apply_blackman_nutall(double* h, int num_points);
void kwo_apply_kaiser(double* h, int num_points, double beta);
// Dolph-Chebyshev window with side lobes att dB down.
void kwo_apply_dolph(double* h, int N, double att);

// ---------------------------------------------------------- filter design

double kwo_bessel_I_0(double x);
// Kaiser beta for a stop-band attenuation att (dB) and a transition width
// tr_bw (a fraction of the Nyquist frequency).
double kwo_kaiser_beta(double att, double tr_bw);
// Settles *beta when it is negative and *num_taps when it is 0.
void kwo_kaiser_params(double att, double Fc, double tr_bw, double* beta, int* num_taps);
// A windowed-sinc low-pass of num_taps taps, cut-off Fc (a fraction of the
// Nyquist frequency); the window is stretched by rho taps. The caller frees it.
double* kwo_make_lpf(int num_taps, double Fc, double beta, double rho, double scale,
                     zuv_bool dc_norm);
// A low-pass from pass-band edge Fp, stop-band edge Fs and Nyquist frequency
// Fn (one unit). *num_taps 0 chooses the length, beta < 0 chooses beta; k > 1
// designs a k-phase prototype, k < 0 asks for a length one more than a multiple
// of -k. Fn < 0 only settles *num_taps and returns null.
double* kwo_design_lpf(double Fp, double Fs, double Fn, double att, int* num_taps, int k,
                       double beta);
// Turns the linear-phase *h of *len taps into phase response `phase` (0
// minimum, 50 linear, 100 maximum); may reallocate *h and change *len.
// *post_len is the number of taps after the peak.
void kwo_fir_to_phase(double** h, int* len, int* post_len, double phase);

// Prints the filter for the plot kind on standard output; y1, y2 bound the
// dB axis.
void kwo_plot_fir(double* h, int num_points, zuv_rate_t rate, zuv_plot_t type, const char* title,
                  double y1, double y2);

// ------------------------------------------------------------------ spline
// Second derivatives for the cubic spline through n knots with increasing x;
// a slope above the largest finite double selects the natural end.
void kwo_prepare_spline3(const double* x, const double* y, int n, double start_1d, double end_1d,
                         double* y_2d);
double kwo_spline3(const double* x, const double* y, const double* y_2d, int n, double x1);

// ---------------------------------------------------- sample conversions
// Rounds to the nearest (ties to even) without scaling; out-of-range values
// are clipped and counted.
void kwo_save_samples(zuv_sample_t* dest, const double* src, size_t n, uint64_t* clips);
void kwo_load_samples(double* dest, const zuv_sample_t* src, size_t n);

#endif
