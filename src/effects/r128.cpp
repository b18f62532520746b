// r128: programme loudness as broadcasters measure it (K-weighted, gated
// integrated loudness, loudness range, momentary and short-term maxima, true
// and sample peak), printed when the run ends; the audio passes unchanged.
// With -n it normalises instead: the first pass measures while the audio goes
// to a temporary file, the second plays the file back with one gain, and
// where that gain would take the true peak over the ceiling, through a
// look-ahead limiter that says how much it did.
#include "zuv_i.h"

#include "core/json.h"
#include "dsp/peak_limiter.h"

#include <ebur128.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Maxima are looked for ten times a second, as a meter's display would be:
// at every update the energy of the last tenth of a second is kept, and the
// momentary (0.4 s) and short-term (3 s) windows are means of those.
constexpr size_t k_momentary_blocks = 4;
constexpr size_t k_short_term_blocks = 30;
// The normaliser settles when the result is this close to the target.
constexpr double k_settled_lu = .05;
// The limiter first aims this far below the ceiling, for the difference
// between its interpolation of the peaks and the meter's; lower where the
// meter still finds the limited peaks too high.
constexpr double k_limiter_margin_db = .1;
constexpr int k_max_settling_passes = 6;
// Each pass adds at most this much gain, and none once a decibel of gain
// gives less than this much loudness.
constexpr double k_largest_step_db = 6;
constexpr double k_least_slope = .25;

struct r128_priv_t {
    // Settings.
    bool normalise, json;
    double target_lufs, ceiling_dbtp;

    // The measurement of the input.
    ebur128_state* meter;
    size_t update_frames, frames_to_update;
    double block_energy[k_short_term_blocks];  // the last 3 s by tenths, a ring
    size_t block_pos;
    double momentary_max, short_term_max;  // LUFS
    zuv_uint64_t frames_in;

    // Normalising: the stored input and its playback.
    FILE* tmp_file;
    bool gain_ready;
    double gain;                // linear
    double limiter_ceiling_db;  // where the limiter aims, a little under the ceiling
    kwo_peak_limiter* limiter;  // only when the ceiling needs one
    zuv_uint64_t frames_fed;    // into the limiter, from the file or silence after it
    zuv_uint64_t frames_out;
    zuv_sample_t* stage;  // file read-back for the limiter
    size_t stage_size, stage_pos, stage_len;
    double *frame_in, *frame_out;
};

const char* const s_usage_lines[] = {
    "[-n LUFS [-t dBTP]] [--json]",
    "-n LUFS\t Normalise to this integrated loudness (e.g. -23); reads all audio first",
    "-t dBTP\t True-peak ceiling for -n (default -1); louder peaks are limited",
    "--json\t Print the measurements as JSON on standard output",
    "\t Prints integrated loudness (LUFS), loudness range (LU), true peak (dBTP),",
    "\t sample peak (dBFS) and the momentary and short-term maxima (LUFS) when",
    "\t the audio ends. 5 channels are L R C Ls Rs; 6 are L R C LFE Ls Rs, the",
    "\t LFE left out.",
};

const kwo_option_t s_long_options[] = {
    {"json", kwo_option_arg_none, nullptr, 'j'},
    {nullptr, kwo_option_arg_none, nullptr, 0},
};

double db(double ratio)
{
    return 20 * std::log10(ratio);
}

