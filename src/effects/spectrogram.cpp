// spectrogram: passes the audio through unchanged and, when the run ends,
// writes a PNG picture of its spectrum over time: time to the right,
// frequency upwards (one band per channel, the first channel at the top),
// power as a palette colour, with axes, labels, a title, a comment and a dBFS
// colour bar. Each channel's instance makes its own columns; the first one
// draws the picture from all of them.
#include "zuv_i.h"

#include "dsp/dsp.h"
#include "effects/spectrogram_font.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

enum win_type_t {
    Window_Hann,
    Window_Hamming,
    Window_Bartlett,
    Window_Rectangular,
    Window_Kaiser,
    Window_Dolph
};

const kwo_enum_item window_names[] = {{"Hann", Window_Hann},
                                      {"Hamming", Window_Hamming},
                                      {"Bartlett", Window_Bartlett},
                                      {"Rectangular", Window_Rectangular},
                                      {"Kaiser", Window_Kaiser},
                                      {"Dolph", Window_Dolph},
                                      {nullptr, 0}};

// Palette indices: four fixed colours come first, and fixed_palette, 4, is where the spectrum's
// colours begin. At most 251 of those follow, 255 entries in all, so an index fits a png_byte.
enum { Background, Text, Labels, Grid, fixed_palette };

constexpr int max_dft_size = 4096;
constexpr int max_x_size = 200000;
// The largest picture drawn, in pixels: a little over the widest picture at
// the default height; its column data take four bytes a pixel more.
constexpr double max_image_pixels = 134217728.0;

// Each channel has one of these. The first channel's also owns the cosine table and the file, and
// the others' dBfs columns are read when it draws. x_size0, pixels_per_sec, y_size and Y_size at 0
// mean "not given".
struct spectrogram_priv_t {
    // Options.
    double pixels_per_sec, window_adjust;
    int x_size0, y_size, Y_size, dB_range, gain, spectrum_points, perm;
    bool monochrome, light_background, high_colour, slack_overlap, no_axes, raw, alt_palette, truncate;
    win_type_t win_type;
    char* out_name;  // null: the default name
    char* title;
    char* comment;  // null: the default comment
    char* duration_str;
    char* start_time_str;
    bool using_stdout;
    double* shared;  // direct-DFT table (cos, sin pairs), the first channel's
    double** shared_ptr;

    // Run-time state.
    zuv_uint64_t skip;
    // A column is the mean of block_steps frames, step_size samples apart. read counts the samples
    // of the step in progress and starts out negative when frames overlap, so that the first frame
    // waits for more than one step.
    int dft_size, step_size, block_steps, block_num, rows, cols, read;
    // end counts the places in the frame that hold no audio: from dft_size down to 0 as audio
    // arrives, then below 0 while drain feeds zeros. end_min is its floor, last_end the value the
    // present window was made for.
    int x_size, end, end_min, last_end;
    bool truncated;
    double* buf;         // max_dft_size: the analysis frame
    double* dft_buf;     // max_dft_size
    double* window;      // max_dft_size + 1
    double* magnitudes;  // max_dft_size / 2 + 1: power per bin, summed over a column
    double* spectrum;    // max_dft_size / 2 + 1: one step's power
    double block_norm, max;
    float* dBfs;           // rows values per column, column after column
    size_t dBfs_capacity;  // columns that dBfs has room for
    FILE* file;            // the picture's file, opened by the first channel
};

spectrogram_priv_t& priv_of(zuv_effect_t* effp)
{
    return kwo_priv<spectrogram_priv_t>(effp);
}

constexpr const char* default_out_name = "spectrogram.png";
constexpr const char* default_comment = "Created by ZuV";

const char* out_name(const spectrogram_priv_t& p)
{
    return p.out_name ? p.out_name : default_out_name;
}

// Reads a number that is the whole text and lies within [lo, hi].
bool number_in(zuv_effect_t* effp, const char* text, const char* name, double lo, double hi, double* value)
{
    char* end;
    const double d = strtod(text, &end);
    // end == text catches text with no number in it, *end catches trailing characters. The range
    // test is written as a negation so that NaN, which strtod accepts, fails it too.
    if (end == text || *end || !(d >= lo && d <= hi)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
        return false;
    }
    *value = d;
    return true;
}

