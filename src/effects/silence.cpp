// silence: drops audio until a stretch of sound of a given length turns up,
// and optionally ends the audio (or starts searching again) at a stretch of
// silence of a given length. Loudness is the RMS over the last 20 ms.
#include "zuv_i.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

// With a start condition the mode begins at k_trim, otherwise at k_copy. k_trim leads through
// k_trim_flush to k_copy, which switches to k_copy_flush and back whenever held silence must be
// given out. A completed stop leads to k_stopped, or back to k_trim when restarting.
enum silence_mode_t : char {
    k_trim,        // searching for the start
    k_trim_flush,  // giving out the sound that made the start
    k_copy,        // copying, watching for the stop
    k_copy_flush,  // giving out held-back silence that was too short
    k_stopped,
};

// The arguments are parsed once by getopts, while start derives the sample counts and buffers from
// them for a given rate and channel count. Durations, offsets and the window size all count
// samples over all channels, not frames.
struct silence_priv_t {
    char start;
    int start_periods;
    // Kept as text because the rate is needed to turn it into samples; owned here and freed by
    // kill.
    char* start_duration_str;
    size_t start_duration;
    double start_threshold;
    char start_unit;
    // Set when the stop periods were given as a negative number: after the stop, search for sound
    // again instead of ending.
    int restart;
    zuv_sample_t* start_holdoff;
    // Samples in [offset, end) are still held; flush moves offset up and sets both to 0 once they
    // are out.
    size_t start_holdoff_offset, start_holdoff_end;
    int start_found_periods;

    char stop;
    // Never negative after getopts, which moves the sign into restart.
    int stop_periods;
    char* stop_duration_str;
    size_t stop_duration;
    double stop_threshold;
    char stop_unit;
    zuv_sample_t* stop_holdoff;
    size_t stop_holdoff_offset, stop_holdoff_end;
    int stop_found_periods;

    double* window;
    // The slot of the oldest square, the next to be replaced.
    double* window_current;
    double* window_end;
    size_t window_size;
    // Running sum of the squares in window; it must change together with them or the RMS drifts
    // from the contents.
    double rms_sum;

    char leave_silence;
    char mode;
};

// The most samples a hold-off or the window may hold.
constexpr size_t k_max_samples = size_t{1} << 30;

// A duration whose bare numbers count samples; true when all of it reads.
bool parse_duration(zuv_rate_t rate, const char* text, zuv_uint64_t* samples)
{
    const char* end = kwo_parsesamples(rate, text, samples, 's');
    return end && *end == '\0';
}

// "number[d|%]"; 0 after a failure reported here, -1 for text that is no
// threshold at all (the caller shows the usage), 1 when read.
int parse_threshold(zuv_effect_t* effp, const char* text, double* threshold, char* unit)
{
    char* end;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value))
        return -1;
    *unit = *end ? *end : '%';
    // The second test refuses text after the unit, as in "5%x", and looks at end[1] only when end
    // is not already at the terminator. A bare "5" reads as 5%.
    if ((*unit != '%' && *unit != 'd') || (*end && end[1])) {
        kwo_effect_fail(effp)("Invalid unit specified");
        return 0;
    }
    if (*unit == '%' && (value < 0 || value > 100)) {
        kwo_effect_fail(effp)("silence threshold should be between 0.0 and 100.0 %%");
        return 0;
    }
    // Full scale is 0 dB and the level must exceed the threshold, so from 0 dB up nothing could
    // count as sound.
    if (*unit == 'd' && value >= 0) {
        kwo_effect_fail(effp)("silence threshold should be less than 0.0 dB");
        return 0;
    }
    *threshold = value;
    return 1;
}

