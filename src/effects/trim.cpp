// trim: keeps the stretches of audio between pairs of positions.
#include "zuv_i.h"

#include <algorithm>
#include <cstring>

namespace {

// Treats a list of positions as switches: audio starts out dropped, and each position reached
// flips between dropping and copying. getopts checks and keeps the position texts, start turns
// them into frame numbers once rate and length are known, flow skips or copies the runs between
// them, and drain reports those not reached. Positions count frames, while signal lengths and
// buffer sizes count samples over all channels, hence the conversions by the channel count.
// zuv_trim_get_start and zuv_trim_clear_start rely on the frame numbers, so they belong after
// start.
struct trim_position {
    zuv_uint64_t sample;  // in frames, once started
    char* argstr;
};

struct trim_priv_t {
    unsigned num_pos;
    trim_position* pos;
    // Index of the next position to reach; equal to num_pos once all are passed.
    unsigned current_pos;
    zuv_uint64_t samples_read;
    bool copying;
};

int kill(zuv_effect_t* effp)
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    for (unsigned i = 0; i < p.num_pos; ++i)
        free(p.pos[i].argstr);
    free(p.pos);
    // Resetting num_pos and pos along with the rest means a second call finds nothing to free.
    p = trim_priv_t{};
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    p.num_pos = (unsigned)(argc - 1);
    p.pos = kwo_valloc<trim_position>(p.num_pos);
    for (unsigned i = 0; i < p.num_pos; ++i) {
        const char* arg = argv[i + 1];
        p.pos[i].argstr = kwo_strdup(arg);
        // A syntax check only: the rate is not known yet, so no sample number is asked for. start
        // parses the kept copy again with the real rate.
        const char* end = kwo_parseposition(0, arg, nullptr, 0, 0, '+');
        if (!end || *end) {
            kwo_effect_fail(effp)("Error parsing position %u", i + 1);
            return kwo_usage(effp);
        }
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    const zuv_uint64_t in_length = effp->in_signal.length;
    const bool known = in_length != ZUV_UNKNOWN_LEN;
    // Positions are compared in frames, so the length over all channels is divided down first.
    const zuv_uint64_t length = known ? in_length / channels : ZUV_UNKNOWN_LEN;

    zuv_uint64_t last = 0;
    for (unsigned i = 0; i < p.num_pos; ++i) {
        zuv_uint64_t sample;
        const char* end = kwo_parseposition(effp->in_signal.rate, p.pos[i].argstr, &sample, last, length, '+');
        if ((!end || *end) && known) {
            kwo_effect_fail(effp)("Error parsing position %u", i + 1);  // it does not fit at this rate
            return ZUV_EOF;
        }
        // With no known length, a position that resolves to the unknown marker is accepted only
        // when written exactly as "-0", the end of the audio.
        if (!end || *end || (!known && sample == ZUV_UNKNOWN_LEN && strcmp(p.pos[i].argstr, "-0"))) {
            kwo_effect_fail(effp)("Position %u is relative to end of audio, but audio length is unknown", i + 1);
            return ZUV_EOF;
        }
        // Each resolved position becomes the reference passed in when the next one is parsed.
        p.pos[i].sample = last = sample;
        kwo_effect_debug(effp)("position %u at %lu", i + 1, (unsigned long)sample);
    }
    p.copying = false;
    p.current_pos = 0;
    p.samples_read = 0;

    // flow subtracts unsigned numbers to find the distance to the next position, so a decreasing
    // list would wrap to a huge run. Equal positions are allowed and keep nothing between them.
    for (unsigned i = 1; i < p.num_pos; ++i) {
        if (p.pos[i].sample < p.pos[i - 1].sample) {
            kwo_effect_fail(effp)("Position %u is behind the following position.", i);
            return ZUV_EOF;
        }
    }
    if (known && p.num_pos) {
        if (p.pos[0].sample > length)
            kwo_effect_warn(effp)("%s position is after expected end of audio.", "Start");
        else if (p.pos[p.num_pos - 1].sample > length)
            kwo_effect_warn(effp)("%s position is after expected end of audio.", "End");
    }
    // A trailing "-0" adds nothing here: "10 -0" becomes just "10", which copies to the end
    // anyway. The text is freed now because kill stops at the reduced num_pos.
    if (!known) {
        while (p.num_pos && p.pos[p.num_pos - 1].sample == ZUV_UNKNOWN_LEN) {
            kwo_effect_debug(effp)("removing `-0' position");
            free(p.pos[--p.num_pos].argstr);
        }
    }

    if (!p.num_pos) {
        effp->out_signal.length = 0;
        return ZUV_SUCCESS;
    }
    // Keeping everything from frame 0 changes nothing, so the effect can be left out.
    if (p.num_pos == 1 && p.pos[0].sample == 0)
        return ZUV_EFFECT_NULL;
    // An odd count leaves copying switched on at the end, so the output length is as unknown as
    // the input's. An even count closes every pair, and the pairs add up.
    if (!known) {
        effp->out_signal.length = (p.num_pos % 2) ? ZUV_UNKNOWN_LEN : 0;
        if (!(p.num_pos % 2)) {
            zuv_uint64_t kept = 0;
            for (unsigned i = 0; i + 1 < p.num_pos; i += 2)
                kept += p.pos[i + 1].sample - p.pos[i].sample;
            effp->out_signal.length = kept * channels;
        }
        return ZUV_SUCCESS;
    }
    // Both ends are clamped to the input length. For 1000 frames and positions 200, 500 and 900,
    // the pair gives 300 and the open last position 100, so 400 frames, or 800 samples in stereo.
    zuv_uint64_t kept = 0;
    unsigned i = 0;
    for (; i + 1 < p.num_pos; i += 2)
        kept += std::min(length, p.pos[i + 1].sample) - std::min(length, p.pos[i].sample);
    if (i < p.num_pos)
        kept += length - std::min(p.pos[i].sample, length);
    effp->out_signal.length = kept * channels;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    // Output never exceeds input, so the smaller buffer bounds both.
    size_t frames = std::min(*isamp, *osamp) / channels;
    size_t in = 0, out = 0;
    while (in < frames) {
        if (p.current_pos < p.num_pos) {
            // A flip consumes no frames, so several equal positions are worked off one after
            // another here. Runs end exactly on a position, which is why testing for equality is
            // enough.
            if (p.samples_read == p.pos[p.current_pos].sample) {
                p.copying = !p.copying;
                ++p.current_pos;
                continue;
            }
            // Move in one stretch up to the next position.
            const zuv_uint64_t to_next = p.pos[p.current_pos].sample - p.samples_read;
            const size_t run = (size_t)std::min<zuv_uint64_t>(to_next, frames - in);
            if (p.copying) {
                memcpy(obuf + out * channels, ibuf + in * channels, run * channels * sizeof *obuf);
                out += run;
            }
            in += run;
            p.samples_read += run;
            continue;
        }
        if (!p.copying) {
            *isamp = in * channels;
            *osamp = out * channels;
            return ZUV_EOF;
        }
        const size_t run = frames - in;
        memcpy(obuf + out * channels, ibuf + in * channels, run * channels * sizeof *obuf);
        in += run;
        out += run;
        p.samples_read += run;
    }
    // All positions passed while not copying: nothing more is wanted.
    if (p.current_pos == p.num_pos && !p.copying) {
        *isamp = in * channels;
        *osamp = out * channels;
        return ZUV_EOF;
    }
    *isamp = in * channels;
    *osamp = out * channels;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t*, size_t* osamp)
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    *osamp = 0;
    // flow flips only when another frame follows, so a closing position exactly at the end of the
    // audio is still pending here. With positions 0 and 500 and 500 frames of input, it counts as
    // reached and no warning is given.
    if (p.current_pos + 1 == p.num_pos && p.pos[p.current_pos].sample == p.samples_read && p.copying)
        ++p.current_pos;
    if (p.current_pos < p.num_pos) {
        const zuv_uint64_t length = effp->in_signal.length;
        const bool shorter = length != ZUV_UNKNOWN_LEN && length / effp->in_signal.channels != p.samples_read;
        kwo_effect_warn(effp)("Last %u position(s) not reached%s.", p.num_pos - p.current_pos,
                              shorter ? " (audio shorter than expected)" : "");
    }
    return ZUV_EOF;
}

}  // namespace

zuv_uint64_t zuv_trim_get_start(zuv_effect_t* effp)
{
    const trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    // Converted from frames to samples over all channels.
    return p.num_pos ? p.pos[0].sample * effp->in_signal.channels : 0;
}

void zuv_trim_clear_start(zuv_effect_t* effp)
{
    trim_priv_t& p = kwo_priv<trim_priv_t>(effp);
    // Makes the effect act as if the audio before the first position had already been read, so the
    // next flow starts copying with its first frame. It must come after start, which sets the
    // count to 0, and before flow has passed that position.
    p.samples_read = p.num_pos ? p.pos[0].sample : 0;
}

const zuv_effect_handler_t* kwo_trim_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "trim",
        .usage = "{position}",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .kill = kill,
        .priv_size = sizeof(trim_priv_t),
    };
    return &handler;
}