void replace_text(char** field, const char* text)
{
    free(*field);
    *field = kwo_strdup(text);
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    spectrogram_priv_t& p = priv_of(effp);
    p.dB_range = 120;
    p.spectrum_points = 249;
    p.perm = 1;
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+S:d:x:X:y:Y:z:Z:q:p:W:w:st:c:AarmlhTo:", nullptr, kwo_getopt_flag_none, 1,
                    &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        double d;
        const char* arg = optstate.arg;
        switch (c) {
        case 'x':
            if (!number_in(effp, arg, "p->x_size0", 100, max_x_size, &d))
                return kwo_usage(effp);
            p.x_size0 = (int)d;
            break;
        case 'X':
            if (!number_in(effp, arg, "p->pixels_per_sec", 1, 5000, &d))
                return kwo_usage(effp);
            p.pixels_per_sec = d;
            break;
        case 'y':
            if (!number_in(effp, arg, "p->y_size", 64, 1200, &d))
                return kwo_usage(effp);
            p.y_size = (int)d;
            break;
        case 'Y':
            if (!number_in(effp, arg, "p->Y_size", 130, 2050, &d))
                return kwo_usage(effp);
            p.Y_size = (int)d;
            break;
        case 'z':
            if (!number_in(effp, arg, "p->dB_range", 20, 180, &d))
                return kwo_usage(effp);
            p.dB_range = (int)d;
            break;
        case 'Z':
            if (!number_in(effp, arg, "p->gain", -100, 100, &d))
                return kwo_usage(effp);
            p.gain = (int)d;
            break;
        case 'q':
            if (!number_in(effp, arg, "p->spectrum_points", 0, p.spectrum_points, &d))
                return kwo_usage(effp);
            p.spectrum_points = (int)d;
            break;
        case 'p':
            if (!number_in(effp, arg, "p->perm", 1, 6, &d))
                return kwo_usage(effp);
            p.perm = (int)d;
            break;
        case 'W':
            if (!number_in(effp, arg, "p->window_adjust", -10, 10, &d))
                return kwo_usage(effp);
            p.window_adjust = d;
            break;
        case 'w': {
            const kwo_enum_item* item = kwo_find_enum_text(arg, window_names, 0);
            if (!item)
                return kwo_usage(effp);
            p.win_type = (win_type_t)item->value;
            break;
        }
        case 's': p.slack_overlap = true; break;
        case 'A': p.alt_palette = true; break;
        case 'a': p.no_axes = true; break;
        case 'r': p.raw = true; break;
        case 'm': p.monochrome = true; break;
        case 'l': p.light_background = true; break;
        case 'h': p.high_colour = true; break;
        case 'T': p.truncate = true; break;
        case 't': replace_text(&p.title, arg); break;
        case 'c': replace_text(&p.comment, arg); break;
        case 'o': replace_text(&p.out_name, arg); break;
        case 'd': {
            zuv_uint64_t samples;
            // The sample rate is not used yet: this parse at a nominal rate of 100000 checks the
            // syntax, as the one for -S does. start parses the stored text again at the real rate.
            const char* next = kwo_parsesamples(100000., arg, &samples, 't');
            if (!next || *next)
                return kwo_usage(effp);
            replace_text(&p.duration_str, arg);
            break;
        }
        case 'S': {
            const char* next = kwo_parseposition(100000., arg, nullptr, 0, 0, '=');
            if (!next || *next)
                return kwo_usage(effp);
            replace_text(&p.start_time_str, arg);
            break;
        }
        default: kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt); return kwo_usage(effp);
        }
    }
    if (p.x_size0 && p.pixels_per_sec && p.duration_str) {
        kwo_effect_fail(effp)("only two of -x, -X, -d may be given");
        return ZUV_EOF;
    }
    if (p.y_size && p.Y_size) {
        kwo_effect_fail(effp)("only one of -y, -Y may be given");
        return ZUV_EOF;
    }
    // From here gain is what gets added to a level: -Z -20 becomes +20, which lifts a tone at -20
    // dBFS to 0, the top colour.
    p.gain = -p.gain;
    --p.perm;
    // Two more entries, for levels below the range and for those at or above its top, so -q 0
    // still leaves two colours. The alternative ramp ends at entry 168 and so has room for 169 at
    // most.
    p.spectrum_points += 2;
    if (p.alt_palette)
        p.spectrum_points = std::min(p.spectrum_points, 169);
    if (optstate.ind != argc)
        return kwo_usage(effp);
    if (p.out_name && !strcmp(p.out_name, "-")) {
        if (zuv_globals.stdout_in_use_by) {
            kwo_effect_fail(effp)("stdout already in use by `%s'", zuv_globals.stdout_in_use_by);
            return ZUV_EOF;
        }
        zuv_globals.stdout_in_use_by = effp->handler.name;
        p.using_stdout = true;
    }
    return ZUV_SUCCESS;
}

// Makes the analysis window for a frame whose valid part is shortened by
// |end| samples (at the start for end > 0, at the finish for end < 0), scaled
// so that a full-scale sine shows at 0 dB. Returns the unscaled window's sum.
double make_window(spectrogram_priv_t& p, int end)
{
    // One point more than the frame uses; the last is left out of the sum and of the products in
    // take_samples. The zeroed part is where the frame has no audio: with dft_size 512 and end
    // 164, w starts at window[164] and has 349 points.
    const int n = 1 + p.dft_size - std::abs(end);
    double* w = end < 0 ? p.window : p.window + end;
    std::fill(p.window, p.window + p.dft_size + 1, 0.);
    std::fill(w, w + n, 1.);
    const double att = p.dB_range + p.gain;
    switch (p.win_type) {
    case Window_Hann: kwo_apply_hann(w, n); break;
    case Window_Hamming: kwo_apply_hamming(w, n); break;
    case Window_Bartlett: kwo_apply_bartlett(w, n); break;
    case Window_Rectangular: break;
    case Window_Kaiser:
        kwo_apply_kaiser(w, n, kwo_kaiser_beta(att * (1.1 + p.window_adjust / 50), .1));
        break;
    case Window_Dolph: kwo_apply_dolph(w, n, att * (1.005 + p.window_adjust / 50) + 6); break;
    }
    double sum = 0;
    for (int i = 0; i < p.dft_size; ++i)
        sum += p.window[i];
    // A sine of amplitude 1 centred on a bin reaches sum / 2 in the transform, so 2 / sum makes it
    // 1, or 0 dB. The squared share of valid samples dims partly filled frames: a half-full one is
    // scaled by a further 1/4, about -12 dB.
    const double scale = 2 / sum * ((double)(n - 1) / p.dft_size) * ((double)(n - 1) / p.dft_size);
    for (int i = 0; i <= p.dft_size; ++i)
        p.window[i] *= scale;
    return sum;
}

bool is_power_of_two(int n)
{
    return n > 0 && !(n & (n - 1));
}

