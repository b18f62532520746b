// noisered: spectral gating against a noise profile from noiseprof. Each
// channel is cut into 2048-sample windows overlapping by half; a bin whose
// power stays below the profile plus a threshold is faded out by a gain
// smoothed over time, and the windows are added back together.
#include "zuv_i.h"

#include "dsp/dsp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The profile holds one value per bin of this window size, so noiseprof has to use the same size.
constexpr int k_window = 2048;
constexpr int k_half = k_window / 2;
constexpr int k_bins = k_half + 1;

// The three buffers change roles after each window in process_window(), and stop() frees whichever
// pointers are held at the end.
struct chandata_t {
    float* window;      // being filled
    float* lastwindow;  // the previous processed window; null before the first
    float* spare;       // the buffer the next window is prepared in
    // Mean log power of the noise in each bin, as read from the profile.
    float noisegate[k_bins];
    // Gain of each bin, from 0 to 1, carried over from one window to the next.
    float smoothing[k_bins];
};

struct noisered_priv_t {
    char* profile_filename;
    float threshold;
    chandata_t* chandata;
    // Frames present in every channel's window. After the first full window it restarts at 1024,
    // not 0, because half of the samples are kept.
    size_t bufdata;
    // Work areas of one window's processing.
    double* spectrum;  // 2048 complex values
    float* windowed;
    float* power;
    // Processed output not yet taken: interleaved, [pending_begin, pending_end).
    zuv_sample_t* pending;
    // Counted in samples, not frames. pending_end is 0 exactly when nothing waits, and flow() and
    // drain() test it for that.
    size_t pending_begin, pending_end;
    // Set once the last, partly filled window has been processed, so that repeated drain() calls
    // do not process it again.
    int drained;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    --argc, ++argv;
    p.threshold = 0.5f;
    if (argc > 2)
        return kwo_usage(effp);
    if (argc >= 1 && std::strcmp(argv[0], "-") != 0)
        p.profile_filename = kwo_strdup(argv[0]);
    if (argc == 2) {
        char* end;
        const double amount = std::strtod(argv[1], &end);
        // Nothing was converted, so the argument is not a number at all.
        if (end == argv[1])
            return kwo_usage(effp);
        // Catches trailing text, as in "0.5x", and values out of range. Writing the range test
        // negated also refuses NaN, for which both comparisons are false.
        if (*end || !(amount >= 0 && amount <= 1)) {
            kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "threshold", 0., 1.);
            return kwo_usage(effp);
        }
        p.threshold = static_cast<float>(amount);
    }
    return ZUV_SUCCESS;
}

// Reads " Channel k: v0, v1, ..." lines until one does not start that way;
// every value must be a finite number.
bool read_profile(zuv_effect_t* effp, FILE* file, chandata_t* chandata, size_t channels)
{
    unsigned long k = 0, channel;
    float value;
    // k counts the profile lines and is also the channel number expected next, so lines must come
    // in order from 0.
    for (; std::fscanf(file, " Channel %lu: %f", &channel, &value) == 2; ++k) {
        if (channel != k) {
            kwo_effect_fail(effp)("noisered: Got channel %lu, expected channel %lu.", channel, k);
            return false;
        }
        // Lines beyond the input's channels are still read and counted but not stored, so the
        // mismatch message can give the profile's full count.
        float* gate = k < channels ? chandata[k].noisegate : nullptr;
        unsigned long got = 1;
        for (;; ++got) {
            // fscanf() accepts "nan" and "inf" for %f, and a NaN gate would make the comparison in
            // reduce_noise() false for that bin every time.
            if (!std::isfinite(value)) {
                kwo_effect_fail(effp)("noisered: bad value %lu for channel %lu", got - 1, channel);
                return false;
            }
            if (gate)
                gate[got - 1] = value;
            // got is the number of values read, so the last one goes to gate[1024]. Testing it
            // first avoids reading past the 1025th value into the next line.
            if (got == k_bins || std::fscanf(file, " , %f", &value) != 1)
                break;
        }
        if (got < k_bins) {
            kwo_effect_fail(effp)("noisered: Not enough data for channel %lu (expected %d, got %lu)",
                                  channel, k_bins, got);
            return false;
        }
    }
    if (k != channels) {
        kwo_effect_fail(effp)("noisered: channel mismatch: %lu in input, %lu in profile.",
                              static_cast<unsigned long>(channels), k);
        return false;
    }
    return true;
}

