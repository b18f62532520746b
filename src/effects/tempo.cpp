// tempo and pitch: time stretching by waveform-similarity overlap-add. The
// input is cut into overlapping segments; each new segment starts where,
// within a search window, its beginning best matches the end of the one
// before, and the two are cross-faded. pitch is the same machinery with the
// inverse tempo factor and an output rate changed by the factor, so that
// the rate conversion the chain adds restores the duration and leaves the
// pitch moved. All channels of a frame are handled together, in floats.
#include "zuv_i.h"

#include "dsp/fifo.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Floats the segment window may hold over all channels; beyond this a rate,
// channel count and factor would take more memory than any use justifies.
constexpr double k_max_window_floats = 1 << 27;

struct tempo_t {
    size_t channels;
    bool quick_search;
    double factor;
    size_t search, segment, overlap;  // frames
    size_t process_size;              // frames buffered before a segment is made
    fifo_t input_fifo;                // frames of `channels` floats
    float* overlap_buf;               // the tail of the last segment
    fifo_t output_fifo;
    zuv_uint64_t samples_in, samples_out, segments_total, skip_total;  // frames
};

struct tempo_priv_t {
    tempo_t* tempo;
    bool quick_search;
    double factor;  // output duration = input duration / factor
    double segment_ms, search_ms, overlap_ms;  // HUGE_VAL: not given
};

// By profile: default, -m (music), -s (speech), -l (linear).
constexpr double k_segments_ms[] = {82, 82, 35, 20};
constexpr double k_segments_pow[] = {0, 1, .33, 1};
constexpr double k_overlaps_div[] = {6.833, 7, 2.5, 2};
constexpr double k_searches_div[] = {5.587, 6, 2.14, 2};

// ------------------------------------------------------------ processing

// Sum of squared differences over n floats (a multiple of 8), in index order.
float difference(const float* a, const float* b, size_t n)
{
    float sum = 0;
    for (size_t i = 0; i < n; i += 8) {
        float d;
        d = a[i] - b[i], sum += d * d;
        d = a[i + 1] - b[i + 1], sum += d * d;
        d = a[i + 2] - b[i + 2], sum += d * d;
        d = a[i + 3] - b[i + 3], sum += d * d;
        d = a[i + 4] - b[i + 4], sum += d * d;
        d = a[i + 5] - b[i + 5], sum += d * d;
        d = a[i + 6] - b[i + 6], sum += d * d;
        d = a[i + 7] - b[i + 7], sum += d * d;
    }
    return sum;
}

size_t best_overlap_exhaustive(const tempo_t* t, const float* in)
{
    const size_t n = t->overlap * t->channels;
    size_t best = 0;
    float least = 0;
    for (size_t i = 0; i < t->search; ++i) {
        const float cost = difference(in + i * t->channels, t->overlap_buf, n);
        if (i == 0 || cost < least)
            least = cost, best = i;
    }
    return best;
}

// A coarse-to-fine walk: steps of 64, 16, 4 and 1 frames either side of the
// best position found so far.
size_t best_overlap_quick(const tempo_t* t, const float* in)
{
    const size_t n = t->overlap * t->channels;
    const long search = (long)t->search;
    long best = (search + 1) / 2, prev = best;
    float least = difference(in + best * t->channels, t->overlap_buf, n);
    for (long step = 64; step; step >>= 2) {
        for (long direction = -1; direction <= 1; direction += 2) {
            for (long j = 1; step == 64 || j <= 3; ++j) {
                const long i = prev + direction * j * step;
                if (i < 0 || i >= search)
                    break;
                const float cost = difference(in + i * t->channels, t->overlap_buf, n);
                if (cost < least)
                    least = cost, best = i;
            }
        }
        prev = best;
    }
    return (size_t)best;
}

// Makes segments while the input holds enough for one.
void tempo_process(tempo_t* t)
{
    const size_t ch = t->channels;
    const size_t overlap = t->overlap * ch;
    while (fifo_occupancy(&t->input_fifo) >= t->process_size) {
        const float* in = static_cast<const float*>(fifo_read_ptr(&t->input_fifo));
        float* out = static_cast<float*>(fifo_reserve(&t->output_fifo, t->segment - t->overlap));
        size_t offset;
        if (!t->segments_total) {
            offset = t->search / 2;
            memcpy(out, in + offset * ch, overlap * sizeof(float));
        } else {
            offset = t->quick_search ? best_overlap_quick(t, in) : best_overlap_exhaustive(t, in);
            const float* fresh = in + offset * ch;
            const float step = 1.f / (float)t->overlap;
            for (size_t i = 0; i < t->overlap; ++i) {
                const float w = (float)i * step;
                for (size_t c = 0; c < ch; ++c) {
                    const size_t k = i * ch + c;
                    out[k] = t->overlap_buf[k] * (1 - w) + fresh[k] * w;
                }
            }
        }
        memcpy(out + overlap, in + (offset + t->overlap) * ch,
               (t->segment - 2 * t->overlap) * ch * sizeof(float));
        memcpy(t->overlap_buf, in + (offset + t->segment - t->overlap) * ch,
               overlap * sizeof(float));
        ++t->segments_total;
        const zuv_uint64_t skip = (zuv_uint64_t)((double)t->segments_total *
                                                     (double)(t->segment - t->overlap) * t->factor +
                                                 .5);
        fifo_read(&t->input_fifo, skip - t->skip_total, nullptr);
        t->skip_total = skip;
    }
}