int start(zuv_effect_t* effp)
{
    spectrogram_priv_t& p = priv_of(effp);
    spectrogram_priv_t& first = priv_of(effp - effp->flow);
    const double rate = effp->in_signal.rate;
    const unsigned channels = effp->in_signal.channels;
    double duration = 0, start_time = 0;

    p.skip = 0;
    p.block_num = p.cols = p.end_min = 0;
    p.truncated = false;
    p.dBfs = nullptr;
    p.dBfs_capacity = 0;
    p.file = nullptr;
    p.shared = nullptr;
    if (!(rate > 0) || !channels) {
        kwo_effect_fail(effp)("needs a known sample rate and channel count");
        return ZUV_EOF;
    }
    if (p.duration_str) {
        zuv_uint64_t samples = 0;
        kwo_parsesamples(rate, p.duration_str, &samples, 't');
        duration = samples / rate;
    }
    if (p.start_time_str) {
        const zuv_uint64_t in_length =
            effp->in_signal.length != ZUV_UNKNOWN_LEN ? effp->in_signal.length / channels : ZUV_UNKNOWN_LEN;
        if (!kwo_parseposition(rate, p.start_time_str, &p.skip, 0, in_length, '=') ||
            p.skip == ZUV_UNKNOWN_LEN) {
            kwo_effect_fail(effp)("-S option: audio length is unknown");
            return ZUV_EOF;
        }
        start_time = p.skip / rate;
    }

    double pps = p.pixels_per_sec;
    p.x_size = p.x_size0;
    // Passes fill in what is missing one value at a time, until width and scale are both known.
    // For 10 s of audio and no options: duration 10, then x_size 800, then pps 80. With -X 50
    // instead, x_size becomes 500. With an unknown length and no options, the fallbacks are 800
    // pixels and 100 pixels per second.
    for (;;) {
        if (!pps && p.x_size && duration)
            pps = std::min(5000., p.x_size / duration);
        else if (!p.x_size && pps && duration)
            p.x_size = (int)std::min((double)max_x_size, floor(pps * duration + .5));
        if (!duration && effp->in_signal.length != ZUV_UNKNOWN_LEN) {
            duration = effp->in_signal.length / (rate * channels) - start_time;
            if (duration <= 0)
                duration = 1;
        } else if (!p.x_size)
            p.x_size = 800;
        else if (!pps)
            pps = 100;
        else
            break;
    }

    if (p.y_size) {
        // Gives exactly y_size rows: 65 makes a frame of 128 and takes the fast transform, 64
        // makes 126 and takes the table.
        p.dft_size = 2 * (p.y_size - 1);
    } else {
        // The length doubles until it exceeds one channel's share. Two channels at the default 550
        // give 273, so a frame of 512 and 257 rows; one channel gives 548, so 1024 and 513 rows.
        const int y = std::max(32, (p.Y_size ? p.Y_size : 550) / (int)channels - 2);
        for (p.dft_size = 128; p.dft_size <= y; p.dft_size <<= 1) {}
    }
    p.rows = p.dft_size / 2 + 1;

    // The picture must be drawable: refuse sizes beyond what it can hold
    // before anything is made for it.
    const double rows_all = (double)channels * (p.rows + 1);
    // These margins have to match those of draw: 144 beside the bands, 77 above and below, 20 for
    // a title. One row per channel separates the bands, and the last of these drops out of a raw
    // picture. Doubles keep the product from overflowing an int.
    const double width = p.x_size + (p.raw ? 0 : 144);
    const double height = p.raw ? rows_all - 1 : rows_all + 77 + (p.title ? 20 : 0);
    if (p.dft_size > max_dft_size || width * height > max_image_pixels) {
        kwo_effect_fail(effp)("a picture of %g x %g pixels is too large (at most %g pixels)", width, height,
                              max_image_pixels);
        return ZUV_EOF;
    }
    // A column needs a sample at least: a rate derived for a very short input
    // is held to that; one asked for with -X is refused.
    if (!p.pixels_per_sec && pps > rate)
        pps = rate;
    const int samples_per_column = (int)std::min(rate / pps, 2147483647.);
    if (samples_per_column < 1) {
        kwo_effect_fail(effp)("%g pixels per second is more than the sample rate %g", pps, rate);
        return ZUV_EOF;
    }

    p.buf = kwo_valloc<double>(max_dft_size);
    p.dft_buf = kwo_valloc<double>(max_dft_size);
    p.window = kwo_valloc<double>(max_dft_size + 1);
    // take_samples adds to magnitudes without clearing it first, so the memory has to come zeroed.
    p.magnitudes = kwo_valloc<double>(max_dft_size / 2 + 1);
    p.spectrum = kwo_valloc<double>(max_dft_size / 2 + 1);

    if (!is_power_of_two(p.dft_size)) {
        if (effp->flow == 0) {
            // Rows of cosine and sine pairs, in the order take_samples walks them. At -y 1200 this
            // is 1200 * 2398 * 2 doubles, some 46 MB, which is why the channels share one table.
            p.shared = kwo_valloc<double>((size_t)p.rows * p.dft_size * 2);
            double* q = p.shared;
            for (int k = 0; k < p.rows; ++k)
                for (int j = 0; j < p.dft_size; ++j) {
                    const double x = 2 * M_PI * k * j / p.dft_size;
                    *q++ = cos(x);
                    *q++ = sin(x);
                }
        }
        p.shared_ptr = &first.shared;
    } else if (effp->flow == 0) {
        // Settles the shared transform tables before the flows run in parallel.
        kwo_power_spectrum(p.dft_size, p.dft_buf, p.spectrum);
    }

    kwo_effect_debug(effp)("duration=%g x_size=%i pixels_per_sec=%g dft_size=%i", duration, p.x_size, pps,
                           p.dft_size);
    p.end = p.dft_size;
    p.last_end = 0;
    const double sum = make_window(p, 0);
    kwo_effect_debug(effp)("window_density=%g", sum / p.dft_size);

    // The longest step wanted: the window's sum, which for Hann is about half the frame, or with
    // -s the geometric mean of sum and frame, 362 instead of 256 for a frame of 512.
    const int c = (int)(p.slack_overlap ? sqrt(p.dft_size * sum) + .5 : sum + .5);
    const int r = samples_per_column;
    // Splits a column into equal steps of at most c. With r = 551 and c = 256, ceil gives 3 parts,
    // a step of 184 and block_steps 3, so a column really spans 552 samples: at 44100 Hz that is
    // 79.9 pixels per second rather than 80.
    p.step_size = (int)(r / ceil((double)r / std::max(c, 1)) + .5);
    p.step_size = std::max(1, std::min(p.step_size, p.dft_size));
    p.block_steps = (int)floor((double)r / p.step_size + .5);
    p.block_norm = 1. / p.block_steps;
    const double actual = rate / p.step_size / p.block_steps;
    if (effp->flow == 0 && actual != pps)
        kwo_effect_report(effp)("actual pixels/s = %g", actual);
    kwo_effect_debug(effp)("step_size=%i block_steps=%i", p.step_size, p.block_steps);
    // Centres the first frame on the first step. With a frame of 512 and a step of 184, read
    // starts at -164 and the first sample goes to buf[164]; the frame is analysed once 348 samples
    // are in, centred on sample 92.
    p.read = (p.step_size - p.dft_size) / 2;
    p.max = -p.dB_range;

    if (effp->flow == 0) {
        if (p.using_stdout) {
            p.file = stdout;
        } else if (!(p.file = fopen(out_name(p), "wb"))) {
            kwo_effect_fail(effp)("failed to create `%s': %s", out_name(p), strerror(errno));
            return ZUV_EOF;
        }
    }
    return ZUV_SUCCESS;
}

