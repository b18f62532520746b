// dop: DSD over PCM. Sixteen 1-bit frames become one 24-bit PCM frame, the
// bits in bits 23 to 8 of each channel's sample (earliest highest), under a
// marker byte that alternates between 0x05 and 0xFA from frame to frame.
#include "zuv_i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Packs 1-bit samples into marked PCM words, one per channel, keeping an unfinished word in the
// private state between calls. flow first completes a pending word through collect, then builds
// whole words straight from the input, and last stores a short remainder through collect again.
// drain pads what is left with idle bits. These paths share pos and marker, and the marker flips
// once per emitted frame, after all channels have used it.
constexpr unsigned k_bits_per_word = 16;
constexpr uint32_t k_first_marker = 0x05;
constexpr uint32_t k_idle = 0x696900;  // the DSD idle pattern 0x69, twice

struct dop_t {
    uint32_t* buf;  // one partial output word per channel, owned
    unsigned marker;
    // Stays 0 to 15 between calls; at 0 every word in buf is zero, ready for bits to be ORed in.
    unsigned pos;  // bits collected in the current frame
};

dop_t& priv(zuv_effect_t* effp)
{
    return kwo_priv<dop_t>(effp);
}

int start(zuv_effect_t* effp)
{
    dop_t& p = priv(effp);
    if (effp->in_signal.precision != 1) {
        kwo_effect_fail(effp)("1-bit input required");
        return ZUV_EOF;
    }
    // The rates must match exactly: 2822400 in needs 176400 out.
    if (effp->in_signal.rate != 16 * effp->out_signal.rate) {
        kwo_effect_fail(effp)("incorrect output rate, should be %.1fk", effp->in_signal.rate / 16 / 1000);
        return ZUV_EOF;
    }
    effp->out_signal.precision = 24;
    const unsigned ch = effp->in_signal.channels;
    p.buf = kwo_valloc<uint32_t>(ch);
    memset(p.buf, 0, ch * sizeof *p.buf);
    p.marker = k_first_marker;
    p.pos = 0;
    return ZUV_SUCCESS;
}

zuv_sample_t word(uint32_t bits, unsigned marker)
{
    // The mask matters because ~ flips the whole unsigned: 0x05 becomes 0xFFFFFFFA, of which only
    // 0xFA is wanted.
    return zuv_sample_t((uint32_t(marker & 0xFF) << 24) | bits);
}

// Adds frames of 1-bit input to the partial frame; when it fills, emits it.
void collect(dop_t& p, unsigned ch, const zuv_sample_t*& in, size_t frames, zuv_sample_t*& out)
{
    for (size_t f = 0; f < frames; ++f, in += ch) {
        for (unsigned c = 0; c < ch; ++c)
            p.buf[c] |= uint32_t(in[c] > 0) << (23 - p.pos);
        if (++p.pos == k_bits_per_word) {
            for (unsigned c = 0; c < ch; ++c) {
                *out++ = word(p.buf[c], p.marker);
                p.buf[c] = 0;
            }
            p.pos = 0;
            p.marker = ~p.marker;
        }
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp, size_t* osamp)
{
    dop_t& p = priv(effp);
    const unsigned ch = effp->in_signal.channels;
    size_t in_frames = *isamp / ch, out_frames = *osamp / ch;
    const zuv_sample_t* in = ibuf;
    zuv_sample_t* out = obuf;

    // With 10 bits pending, up to 6 input frames finish the word. Without output room nothing is
    // taken, since the finished word would have nowhere to go.
    if (p.pos && out_frames) {
        const size_t n = std::min<size_t>(k_bits_per_word - p.pos, in_frames);
        collect(p, ch, in, n, out);
        in_frames -= n;
        if (!p.pos)
            --out_frames;
    }
    if (!p.pos) {
        // 40 input frames and room for 5 give 2 words, leaving 8 frames for the remainder step.
        const size_t words = std::min(in_frames / k_bits_per_word, out_frames);
        for (size_t w = 0; w < words; ++w) {
            for (unsigned c = 0; c < ch; ++c) {
                uint32_t bits = 0;
                const zuv_sample_t* s = in + c;
                for (unsigned b = 0; b < k_bits_per_word; ++b, s += ch)
                    bits |= uint32_t(*s > 0) << (23 - b);
                *out++ = word(bits, p.marker);
            }
            in += size_t(k_bits_per_word) * ch;
            p.marker = ~p.marker;
        }
        in_frames -= words * k_bits_per_word;
        out_frames -= words;
        // Fewer than 16 frames starting at pos 0 cannot complete a word, so collect writes no
        // output here.
        if (in_frames < k_bits_per_word && out_frames) {
            collect(p, ch, in, in_frames, out);
            in_frames = 0;
        }
    }
    *isamp = size_t(in - ibuf);
    *osamp = size_t(out - obuf);
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    dop_t& p = priv(effp);
    const unsigned ch = effp->in_signal.channels;
    // Without room for a whole frame, the partial word is kept for a later call.
    if (!p.pos || *osamp < ch) {
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    // Idle bits fill only the positions not yet collected. With pos 4 the mask leaves bits 19 to
    // 8, giving 0x096900, and the low byte stays clear.
    const uint32_t fill = k_idle & ((uint32_t(1) << (24 - p.pos)) - 1) & ~uint32_t(0xFF);
    for (unsigned c = 0; c < ch; ++c) {
        obuf[c] = word(p.buf[c] | fill, p.marker);
        p.buf[c] = 0;
    }
    p.marker = ~p.marker;
    p.pos = 0;
    *osamp = ch;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    dop_t& p = priv(effp);
    free(p.buf);
    p.buf = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_dop_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "dop",
        .usage = "",
        .flags = ZUV_EFFECT_RATE | ZUV_EFFECT_PRECISION | ZUV_EFFECT_MULTICHANNEL,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(dop_t),
    };
    return &handler;
}