int start(zuv_effect_t* effp)
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    FILE* file = kwo_open_input_file(effp, p.profile_filename, zuv_false);
    if (!file)
        return ZUV_EOF;
    p.chandata = kwo_valloc<chandata_t>(channels);
    const bool ok = read_profile(effp, file, p.chandata, channels);
    if (file != stdin)
        std::fclose(file);
    if (!ok) {
        // The channel windows are not allocated yet, so freeing the array is enough.
        free(p.chandata);
        p.chandata = nullptr;
        return ZUV_EOF;
    }
    // lastwindow gets no buffer here, since a null pointer marks the first window in
    // process_window().
    for (size_t c = 0; c < channels; ++c) {
        p.chandata[c].window = kwo_valloc<float>(k_window);
        p.chandata[c].spare = kwo_valloc<float>(k_window);
    }
    p.spectrum = kwo_valloc<double>(2 * k_window);
    p.windowed = kwo_valloc<float>(k_window);
    p.power = kwo_valloc<float>(k_bins);
    // One window yields at most 1024 frames, so this holds the largest result for all channels.
    p.pending = kwo_valloc<zuv_sample_t>(channels * k_half);
    p.bufdata = 0;
    p.pending_begin = p.pending_end = 0;
    p.drained = 0;
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// Gates the bins of one window in place.
void reduce_noise(noisered_priv_t& p, chandata_t& chan, float* window)
{
    // Complex values lie as real and imaginary pairs, so bin k is at 2k and 2k + 1.
    double* spec = p.spectrum;
    for (int k = 0; k < k_window; ++k) {
        spec[2 * k] = window[k];
        spec[2 * k + 1] = 0;
    }
    kwo_safe_cdft(2 * k_window, 1, spec);

    // The decision for each bin uses the power of a Hann-weighted copy, while the spectrum being
    // gated comes from the unweighted samples.
    std::memcpy(p.windowed, window, k_window * sizeof *window);
    kwo_apply_hann_f(p.windowed, k_window);
    kwo_power_spectrum_f(k_window, p.windowed, p.power);

    const float level = p.threshold;
    float* smoothing = chan.smoothing;
    for (int i = 0; i < k_bins; ++i) {
        // Compares natural logs: the default threshold of 0.5 adds 4, so a bin counts as noise
        // below about 55 times its profile power. Zero power is kept away from log() and yields 1.
        const float s =
            p.power[i] != 0 && std::log(p.power[i]) < chan.noisegate[i] + level * 8.0f ? 0.0f : 1.0f;
        // Moves halfway to the target each window, so a closed bin opens as 0.5, 0.75, 0.875 and
        // an open one fades just as gradually.
        smoothing[i] = 0.5f * smoothing[i] + 0.5f * s;
    }
    // A lone bin just let through is more likely noise than sound.
    for (int i = 2; i < k_bins - 2; ++i)
        if (smoothing[i] >= 0.5f && smoothing[i] <= 0.55f && smoothing[i - 1] < 0.1f &&
            smoothing[i - 2] < 0.1f && smoothing[i + 1] < 0.1f && smoothing[i + 2] < 0.1f)
            smoothing[i] = 0;

    // Bins 0 and 1024 have no mirror image and are scaled on their own.
    spec[0] *= smoothing[0];
    spec[1] *= smoothing[0];
    spec[2 * k_half] *= smoothing[k_half];
    spec[2 * k_half + 1] *= smoothing[k_half];
    for (int i = 1; i < k_half; ++i) {
        // Bin i and its mirror, such as 1 and 2047, get the same gain; otherwise the inverse
        // transform would no longer give a real signal.
        const int j = k_window - i;
        spec[2 * i] *= smoothing[i];
        spec[2 * i + 1] *= smoothing[i];
        spec[2 * j] *= smoothing[i];
        spec[2 * j + 1] *= smoothing[i];
    }

    kwo_safe_cdft(2 * k_window, -1, spec);
    // The inverse transform does not scale its result, so it is divided by 2048 here.
    for (int k = 0; k < k_window; ++k)
        window[k] = static_cast<float>(spec[2 * k] * (1.0 / k_window));
    // Fades both ends of the window, so that overlapping halves cross-fade when process_window()
    // adds them.
    kwo_apply_hann_f(window, k_window);
}