// Reads "periods duration threshold" into one condition's fields.
int parse_condition(zuv_effect_t* effp, char* argv[], bool with_periods, int* periods,
                    char** duration_str, double* threshold, char* unit)
{
    zuv_uint64_t samples;
    if (with_periods) {
        char* end;
        const long value = std::strtol(argv[0], &end, 10);
        if (end == argv[0] || *end || value < INT_MIN || value > INT_MAX)
            return kwo_usage(effp);
        *periods = static_cast<int>(value);
        ++argv;
    }
    // Only checks that the text reads; the count is dropped, and duration_samples parses the text
    // again at the real rate.
    if (!parse_duration(0, argv[0], &samples))
        return kwo_usage(effp);
    const int t = parse_threshold(effp, argv[1], threshold, unit);
    if (t < 0)
        return kwo_usage(effp);
    // The failure was reported already, so no usage is shown. The text is copied only after this
    // last check, so a refused condition allocates nothing.
    if (t == 0)
        return ZUV_EOF;
    *duration_str = kwo_strdup(argv[0]);
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    --argc, ++argv;
    // Recognised only as the first argument.
    if (argc > 0 && std::strcmp(argv[0], "-l") == 0) {
        p.leave_silence = 1;
        --argc, ++argv;
    }
    if (argc < 1)
        return kwo_usage(effp);

    char* end;
    const long above = std::strtol(argv[0], &end, 10);
    if (end == argv[0] || *end || above > INT_MAX)
        return kwo_usage(effp);
    if (above < 0) {
        kwo_effect_fail(effp)("Periods must not be negative");
        return ZUV_EOF;
    }
    p.start_periods = static_cast<int>(above);
    --argc, ++argv;
    // With 0 periods there is no start condition, and the next arguments belong to the stop
    // condition. For "1 100 1% -1 4410 1%", the 1 takes "100 1%" and leaves three arguments for
    // the stop.
    if (p.start_periods > 0) {
        if (argc < 2)
            return kwo_usage(effp);
        p.start = 1;
        if (parse_condition(effp, argv, false, nullptr, &p.start_duration_str, &p.start_threshold,
                            &p.start_unit) != ZUV_SUCCESS)
            return ZUV_EOF;
        argc -= 2, argv += 2;
    }
    if (argc > 0) {
        if (argc != 3)
            return kwo_usage(effp);
        p.stop = 1;
        if (parse_condition(effp, argv, true, &p.stop_periods, &p.stop_duration_str,
                            &p.stop_threshold, &p.stop_unit) != ZUV_SUCCESS)
            return ZUV_EOF;
        // A negative count asks for a restart: -1 becomes 1 period with restart set. INT_MIN has
        // no positive counterpart in an int, so it becomes INT_MAX.
        if (p.stop_periods < 0) {
            p.stop_periods = p.stop_periods == INT_MIN ? INT_MAX : -p.stop_periods;
            p.restart = 1;
        }
    }
    return ZUV_SUCCESS;
}

// Needs window and window_size set first. Squares and sum are zeroed together to keep them in
// agreement.
void clear_rms(silence_priv_t& p)
{
    std::memset(p.window, 0, p.window_size * sizeof *p.window);
    p.window_current = p.window;
    p.window_end = p.window + p.window_size;
    p.rms_sum = 0;
}

// A duration at the input's rate over all channels; 0 after a failure.
size_t duration_samples(zuv_effect_t* effp, const char* text)
{
    zuv_uint64_t frames = 0;
    const bool read = parse_duration(effp->in_signal.rate, text, &frames);
    const zuv_uint64_t channels = effp->in_signal.channels;
    // Zero gets its own message and is refused, as the callers take 0 for failure.
    if (read && frames == 0) {
        kwo_effect_fail(effp)("duration `%s' is shorter than one sample", text);
        return 0;
    }
    // Dividing the limit avoids overflow in the product below: two channels allow 2^29 frames. The
    // result is a whole number of frames, so a hold-off fills up exactly at a frame's end.
    if (!read || frames > k_max_samples / channels) {
        kwo_effect_fail(effp)("duration `%s' is too long", text);
        return 0;
    }
    return static_cast<size_t>(frames * channels);
}

