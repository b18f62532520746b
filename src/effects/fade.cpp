// fade: a fade-in at the start and a fade-out before a stop position.
#include "zuv_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Scales audio by a gain that rises over the opening frames and, when a stop position is given,
// falls towards that position, where the output ends. getopts checks the syntax and keeps the
// argument texts, because the sample rate they depend on is known only when start turns them into
// positions. Positions count frames (one sample per channel), and each fade covers its start up to
// but not including its stop. flow and drain share samplesdone: flow advances it through the
// input, then drain continues from there with silence if the input ended before out_stop.
struct fade_priv_t {
    zuv_uint64_t in_start, in_stop, out_start, out_stop, samplesdone;
    char* in_stop_str;
    char* out_start_str;
    char* out_stop_str;
    char in_fadetype, out_fadetype;
    char do_out;
    int endpadwarned;
};

// Maps progress index/range to a gain from 0 (or nearly 0 for 'l') up to 1. A zero range counts as
// a finished fade, which avoids dividing by zero. For 'l', f = 0.8 gives 0.1 to the power 1, a
// gain of 0.1 or -20 dB.
double fade_gain(zuv_uint64_t index, zuv_uint64_t range, char type)
{
    const double f = range ? std::clamp((double)index / (double)range, 0.0, 1.0) : 1.0;
    switch (type) {
    case 't': return f;
    case 'q': return sin(f * M_PI / 2);
    case 'h': return (1 - cos(f * M_PI)) / 2;
    case 'p': return 1 - (1 - f) * (1 - f);
    default: return pow(0.1, (1 - f) * 5);  // 'l': from -100 dB up to 0 dB
    }
}

// The parsers return null for bad text and otherwise the place where they stopped, so "10x" fails
// here on its leftover "x".
bool parses_whole(const char* end)
{
    return end && !*end;
}

