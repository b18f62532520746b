// pad: inserts silence at given positions.
#include "zuv_i.h"

#include <algorithm>
#include <cstring>

namespace {

struct pad_entry {
    // Own copy of the argument, kept because start() parses it again with the real rate and
    // length.
    char* str;
    zuv_uint64_t start;  // input frame before which the silence goes
    zuv_uint64_t pad;    // frames of silence
    zuv_uint64_t align;  // for a "%" length: pad to a multiple of this many frames
};

struct pad_priv_t {
    unsigned npads;
    pad_entry* pads;
    // Positions are in frames. out_pos also includes the silence written, and pad_pos is how much
    // of the current pad is done.
    zuv_uint64_t in_pos;
    zuv_uint64_t out_pos;
    unsigned pads_pos;
    zuv_uint64_t pad_pos;
};

// Reads every argument; with a null length (the argument check) only the syntax counts.
int parse(zuv_effect_t* effp, char** argv, zuv_rate_t rate, const zuv_uint64_t* length)
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    const zuv_uint64_t end = length ? *length : ZUV_UNKNOWN_LEN;
    zuv_uint64_t last = 0;
    for (unsigned i = 0; i < p.npads; ++i) {
        pad_entry& e = p.pads[i];
        // getopts() passes the arguments and has them copied; start() passes null and rereads the
        // copies.
        const char* arg = argv ? argv[i] : e.str;
        if (argv)
            e.str = kwo_strdup(arg);
        const bool aligned = *arg == '%';
        zuv_uint64_t duration = 0;
        const char* next = kwo_parsesamples(rate, arg + aligned, &duration, 't');
        if (!next)
            return kwo_usage(effp);
        e.pad = aligned ? 0 : duration;
        e.align = aligned ? duration : 0;
        // Without a position, the first pad goes before the input, and later ones get a
        // placeholder that start() or drain() resolves.
        e.start = i ? ZUV_UNKNOWN_LEN : 0;
        if (*next == '@') {
            zuv_uint64_t position = 0;
            // The previous entry's start is handed in as the reference for this position. Without
            // a length the result pointer is null, so e.start stays 0 until start() parses again.
            next = kwo_parseposition(rate, next + 1, length ? &position : nullptr, last, end, '=');
            if (!next || *next)
                return kwo_usage(effp);
            e.start = position;
        } else if (*next) {
            return kwo_usage(effp);
        }
        last = e.start;
    }
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    p.npads = (unsigned)(argc - 1);
    p.pads = kwo_valloc<pad_entry>(p.npads);
    // The real rate is not used yet; start() computes the durations afresh, and only the syntax
    // check and the copies last.
    return parse(effp, argv + 1, 100000, nullptr);
}