void release_buffers(spectrogram_priv_t& p)
{
    free(p.buf);
    free(p.dft_buf);
    free(p.window);
    free(p.magnitudes);
    free(p.spectrum);
    free(p.dBfs);
    free(p.shared);
    // stop and kill both call this, so the pointers are cleared to make a second call free
    // nothing.
    p.buf = p.dft_buf = p.window = p.magnitudes = p.spectrum = p.shared = nullptr;
    p.dBfs = nullptr;
    p.dBfs_capacity = 0;
}

// Ends a column; false when the picture is already full.
bool do_column(zuv_effect_t* effp)
{
    spectrogram_priv_t& p = priv_of(effp);
    if (p.cols == p.x_size) {
        p.truncated = true;
        if (effp->flow == 0)
            kwo_effect_report(effp)("PNG truncated at %g seconds",
                                    (double)p.cols * p.step_size * p.block_steps / effp->in_signal.rate);
        return false;
    }
    if ((size_t)p.cols == p.dBfs_capacity) {
        p.dBfs_capacity = std::min((size_t)p.x_size, std::max<size_t>(16, p.dBfs_capacity * 2));
        p.dBfs = static_cast<float*>(kwo_realloc(p.dBfs, p.dBfs_capacity * (size_t)p.rows * sizeof *p.dBfs));
    }
    float* column = p.dBfs + (size_t)p.cols * p.rows;
    for (int i = 0; i < p.rows; ++i) {
        // The mean power over the column's steps. Silence gives log10(0), minus infinity, which
        // leaves max alone and which colour_of turns into the lowest colour. max is taken before
        // gain, so it is the level of the audio itself.
        const double dB = 10 * log10(p.magnitudes[i] * p.block_norm);
        column[i] = (float)(dB + p.gain);
        p.max = std::max(p.max, dB);
    }
    std::fill(p.magnitudes, p.magnitudes + p.rows, 0.);
    p.block_num = 0;
    ++p.cols;
    return true;
}

// Takes n samples (null: zeros); false when -T asks to stop.
bool take_samples(zuv_effect_t* effp, const zuv_sample_t* ibuf, size_t n)
{
    spectrogram_priv_t& p = priv_of(effp);
    for (size_t i = 0; i < n && !p.truncated; ++i) {
        if (p.skip) {
            --p.skip;
            continue;
        }
        // New samples go behind the dft_size - step_size kept ones. read is never below (step_size
        // - dft_size) / 2, so the index stays at 0 or more. The factor brings samples into the
        // range -1 to 1.
        p.buf[p.dft_size - p.step_size + p.read] = ibuf ? ibuf[i] * (1. / 2147483648.) : 0.;
        ++p.read;
        --p.end;
        if (p.read != p.step_size)
            continue;
        // While audio flows end_min is 0, so end sinks to 0 and stays there, and the full window
        // is not made again at each step. In drain the floor is -dft_size and the window shortens
        // from the other side.
        p.end = std::max(p.end, p.end_min);
        if (p.end != p.last_end)
            make_window(p, p.last_end = p.end);
        for (int j = 0; j < p.dft_size; ++j)
            p.dft_buf[j] = p.buf[j] * p.window[j];
        if (!p.shared_ptr) {
            kwo_power_spectrum(p.dft_size, p.dft_buf, p.spectrum);
            for (int k = 0; k < p.rows; ++k)
                p.magnitudes[k] += p.spectrum[k];
        } else {
            // q runs on through the whole table, so these loops must keep the order in which start
            // filled it. The sign of im does not matter, as it is squared.
            const double* q = *p.shared_ptr;
            for (int k = 0; k < p.rows; ++k) {
                double re = 0, im = 0;
                for (int j = 0; j < p.dft_size; ++j, q += 2) {
                    re += p.dft_buf[j] * q[0];
                    im += p.dft_buf[j] * q[1];
                }
                p.magnitudes[k] += re * re + im * im;
            }
        }
        // A refused column has two outcomes: with -T, false goes back to flow, which returns
        // ZUV_EOF; without it, truncated stops this loop and the audio goes on undrawn.
        if (++p.block_num == p.block_steps && !do_column(effp) && p.truncate)
            return false;
        // The newest dft_size - step_size samples move to the front to overlap with the next
        // frame; when the step is the whole frame nothing moves.
        memmove(p.buf, p.buf + p.step_size, (size_t)(p.dft_size - p.step_size) * sizeof *p.buf);
        p.read = 0;
    }
    return true;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    const size_t n = std::min(*isamp, *osamp);
    memcpy(obuf, ibuf, n * sizeof *obuf);
    *isamp = *osamp = n;
    if (priv_of(effp).truncated)
        return priv_of(effp).truncate ? ZUV_EOF : ZUV_SUCCESS;
    return take_samples(effp, ibuf, n) ? ZUV_SUCCESS : ZUV_EOF;
}

