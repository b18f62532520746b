// reverb: artificial reverberation from eight damped feedback comb filters
// in parallel followed by four allpass filters in series, per channel, in
// floats. A stereo depth builds a second, slightly detuned bank whose output
// goes to the other side, so that mono becomes stereo and stereo widens. The
// reverberation input may be delayed (pre-delay), its level set in dB, and
// the dry signal left out. The output has the input's length: the tail that
// rings on after the input ends is not made.
#include "zuv_i.h"

#include "dsp/fifo.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Delays in samples at 44100 Hz.
constexpr size_t k_comb_lengths[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr size_t k_allpass_lengths[] = {225, 341, 441, 556};
// Must match the lengths of the two tables above, which are indexed up to these counts.
constexpr size_t k_combs = 8, k_allpasses = 4;
// Floats the delay lines of one instance may take; enough for any audio
// rate with room to spare, and a bound at absurd ones.
constexpr double k_max_line_floats = 1 << 26;

// A circular delay line. The value at ptr was written size steps earlier; it is read and then
// overwritten before ptr moves on.
struct filter_t {
    size_t size;  // delay in samples
    float* buffer;
    float* ptr;   // steps backwards through buffer
    float store;  // the comb's low-pass state
};

struct filter_array_t {
    filter_t comb[k_combs];
    filter_t allpass[k_allpasses];
};

struct reverb_t {
    float feedback, hf_damping, gain;
    fifo_t input_fifo;  // floats: the pre-delay, then this call's input
    filter_array_t chan[2];  // the main bank and the stereo-depth bank
    float* out[2];           // the second absent without a stereo bank
};

struct channel_t {
    reverb_t reverb;
    // Set on each flow call and read again after reverb_process has consumed from the fifo, so it
    // relies on fifo_read leaving those floats in place.
    float* dry;     // this call's input block inside input_fifo
    float* wet[2];  // reverb.out
};

struct reverb_priv_t {
    double reverberance, hf_damping, pre_delay_ms, stereo_depth, wet_gain_dB, room_scale;
    bool wet_only;
    // Channels handled by one flow, not by the whole signal: stereo without stereo depth runs as
    // two flows with 1 in and 1 out.
    size_t ichannels, ochannels;
    channel_t chan[2];
    size_t out_size;  // floats in each out buffer
};

inline void comb_process(filter_t* p, float input, float feedback, float hf_damping, float* x)
{
    const float y = *p->ptr;
    // One-pole low-pass in the feedback path, so high frequencies fade faster with each round.
    // With store at 0, y at 1 and damping at 0.2 the new store is 0.8; a damping of 0 would pass y
    // unchanged.
    p->store = y + (p->store - y) * hf_damping;
    *p->ptr = input + p->store * feedback;
    // ptr steps down and wraps to the top. With a size of 3 it visits slots 0, 2, 1 and then 0
    // again, so each value returns after exactly 3 samples.
    if (--p->ptr < p->buffer)
        p->ptr += p->size;
    *x += y;
}

// Works in place on x, so calls can be chained in series. An impulse of 1 into an empty line gives
// -1 at once, then 1, 0.5, 0.25 and so on, one line length apart.
inline void allpass_process(filter_t* p, float* x)
{
    const float y = *p->ptr;
    *p->ptr = (float)(*x + 0.5 * y);
    if (--p->ptr < p->buffer)
        p->ptr += p->size;
    *x = y - *x;
}

// The n oldest items of the fifo (the pre-delayed input) through each bank.
void reverb_process(reverb_t* r, size_t n)
{
    // start queues the pre-delay as zeros, so the fifo holds those plus the new block. Taking only
    // n items leaves the same backlog and keeps the delay constant.
    const float* input = static_cast<const float*>(fifo_read_ptr(&r->input_fifo));
    const float feedback = r->feedback, hf_damping = r->hf_damping, gain = r->gain;
    // A null second buffer means there is no stereo-depth bank, and ends the loop after the first.
    for (size_t j = 0; j < 2 && r->out[j]; ++j) {
        filter_array_t& bank = r->chan[j];
        float* out = r->out[j];
        for (size_t i = 0; i < n; ++i) {
            float x = 0;
            for (size_t k = k_combs; k-- > 0;)
                comb_process(&bank.comb[k], input[i], feedback, hf_damping, &x);
            for (size_t k = k_allpasses; k-- > 0;)
                allpass_process(&bank.allpass[k], &x);
            out[i] = x * gain;
        }
    }
    // Consumed only now, because both banks read the same input.
    fifo_read(&r->input_fifo, n, nullptr);
}

// Must stay in the order of params in getopts, as one index serves both.
const char* const k_names[] = {"reverberance", "hf_damping", "room_scale",
                               "stereo_depth", "pre_delay_ms", "wet_gain_dB"};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    reverb_priv_t& p = kwo_priv<reverb_priv_t>(effp);
    p.reverberance = p.hf_damping = 50;
    p.stereo_depth = p.room_scale = 100;
    p.pre_delay_ms = p.wet_gain_dB = 0;
    p.wet_only = false;
    --argc, ++argv;
    if (argc && (!strcmp(*argv, "-w") || !strcmp(*argv, "--wet-only")))
        p.wet_only = true, --argc, ++argv;
    struct {
        double* value;
        double lo, hi;
    } const params[] = {
        {&p.reverberance, 0, 100}, {&p.hf_damping, 0, 100},  {&p.room_scale, 0, 100},
        {&p.stereo_depth, 0, 100}, {&p.pre_delay_ms, 0, 500}, {&p.wet_gain_dB, -10, 10},
    };
    // An argument that is neither taken nor bad stays in place and is offered to the next
    // parameter, whose default is otherwise kept. Anything left after the sixth is a usage error.
    for (size_t i = 0; i < 6 && argc; ++i) {
        const kwo_param_t got = kwo_optional_number(effp, *argv, k_names[i], params[i].lo,
                                                    params[i].hi, params[i].value);
        if (got == kwo_param_bad)
            return kwo_usage(effp);
        if (got == kwo_param_taken)
            --argc, ++argv;
    }
    return argc ? kwo_usage(effp) : ZUV_SUCCESS;
}