// --------------------------------------------------------------- options

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    tempo_priv_t& p = kwo_priv<tempo_priv_t>(effp);
    p.segment_ms = p.search_ms = p.overlap_ms = HUGE_VAL;
    int profile = 0;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+qmls", nullptr, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        switch (c) {
        case 'q': p.quick_search = true; break;
        case 'm': profile = 1; break;
        case 's': profile = 2; break;
        case 'l': profile = 3, p.search_ms = 0; break;
        default:
            kwo_effect_fail(effp)("unknown option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    argc -= optstate.ind, argv += optstate.ind;

    struct {
        double* value;
        const char* name;
        double lo, hi;
    } const params[] = {
        {&p.factor, "factor", .1, 100},
        {&p.segment_ms, "segment_ms", 10, 120},
        {&p.search_ms, "search_ms", 0, 30},
        {&p.overlap_ms, "overlap_ms", 0, 30},
    };
    bool have_factor = false;
    for (const auto& param : params) {
        if (!argc)
            break;
        const kwo_param_t got =
            kwo_optional_number(effp, *argv, param.name, param.lo, param.hi, param.value);
        if (got == kwo_param_bad)
            return kwo_usage(effp);
        if (got == kwo_param_taken) {
            have_factor |= param.value == &p.factor;
            --argc, ++argv;
        }
    }
    if (argc)
        return kwo_usage(effp);
    // Without a factor no input would ever be consumed.
    if (!have_factor) {
        kwo_effect_fail(effp)("a tempo factor must be given");
        return kwo_usage(effp);
    }

    if (p.segment_ms == HUGE_VAL)
        p.segment_ms = fmax(10, k_segments_ms[profile] /
                                    fmax(1, pow(p.factor, k_segments_pow[profile])));
    if (p.overlap_ms == HUGE_VAL)
        p.overlap_ms = p.segment_ms / k_overlaps_div[profile];
    if (p.search_ms == HUGE_VAL)
        p.search_ms = p.segment_ms / k_searches_div[profile];
    p.overlap_ms = fmin(p.overlap_ms, p.segment_ms / 2);
    kwo_effect_report(effp)("quick_search=%u factor=%g segment=%g search=%g overlap=%g",
                            p.quick_search, p.factor, p.segment_ms, p.search_ms, p.overlap_ms);
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------- operations

int start(zuv_effect_t* effp)
{
    tempo_priv_t& p = kwo_priv<tempo_priv_t>(effp);
    if (p.factor == 1)
        return ZUV_EFFECT_NULL;
    const double rate = effp->in_signal.rate;
    const size_t channels = effp->in_signal.channels;
    if (!channels) {
        kwo_effect_fail(effp)("no channels to process");
        return ZUV_EOF;
    }

    const double segment = floor(p.segment_ms * rate / 1000 + .5);
    const double search = floor(p.search_ms * rate / 1000 + .5);
    const double v = rate * p.overlap_ms / 1000 + 4.5;
    // Only sizes whose whole window fits the budget are worked out in frames.
    const double window = search + segment * (1 + p.factor) + 8;
    if (!(window * (double)channels <= k_max_window_floats)) {
        kwo_effect_fail(effp)("a rate of %g Hz with %zu channels needs too large a segment window",
                              rate, channels);
        return ZUV_EOF;
    }
    size_t overlap = v >= 16 ? (size_t)v / 8 * 8 : 16;
    if (segment < 2. * (double)overlap)
        overlap -= 8;
    // At low rates a segment may not even hold two overlaps: there would be
    // nothing between them to copy.
    if (segment < 2. * (double)overlap) {
        kwo_effect_fail(effp)("a segment of %g frames is too short for its overlap of %zu frames "
                              "(rate %g Hz): give a longer segment or a higher rate",
                              segment, overlap, rate);
        return ZUV_EOF;
    }

    tempo_t* t = kwo_valloc<tempo_t>(1);
    t->channels = channels;
    t->quick_search = p.quick_search;
    t->factor = p.factor;
    t->segment = (size_t)segment;
    t->search = (size_t)search;
    t->overlap = overlap;
    const size_t stretched =
        overlap + (size_t)ceil((double)(t->segment - overlap) * p.factor);
    t->process_size = t->search + (t->segment > stretched ? t->segment : stretched);
    fifo_create(&t->input_fifo, channels * sizeof(float));
    fifo_create(&t->output_fifo, channels * sizeof(float));
    t->overlap_buf = kwo_valloc<float>(overlap * channels);
    memset(fifo_reserve(&t->input_fifo, t->search / 2), 0,
           t->search / 2 * channels * sizeof(float));
    p.tempo = t;

    const zuv_uint64_t length = effp->in_signal.length;
    if (length == ZUV_UNKNOWN_LEN) {
        effp->out_signal.length = ZUV_UNKNOWN_LEN;
    } else {
        const double frames = floor((double)(length / channels) / p.factor + .5);
        effp->out_signal.length =
            frames * (double)channels < 0x1p64 ? (zuv_uint64_t)frames * channels : ZUV_UNKNOWN_LEN;
    }
    kwo_effect_debug(effp)("segment=%zu search=%zu overlap=%zu process_size=%zu", t->segment,
                           t->search, t->overlap, t->process_size);
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    tempo_t* t = kwo_priv<tempo_priv_t>(effp).tempo;
    const size_t ch = t->channels;
    const size_t wanted = *osamp / ch;
    size_t odone = fifo_occupancy(&t->output_fifo);
    if (odone > wanted)
        odone = wanted;
    const float* s = static_cast<const float*>(fifo_read(&t->output_fifo, odone, nullptr));
    t->samples_out += odone;
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < odone * ch; ++i)
        obuf[i] = ZUV_FLOAT_32BIT_TO_SAMPLE(s[i], clips);

    if (*isamp && odone < wanted) {
        const size_t frames = *isamp / ch;
        float* in = static_cast<float*>(fifo_reserve(&t->input_fifo, frames));
        t->samples_in += frames;
        for (size_t i = 0; i < frames * ch; ++i)
            in[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[i], clips);
        *isamp = frames * ch;
        tempo_process(t);
    } else {
        *isamp = 0;
    }
    effp->clips = clips;
    *osamp = odone * ch;
    return ZUV_SUCCESS;
}