int start(zuv_effect_t* effp)
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    // One window covers all channels together: 44100 Hz stereo gives 882 * 2 = 1764 samples.
    const double window = std::trunc(effp->in_signal.rate / 50 * effp->in_signal.channels);
    // Written as a negation so that NaN is refused too.
    if (!(window >= 1)) {
        kwo_effect_fail(effp)("the sample rate %g is too low for the 20 ms loudness window",
                              effp->in_signal.rate);
        return ZUV_EOF;
    }
    if (window > k_max_samples) {
        kwo_effect_fail(effp)("the sample rate %g is too high for the 20 ms loudness window",
                              effp->in_signal.rate);
        return ZUV_EOF;
    }
    // Everything is checked before anything is allocated: a failed start is not stopped.
    if (p.start && !(p.start_duration = duration_samples(effp, p.start_duration_str)))
        return ZUV_EOF;
    if (p.stop && !(p.stop_duration = duration_samples(effp, p.stop_duration_str)))
        return ZUV_EOF;
    if (p.start)
        p.start_holdoff = kwo_valloc<zuv_sample_t>(p.start_duration);
    if (p.stop)
        p.stop_holdoff = kwo_valloc<zuv_sample_t>(p.stop_duration);
    // Must be set before clear_rms, which uses it to zero the window and find its end.
    p.window_size = static_cast<size_t>(window);
    p.window = kwo_valloc<double>(p.window_size);
    clear_rms(p);
    p.start_holdoff_offset = p.start_holdoff_end = 0;
    p.stop_holdoff_offset = p.stop_holdoff_end = 0;
    p.start_found_periods = p.stop_found_periods = 0;
    p.mode = p.start ? k_trim : k_copy;
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// Whether a sample taken in now would bring the window's RMS above the
// threshold; only the bits of the input's precision count.
bool above_threshold(const zuv_effect_t* effp, const silence_priv_t& p, zuv_sample_t s,
                     double threshold, char unit)
{
    // Works out the sum as if s had replaced the oldest square, without changing any state.
    double sum = p.rms_sum - *p.window_current + static_cast<double>(s) * s;
    // Repeated adding and subtracting can leave a rounding error just below zero, whose square
    // root would be NaN.
    if (!(sum > 0))
        sum = 0;
    const double root = std::sqrt(sum / p.window_size);
    // A window full of the lowest sample value has a root of 2147483648, one more than the type
    // holds.
    zuv_int32_t rms = root >= 2147483647.0 ? ZUV_SAMPLE_MAX : static_cast<zuv_int32_t>(root);
    const unsigned precision = effp->in_signal.precision;
    // At 16 bits the low 16 bits are cleared, so an RMS below 65536 counts as 0. Precisions 0 and
    // 32 stay out because the shift would be by 32 bits, which is undefined, or by none.
    if (precision > 0 && precision < 32)
        rms = static_cast<zuv_int32_t>(static_cast<zuv_uint32_t>(rms) &
                                       ~((zuv_uint32_t{1} << (32 - precision)) - 1));
    double v = rms / 2147483647.0;
    if (unit == '%')
        v *= 100;
    else
        v = 20 * std::log10(v);
    // The level must be strictly higher. An RMS of 0 is minus infinity in dB and so is never above
    // a threshold.
    return v > threshold;
}

void update_rms(silence_priv_t& p, zuv_sample_t s)
{
    const double square = static_cast<double>(s) * s;
    // Takes the oldest square out before its slot is overwritten, so the cost per sample doesn't
    // depend on the window's length.
    p.rms_sum += square - *p.window_current;
    *p.window_current = square;
    if (++p.window_current >= p.window_end)
        p.window_current = p.window;
}