int drain(zuv_effect_t* effp, zuv_sample_t*, size_t* osamp)
{
    spectrogram_priv_t& p = priv_of(effp);
    *osamp = 0;
    if (p.truncated)
        return ZUV_EOF;
    // Zeros push the last audio towards the middle of a frame, mirroring the lead-in set up by
    // start. left_over is what would then remain of a step; the double modulo keeps it from being
    // negative when read still is.
    int count = (p.dft_size - p.step_size) / 2;
    const int left_over = ((count + p.read) % p.step_size + p.step_size) % p.step_size;
    // Half a step or more is padded to a whole one, less is dropped. With a step of 184 and a
    // frame of 512, read 120 leaves 100 and count grows from 164 to 248; read 100 leaves 80 and
    // count stays at 164.
    if (left_over >= p.step_size / 2)
        count += p.step_size - left_over;
    kwo_effect_debug(effp)("cols=%i left=%i end=%i", p.cols, p.read, p.end);
    // Set before the zeros go in: from here end runs below 0, and make_window cuts the frame's
    // finish instead of its start.
    p.end = 0;
    p.end_min = -p.dft_size;
    take_samples(effp, nullptr, (size_t)count);
    if (p.block_num && !p.truncated) {
        // The last column may have fewer steps, so its mean is taken over those it has: with 1
        // step of 3, the factor 1/3 becomes 1.
        p.block_norm *= (double)p.block_steps / p.block_num;
        do_column(effp);
    }
    kwo_effect_debug(effp)("flushed cols=%i left=%i end=%i", p.cols, p.read, p.end);
    return ZUV_EOF;
}

// ------------------------------------------------------------------ drawing

// The alternative colour set: a ramp through these colours at these entries.
struct ramp_point {
    int entry;
    unsigned char r, g, b;
};
const ramp_point alt_ramp[] = {{0, 0, 0, 0},        {32, 8, 8, 96},      {56, 80, 0, 140},
                               {80, 171, 3, 111},   {104, 222, 40, 50},  {128, 250, 130, 20},
                               {150, 252, 210, 80}, {168, 242, 255, 235}};

void alt_colour(int entry, double c[3])
{
    // The search needs an entry from 0 to 168, the ends of the ramp. Entry 44 falls halfway
    // between 32 and 56, so f is .5 and red is 8 + .5 * 72 = 44 of 255.
    size_t k = 0;
    while (alt_ramp[k + 1].entry < entry)
        ++k;
    const ramp_point& a = alt_ramp[k];
    const ramp_point& b = alt_ramp[k + 1];
    const double f = (double)(entry - a.entry) / (b.entry - a.entry);
    c[0] = (a.r + f * (b.r - a.r)) / 255;
    c[1] = (a.g + f * (b.g - a.g)) / 255;
    c[2] = (a.b + f * (b.b - a.b)) / 255;
}

png_byte to_byte(double c)
{
    return (png_byte)(int)(255 * c + .5);
}