// Pads with silence until exactly round(input frames / factor) frames have
// been made, then hands out what is left.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    tempo_t* t = kwo_priv<tempo_priv_t>(effp).tempo;
    const zuv_uint64_t expected = (zuv_uint64_t)((double)t->samples_in / t->factor + .5);
    if (t->samples_out < expected) {
        const zuv_uint64_t remaining = expected - t->samples_out;
        while (fifo_occupancy(&t->output_fifo) < remaining) {
            memset(fifo_reserve(&t->input_fifo, 128), 0, 128 * t->channels * sizeof(float));
            t->samples_in += 128;
            tempo_process(t);
        }
        fifo_trim_to(&t->output_fifo, (size_t)remaining);
        t->samples_in = 0;
    }
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(zuv_effect_t* effp)
{
    tempo_priv_t& p = kwo_priv<tempo_priv_t>(effp);
    if (tempo_t* t = p.tempo) {
        free(t->overlap_buf);
        fifo_delete(&t->output_fifo);
        fifo_delete(&t->input_fifo);
        free(t);
        p.tempo = nullptr;
    }
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------ pitch

// The shift in cents becomes the tempo factor 2^(-cents/1200), written with
// six significant digits, in place of the shift among tempo's arguments.
int pitch_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    int at = 1;
    if (argc > 1 && !strcmp(argv[1], "-q"))
        at = 2;
    if (argc <= at)
        return kwo_usage(effp);
    double cents;
    char trailing;
    if (sscanf(argv[at], "%lf %c", &cents, &trailing) != 1)
        return kwo_usage(effp);
    char factor[32];
    snprintf(factor, sizeof factor, "%g", 1 / pow(2., cents / 1200));
    std::vector<char*> args(argv, argv + argc);
    args[at] = factor;
    args.push_back(nullptr);
    return getopts(effp, argc, args.data());
}

int pitch_start(zuv_effect_t* effp)
{
    const int result = start(effp);
    if (result == ZUV_SUCCESS)
        effp->out_signal.rate = effp->in_signal.rate / kwo_priv<tempo_priv_t>(effp).factor;
    return result;
}

}  // namespace

const zuv_effect_handler_t* kwo_tempo_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "tempo",
        .usage = "[-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_LENGTH,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(tempo_priv_t),
    };
    return &handler;
}

const zuv_effect_handler_t* kwo_pitch_effect_fn(void)
{
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_tempo_effect_fn();
        h.name = "pitch";
        h.usage = "[-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]";
        h.flags = (h.flags & ~ZUV_EFFECT_LENGTH) | ZUV_EFFECT_RATE;
        h.getopts = pitch_getopts;
        h.start = pitch_start;
        return h;
    }();
    return &handler;
}