// Gives out held samples [offset, end) while whole frames fit; true when all are out.
bool flush(zuv_sample_t* held, size_t& offset, size_t& end, zuv_sample_t* obuf, size_t& op,
           size_t olen, size_t channels)
{
    while (offset < end && op + channels <= olen) {
        std::memcpy(obuf + op, held + offset, channels * sizeof *obuf);
        op += channels;
        offset += channels;
    }
    // The offset stays where it is, so the next call goes on from there.
    if (offset < end)
        return false;
    offset = end = 0;
    return true;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    const size_t ch = effp->in_signal.channels;
    // Works on whole frames only: 5 samples of stereo count as 4, and the odd one is reported as
    // not consumed.
    const size_t ilen = *isamp - *isamp % ch;
    const size_t olen = *osamp - *osamp % ch;
    size_t ip = 0, op = 0;
    int result = ZUV_SUCCESS;

    // Each pass handles one step of the current mode. A break inside a case leaves only the
    // switch, so a new mode takes effect within the same call; the loop ends when more is cleared.
    for (bool more = true; more;) {
        switch (p.mode) {
        case k_trim: {
            if (ip >= ilen) {
                more = false;
                break;
            }
            const zuv_sample_t* frame = ibuf + ip;
            // One channel above the threshold is enough here. All channels are tested before the
            // frame enters the window, as update_rms moves the slot that the test looks at.
            bool sound = false;
            for (size_t c = 0; c < ch; ++c)
                sound |= above_threshold(effp, p, frame[c], p.start_threshold, p.start_unit);
            for (size_t c = 0; c < ch; ++c)
                update_rms(p, frame[c]);
            ip += ch;
            if (!sound) {
                // A single quiet frame discards the stretch so far, but periods already found
                // still count.
                p.start_holdoff_offset = p.start_holdoff_end = 0;
                break;
            }
            // There is room for the frame, since a hold-off that reaches start_duration is emptied
            // or flushed before this mode takes another.
            std::memcpy(p.start_holdoff + p.start_holdoff_end, frame, ch * sizeof *frame);
            p.start_holdoff_end += ch;
            if (p.start_holdoff_end >= p.start_duration) {
                // Only the last stretch is given out. With 2 periods of 100 stereo frames, the
                // first 200 samples are dropped and the second 200 start the output. One long
                // sound can supply both.
                if (++p.start_found_periods >= p.start_periods)
                    p.mode = k_trim_flush;
                else
                    p.start_holdoff_offset = p.start_holdoff_end = 0;
            }
            break;
        }
        case k_trim_flush:
            // No input is taken until the held sound is out, which keeps the audio in order.
            if (flush(p.start_holdoff, p.start_holdoff_offset, p.start_holdoff_end, obuf, op, olen,
                      ch))
                p.mode = k_copy;
            else
                more = false;
            break;
        case k_copy: {
            // Without a stop condition no level is needed, so the window is left alone and
            // everything that fits is copied at once.
            if (!p.stop) {
                const size_t n = std::min(ilen - ip, olen - op);
                std::memcpy(obuf + op, ibuf + ip, n * sizeof *obuf);
                ip += n, op += n;
                more = false;
                break;
            }
            // Output room is needed before a frame is taken, because it may have to go out at
            // once.
            if (ip >= ilen || op + ch > olen) {
                more = false;
                break;
            }
            const zuv_sample_t* frame = ibuf + ip;
            // In contrast to the start search, a frame is sound here only if every channel is
            // above the threshold; one quiet channel makes it silence.
            bool sound = true;
            for (size_t c = 0; c < ch; ++c)
                sound &= above_threshold(effp, p, frame[c], p.stop_threshold, p.stop_unit);
            // The frame is neither consumed nor added to the window. After the flush it is tested
            // again with the same result, now with nothing held, and is copied behind the silence.
            if (sound && p.stop_holdoff_end && !p.leave_silence) {
                // The silence held back was too short: it is part of the audio.
                p.mode = k_copy_flush;
                break;
            }
            for (size_t c = 0; c < ch; ++c)
                update_rms(p, frame[c]);
            ip += ch;
            if (sound) {
                // With -l the silence is out already; a stretch must be unbroken.
                p.stop_holdoff_offset = p.stop_holdoff_end = 0;
                std::memcpy(obuf + op, frame, ch * sizeof *frame);
                op += ch;
                break;
            }
            if (p.leave_silence) {
                std::memcpy(obuf + op, frame, ch * sizeof *frame);
                op += ch;
            }
            // With -l the frame is out already, but it is still stored, since the fill level
            // measures the length of the silence.
            std::memcpy(p.stop_holdoff + p.stop_holdoff_end, frame, ch * sizeof *frame);
            p.stop_holdoff_end += ch;
            if (p.stop_holdoff_end < p.stop_duration)
                break;
            // Earlier stretches remain in the audio: with 2 periods the first is given out and the
            // second triggers the stop. Unbroken silence of twice the duration counts as two.
            if (++p.stop_found_periods < p.stop_periods) {
                if (p.leave_silence)
                    p.stop_holdoff_offset = p.stop_holdoff_end = 0;
                else
                    p.mode = k_copy_flush;
                break;
            }
            // Without -l this drops the final stretch of silence, which was never given out.
            p.stop_holdoff_offset = p.stop_holdoff_end = 0;
            if (!p.restart) {
                p.mode = k_stopped;
                result = ZUV_EOF;
                more = false;
                break;
            }
            // The next round has to find its full number of periods again.
            p.stop_found_periods = p.start_found_periods = 0;
            p.start_holdoff_offset = p.start_holdoff_end = 0;
            clear_rms(p);
            p.mode = k_trim;
            break;
        }
        case k_copy_flush:
            if (flush(p.stop_holdoff, p.stop_holdoff_offset, p.stop_holdoff_end, obuf, op, olen,
                      ch))
                p.mode = k_copy;
            else
                more = false;
            break;
        default:  // stopped: the rest is dropped
            // Reached only in a later call, as the pass that sets k_stopped also ends the loop.
            // All whole frames are reported as consumed, with no output.
            if (result == ZUV_SUCCESS)
                ip = ilen;
            result = ZUV_EOF;
            more = false;
            break;
        }
    }
    *isamp = ip;
    *osamp = op;
    return result;
}

