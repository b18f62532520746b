// The FFT filter base: overlap-save convolution of one channel with a shared
// filter spectrum, time-aligned by a preload and drained to exactly the
// input's length.
#include "dsp/dft_filter.h"

#include <algorithm>
#include <cstring>

// Filters a channel block by block in the frequency domain. kwo_set_dft_filter turns the taps into
// a spectrum once, and must run before start, which sizes its preload from the filter. flow queues
// input, has kwo_dft_filter_blocks turn each full block into output, and hands that out on later
// calls; drain pushes silence through the same path. Fifos and counts belong to one channel, while
// the filter behind filter_ptr may be shared.
void kwo_set_dft_filter(dft_filter_t* f, double* h, int n, int post_peak)
{
    f->num_taps = n;
    f->post_peak = post_peak;
    f->dft_length = kwo_set_dft_length(n);
    const int D = f->dft_length;
    f->coefs = kwo_valloc<double>(D);
    // Shifted so that the first D - (n - 1) outputs of a block are the valid
    // ones; the inverse transform's 2/D is folded in here.
    for (int i = 0; i < n; ++i)
        f->coefs[(i + D - n + 1) & (D - 1)] = h[i] * 2 / D;
    // With D = 8 and three taps, h now sits in slots 6, 7 and 0, which leaves outputs 0 to 5 free
    // of wrap-round.
    kwo_safe_rdft(D, 1, f->coefs);
    free(h);
}

void kwo_dft_filter_multiply(const dft_filter_t* f, double* spectrum)
{
    const double* c = f->coefs;
    const int D = f->dft_length;
    spectrum[0] *= c[0];
    spectrum[1] *= c[1];
    for (int i = 2; i < D; i += 2) {
        const double re = spectrum[i], im = spectrum[i + 1];
        spectrum[i] = c[i] * re - c[i + 1] * im;
        spectrum[i + 1] = c[i + 1] * re + c[i] * im;
    }
}

void kwo_dft_filter_blocks(const dft_filter_t* f, fifo_t* input, fifo_t* output)
{
    const size_t D = f->dft_length;
    const size_t overlap = f->num_taps - 1;
    while (fifo_occupancy(input) >= D) {
        // Only D - overlap items are consumed though D are copied below: the last overlap items
        // stay queued as history for the next block. The output drops its wrapped tail in the same
        // measure.
        const double* in = static_cast<const double*>(fifo_read(input, D - overlap, nullptr));
        double* block = static_cast<double*>(fifo_reserve(output, D));
        fifo_trim_by(output, overlap);
        memcpy(block, in, D * sizeof(*block));
        kwo_safe_rdft((int)D, 1, block);
        kwo_dft_filter_multiply(f, block);
        kwo_safe_rdft((int)D, -1, block);
    }
}

namespace {

int start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<dft_filter_priv_t>(effp);
    fifo_create(&p.input_fifo, sizeof(double));
    fifo_create(&p.output_fifo, sizeof(double));
    // With five taps and post_peak 2, the two zeros put the peak tap on the first real sample for
    // output 0, so the filter's delay vanishes.
    memset(fifo_reserve(&p.input_fifo, p.filter_ptr->post_peak), 0,
           sizeof(double) * p.filter_ptr->post_peak);
    p.samples_in = p.samples_out = 0;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    auto& p = kwo_priv<dft_filter_priv_t>(effp);
    const size_t odone = std::min(*osamp, fifo_occupancy(&p.output_fifo));
    const double* s = static_cast<const double*>(fifo_read(&p.output_fifo, odone, nullptr));
    kwo_save_samples(obuf, s, odone, &effp->clips);
    p.samples_out += odone;

    // Input is taken only when the queue could not fill the output; otherwise *isamp becomes 0 and
    // nothing is consumed.
    if (*isamp && odone < *osamp) {
        double* t = static_cast<double*>(fifo_reserve(&p.input_fifo, *isamp));
        p.samples_in += *isamp;
        kwo_load_samples(t, ibuf, *isamp);
        kwo_dft_filter_blocks(p.filter_ptr, &p.input_fifo, &p.output_fifo);
    } else {
        *isamp = 0;
    }
    *osamp = odone;
    return ZUV_SUCCESS;
}

// Pads with silence until the output covers the input, then cuts it to the
// input's length exactly.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<dft_filter_priv_t>(effp);
    if (p.samples_in > p.samples_out) {
        const uint64_t remaining = p.samples_in - p.samples_out;
        const size_t pad = 1024;
        while (fifo_occupancy(&p.output_fifo) < remaining) {
            memset(fifo_reserve(&p.input_fifo, pad), 0, pad * sizeof(double));
            p.samples_in += pad;
            kwo_dft_filter_blocks(p.filter_ptr, &p.input_fifo, &p.output_fifo);
        }
        fifo_trim_to(&p.output_fifo, remaining);
        // Marks the padding as done: later drain calls skip it and just empty the queue through
        // flow.
        p.samples_in = 0;
    }
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(zuv_effect_t* effp)
{
    auto& p = kwo_priv<dft_filter_priv_t>(effp);
    fifo_delete(&p.input_fifo);
    fifo_delete(&p.output_fifo);
    free(p.filter_ptr->coefs);
    // Clearing the shared record lets another channel stop without freeing coefs twice, and leaves
    // num_taps at 0 so that a new start designs the filter again.
    memset(p.filter_ptr, 0, sizeof(*p.filter_ptr));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_dft_filter_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = nullptr,
        .flags = ZUV_EFFECT_GAIN,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(dft_filter_priv_t),
    };
    return &handler;
}