// A delay line of `samples`, rounded; 0 when it rounds to nothing.
size_t line_size(double samples)
{
    return (size_t)(samples + .5);
}

void release(reverb_priv_t& p)
{
    for (channel_t& c : p.chan) {
        reverb_t& r = c.reverb;
        if (r.input_fifo.data)
            fifo_delete(&r.input_fifo);
        for (filter_array_t& bank : r.chan) {
            for (filter_t& f : bank.comb)
                free(f.buffer), f.buffer = f.ptr = nullptr;
            for (filter_t& f : bank.allpass)
                free(f.buffer), f.buffer = f.ptr = nullptr;
        }
        // Clearing out matters beyond the free: start does not write out[1] when there is one
        // bank, and reverb_process takes null there as its sign to stop.
        for (float*& out : r.out)
            free(out), out = nullptr;
        c.dry = c.wet[0] = c.wet[1] = nullptr;
    }
}

// The size must not be zero, since ptr is read at once; start checks this beforehand. The line has
// to begin as zeros, or the first pass would sound whatever the memory held.
void make_line(filter_t* f, size_t size)
{
    f->size = size;
    f->buffer = kwo_valloc<float>(size);
    f->ptr = f->buffer;
    f->store = 0;
}

int start(zuv_effect_t* effp)
{
    reverb_priv_t& p = kwo_priv<reverb_priv_t>(effp);
    const size_t n = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    if (!n) {
        kwo_effect_fail(effp)("no channels to process");
        return ZUV_EOF;
    }
    // Chooses how channels map to flows. Mono with stereo depth is one flow of 1 in and 2 out, and
    // stereo with depth is one flow of 2 in and 2 out, because each side feeds the other.
    // Otherwise each channel gets its own flow.
    p.ichannels = p.ochannels = 1;
    effp->out_signal.rate = rate;
    effp->out_signal.channels = (unsigned)n;
    if (n == 1) {
        if (p.stereo_depth != 0)
            effp->out_signal.channels = (unsigned)(p.ochannels = 2);
        effp->flows = 1;
    } else if (n == 2) {
        if (p.stereo_depth != 0) {
            p.ichannels = p.ochannels = 2;
            effp->flows = 1;
        } else {
            effp->flows = 2;
        }
    } else {
        if (p.stereo_depth != 0) {
            kwo_effect_warn(effp)("stereo-depth not applicable with >2 channels");
            p.stereo_depth = 0;
        }
        effp->flows = n;
    }

    // Every line's length first, so that nothing is allocated for sizes
    // that cannot be used.
    const size_t delay = line_size(p.pre_delay_ms / 1000 * rate);
    const size_t banks = p.stereo_depth != 0 ? 2 : 1;
    // Maps 0..100% to 0.1..1, so 50% gives 0.55 and the smallest room still has usable lines. It
    // is applied to the combs only, not to the allpasses.
    const double scale = p.room_scale / 100 * .9 + .1;
    // The rate relative to 44100 Hz, which keeps the delay times equal at other rates. At 48000 Hz
    // this is about 1.088, so with full room scale the comb of 1116 becomes 1214.7 and is rounded
    // to 1215.
    const double r = rate * 2.2675736961451248e-05;
    double comb_samples[2][k_combs] = {}, allpass_samples[2][k_allpasses] = {};
    double total = p.pre_delay_ms / 1000 * rate;
    for (size_t j = 0; j < banks; ++j) {
        // Zero for the main bank. In the second bank it shifts the lengths by up to 12 samples,
        // alternately longer and shorter: at full depth and 44100 Hz the first two combs are 1128
        // and 1176 instead of 1116 and 1188.
        const double o = (double)j * p.stereo_depth / 100;
        for (size_t k = 0; k < k_combs; ++k)
            total += comb_samples[j][k] =
                ((double)k_comb_lengths[k] + 12 * o * (k & 1 ? -1 : 1)) * scale * r;
        for (size_t k = 0; k < k_allpasses; ++k)
            total += allpass_samples[j][k] =
                ((double)k_allpass_lengths[k] + 12 * o * (k & 1 ? -1 : 1)) * r;
    }
    // total covers one input channel's pre-delay and lines, hence the factor. The negated
    // comparison also rejects a total that is NaN.
    if (!(total * (double)p.ichannels <= k_max_line_floats)) {
        kwo_effect_fail(effp)("a rate of %g Hz needs too long delay lines", rate);
        return ZUV_EOF;
    }
    size_t comb_size[2][k_combs] = {}, allpass_size[2][k_allpasses] = {};
    for (size_t j = 0; j < banks; ++j) {
        bool empty = false;
        for (size_t k = 0; k < k_combs; ++k)
            empty |= (comb_size[j][k] = line_size(comb_samples[j][k])) == 0;
        for (size_t k = 0; k < k_allpasses; ++k)
            empty |= (allpass_size[j][k] = line_size(allpass_samples[j][k])) == 0;
        // A line of no length cannot be indexed.
        if (empty) {
            kwo_effect_fail(effp)("a rate of %g Hz is too low: a delay line would have no length",
                                  rate);
            return ZUV_EOF;
        }
    }

    // Frames each wet buffer can hold. flow limits its block to this.
    p.out_size = zuv_globals.bufsiz / p.ochannels;
    for (size_t c = 0; c < p.ichannels; ++c) {
        reverb_t& rv = p.chan[c].reverb;
        // Reverberance of 0, 50 and 100% gives a feedback of about 0.3, 0.88 and 0.98. It stays
        // below 1, which the combs need in order to die away.
        rv.feedback = (float)(1 - exp((p.reverberance + 10.032068246767198) / -28.126641406272842));
        // Maps 0..100% to 0.2..0.5, so some damping remains even at 0%.
        rv.hf_damping = (float)(p.hf_damping / 100 * .3 + .2);
        rv.gain = (float)(pow(10., p.wet_gain_dB / 20) * .015);
        fifo_create(&rv.input_fifo, sizeof(float));
        // Silence queued ahead of the input forms the pre-delay: 20 ms at 44100 Hz is 882 zeros.
        memset(fifo_reserve(&rv.input_fifo, delay), 0, delay * sizeof(float));
        for (size_t j = 0; j < banks; ++j) {
            for (size_t k = 0; k < k_combs; ++k)
                make_line(&rv.chan[j].comb[k], comb_size[j][k]);
            for (size_t k = 0; k < k_allpasses; ++k)
                make_line(&rv.chan[j].allpass[k], allpass_size[j][k]);
            rv.out[j] = kwo_valloc<float>(p.out_size ? p.out_size : 1);
        }
        p.chan[c].wet[0] = rv.out[0];
        p.chan[c].wet[1] = rv.out[1];
    }
    kwo_effect_debug(effp)("delay=%zu combs %zu..%zu allpasses %zu..%zu feedback=%g", delay,
                           comb_size[0][0], comb_size[0][k_combs - 1], allpass_size[0][0],
                           allpass_size[0][k_allpasses - 1], (double)p.chan[0].reverb.feedback);

    if (effp->in_signal.mult) {
        // Headroom for wet plus dry: at 0 dB the level upstream is divided by 3, or by 2 when only
        // the wet signal is kept. A wet gain below 0 dB does not reduce the allowance.
        const double a = p.wet_gain_dB > 0 ? pow(10., p.wet_gain_dB / 20) : 1;
        *effp->in_signal.mult /= 2 * a + (p.wet_only ? 0 : 1);
    }
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    reverb_priv_t& p = kwo_priv<reverb_priv_t>(effp);
    const size_t ich = p.ichannels, och = p.ochannels;
    // The block is the smallest of the input frames, the output frames and out_size, so the wet
    // buffers cannot overrun. Only that much is reported as consumed.
    size_t len = *isamp / ich;
    if (*osamp / och < len)
        len = *osamp / och;
    if (p.out_size < len)
        len = p.out_size;
    *isamp = len * ich;
    *osamp = len * och;

    zuv_uint64_t clips = effp->clips;
    for (size_t c = 0; c < ich; ++c) {
        // Reserves space behind the pre-delay, so this block's samples are the newest in the fifo.
        // dry therefore gives the undelayed input for the mix, while reverb_process reads from the
        // oldest end.
        float* dry = static_cast<float*>(fifo_reserve(&p.chan[c].reverb.input_fifo, len));
        p.chan[c].dry = dry;
        for (size_t i = 0; i < len; ++i)
            dry[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[i * ich + c], clips);
    }
    for (size_t c = 0; c < ich; ++c)
        reverb_process(&p.chan[c].reverb, len);

    const double dry_level = p.wet_only ? 0 : 1;
    if (ich == 2) {
        const channel_t &a = p.chan[0], &b = p.chan[1];
        for (size_t i = 0; i < len; ++i)
            for (size_t w = 0; w < 2; ++w) {
                // Output side w takes bank w of both inputs' reverbs, so each input is heard on
                // both sides. The sum is halved to make up for adding two, while the dry part
                // comes from the same side only.
                const float wet = a.wet[w][i] + b.wet[w][i];
                const float out = (float)(.5 * wet + dry_level * p.chan[w].dry[i]);
                *obuf++ = ZUV_FLOAT_32BIT_TO_SAMPLE(out, clips);
            }
    } else {
        // With two outputs from mono, both carry the same dry signal and differ only in the bank
        // their wet part comes from.
        const channel_t& a = p.chan[0];
        const float dry = (float)dry_level;
        for (size_t i = 0; i < len; ++i)
            for (size_t w = 0; w < och; ++w)
                *obuf++ = ZUV_FLOAT_32BIT_TO_SAMPLE(a.wet[w][i] + dry * a.dry[i], clips);
    }
    // The conversions counted clips in a local copy, so the total has to be written back.
    effp->clips = clips;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    release(kwo_priv<reverb_priv_t>(effp));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_reverb_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "reverb",
        .usage = "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale (100%) "
                 "[stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]",
        .flags = ZUV_EFFECT_CHANNELS | ZUV_EFFECT_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .priv_size = sizeof(reverb_priv_t),
    };
    return &handler;
}