// Gives out what is still held when the input ends, over several calls if the buffer is small. In
// k_trim the held sound never reached its duration, so it is dropped.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    const size_t ch = effp->in_signal.channels;
    const size_t olen = *osamp - *osamp % ch;
    size_t op = 0;
    if (p.mode == k_trim_flush &&
        flush(p.start_holdoff, p.start_holdoff_offset, p.start_holdoff_end, obuf, op, olen, ch))
        p.mode = k_copy;
    // Silence still held here was too short to complete a stretch, so it belongs to the audio.
    if (p.mode == k_copy || p.mode == k_copy_flush) {
        // With -l the held silence has been given out as it came.
        if (p.leave_silence)
            p.stop_holdoff_offset = p.stop_holdoff_end = 0;
        // With nothing held, flush succeeds at once and the mode becomes k_stopped.
        if (flush(p.stop_holdoff, p.stop_holdoff_offset, p.stop_holdoff_end, obuf, op, olen, ch))
            p.mode = k_stopped;
    }
    *osamp = op;
    // Ending on an empty result as well covers k_trim, which never reaches k_stopped here.
    return p.mode == k_stopped || op == 0 ? ZUV_EOF : ZUV_SUCCESS;
}

// Frees only what start allocated. The duration texts stay, so start can run again; a condition
// not in use has a null hold-off, which free ignores.
int stop(zuv_effect_t* effp)
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    free(p.window);
    free(p.start_holdoff);
    free(p.stop_holdoff);
    p.window = nullptr;
    p.start_holdoff = p.stop_holdoff = nullptr;
    return ZUV_SUCCESS;
}

// Releases the texts copied by getopts, which outlive each start and stop.
int kill(zuv_effect_t* effp)
{
    silence_priv_t& p = kwo_priv<silence_priv_t>(effp);
    free(p.start_duration_str);
    free(p.stop_duration_str);
    p.start_duration_str = p.stop_duration_str = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_silence_effect_fn(void)
{
    // Static, so the returned pointer stays valid; the state of each instance lives in its private
    // silence_priv_t.
    static const zuv_effect_handler_t handler = {
        .name = "silence",
        .usage = "[ -l ] above_periods [ duration threshold[d|%] ] [ below_periods duration "
                 "threshold[d|%] ]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(silence_priv_t),
    };
    return &handler;
}