bool read_number(zuv_effect_t* effp, const char* text, const char* name, double lo, double hi,
                 double* value)
{
    char* end = nullptr;
    const double d = text ? strtod(text, &end) : 0;
    if (!text || end == text || *end || !(d >= lo && d <= hi)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
        return false;
    }
    *value = d;
    return true;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    r128_priv_t& p = kwo_priv<r128_priv_t>(effp);
    p.ceiling_dbtp = -1;
    bool ceiling_given = false;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+n:t:", s_long_options, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        switch (c) {
        case 'n':
            if (!read_number(effp, optstate.arg, "LUFS", -70, 0, &p.target_lufs))
                return kwo_usage(effp);
            p.normalise = true;
            break;
        case 't':
            if (!read_number(effp, optstate.arg, "dBTP", -30, 0, &p.ceiling_dbtp))
                return kwo_usage(effp);
            ceiling_given = true;
            break;
        case 'j': p.json = true; break;
        default:
            kwo_effect_fail(effp)("invalid option `%s'", argv[optstate.ind - 1]);
            return kwo_usage(effp);
        }
    }
    if (optstate.ind < argc)
        return kwo_usage(effp);
    if (ceiling_given && !p.normalise) {
        kwo_effect_fail(effp)("-t needs -n: a ceiling is only kept while normalising");
        return ZUV_EOF;
    }
    if (p.json) {
        // The report would go where the audio goes: refuse rather than mix
        // them. Claimed before any output opens, so that an output on `-'
        // fails before it writes anything.
        return kwo_claim_stdout_for_json(effp);
    }
    return ZUV_SUCCESS;
}

// Which loudspeaker each channel feeds: mono and stereo as they are, L R C,
// quadraphonic L R Ls Rs, L R C Ls Rs, and L R C LFE Ls Rs with the LFE left
// out; any further channels count with the weight of a front channel.
void map_channels(ebur128_state* meter, unsigned channels)
{
    static const int five_one[] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                                   EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    static const int five[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND,
                               EBUR128_RIGHT_SURROUND};
    static const int quad[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND,
                               EBUR128_RIGHT_SURROUND};
    const int* layout = channels == 4 ? quad : channels == 5 ? five : five_one;
    for (unsigned c = 0; c < channels; ++c) {
        int speaker = c < 6 ? layout[c] : EBUR128_CENTER;
        if (channels == 1)
            speaker = EBUR128_CENTER;  // weight 1, as any single channel
        ebur128_set_channel(meter, c, speaker);
    }
}

ebur128_state* new_meter(zuv_effect_t* effp, int mode)
{
    const unsigned channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    ebur128_state* meter =
        rate >= 1 && rate < 1e7 ? ebur128_init(channels, (unsigned long)std::lround(rate), mode)
                                : nullptr;
    if (!meter) {
        kwo_effect_fail(effp)("can't measure %u channels at %g Hz", channels, rate);
        return nullptr;
    }
    map_channels(meter, channels);
    return meter;
}