int start(zuv_effect_t* effp)
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    const bool known = effp->in_signal.length != ZUV_UNKNOWN_LEN;
    // Signal lengths count the samples of all channels, while everything in pad_priv_t is in
    // frames.
    const zuv_uint64_t length = known ? effp->in_signal.length / channels : ZUV_UNKNOWN_LEN;
    if (parse(effp, nullptr, effp->in_signal.rate, &length) != ZUV_SUCCESS)
        return ZUV_EOF;

    // A pad without a position goes at the end of the input, unless it is the first.
    zuv_uint64_t inserted = 0;
    bool any = false;
    for (unsigned i = 0; i < p.npads; ++i) {
        pad_entry& e = p.pads[i];
        if (i && e.start == ZUV_UNKNOWN_LEN && known)
            e.start = length;
        if (e.align && e.start != ZUV_UNKNOWN_LEN) {
            // Fills up to the next multiple, counting silence inserted earlier: at frame 44100
            // with a multiple of 1000, 900 frames are added. The outer remainder turns a full
            // multiple into 0.
            e.pad = (e.align - (e.start + inserted) % e.align) % e.align;
            e.align = 0;
        }
        inserted += e.pad;
        any |= e.pad || e.align;
        // Starts must strictly increase, since flow() goes through the entries once and in order.
        // Entries still waiting for the end of the input are exempt.
        if (i && e.start <= p.pads[i - 1].start && e.start != ZUV_UNKNOWN_LEN)
            return kwo_usage(effp);
    }
    p.in_pos = p.out_pos = p.pad_pos = 0;
    p.pads_pos = 0;
    if (!any)
        return ZUV_EFFECT_NULL;
    if (known) {
        effp->out_signal.length = effp->in_signal.length + inserted * channels;
        // As the starts increase, checking the last one against the length covers them all.
        const unsigned last = p.npads - 1;
        const zuv_uint64_t last_start = p.pads[last].start;
        if (last_start != ZUV_UNKNOWN_LEN && last_start > length) {
            kwo_effect_fail(effp)("pad position after end of audio");
            return ZUV_EOF;
        }
    } else {
        effp->out_signal.length = ZUV_UNKNOWN_LEN;
    }
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    const size_t in_frames = *isamp / channels, out_frames = *osamp / channels;
    size_t in = 0, out = 0;
    while (out < out_frames) {
        // A pad is due only when in_pos equals its start exactly, which the copy step below
        // ensures by stopping there.
        if (p.pads_pos < p.npads && p.in_pos == p.pads[p.pads_pos].start) {
            pad_entry& e = p.pads[p.pads_pos];
            if (e.align) {
                // Reached when the input length was unknown to start(); out_pos now gives the true
                // number of frames written.
                e.pad = (e.align - p.out_pos % e.align) % e.align;
                e.align = 0;
            }
            // Silence may span calls: 5000 frames with room for 4096 are written as 4096 and then
            // 904, with pad_pos keeping the place.
            const zuv_uint64_t silent = std::min<zuv_uint64_t>(e.pad - p.pad_pos, out_frames - out);
            memset(obuf + out * channels, 0, (size_t)silent * channels * sizeof *obuf);
            out += (size_t)silent;
            p.out_pos += silent;
            p.pad_pos += silent;
            // Also true at once for a pad of 0 frames, so the loop moves on without output.
            if (p.pad_pos == e.pad) {
                ++p.pads_pos;
                p.pad_pos = 0;
            }
            continue;
        }
        if (in == in_frames)
            break;
        // Copy input up to the next pad in one stretch.
        zuv_uint64_t run = std::min(in_frames - in, out_frames - out);
        // With 900 frames read and a pad at 1000, at most 100 are copied. An unresolved start sets
        // no limit, as the end is not known yet.
        if (p.pads_pos < p.npads && p.pads[p.pads_pos].start != ZUV_UNKNOWN_LEN)
            run = std::min(run, p.pads[p.pads_pos].start - p.in_pos);
        memcpy(obuf + out * channels, ibuf + in * channels, (size_t)run * channels * sizeof *obuf);
        in += (size_t)run;
        out += (size_t)run;
        p.in_pos += run;
        p.out_pos += run;
    }
    *isamp = in * channels;
    *osamp = out * channels;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    // The input is over, so in_pos takes the placeholder value and thereby matches pads waiting
    // for the end. A pad at a fixed position that was not reached still does not match, and stop()
    // reports it.
    if (p.pads_pos < p.npads && p.pads[p.pads_pos].start != p.in_pos)
        p.in_pos = ZUV_UNKNOWN_LEN;
    size_t isamp = 0;
    // With no input frames flow() can only write silence, so the null input buffer is not read.
    flow(effp, nullptr, obuf, &isamp, osamp);
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    const pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    // pads_pos counts the pads completed, so the difference is what was left out.
    if (p.pads_pos < p.npads)
        kwo_effect_warn(effp)("Input audio too short; pads not applied: %u", p.npads - p.pads_pos);
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    pad_priv_t& p = kwo_priv<pad_priv_t>(effp);
    for (unsigned i = 0; i < p.npads; ++i)
        free(p.pads[i].str);
    free(p.pads);
    // Leaves a count of 0 and a null array, so a second call finds nothing to free.
    p = pad_priv_t{};
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_pad_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "pad",
        .usage = "{length[@position]}",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(pad_priv_t),
    };
    return &handler;
}