void make_palette(const spectrogram_priv_t& p, png_color* palette)
{
    static const unsigned char states[3][7] = {
        {4, 5, 0, 0, 2, 1, 1}, {0, 0, 2, 1, 1, 3, 2}, {4, 1, 1, 3, 0, 0, 2}};
    if (p.light_background) {
        palette[Background] = p.monochrome ? png_color{223, 223, 223} : png_color{221, 216, 208};
        palette[Text] = {0, 0, 0};
        palette[Labels] = palette[Grid] = {63, 63, 63};
    } else {
        palette[Background] = {0, 0, 0};
        palette[Text] = {255, 255, 255};
        palette[Labels] = {191, 191, 191};
        palette[Grid] = {127, 127, 127};
    }
    const int points = p.spectrum_points;
    for (int i = 0; i < points; ++i) {
        const double x = points > 1 ? (double)i / (points - 1) : 0;
        // A light background reverses the scale, so that quiet levels take the bright end and loud
        // ones the dark end.
        png_color& colour = palette[fixed_palette + (p.light_background ? points - 1 - i : i)];
        double c[3];
        if (p.monochrome) {
            c[0] = c[1] = c[2] = x;
            if (p.high_colour) {
                // Holds back one or two components until .4, after which they climb to reach 1 at
                // the top: perm 0 holds back green and blue and so tints towards red, perm 3 green
                // alone.
                const double v = x < .4 ? 0 : (x - .4) * 1.6666666666666667;
                c[(p.perm + 1) % 3] = v;
                if (p.perm <= 2)
                    c[(p.perm + 2) % 3] = v;
            }
            colour = {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])};
            continue;
        }
        if (p.high_colour) {
            // At x = 1 the product is 7, one past the last column of states, so phase is held at 6
            // and y becomes 1.
            const int phase = std::min((int)(7 * x), 6);
            const double y = 7 * x - phase;
            for (int j = 0; j < 3; ++j) {
                switch (states[j][phase]) {
                case 0: c[j] = 0; break;
                case 1: c[j] = 1; break;
                case 2: c[j] = sin(M_PI * y / 2); break;
                case 3: c[j] = cos(M_PI * y / 2); break;
                case 4: c[j] = y; break;
                default: c[j] = 1 - y; break;
                }
            }
        } else if (p.alt_palette) {
            alt_colour((int)(.5 + 168 * x), c);
        } else {
            c[0] = x < .13 ? 0 : x < .73 ? sin((x - .13) / .60 * M_PI / 2) : 1;
            c[1] = x < .60 ? 0 : x < .91 ? sin((x - .60) / .31 * M_PI / 2) : 1;
            c[2] = x < .60 ? .5 * sin(x / .6 * M_PI) : x < .78 ? 0 : (x - .78) / .22;
        }
        // Yields the six orders of the components: for perm 0 to 5 they are 012, 102, 201, 021,
        // 120 and 210.
        const int m = p.perm % 2;
        colour = {to_byte(c[p.perm % 3]), to_byte(c[(p.perm + m + 1) % 3]), to_byte(c[(p.perm - m + 2) % 3])};
    }
}

int colour_of(const spectrogram_priv_t& p, double v)
{
    if (v < -p.dB_range)
        return fixed_palette;
    if (v >= 0)
        return p.spectrum_points - 1 + fixed_palette;
    // Levels inside the range use the entries between the two end ones. With a range of 120 and
    // 251 points, -60 gives 1 + .5 * 249 = 125.5, cut to 125, so index 129; -120 gives 5, and
    // values just under 0 give 253, one short of the top's 254.
    return fixed_palette + (int)(1 + (v / p.dB_range + 1) * (p.spectrum_points - 2));
}

// A picture whose rows count from the bottom.
struct canvas {
    png_byte* pixels;
    int width, height;
    const unsigned char* font;

    // Clips, so text and ticks may run over the edge without writing outside pixels.
    void set(int x, int y, int colour)
    {
        if (x >= 0 && x < width && y >= 0 && y < height)
            pixels[(size_t)y * width + x] = (png_byte)colour;
    }

    // Text from (x, y) downwards; vertical text goes up the picture.
    void print(int x, int y, int colour, const char* text, bool vertical = false)
    {
        for (; *text; ++text) {
            const unsigned ch = (unsigned char)*text;
            // Twelve bytes per glyph, one for each row from the top, with the five leading bits as
            // pixels. Glyphs start at the space; characters outside printable ASCII share glyph
            // 95, the one after the tilde.
            const unsigned char* glyph = font + 12 * (ch >= 32 && ch <= 126 ? ch - 32 : 95);
            for (int i = 0; i < 12; ++i)
                for (int j = 0; j < 5; ++j)
                    if (glyph[i] & (0x80 >> j)) {
                        if (vertical)
                            set(x + i, y + j, colour);
                        else
                            set(x + j, y - i, colour);
                    }
            if (vertical)
                y += 6;
            else
                x += 6;
        }
    }
};

// Chooses the ticks for an axis from 0 to `to`, working in tenths: returns
// the step, sets the last tick value and the unit prefix.
int axis(double to, int max_steps, double* limit, const char** prefix)
{
    // Tenths let draw_legends count its ticks in integers. The step is at least 1 so that its
    // loops advance; without room for steps it is the whole axis.
    double scale = 1, step = std::max(1., 10 * to);
    int prefix_num = 0;
    to *= 10;
    if (max_steps) {
        double best = HUGE_VAL;
        const double min_step = to / max_steps;
        // Tries 2, 5 and 10 times a power of ten and keeps the shortest step that is no less than
        // min_step. For 22050 Hz in 14 steps, min_step is 15750 tenths, so step is 20000 and best
        // 4; that selects the prefix k, scales by 1/1000 and returns 20, a tick every 2 kHz.
        for (int i = 5; i; i >>= 1) {
            const double attempt = ceil(log10(min_step * i));
            if (attempt <= best) {
                step = pow(10., attempt) / i;
                best = attempt - (i > 1);
            }
        }
        prefix_num = (int)floor(best / 3);
        scale = pow(10., -3. * prefix_num);
    }
    // Index 4 is the place for no prefix; k stands just after it and m just before. The result
    // points into the middle of the string, so it has to be printed with %.1s.
    static const char prefixes[] = "pnum-kMGTPE";
    *prefix = prefix_num && prefix_num >= -4 && prefix_num <= 6 ? prefixes + 4 + prefix_num : "";
    *limit = to * scale;
    return (int)(step * scale + .5);
}