int start(zuv_effect_t* effp)
{
    r128_priv_t& p = kwo_priv<r128_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    p.meter = new_meter(effp, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S |
                                  EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    if (!p.meter)
        return ZUV_EOF;
    // A tenth of a second as the meter counts it, so that its windows are
    // whole numbers of updates.
    p.update_frames = ((size_t)std::lround(effp->in_signal.rate) + 5) / 10;
    p.frames_to_update = p.update_frames;
    for (double& e : p.block_energy)
        e = 0;  // the windows start out silent
    p.block_pos = 0;
    p.momentary_max = p.short_term_max = -HUGE_VAL;
    p.frames_in = 0;

    if (!p.normalise) {
        effp->out_signal.precision = effp->in_signal.precision;
        return ZUV_SUCCESS;
    }
    effp->out_signal.precision = ZUV_SAMPLE_PRECISION;
    p.tmp_file = kwo_tmpfile();
    if (!p.tmp_file) {
        kwo_effect_fail(effp)("can't create temporary file: %s", strerror(errno));
        ebur128_destroy(&p.meter);  // a failed start is never stopped
        return ZUV_EOF;
    }
    p.gain_ready = false;
    p.gain = 1;
    p.frames_fed = p.frames_out = 0;
    p.stage_size = zuv_globals.bufsiz - zuv_globals.bufsiz % channels;
    if (p.stage_size < channels)
        p.stage_size = channels;
    p.stage = kwo_valloc<zuv_sample_t>(p.stage_size);
    p.frame_in = kwo_valloc<double>(channels);
    p.frame_out = kwo_valloc<double>(channels);
    p.stage_pos = p.stage_len = 0;
    return ZUV_SUCCESS;
}

double energy_of(double lufs)
{
    return std::isfinite(lufs) ? std::pow(10., (lufs + .691) / 10) : 0.;
}

double lufs_of(double energy)
{
    return energy > 0 ? 10 * std::log10(energy) - .691 : -HUGE_VAL;
}

// At a whole tenth of a second: reading the meter's windows afresh would cost
// three seconds of samples at every update; the last tenth costs one tenth.
void update_windows(r128_priv_t& p)
{
    double loudness;
    if (ebur128_loudness_window(p.meter, 100, &loudness) != EBUR128_SUCCESS)
        return;
    p.block_energy[p.block_pos] = energy_of(loudness);
    p.block_pos = (p.block_pos + 1) % k_short_term_blocks;
    double momentary = 0, short_term = 0;
    for (size_t i = 0; i < k_short_term_blocks; ++i) {
        const double e = p.block_energy[(p.block_pos + k_short_term_blocks - 1 - i) % k_short_term_blocks];
        short_term += e;
        if (i < k_momentary_blocks)
            momentary += e;
    }
    p.momentary_max = std::fmax(p.momentary_max, lufs_of(momentary / k_momentary_blocks));
    p.short_term_max = std::fmax(p.short_term_max, lufs_of(short_term / k_short_term_blocks));
}

// After a last, partial tenth: the windows read from the meter itself.
void update_maxima(r128_priv_t& p)
{
    double loudness;
    if (ebur128_loudness_momentary(p.meter, &loudness) == EBUR128_SUCCESS)
        p.momentary_max = std::fmax(p.momentary_max, loudness);
    if (ebur128_loudness_shortterm(p.meter, &loudness) == EBUR128_SUCCESS)
        p.short_term_max = std::fmax(p.short_term_max, loudness);
}

// Feeds whole frames to the meter, stopping at every update to read the
// windowed loudnesses (the meter's windows start out silent).
void measure(r128_priv_t& p, unsigned channels, const zuv_sample_t* samples, size_t frames)
{
    static_assert(sizeof(int) == sizeof(zuv_sample_t), "the meter reads 32-bit samples as int");
    p.frames_in += frames;
    while (frames) {
        const size_t n = frames < p.frames_to_update ? frames : p.frames_to_update;
        ebur128_add_frames_int(p.meter, reinterpret_cast<const int*>(samples), n);
        samples += n * channels;
        frames -= n;
        p.frames_to_update -= n;
        if (!p.frames_to_update) {
            p.frames_to_update = p.update_frames;
            update_windows(p);
        }
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    r128_priv_t& p = kwo_priv<r128_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    if (p.normalise) {
        if (fwrite(ibuf, sizeof *ibuf, *isamp, p.tmp_file) != *isamp) {
            kwo_effect_fail(effp)("error writing temporary file: %s", strerror(errno));
            return ZUV_EOF;
        }
        measure(p, channels, ibuf, *isamp / channels);
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    memcpy(obuf, ibuf, n * sizeof *ibuf);
    measure(p, channels, ibuf, n / channels);
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------- normalising

double integrated(ebur128_state* meter)
{
    double loudness;
    return ebur128_loudness_global(meter, &loudness) == EBUR128_SUCCESS ? loudness : -HUGE_VAL;
}

double largest_true_peak(ebur128_state* meter, unsigned channels)
{
    double largest = 0;
    for (unsigned c = 0; c < channels; ++c) {
        double peak;
        if (ebur128_true_peak(meter, c, &peak) == EBUR128_SUCCESS)
            largest = std::fmax(largest, peak);
    }
    return largest;
}

bool rewind_file(zuv_effect_t* effp, r128_priv_t& p)
{
    p.stage_pos = p.stage_len = 0;
    if (fseek(p.tmp_file, 0, SEEK_SET) != 0) {
        kwo_effect_fail(effp)("error reading temporary file: %s", strerror(errno));
        return false;
    }
    return true;
}

// Up to n samples read back from the temporary file; -1 after a failure.
long read_back(zuv_effect_t* effp, r128_priv_t& p, zuv_sample_t* buf, size_t n)
{
    const size_t got = fread(buf, sizeof *buf, n, p.tmp_file);
    if (got != n && ferror(p.tmp_file)) {
        kwo_effect_fail(effp)("error reading temporary file: %s", strerror(errno));
        return -1;
    }
    return (long)got;
}

void start_limiter(zuv_effect_t* effp, r128_priv_t& p)
{
    delete p.limiter;
    const double ceiling = std::pow(10., p.limiter_ceiling_db / 20);
    p.limiter = new kwo_peak_limiter(effp->in_signal.channels, effp->in_signal.rate, ceiling);
    p.frames_fed = p.frames_out = 0;
}

// Up to `frames` frames of the gained audio through the limiter into out;
// the limiter's delay is made up with silence after the end of the file.
// -1 after a read failure. Clipped samples count only where the frames are
// the effect's output, not a trial.
long limited_frames(zuv_effect_t* effp, r128_priv_t& p, zuv_sample_t* out, size_t frames,
                    bool for_output)
{
    const unsigned channels = effp->in_signal.channels;
    const size_t latency = p.limiter->latency();
    const double scale = p.gain / 2147483648.;
    size_t produced = 0;
    zuv_uint64_t clips = 0;
    while (produced < frames && p.frames_out < p.frames_in) {
        if (p.stage_pos == p.stage_len && p.frames_fed < p.frames_in) {
            const long got = read_back(effp, p, p.stage, p.stage_size);
            if (got < 0)
                return -1;
            p.stage_pos = 0;
            p.stage_len = (size_t)got - (size_t)got % channels;
        }
        if (p.stage_pos < p.stage_len) {
            for (unsigned c = 0; c < channels; ++c)
                p.frame_in[c] = p.stage[p.stage_pos + c] * scale;
            p.stage_pos += channels;
        } else {
            for (unsigned c = 0; c < channels; ++c)
                p.frame_in[c] = 0;
        }
        p.limiter->process(p.frame_in, p.frame_out);
        if (++p.frames_fed <= latency)
            continue;
        for (unsigned c = 0; c < channels; ++c)
            out[produced * channels + c] = ZUV_ROUND_CLIP_COUNT(p.frame_out[c] * 2147483648., clips);
        ++produced;
        ++p.frames_out;
    }
    if (for_output)
        effp->clips += clips;
    return (long)produced;
}

// The integrated loudness and the true peak (linear) that the limited
// playback would have at the present settings.
bool measure_limited(zuv_effect_t* effp, r128_priv_t& p, double* loudness, double* peak)
{
    ebur128_state* meter = new_meter(effp, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!meter)
        return false;
    if (!rewind_file(effp, p)) {
        ebur128_destroy(&meter);
        return false;
    }
    start_limiter(effp, p);
    const unsigned channels = effp->in_signal.channels;
    zuv_sample_t* block = kwo_valloc<zuv_sample_t>(p.stage_size);
    long got;
    while ((got = limited_frames(effp, p, block, p.stage_size / channels, false)) > 0)
        ebur128_add_frames_int(meter, reinterpret_cast<const int*>(block), (size_t)got);
    free(block);
    *loudness = integrated(meter);
    *peak = largest_true_peak(meter, channels);
    ebur128_destroy(&meter);
    return got == 0;
}

// The gain that reaches the target; where the peaks would pass the ceiling,
// a limiter is set up, and the limited result measured and the settings
// mended until it meets both the target and the ceiling.
bool settle_gain(zuv_effect_t* effp, r128_priv_t& p)
{
    const unsigned channels = effp->in_signal.channels;
    p.gain_ready = true;
    const double loudness = integrated(p.meter);
    if (!std::isfinite(loudness)) {
        kwo_effect_warn(effp)("no loudness to normalise (silent, or shorter than 0.4 s): the audio "
                              "passes unchanged");
        p.gain = 1;
        return rewind_file(effp, p);
    }
    p.gain = std::pow(10., (p.target_lufs - loudness) / 20);
    const double peak_db = db(largest_true_peak(p.meter, channels) * p.gain);
    kwo_effect_report(effp)("%.2f LUFS to %.2f LUFS: gain %+.2f dB", loudness, p.target_lufs,
                            db(p.gain));
    if (peak_db <= p.ceiling_dbtp)
        return rewind_file(effp, p);

    p.limiter_ceiling_db = p.ceiling_dbtp - k_limiter_margin_db;
    // Limiting takes back part of any gain added, so the next gain comes
    // from how much the last step of gain actually gave (a secant step).
    double last_gain_db = 0, last_loudness = 0, slope = 1;
    for (int pass = 1;; ++pass) {
        double limited, limited_peak;
        if (!measure_limited(effp, p, &limited, &limited_peak))
            return false;
        const double shortfall = p.target_lufs - limited;
        const double excess = db(limited_peak) - p.ceiling_dbtp;
        kwo_effect_debug(effp)("limited pass %d: %.3f LUFS, %.3f dBTP", pass, limited,
                               db(limited_peak));
        const bool settled = std::isfinite(shortfall) && std::fabs(shortfall) < k_settled_lu;
        if (settled && excess <= 0)
            break;
        if (!std::isfinite(shortfall))
            break;
        const double gain_db = db(p.gain);
        if (pass > 1 && gain_db != last_gain_db)
            slope = std::fmin(1., (limited - last_loudness) / (gain_db - last_gain_db));
        // Where more gain hardly makes it louder, the limiter is only
        // squashing it: better a miss than that.
        if (pass == k_max_settling_passes || slope < k_least_slope) {
            kwo_effect_warn(effp)("with its peaks limited the audio reaches %.2f LUFS and %.2f dBTP",
                                  limited, db(limited_peak));
            break;
        }
        last_gain_db = gain_db;
        last_loudness = limited;
        p.gain *= std::pow(10., std::fmin(shortfall / slope, k_largest_step_db) / 20);
        if (excess > 0)
            p.limiter_ceiling_db -= excess + .02;
    }
    start_limiter(effp, p);
    return rewind_file(effp, p);
}

void report_limiting(zuv_effect_t* effp, const r128_priv_t& p)
{
    if (!p.limiter || !p.limiter->limited_frames())
        return;
    kwo_effect_warn(effp)("limited the peaks to %.1f dBTP: gain %+.2f dB, reduced by up to %.2f dB "
                          "on %.1f%% of the audio",
                          p.ceiling_dbtp, db(p.gain), -db(p.limiter->lowest_gain()),
                          100. * (double)p.limiter->limited_frames() / (double)p.frames_in);
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    r128_priv_t& p = kwo_priv<r128_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    if (!p.normalise) {
        if (p.frames_to_update != p.update_frames)
            update_maxima(p);  // the last, partial update
        p.frames_to_update = p.update_frames;
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    if (!p.gain_ready) {
        if (p.frames_to_update != p.update_frames)
            update_maxima(p);
        p.frames_to_update = p.update_frames;
        if (!settle_gain(effp, p)) {
            *osamp = 0;
            return ZUV_EOF;
        }
    }
    const size_t frames = *osamp / channels;
    if (p.limiter) {
        const long got = limited_frames(effp, p, obuf, frames, true);
        *osamp = got > 0 ? (size_t)got * channels : 0;
        if (got == 0)
            report_limiting(effp, p);
        return got < 0 ? ZUV_EOF : ZUV_SUCCESS;
    }
    const long got = read_back(effp, p, obuf, frames * channels);
    if (got < 0) {
        *osamp = 0;
        return ZUV_EOF;
    }
    zuv_uint64_t clips = effp->clips;
    for (long i = 0; i < got; ++i)
        obuf[i] = ZUV_ROUND_CLIP_COUNT(obuf[i] * p.gain, clips);
    effp->clips = clips;
    *osamp = (size_t)got;
    return ZUV_SUCCESS;
}

// ---------------------------------------------------------------- report

struct r128_results_t {
    double integrated, range, true_peak, sample_peak, momentary_max, short_term_max;
};

double meter_value(int (*get)(ebur128_state*, double*), ebur128_state* meter)
{
    double value;
    return get(meter, &value) == EBUR128_SUCCESS ? value : -HUGE_VAL;
}

double channel_peak_db(int (*get)(ebur128_state*, unsigned, double*), ebur128_state* meter,
                       unsigned channel)
{
    double value;
    return get(meter, channel, &value) == EBUR128_SUCCESS ? db(value) : -HUGE_VAL;
}

r128_results_t results_of(const r128_priv_t& p, unsigned channels)
{
    r128_results_t r;
    r.integrated = meter_value(ebur128_loudness_global, p.meter);
    r.range = meter_value(ebur128_loudness_range, p.meter);
    r.true_peak = r.sample_peak = -HUGE_VAL;
    for (unsigned c = 0; c < channels; ++c) {
        r.true_peak = std::fmax(r.true_peak, channel_peak_db(ebur128_true_peak, p.meter, c));
        r.sample_peak = std::fmax(r.sample_peak, channel_peak_db(ebur128_sample_peak, p.meter, c));
    }
    r.momentary_max = p.momentary_max;
    r.short_term_max = p.short_term_max;
    return r;
}

void print_table(const r128_results_t& r)
{
    fprintf(stderr,
            "Integrated loudness %7.1f LUFS\n"
            "Loudness range      %7.1f LU\n"
            "True peak           %7.1f dBTP\n"
            "Sample peak         %7.1f dBFS\n"
            "Momentary max       %7.1f LUFS\n"
            "Short-term max      %7.1f LUFS\n",
            r.integrated, r.range, r.true_peak, r.sample_peak, r.momentary_max, r.short_term_max);
}

void json_members(kwo_json_writer& out, const r128_results_t& r)
{
    out.key("integrated_loudness").value(r.integrated);
    out.key("loudness_range").value(r.range);
    out.key("true_peak").value(r.true_peak);
    out.key("sample_peak").value(r.sample_peak);
    out.key("momentary_max").value(r.momentary_max);
    out.key("short_term_max").value(r.short_term_max);
}

// One object; with several channels the whole-programme figures go under
// "overall" and each channel's peaks in "channels".
int print_json(zuv_effect_t* effp, const r128_priv_t& p, const r128_results_t& r,
               unsigned channels)
{
    kwo_json_writer out(stdout);
    out.begin_object();
    if (channels == 1) {
        json_members(out, r);
    } else {
        out.key("overall").begin_object();
        json_members(out, r);
        out.end_object();
        out.key("channels").begin_array();
        for (unsigned c = 0; c < channels; ++c) {
            out.begin_object();
            out.key("true_peak").value(channel_peak_db(ebur128_true_peak, p.meter, c));
            out.key("sample_peak").value(channel_peak_db(ebur128_sample_peak, p.meter, c));
            out.end_object();
        }
        out.end_array();
    }
    out.end_object();
    return kwo_finish_json_report(effp, out);
}

int stop(zuv_effect_t* effp)
{
    r128_priv_t& p = kwo_priv<r128_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    int result = ZUV_SUCCESS;
    if (p.meter) {
        if (!p.frames_in)
            kwo_effect_warn(effp)("no audio");
        const r128_results_t r = results_of(p, channels);
        if (p.json)
            result = print_json(effp, p, r, channels);
        else if (p.frames_in)
            print_table(r);
        ebur128_destroy(&p.meter);
    }
    if (p.tmp_file)
        fclose(p.tmp_file);
    p.tmp_file = nullptr;
    delete p.limiter;
    p.limiter = nullptr;
    free(p.stage);
    free(p.frame_in);
    free(p.frame_out);
    p.stage = nullptr;
    p.frame_in = p.frame_out = nullptr;
    return result;
}

}  // namespace

const zuv_effect_handler_t* kwo_r128_effect_fn(void)
{
    static char* usage;
    static const zuv_effect_handler_t handler = {
        .name = "r128",
        .usage = kwo_usage_lines(&usage, s_usage_lines, sizeof s_usage_lines / sizeof *s_usage_lines),
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_PRECISION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(r128_priv_t),
    };
    return &handler;
}
