// The front end's own effects at the two ends of the chain: the input effect
// that reads and combines the inputs, and the output effect that writes.
#include "frontend/frontend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace frontend {

namespace {

// ------------------------------------------------------- the input effect

struct input_combiner_t {
    zuv_sample_t** ibuf;  // one block per input, for the mixing methods
    size_t ibuf_samples;  // the size of each block
    size_t* ilen;         // frames read from each input in the current block
};
}  // namespace

bool is_serial(combine_method_t method)
{
    // Depends on the order of the enum: the methods that play inputs one after another must come
    // first, up to zuv_concatenate.
    return method <= zuv_concatenate;
}
namespace {

void progress_to_next_input_file(file_t* f, zuv_effect_t* effp)
{
    // A pending skip is used up here; left set, it would make drain_serial pass over the new input
    // too.
    if (fe.user_skip) {
        fe.user_skip = 0;
        fprintf(stderr, "\nSkipped (Ctrl-C twice to quit).\n");
    }
    fe.read_wide_samples = 0;
    // Lengths count samples over all channels, so 88200 stereo samples are 44100 frames.
    fe.input_wide_samples = f->ft->signal.length / f->ft->signal.channels;
    if (fe.show_progress == zuv_option_yes &&
        (zuv_globals.verbosity < 3 || (is_serial(fe.combine_method) && fe.input_count > 1))) {
        if (fe.is_player && zuv_globals.verbosity < 3)
            display_compact_info(f);
        else
            display_file_info(f->ft, f, false);
    }
    // HUGE_VAL marks a value that was not set. The volume has to become 1 before the gain is
    // multiplied in, or it would stay infinite.
    if (f->volume == HUGE_VAL)
        f->volume = 1;
    // Decibels to an amplitude factor: -20 dB gives 0.1.
    if (f->replay_gain != HUGE_VAL)
        f->volume *= pow(10.0, f->replay_gain / 20);
    // A fractional volume yields values that need more bits than the input had, so full precision
    // is announced. This happens just at the start of the effect; drain_serial passes null for
    // later inputs.
    if (effp && f->volume != floor(f->volume))
        effp->out_signal.precision = ZUV_SAMPLE_PRECISION;
    // Cleared so that an error seen later belongs to this input.
    errno = 0;
    f->ft->zuv_errno = 0;
}

// Takes a size in samples of the combined signal but returns frames of this input. With a stereo
// combiner and max 8192, a mono input is asked for 4096 samples, which fill 4096 frames.
size_t zuv_read_wide(zuv_format_t* ft, zuv_sample_t* buf, size_t max)
{
    const size_t frames = max / fe.combiner_signal.channels;
    const size_t got = zuv_read(ft, buf, frames * ft->signal.channels);
    // Data that arrived before an error is delivered first. A failed read then returns 0, which
    // callers treat as the end of the input, and stream_failed keeps the difference.
    if (!got && ft->zuv_errno) {
        kwo_fail("`%s' %s: %s", ft->filename, ft->zuv_errstr, zuv_strerror(ft->zuv_errno));
        fe.stream_failed = true;
    }
    return got / ft->signal.channels;
}

void balance_input(zuv_sample_t* buf, size_t ws, file_t* f)
{
    // Exact comparison is meant: unit volume leaves the samples untouched.
    if (f->volume == 1)
        return;
    const size_t n = ws * f->ft->signal.channels;
    for (size_t i = 0; i < n; ++i)
        buf[i] = ZUV_ROUND_CLIP_COUNT(buf[i] * f->volume, f->volume_clips);
}

int combiner_start(zuv_effect_t* effp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    // Serial methods read straight into the output buffer and need no blocks; ibuf is then not
    // allocated.
    if (is_serial(fe.combine_method)) {
        progress_to_next_input_file(fe.files[fe.current_input], effp);
    } else {
        z.ibuf = kwo_valloc<zuv_sample_t*>(fe.input_count);
        z.ibuf_samples = zuv_globals.bufsiz;
        zuv_uint64_t longest = 0;
        for (size_t i = 0; i < fe.input_count; ++i) {
            z.ibuf[i] = kwo_valloc<zuv_sample_t>(z.ibuf_samples);
            progress_to_next_input_file(fe.files[i], effp);
            const zuv_uint64_t ws = fe.files[i]->ft->signal.length / fe.files[i]->ft->signal.channels;
            if (ws > longest)
                longest = ws;
        }
        // Each progress call above set this to its own input's length; a combined run lasts as
        // long as the longest input.
        fe.input_wide_samples = longest;
    }
    z.ilen = kwo_valloc<size_t>(fe.input_count);
    return ZUV_SUCCESS;
}

// Compares input i with the one before it, so i must be at least 1.
bool can_segue(size_t i)
{
    const zuv_signalinfo_t& a = fe.files[i]->ft->signal;
    const zuv_signalinfo_t& b = fe.files[i - 1]->ft->signal;
    return a.channels == b.channels && a.rate == b.rate;
}

// Returns frames, or 0 when this run of the chain is over. The loop moves past skipped and
// exhausted inputs, so an empty file in the middle does not end the output.
size_t drain_serial(zuv_sample_t* obuf, size_t max)
{
    for (;;) {
        if (!fe.user_skip) {
            file_t* f = fe.files[fe.current_input];
            const size_t ws = zuv_read_wide(f->ft, obuf, max);
            if (ws) {
                balance_input(obuf, ws, f);
                return ws;
            }
        }
        if (++fe.current_input >= fe.input_count)
            return 0;
        // A sequence stops where the rate or channel count changes. current_input already names
        // the next file, which is where combiner_start begins when it runs again.
        if (fe.combine_method == zuv_sequence && !can_segue(fe.current_input)) {
            fe.input_eof = true;
            return 0;
        }
        progress_to_next_input_file(fe.files[fe.current_input], nullptr);
    }
}

// max must not exceed the size of one block, which the caller ensures. The result is the longest
// frame count among the inputs; shorter ones count as silence.
size_t drain_combined(input_combiner_t& z, zuv_sample_t* obuf, size_t max)
{
    size_t olen = 0;
    for (size_t i = 0; i < fe.input_count; ++i) {
        z.ilen[i] = zuv_read_wide(fe.files[i]->ft, z.ibuf[i], max);
        balance_input(z.ibuf[i], z.ilen[i], fe.files[i]);
        if (z.ilen[i] > olen)
            olen = z.ilen[i];
    }
    const unsigned C = fe.combiner_signal.channels;
    for (size_t w = 0; w < olen; ++w) {
        zuv_sample_t* out = obuf + w * C;
        if (fe.combine_method == zuv_merge) {
            // s runs on across the inputs: a stereo and a mono file fill channels 0 and 1, then 2.
            // The inputs' channel counts must therefore add up to C.
            size_t s = 0;
            for (size_t i = 0; i < fe.input_count; ++i) {
                const unsigned ic = fe.files[i]->ft->signal.channels;
                for (unsigned c = 0; c < ic; ++c, ++s)
                    out[s] = w < z.ilen[i] ? z.ibuf[i][w * ic + c] : 0;
            }
            continue;
        }
        for (unsigned s = 0; s < C; ++s) {
            double value = 0;
            for (size_t i = 0; i < fe.input_count; ++i) {
                const unsigned ic = fe.files[i]->ft->signal.channels;
                // A missing sample is 0, so a product falls silent where any input has ended or
                // lacks the channel; a sum passes over that input.
                const double sample = (w < z.ilen[i] && s < ic) ? z.ibuf[i][w * ic + s] : 0;
                // Dividing by 2^31 treats samples as fractions of full scale: 1073741824 times
                // itself gives 536870912, that is, a half times a half is a quarter.
                if (fe.combine_method == zuv_multiply)
                    value = i ? ZUV_ROUND_CLIP_COUNT(value * sample / 2147483648.0, fe.mixing_clips)
                              : sample;
                else if (w < z.ilen[i] && s < ic)
                    value = ZUV_ROUND_CLIP_COUNT(value + sample, fe.mixing_clips);
            }
            out[s] = (zuv_sample_t)value;
        }
    }
    // The end comes when no input delivers anything; current_input then moves past the last one so
    // that none is left to play.
    if (!olen) {
        fe.input_eof = true;
        fe.current_input = fe.input_count;
    }
    return olen;
}

int combiner_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    // Both paths return frames, which are turned back into samples below. The smaller of the two
    // limits keeps the reads within the input blocks.
    const size_t olen = is_serial(fe.combine_method) ? drain_serial(obuf, *osamp)
                                                  : drain_combined(z, obuf, std::min(*osamp, z.ibuf_samples));
    fe.read_wide_samples += olen;
    *osamp = olen * fe.combiner_signal.channels;
    if (!*osamp) {
        fe.input_eof = true;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int combiner_stop(zuv_effect_t* effp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    if (z.ibuf) {
        for (size_t i = 0; i < fe.input_count; ++i)
            free(z.ibuf[i]);
        free(z.ibuf);
    }
    free(z.ilen);
    // Clearing the pointers keeps a second stop from freeing them again.
    z = input_combiner_t{};
    return ZUV_SUCCESS;
}
}  // namespace

const zuv_effect_handler_t* input_combiner_effect_fn()
{
    static const zuv_effect_handler_t handler = {
        .name = "input",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .start = combiner_start,
        .drain = combiner_drain,
        .stop = combiner_stop,
        .priv_size = sizeof(input_combiner_t),
    };
    return &handler;
}

namespace {

// ------------------------------------------------------ the output effect

int ostart(zuv_effect_t* effp)
{
    const unsigned prec = effp->out_signal.precision;
    // When bits will be dropped, the headroom factor shrinks by half an output step to leave room
    // for rounding up. For 16 bits that is 32768 / 2147483647, a factor of about 0.999985.
    if (effp->in_signal.mult && prec < effp->in_signal.precision)
        *effp->in_signal.mult *= 1 - ldexp(1, 31 - (int)prec) / 2147483647;
    return ZUV_SUCCESS;
}

// Keeps peaks for two channels: mono counts as both left and right, and channels after the second
// are ignored. len must hold whole frames, as ibuf[i + 1] is read without a check.
void track_peaks(const zuv_sample_t* ibuf, size_t len, unsigned channels)
{
    for (size_t i = 0; i < len; i += channels) {
        const zuv_sample_t left = ibuf[i];
        const zuv_sample_t right = channels > 1 ? ibuf[i + 1] : left;
        fe.omax[0] = std::max(fe.omax[0], left);
        fe.omin[0] = std::min(fe.omin[0], left);
        fe.omax[1] = std::max(fe.omax[1], right);
        fe.omin[1] = std::min(fe.omin[1], right);
    }
}

int output_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp,
                size_t* osamp)
{
    zuv_format_t* ft = output_file()->ft;
    if (fe.show_progress == zuv_option_yes)
        track_peaks(ibuf, *isamp, effp->out_signal.channels);
    const size_t written = zuv_write(ft, ibuf, *isamp);
    fe.output_samples += written / ft->signal.channels;
    *osamp = 0;
    // A short write ends the stream and counts as a failure even if the format set no error code;
    // in that case just the message is left out.
    fe.output_eof = written != *isamp;
    if (fe.output_eof) {
        if (ft->zuv_errno)
            kwo_fail("`%s' %s: %s", ft->filename, ft->zuv_errstr, zuv_strerror(ft->zuv_errno));
        fe.stream_failed = true;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}
}  // namespace

const zuv_effect_handler_t* output_effect_fn()
{
    static const zuv_effect_handler_t handler = {
        .name = "output",
        .flags = ZUV_EFFECT_PRECISION | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .start = ostart,
        .flow = output_flow,
    };
    return &handler;
}

}  // namespace frontend