// Whether the whole image reached the file.
bool write_png(FILE* file, const png_color* palette, int colours, const canvas& image)
{
    // Errors come back here through the jump; the caller reports them.
    const png_error_ptr on_error = [](png_structp png, png_const_charp) { png_longjmp(png, 1); };
    const png_error_ptr on_warning = [](png_structp, png_const_charp) {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    png_bytep* rows = kwo_valloc<png_bytep>((size_t)image.height);
    for (int i = 0; i < image.height; ++i)
        rows[i] = image.pixels + (size_t)(image.height - 1 - i) * image.width;
    bool ok = png && info;
    if (ok) {
        // libpng errors land here a second time with a nonzero value. rows is set before setjmp
        // and not changed after it, so it is still valid and gets freed on both paths.
        if (setjmp(png_jmpbuf(png))) {
            ok = false;
        } else {
            png_init_io(png, file);
            png_set_PLTE(png, info, palette, colours);
            png_set_IHDR(png, info, (png_uint_32)image.width, (png_uint_32)image.height, 8,
                         PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_set_rows(png, info, rows);
            png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        }
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    free(rows);
    // Written data may still sit in the stdio buffer; flushing brings out an error such as a full
    // disk here, also for stdout, which stop does not close.
    if (fflush(file) != 0 || ferror(file))
        ok = false;
    return ok;
}

// The legends: title, comment, axes with their ticks and labels, colour bar.
void draw_legends(const spectrogram_priv_t& p, canvas& image, int channels, double rate)
{
    // The bands start at x = 58 and y = 48, as in draw, and V includes a separator row per
    // channel. p.cols must already be the width shared by all channels, which draw sets before
    // calling.
    const int cols = p.cols, R = p.rows, V = channels * (R + 1);
    const int width = image.width, height = image.height;
    const int tick_len = p.no_axes ? 2 : 3;
    char text[200];

    if (!p.no_axes) {
        for (int k = 0; k < channels; ++k) {
            const int base = (R + 1) * k + 48;
            for (int y = base - 1; y <= base + R; ++y) {
                image.set(57, y, Grid);
                image.set(cols + 58, y, Grid);
            }
            for (int x = 57; x <= cols + 58; ++x) {
                image.set(x, base - 1, Grid);
                image.set(x, base + R, Grid);
            }
        }
    }

    if (p.title && 6 * strlen(p.title) <= (size_t)width)
        image.print((width - 6 * (int)strlen(p.title)) / 2, height - 12, Text, p.title);
    const char* comment = p.comment ? p.comment : default_comment;
    if (6 * strlen(comment) <= (size_t)width)
        image.print(1, 12, Text, comment);

    // Time axis.
    double limit;
    const char* prefix;
    int step = axis((double)cols * p.step_size * p.block_steps / rate, cols / 27, &limit, &prefix);
    snprintf(text, sizeof text, "Time (%.1ss)", prefix);
    image.print(58 + (cols - 6 * (int)strlen(text)) / 2, 24, Text, text);
    for (int t = 0; t <= limit; t += step) {
        const int x = limit ? (int)(cols * t / limit + .5) : 0;
        for (int j = 0; j < tick_len; ++j) {
            image.set(x + 57, 47 - j, Grid);
            image.set(x + 57, V + 47 + j, Grid);
        }
        // A step of 5 is half a unit, such as 0.5 s, so labels go on whole units and the ticks
        // between stay bare.
        if (step == 5 && t % 10)
            continue;
        snprintf(text, sizeof text, "%g", .1 * t);
        const int tx = x + 58 - 3 * (int)strlen(text);
        image.print(tx, 42, Labels, text);
        image.print(tx, V + 61, Labels, text);
    }

    // Frequency axis, once for each band.
    step = axis(rate / 2, (R - 1) / 18, &limit, &prefix);
    snprintf(text, sizeof text, "Frequency (%.1sHz)", prefix);
    image.print(10, 48 + (V - 6 * (int)strlen(text)) / 2, Text, text, true);
    for (int b = 0; b < channels; ++b) {
        const int base = (R + 1) * b + 48;
        for (int t = 0; t <= limit; t += step) {
            const int y = limit ? (int)((R - 1) * t / limit + .5) : 0;
            for (int j = 0; j < tick_len; ++j) {
                image.set(57 - j, base + y, Grid);
                image.set(cols + 58 + j, base + y, Grid);
            }
            if (step == 5 && t % 10)
                continue;
            // DC is written for the bottom band alone. Band 0 is the bottom one here, whereas draw
            // puts channel 0 at the top.
            if (!t) {
                if (b == 0) {
                    image.print(24, y + base + 5, Labels, "   DC");
                    image.print(cols + 64, y + base + 5, Labels, "DC");
                }
                continue;
            }
            snprintf(text, sizeof text, "%5g", .1 * t);
            image.print(24, y + base + 5, Labels, text);
            snprintf(text, sizeof text, "%g", .1 * t);
            image.print(cols + 64, y + base + 5, Labels, text);
        }
    }

    // Colour bar.
    const int k = std::min(400, V - 1);
    const int base = (V - 1 - k) / 2 + 48;
    image.print(width - 43, base - 13, Text, "dBFS");
    for (int i = 0; i < k; ++i) {
        const int colour = colour_of(p, k > 1 ? ((double)i / (k - 1) - 1) * p.dB_range : 0);
        for (int x = width - 49; x <= width - 36; ++x)
            image.set(x, base + i, colour);
    }
    // Labels stand a multiple of 10 dB apart, far enough for 14 rows each. A range of 120 over 64
    // rows gives 12 * 14 / 63 = 2.67, so u is 3 and labels come every 30 dB.
    const int u = std::max(1, (int)ceil(p.dB_range / 10. * 14 / std::max(1, k - 1)));
    for (int i = 0; i <= p.dB_range; i += 10 * u) {
        // Subtracting gain undoes the sign change made in getopts: -Z -20 labels the top of the
        // bar -20.
        snprintf(text, sizeof text, "%+i", i - p.dB_range - p.gain);
        image.print(width - 34, base + (int)((double)i / p.dB_range * (k - 1) + .5) + 5, Labels, text);
    }
}

enum draw_result { drawn, nothing_to_draw, write_failed };

// Draws the picture from every channel's columns and writes it.
draw_result draw(zuv_effect_t* effp)
{
    spectrogram_priv_t& p = priv_of(effp);
    const int channels = (int)effp->flows;
    int cols = p.cols;
    // If the channels' counts differ, the shortest decides, so no column is read beyond a
    // channel's data.
    for (int f = 1; f < channels; ++f)
        cols = std::min(cols, priv_of(&effp[f]).cols);
    const int R = p.rows, V = channels * (R + 1);
    canvas image{};
    image.width = cols + (p.raw ? 0 : 144);
    image.height = p.raw ? V - 1 : V + 77 + (p.title ? 20 : 0);
    // Happens with a raw picture when no column was made; otherwise the margins alone give a
    // width.
    if (image.width < 1) {
        kwo_effect_warn(effp)("no audio to draw");
        return nothing_to_draw;
    }
    unsigned char* font = static_cast<unsigned char*>(kwo_malloc(spectrogram_font_len));
    uLongf font_len = spectrogram_font_len;
    if (uncompress(font, &font_len, spectrogram_font, sizeof spectrogram_font) != Z_OK ||
        font_len != spectrogram_font_len)
        memset(font, 0, spectrogram_font_len);
    image.font = font;
    image.pixels = kwo_valloc<png_byte>((size_t)image.width * image.height);

    const int x0 = p.raw ? 0 : 58, y0 = p.raw ? 0 : 48;
    for (int k = 0; k < channels; ++k) {
        const spectrogram_priv_t& q = priv_of(&effp[k]);
        // Rows count from the bottom, so the first channel gets the highest base. Colours follow
        // the first channel's options for all bands.
        const int base = (R + 1) * (channels - 1 - k) + y0;
        for (int i = 0; i < cols; ++i)
            for (int j = 0; j < R; ++j)
                image.set(x0 + i, base + j, colour_of(p, q.dBfs[(size_t)i * R + j]));
        kwo_effect_debug (&effp[k])("signal-max=%g", q.max);
    }
    p.cols = cols;
    if (!p.raw)
        draw_legends(p, image, channels, effp->in_signal.rate);

    png_color palette[256];
    make_palette(p, palette);
    const bool ok = write_png(p.file, palette, p.spectrum_points + fixed_palette, image);
    free(image.pixels);
    free(font);
    return ok ? drawn : write_failed;
}

// Removes a picture left unfinished; devices and other special files stay.
void remove_unfinished(const char* name)
{
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
        remove(name);
}

int stop(zuv_effect_t* effp)
{
    spectrogram_priv_t& p = priv_of(effp);
    int status = ZUV_SUCCESS;
    // Draws while the other channels still hold their dBfs: each stop frees its own, so the first
    // channel has to be stopped before the rest.
    if (effp->flow == 0 && p.file) {
        const draw_result result = draw(effp);
        bool ok = result != write_failed;
        if (!p.using_stdout) {
            // fclose comes first in the expression so that the file is closed even after a failed
            // write; its own failure counts too.
            ok = fclose(p.file) == 0 && ok;
            if (!ok || result == nothing_to_draw)
                remove_unfinished(out_name(p));
        }
        if (!ok) {
            kwo_effect_fail(effp)("failed to write `%s': %s", out_name(p),
                                  errno ? strerror(errno) : "write error");
            status = ZUV_EOF;
        }
        p.file = nullptr;
    }
    release_buffers(p);
    return status;
}

int kill(zuv_effect_t* effp)
{
    spectrogram_priv_t& p = priv_of(effp);
    // A file still open here means that start opened it but stop did not run, so the picture was
    // never written.
    if (p.file && !p.using_stdout) {
        fclose(p.file);
        remove_unfinished(out_name(p));
    }
    p.file = nullptr;
    release_buffers(p);
    free(p.out_name);
    free(p.title);
    free(p.comment);
    free(p.duration_str);
    free(p.start_time_str);
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_spectrogram_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "spectrogram",
        .usage = "[options]\n"
                 "\t-x num\tX-axis size in pixels; default derived or 800\n"
                 "\t-X num\tX-axis pixels/second; default derived or 100\n"
                 "\t-y num\tY-axis size in pixels (per channel); slow if not 1 + 2^n\n"
                 "\t-Y num\tY-height total (i.e. not per channel); default 550\n"
                 "\t-z num\tZ-axis range in dB; default 120\n"
                 "\t-Z num\tZ-axis maximum in dBFS; default 0\n"
                 "\t-q num\tZ-axis quantisation (0 - 249); default 249\n"
                 "\t-w name\tWindow: Hann(default)/Hamming/Bartlett/Rectangular/Kaiser/Dolph\n"
                 "\t-W num\tWindow adjust parameter (-10 - 10); applies only to Kaiser/Dolph\n"
                 "\t-s\tSlack overlap of windows\n"
                 "\t-a\tSuppress axis lines\n"
                 "\t-r\tRaw spectrogram; no axes or legends\n"
                 "\t-l\tLight background\n"
                 "\t-m\tMonochrome\n"
                 "\t-h\tHigh colour\n"
                 "\t-p num\tPermute colours (1 - 6); default 1\n"
                 "\t-A\tAlternative, inferior, fixed colour-set (for compatibility only)\n"
                 "\t-t text\tTitle text\n"
                 "\t-c text\tComment text\n"
                 "\t-o text\tOutput file name; default `spectrogram.png'\n"
                 "\t-d time\tAudio duration to fit to X-axis; e.g. 1:00, 48\n"
                 "\t-S position\tStart the spectrogram at the given input position",
        .flags = ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(spectrogram_priv_t),
    };
    return &handler;
}