// Needs a zeroed private block: do_out and the two fade-out strings are written only when a stop
// position is given.
int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    fade_priv_t& p = kwo_priv<fade_priv_t>(effp);
    --argc;
    ++argv;
    if (argc < 1 || argc > 4)
        return kwo_usage(effp);
    p.in_fadetype = 'l';
    // strchr also finds the terminating zero, so the second test keeps an empty argument from
    // passing as a type.
    if (strchr("qhltp", argv[0][0]) && argv[0][0]) {
        p.in_fadetype = argv[0][0];
        --argc;
        ++argv;
        if (argc < 1)
            return kwo_usage(effp);
    }
    p.out_fadetype = p.in_fadetype;
    zuv_uint64_t scratch;
    p.in_stop_str = kwo_strdup(argv[0]);
    if (!parses_whole(kwo_parsesamples(0, p.in_stop_str, &scratch, 't')))
        return kwo_usage(effp);
    if (argc > 1) {
        p.out_stop_str = kwo_strdup(argv[1]);
        // A null result pointer asks for a syntax check only, since the audio length is not known
        // yet.
        if (!parses_whole(kwo_parseposition(0, p.out_stop_str, nullptr, 0, 0, '=')))
            return kwo_usage(effp);
        p.do_out = 1;
        // Without its own length, the fade-out takes that of the fade-in.
        p.out_start_str = kwo_strdup(argc > 2 ? argv[2] : argv[0]);
        if (!parses_whole(kwo_parsesamples(0, p.out_start_str, &scratch, 't')))
            return kwo_usage(effp);
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    fade_priv_t& p = kwo_priv<fade_priv_t>(effp);
    const zuv_rate_t rate = effp->in_signal.rate;
    const unsigned channels = effp->in_signal.channels;
    const bool known = effp->in_signal.length != ZUV_UNKNOWN_LEN;
    // The signal length counts samples of all channels together; dividing gives frames, the unit
    // of every position here.
    const zuv_uint64_t length = known ? effp->in_signal.length / channels : ZUV_UNKNOWN_LEN;
    bool truncate = false;

    p.in_start = 0;
    if (!parses_whole(kwo_parsesamples(rate, p.in_stop_str, &p.in_stop, 't')))
        return kwo_usage(effp);
    p.out_start = p.out_stop = 0;
    if (p.do_out) {
        // At rate 1000 with 60000 frames, "-5" gives 55000. With unknown length, "-0" parses but
        // yields ZUV_UNKNOWN_LEN, so it is refused too.
        if (!parses_whole(kwo_parseposition(rate, p.out_stop_str, &p.out_stop, 0, length, '=')) ||
            p.out_stop == ZUV_UNKNOWN_LEN) {
            kwo_effect_fail(effp)("audio length is unknown");
            return ZUV_EOF;
        }
        // A stop position of 0 stands for the end of the audio, which then has to be known and not
        // empty.
        if (p.out_stop == 0) {
            if (!known || !length) {
                kwo_effect_fail(effp)("cannot fade out: audio length is neither known nor given");
                return ZUV_EOF;
            }
            p.out_stop = length;
        } else {
            truncate = true;
        }
        zuv_uint64_t out_length;
        if (!parses_whole(kwo_parsesamples(rate, p.out_start_str, &out_length, 't')))
            return kwo_usage(effp);
        // A fade-out longer than the audio before its stop begins at 0 instead of wrapping around.
        p.out_start = p.out_stop > out_length ? p.out_stop - out_length : 0;
    }
    // Tolerates an overlap of one frame by shortening the fade-in: in_stop 100 with out_start 99
    // passes, with 98 it fails. An out_start of 0 skips the test, and flow then multiplies both
    // gains.
    if (p.out_start && p.out_start < p.in_stop) {
        --p.in_stop;
        if (p.out_start < p.in_stop) {
            kwo_effect_fail(effp)("fade-out overlaps fade-in");
            return ZUV_EOF;
        }
    }
    p.samplesdone = p.in_start;
    p.endpadwarned = 0;
    kwo_effect_debug(effp)("in_start = %lu in_stop = %lu out_start = %lu out_stop = %lu",
                           (unsigned long)p.in_start, (unsigned long)p.in_stop,
                           (unsigned long)p.out_start, (unsigned long)p.out_stop);
    // Neither fade has any length and no stop was set, so the effect would change nothing.
    if (p.in_start == p.in_stop && !truncate && p.out_start == p.out_stop)
        return ZUV_EFFECT_NULL;
    effp->out_signal.length = truncate ? p.out_stop * channels : effp->in_signal.length;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    fade_priv_t& p = kwo_priv<fade_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    const size_t frames = std::min(*isamp, *osamp) / channels;
    size_t done = 0;
    for (; done < frames; ++done, ++p.samplesdone) {
        // Tested before the gains, so that out_stop - samplesdone below cannot wrap.
        if (p.do_out && p.samplesdone >= p.out_stop) {
            // The audio ends here: the rest of this input is taken and dropped.
            *isamp = frames * channels;
            *osamp = done * channels;
            return ZUV_EOF;
        }
        double gain = 1;
        if (p.samplesdone < p.in_stop)
            gain *= fade_gain(p.samplesdone - p.in_start, p.in_stop - p.in_start, p.in_fadetype);
        // The index counts down to the stop: with out_start 900, out_stop 1000 and type 't', frame
        // 900 gets gain 1, frame 950 gets 0.5 and frame 999 gets 0.01.
        if (p.do_out && p.samplesdone >= p.out_start)
            gain *= fade_gain(p.out_stop - p.samplesdone, p.out_stop - p.out_start, p.out_fadetype);
        const zuv_sample_t* in = ibuf + done * channels;
        zuv_sample_t* out = obuf + done * channels;
        for (size_t c = 0; c < channels; ++c)
            out[c] = gain == 1 ? in[c] : (zuv_sample_t)(in[c] * gain);
    }
    *isamp = *osamp = done * channels;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    fade_priv_t& p = kwo_priv<fade_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    if (!p.do_out || p.samplesdone >= p.out_stop) {
        *osamp = 0;
        return ZUV_EOF;
    }
    // drain can run many times for one long padding, but the warning appears once per start.
    if (!p.endpadwarned) {
        kwo_effect_warn(effp)("End time past end of audio. Padding with silence");
        p.endpadwarned = 1;
    }
    // The minimum is taken in 64 bits, so narrowing to size_t happens only after the buffer size
    // has bounded it.
    const size_t frames = (size_t)std::min<zuv_uint64_t>(*osamp / channels, p.out_stop - p.samplesdone);
    memset(obuf, 0, frames * channels * sizeof *obuf);
    p.samplesdone += frames;
    *osamp = frames * channels;
    return p.samplesdone >= p.out_stop ? ZUV_EOF : ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    fade_priv_t& p = kwo_priv<fade_priv_t>(effp);
    free(p.in_stop_str);
    free(p.out_start_str);
    free(p.out_stop_str);
    // Clearing the pointers along with the rest keeps a repeated call from freeing the strings
    // twice.
    p = fade_priv_t{};
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_fade_effect_fn(void)
{
    // One constant table serves every instance; what differs between them lives in the block sized
    // by priv_size.
    static const zuv_effect_handler_t handler = {
        .name = "fade",
        .usage = "[ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n" "       Time is in hh:mm:ss.frac format.\n" "       Fade type one of q, h, t, l or p.",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .kill = kill,
        .priv_size = sizeof(fade_priv_t),
    };
    return &handler;
}
