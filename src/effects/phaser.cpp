// phaser: the input through a short delay line with feedback whose read
// position a low-frequency sine or triangle sweeps. The sweep table depends
// only on the arguments and the rate, so every channel shares one.
#include "zuv_i.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// Sweep tables beyond this many entries are refused (the slowest sweep at
// a rate of several megahertz) rather than allocated.
constexpr double k_max_table_length = 1 << 26;

// Each channel runs on its own delay line and positions. Only the sweep table is common to them,
// reached through shared_mod_buf, so stop may release the former but not the latter.
struct phaser_priv_t {
    double in_gain, out_gain, delay_ms, decay, mod_speed;
    kwo_wave_t mod_type;
    int** shared_mod_buf;  // made by the first channel, released once by kill
    // Borrowed from *shared_mod_buf.
    int* mod_buf;
    size_t mod_buf_len;
    int mod_pos;
    // Owned by this channel: start allocates it, stop frees it.
    double* delay_buf;
    size_t delay_buf_len;
    int delay_pos;
};

struct numeric_t {
    const char* name;
    double lo, hi;
    double phaser_priv_t::*field;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    phaser_priv_t& p = kwo_priv<phaser_priv_t>(effp);
    --argc, ++argv;
    p.in_gain = 0.4;
    p.out_gain = 0.74;
    p.delay_ms = 3;
    p.decay = 0.4;
    p.mod_speed = 0.5;
    p.mod_type = ZUV_WAVE_SINE;

    // The order here is the order of the arguments on the command line.
    static const numeric_t params[] = {
        {"in_gain", 0, 1, &phaser_priv_t::in_gain},
        {"out_gain", 0, 1e9, &phaser_priv_t::out_gain},
        {"delay_ms", 0, 5, &phaser_priv_t::delay_ms},
        {"decay", 0, 0.99, &phaser_priv_t::decay},
        {"mod_speed", 0.1, 2, &phaser_priv_t::mod_speed},
    };
    for (const numeric_t& n : params) {
        if (!argc)
            break;
        // An argument that is neither taken nor bad stays in place and is offered to the next
        // parameter, so "-s" alone passes through the loop and leaves the defaults.
        const kwo_param_t r = kwo_optional_number(effp, *argv, n.name, n.lo, n.hi, &(p.*n.field));
        if (r == kwo_param_bad)
            return kwo_usage(effp);
        if (r == kwo_param_taken)
            --argc, ++argv;
    }
    if (argc && !strcmp(*argv, "-s"))
        p.mod_type = ZUV_WAVE_SINE, --argc, ++argv;
    else if (argc && !strcmp(*argv, "-t"))
        p.mod_type = ZUV_WAVE_TRIANGLE, --argc, ++argv;
    if (argc)
        return kwo_usage(effp);
    // Only the slot for the table's address is made here. It has to begin null, because start
    // frees what it holds before filling it.
    p.shared_mod_buf = kwo_valloc<int*>(1);

    if (p.in_gain > 1 - p.decay * p.decay)
        kwo_effect_warn(effp)("warning: gain-in might cause clipping");
    // A steady full-scale input builds up through the feedback to in_gain / (1 - decay): with the
    // defaults 0.4 / 0.6 = 0.67, below 1 / 0.74 = 1.35, so no warning.
    if (p.in_gain / (1 - p.decay) > 1 / p.out_gain)
        kwo_effect_warn(effp)("warning: gain-out might cause clipping");
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    phaser_priv_t& p = kwo_priv<phaser_priv_t>(effp);
    const double rate = effp->in_signal.rate;
    const double line = std::trunc(0.001 * p.delay_ms * rate + 0.5);
    const double sweep = std::trunc(rate / p.mod_speed + 0.5);
    // Written as a negated test so that a NaN is refused too. The limit also keeps both lengths,
    // and the sum of two line positions, within an int.
    if (!(line <= k_max_table_length && sweep <= k_max_table_length)) {
        kwo_effect_fail(effp)("sample rate too high for a sweep of %g Hz", p.mod_speed);
        return ZUV_EOF;
    }
    // A line that holds no sample (a delay below half a sample) has nothing
    // to sweep.
    if (line < 1) {
        kwo_effect_fail(effp)("delay of %gms is shorter than a sample", p.delay_ms);
        return ZUV_EOF;
    }
    if (sweep < 1) {
        kwo_effect_fail(effp)("sample rate too low for a sweep of %g Hz", p.mod_speed);
        return ZUV_EOF;
    }
    p.delay_buf_len = static_cast<size_t>(line);
    p.delay_buf = kwo_valloc<double>(p.delay_buf_len);
    p.mod_buf_len = static_cast<size_t>(sweep);
    // The first channel must start before the others, which only pick up the pointer below.
    if (effp->flow == 0) {
        free(*p.shared_mod_buf);
        *p.shared_mod_buf = kwo_valloc<int>(p.mod_buf_len);
        // The entries are read offsets into the line, from 1 up to its length.
        kwo_generate_wave_table(p.mod_type, ZUV_INT, *p.shared_mod_buf, p.mod_buf_len, 1.,
                                static_cast<double>(p.delay_buf_len), std::numbers::pi / 2);
    }
    p.mod_buf = *p.shared_mod_buf;
    p.mod_pos = p.delay_pos = 0;
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    phaser_priv_t& p = kwo_priv<phaser_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    const size_t line = p.delay_buf_len;
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < len; ++i) {
        // delay_pos is the newest sample, so a larger offset means a shorter delay. At 44100 Hz
        // and 3 ms the line holds 132 samples: offset 1 reads 132 samples back, and offset 132
        // wraps to the newest, 1 back.
        double x = p.delay_buf[(p.delay_pos + p.mod_buf[p.mod_pos]) % line];
        p.mod_pos = static_cast<int>((p.mod_pos + 1) % p.mod_buf_len);
        p.delay_pos = static_cast<int>((p.delay_pos + 1) % line);
        x = x * p.decay + ibuf[i] * p.in_gain;
        // Stored after the read and the step forward, so it replaces the oldest sample. It is
        // taken before out_gain, which therefore never enters the feedback.
        p.delay_buf[p.delay_pos] = x;
        obuf[i] = ZUV_ROUND_CLIP_COUNT(x * p.out_gain, clips);
    }
    effp->clips = clips;
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    phaser_priv_t& p = kwo_priv<phaser_priv_t>(effp);
    free(p.delay_buf);
    p.delay_buf = nullptr;
    // Dropped, not freed: other channels may still be reading the table.
    p.mod_buf = nullptr;
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    phaser_priv_t& p = kwo_priv<phaser_priv_t>(effp);
    // The slot is null if getopts returned before making it.
    if (p.shared_mod_buf)
        free(*p.shared_mod_buf);
    free(p.shared_mod_buf);
    p.shared_mod_buf = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_phaser_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "phaser",
        .usage = "gain-in gain-out delay decay speed [ -s | -t ]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(phaser_priv_t),
    };
    return &handler;
}
