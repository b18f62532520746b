// compand: follows the level with an attack/decay envelope (per channel, or
// one for all channels), looks the envelope up in the transfer function and
// multiplies the signal by the gain found, optionally on a delayed copy of
// the signal so that the gain moves ahead of the sound.
#include "zuv_i.h"

#include "effects/compandt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One envelope follower. With a single attack/decay pair there is just element 0, which then
// serves all channels.
struct compand_channel_t {
    double attack_times[2];  // attack, decay: seconds, then per-sample coefficients
    double volume;           // the envelope, 1 = full scale
};

// The record owns its memory: getopts makes the channels and the argument copies, which kill
// frees, while the delay buffer is made by start and freed by stop.
struct compand_priv_t {
    zuv_compandt_t transfer_fn;
    compand_channel_t* channels;
    unsigned expectedChannels;
    double delay;  // seconds
    zuv_sample_t* delay_buf;
    // All three count samples, not frames. The index is the next cell to write, which is also the
    // oldest one once the ring is full, and cnt is the number of samples stored and not yet put
    // out.
    ptrdiff_t delay_buf_size, delay_buf_index, delay_buf_cnt;
    int delay_buf_full;
    char *arg0, *arg1, *arg2;
};

// A whole text read as one number.
bool read_number(const char* text, double* value)
{
    char c;
    // A null or empty text is refused, as is anything but white space after the number.
    return text && std::sscanf(text, "%lf %c", value, &c) == 1 && std::isfinite(*value);
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    --argc, ++argv;
    if (argc < 2 || argc > 5)
        return kwo_usage(effp);
    // The split below writes terminators into arg0, so it has to work on a copy and not on the
    // caller's argument.
    p.arg0 = kwo_strdup(argv[0]);
    p.arg1 = kwo_strdup(argv[1]);
    p.arg2 = argc > 2 ? kwo_strdup(argv[2]) : nullptr;

    unsigned commas = 0;
    for (const char* s = p.arg0; *s; ++s)
        commas += *s == ',';
    // There is one more value than there are commas, so an even count of commas means an attack
    // without its decay.
    if (commas % 2 == 0) {
        kwo_effect_fail(effp)("there must be an even number of attack/decay parameters");
        return ZUV_EOF;
    }
    // One comma makes one pair and three commas make two, so the loop below reads exactly commas +
    // 1 values.
    p.expectedChannels = commas / 2 + 1;
    p.channels = kwo_valloc<compand_channel_t>(p.expectedChannels);
    // Split by hand: strtok would pass over an empty value.
    char* s = p.arg0;
    for (unsigned i = 0; i < p.expectedChannels * 2; ++i) {
        char* comma = std::strchr(s, ',');
        if (comma)
            *comma = '\0';
        // Even values are attacks and odd ones decays, two to a channel: value 3 is the decay of
        // channel 1.
        double& t = p.channels[i / 2].attack_times[i % 2];
        if (!read_number(s, &t)) {
            kwo_effect_fail(effp)("syntax error trying to read attack/decay time");
            return ZUV_EOF;
        }
        if (t < 0) {
            kwo_effect_fail(effp)("attack & decay times can't be less than 0 seconds");
            return ZUV_EOF;
        }
        // After the last value s rests on the terminator and so still points into the copy.
        s = comma ? comma + 1 : s + std::strlen(s);
    }
    if (!kwo_compandt_parse(&p.transfer_fn, p.arg1, p.arg2))
        return ZUV_EOF;

    double init_dB = 0;
    if (argc > 3) {
        if (!read_number(argv[3], &init_dB)) {
            kwo_effect_fail(effp)("syntax error trying to read initial volume");
            return ZUV_EOF;
        }
        if (init_dB > 0) {
            kwo_effect_fail(effp)("initial volume is relative to maximum volume so can't exceed 0dB");
            return ZUV_EOF;
        }
    }
    // -20 dB starts the envelope at 0.1. Without the argument it starts at 1, full scale, and
    // comes down at the decay rate.
    for (unsigned i = 0; i < p.expectedChannels; ++i)
        p.channels[i].volume = std::pow(10., init_dB / 20);

    if (argc > 4) {
        if (!read_number(argv[4], &p.delay)) {
            kwo_effect_fail(effp)("syntax error trying to read delay value");
            return ZUV_EOF;
        }
        if (p.delay < 0) {
            kwo_effect_fail(effp)("delay can't be less than 0 seconds");
            return ZUV_EOF;
        }
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    const unsigned channels = effp->out_signal.channels;
    const double rate = effp->out_signal.rate;
    kwo_effect_debug(effp)("%i input channel(s) expected: actually %i", (int)p.expectedChannels,
                           (int)channels);
    for (unsigned i = 0; i < p.expectedChannels; ++i)
        kwo_effect_debug(effp)("Channel %i: attack = %g decay = %g", (int)i,
                               p.channels[i].attack_times[0], p.channels[i].attack_times[1]);
    // With more than one pair, flow and channel_gain index the followers by channel number, so
    // fewer pairs than channels would read past the array. Surplus pairs are accepted and stay
    // idle.
    if (p.expectedChannels > 1 && p.expectedChannels < channels) {
        kwo_effect_fail(effp)("%u attack/decay pairs given for %u channels: give one pair, or one "
                              "for each channel",
                              p.expectedChannels, channels);
        return ZUV_EOF;
    }
    if (!kwo_compandt_show(&p.transfer_fn, effp->global_info->plot))
        return ZUV_EOF;
    // Overwrites the seconds with per-sample coefficients in the same fields, which is why the
    // debug lines come earlier.
    for (unsigned i = 0; i < p.expectedChannels; ++i)
        for (double& t : p.channels[i].attack_times)
            t = kwo_compand_rate(t, rate);

    // The delay line holds whole frames, so that a sample comes out on its own channel.
    const double frames = std::trunc(p.delay * rate);
    // The limit is tested in floating point, before the value is converted to an integer.
    if (frames * channels > 1e9) {
        kwo_effect_fail(effp)("delay is too long");
        return ZUV_EOF;
    }
    p.delay_buf_size = static_cast<ptrdiff_t>(frames) * channels;
    free(p.delay_buf);
    // A null buffer is how flow knows that there is no delay.
    p.delay_buf = p.delay_buf_size > 0 ? kwo_valloc<zuv_sample_t>(p.delay_buf_size) : nullptr;
    p.delay_buf_index = p.delay_buf_cnt = 0;
    p.delay_buf_full = 0;
    return ZUV_SUCCESS;
}

// Moves the envelope a fraction of the way to the new level, by the attack coefficient when rising
// and the decay one otherwise. From 0.5 towards 1 with a coefficient of 0.1 it reaches 0.55.
inline void do_volume(double* v, double samp, const compand_channel_t& c)
{
    const double delta = samp - *v;
    *v += delta * (delta > 0 ? c.attack_times[0] : c.attack_times[1]);
}

// Levels at or below the lowest input point, silence included, take the fixed floor value and skip
// the curve lookup.
inline double channel_gain(const compand_priv_t& p, unsigned c)
{
    const double level = p.channels[p.expectedChannels > 1 ? c : 0].volume;
    return level <= p.transfer_fn.in_min_lin ? p.transfer_fn.out_min_lin
                                             : kwo_compandt(&p.transfer_fn, level);
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    const unsigned ch = effp->out_signal.channels;
    // Both counts are cut to whole frames: 1025 stereo samples become 1024, and the odd one is
    // reported as not consumed.
    const size_t ilen = *isamp - *isamp % ch, olen = *osamp - *osamp % ch;
    size_t ip = 0, op = 0;
    constexpr double scale = 1.0 / 2147483648.0;
    while (ip + ch <= ilen && op + ch <= olen) {
        const zuv_sample_t* frame = ibuf + ip;
        // One follower for several channels tracks the loudest of them, so all get the same gain
        // and their balance holds. A stereo frame at 0.2 and -0.6 counts as 0.6.
        if (ch > 1 && p.expectedChannels == 1) {
            double peak = 0;
            for (unsigned c = 0; c < ch; ++c)
                peak = std::max(peak, std::fabs(static_cast<double>(frame[c])));
            do_volume(&p.channels[0].volume, peak * scale, p.channels[0]);
        } else {
            for (unsigned c = 0; c < ch; ++c)
                do_volume(&p.channels[c].volume, std::fabs(static_cast<double>(frame[c])) * scale,
                          p.channels[c]);
        }
        for (unsigned c = 0; c < ch; ++c) {
            // The envelope has already taken in the current frame, while the sample multiplied
            // below may be an older one; this is what lets the gain move ahead of the sound.
            const double gain = channel_gain(p, c);
            if (!p.delay_buf) {
                obuf[op++] = kwo_compand_output(gain * frame[c], effp->clips);
                continue;
            }
            // While the ring fills, input is consumed with nothing put out, so *osamp can end up
            // smaller than *isamp. The held samples come out in drain.
            if (p.delay_buf_cnt < p.delay_buf_size) {
                ++p.delay_buf_cnt;
            } else {
                p.delay_buf_full = 1;
                // The oldest sample must be read before the new one overwrites its cell.
                obuf[op++] = kwo_compand_output(gain * p.delay_buf[p.delay_buf_index], effp->clips);
            }
            p.delay_buf[p.delay_buf_index] = frame[c];
            if (++p.delay_buf_index >= p.delay_buf_size)
                p.delay_buf_index = 0;
        }
        ip += ch;
    }
    *isamp = ip;
    *osamp = op;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    const unsigned ch = effp->out_signal.channels;
    size_t op = 0;
    // If the input ended before the ring was full, the index stands past the newest sample: with
    // 300 stored in 882 cells it is 300, and the oldest is in cell 0. A full ring already points
    // at its oldest sample.
    if (!p.delay_buf_full) {
        // The oldest sample is the first one stored; later calls go on from there.
        p.delay_buf_index = 0;
        p.delay_buf_full = 1;
    }
    // No new input arrives, so the envelope stays at its last level for the whole tail. Flow
    // stores whole frames only, so the count runs out on a frame boundary. Without a delay it is 0
    // and the null buffer is not touched.
    while (op + ch <= *osamp && p.delay_buf_cnt > 0) {
        for (unsigned c = 0; c < ch; ++c) {
            obuf[op++] =
                kwo_compand_output(channel_gain(p, c) * p.delay_buf[p.delay_buf_index], effp->clips);
            --p.delay_buf_cnt;
            if (++p.delay_buf_index >= p.delay_buf_size)
                p.delay_buf_index = 0;
        }
    }
    *osamp = op;
    // The call that empties the ring returns ZUV_EOF together with its last samples.
    return p.delay_buf_cnt <= 0 ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    free(p.delay_buf);
    // start frees this pointer before allocating, so leaving the old address here would free it
    // twice.
    p.delay_buf = nullptr;
    return ZUV_SUCCESS;
}

// Releases what getopts set up; the transfer function has its own release call.
int kill(zuv_effect_t* effp)
{
    compand_priv_t& p = kwo_priv<compand_priv_t>(effp);
    kwo_compandt_kill(&p.transfer_fn);
    free(p.channels);
    free(p.arg0);
    free(p.arg1);
    free(p.arg2);
    p.channels = nullptr;
    p.arg0 = p.arg1 = p.arg2 = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

// The effect asks for all channels together, because a shared envelope needs the peak across the
// whole frame.
const zuv_effect_handler_t* kwo_compand_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "compand",
        .usage = "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
                 "[gain [initial-volume-dB [delay]]]\n"
                 "\twhere {} means optional and repeatable and [] means optional.\n"
                 "\tdB values are floating point or -inf'; times are in seconds.",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(compand_priv_t),
    };
    return &handler;
}