// Processes channel c's window of len valid samples into the pending output;
// returns the number of frames it gives.
size_t process_window(zuv_effect_t* effp, noisered_priv_t& p, size_t c, size_t len)
{
    chandata_t& chan = p.chandata[c];
    const size_t channels = effp->in_signal.channels;
    // Only what lies beyond the first half counts: 2048 samples give 1024 frames, 1976 give 952.
    const size_t use = std::min<size_t>(len, k_window) - std::min<size_t>(len, k_half);

    float* next = chan.spare;
    // Must come before reduce_noise(), which overwrites the window in place, while the next window
    // needs these samples unprocessed.
    std::memcpy(next, chan.window + k_half, k_half * sizeof *next);
    // Since flow() refills this half from its start, a window cut short at the end of the input is
    // already padded with silence.
    std::memset(next + k_half, 0, k_half * sizeof *next);

    float* window = chan.window;
    reduce_noise(p, chan, window);
    zuv_sample_t* out = p.pending + c;
    for (size_t j = 0; j < use; ++j) {
        // The first half of this window is added to the second half of the previous one; the first
        // window has nothing to add.
        const float v = chan.lastwindow ? window[j] + chan.lastwindow[k_half + j] : window[j];
        out[j * channels] = ZUV_FLOAT_32BIT_TO_SAMPLE(v, effp->clips);
    }
    // The first call adds a third buffer; from then on the old lastwindow becomes the spare and
    // nothing more is allocated.
    chan.spare = chan.lastwindow ? chan.lastwindow : kwo_valloc<float>(k_window);
    chan.lastwindow = window;
    chan.window = next;
    return use;
}

// Gives out what is pending, as much as fits.
size_t give_pending(noisered_priv_t& p, zuv_sample_t* obuf, size_t space)
{
    const size_t n = std::min(space, p.pending_end - p.pending_begin);
    std::memcpy(obuf, p.pending + p.pending_begin, n * sizeof *obuf);
    p.pending_begin += n;
    if (p.pending_begin == p.pending_end)
        p.pending_begin = p.pending_end = 0;
    return n;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    // Rounded down to whole frames: with 3 channels, room for 8192 samples counts as 8190.
    const size_t ospace = *osamp - *osamp % channels;
    size_t odone = give_pending(p, obuf, ospace);
    if (p.pending_end) {  // the output is full: take nothing in
        *isamp = 0;
        *osamp = odone;
        return ZUV_SUCCESS;
    }
    const size_t ncopy = std::min<size_t>(k_window - p.bufdata, *isamp / channels);
    for (size_t c = 0; c < channels; ++c) {
        float* window = p.chandata[c].window + p.bufdata;
        for (size_t i = 0; i < ncopy; ++i)
            window[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[c + i * channels], effp->clips);
    }
    *isamp = channels * ncopy;
    p.bufdata += ncopy;
    if (p.bufdata == k_window) {
        for (size_t c = 0; c < channels; ++c)
            process_window(effp, p, c, k_window);
        // Overwrites the old range, which is fine only because the early return above made sure
        // that nothing was pending.
        p.pending_end = channels * k_half;
        // The new window already starts with the 1024 samples carried over, so each later one
        // needs 1024 new frames.
        p.bufdata = k_half;
        odone += give_pending(p, obuf + odone, ospace - odone);
    }
    *osamp = odone;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    const size_t ospace = *osamp - *osamp % channels;
    size_t odone = give_pending(p, obuf, ospace);
    if (!p.pending_end && !p.drained) {
        p.drained = 1;
        size_t frames = 0;
        // The result depends only on the length, so every channel returns the same number of
        // frames.
        for (size_t c = 0; c < channels; ++c)
            frames = process_window(effp, p, c, p.bufdata);
        p.pending_end = channels * frames;
        odone += give_pending(p, obuf + odone, ospace - odone);
    }
    *osamp = odone;
    // Asks for further calls until the last window has been processed and all of it handed out.
    return p.drained && !p.pending_end ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    // The array is null after a failed start(); the other pointers need no test, as free() ignores
    // null.
    if (p.chandata)
        for (size_t c = 0; c < effp->in_signal.channels; ++c) {
            free(p.chandata[c].window);
            free(p.chandata[c].lastwindow);
            free(p.chandata[c].spare);
        }
    free(p.chandata);
    free(p.spectrum);
    free(p.windowed);
    free(p.power);
    free(p.pending);
    p.chandata = nullptr;
    p.spectrum = nullptr;
    p.windowed = p.power = nullptr;
    p.pending = nullptr;
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    noisered_priv_t& p = kwo_priv<noisered_priv_t>(effp);
    free(p.profile_filename);
    p.profile_filename = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_noisered_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "noisered",
        .usage = "[profile-file [amount]]",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_LENGTH,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(noisered_priv_t),
    };
    return &handler;
}
