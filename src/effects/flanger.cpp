// flanger: the input mixed with a copy whose delay a low-frequency wave
// sweeps, with feedback, the sweep shifted in phase from channel to channel.
#include "zuv_i.h"
#include "dsp/delay_line.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

// Adds to each input sample an interpolated sample from that channel's delay line, at a distance
// read from one sweep table shared by the channels. getopts collects the settings in the user's
// units and leaves seconds and fractions. start uses these and the sample rate to set the gains,
// size the delay lines and fill the table. flow then steps through the table once per frame, with
// each channel reading it at its own offset. stop frees the buffers and clears the whole state, so
// getopts has to run again before another start.
constexpr unsigned k_max_channels = 4;
// Sweep tables and delay lines beyond this many entries are refused (the
// slowest sweep at a rate of several megahertz) rather than allocated.
constexpr double k_max_table_length = 1 << 26;

enum interp_t { INTERP_LINEAR, INTERP_QUADRATIC };

const kwo_enum_item interp_enum[] = {
    {"LINEAR", INTERP_LINEAR},
    {"QUADRATIC", INTERP_QUADRATIC},
    {nullptr, 0},
};

struct flanger_priv_t {
    // Milliseconds while getopts parses and reports, seconds after that; the gains and the phase
    // likewise begin as percentages.
    double delay_min, delay_depth;     // seconds
    double feedback_gain, delay_gain;  // fractions
    double speed;
    kwo_wave_t wave_shape;
    double channel_phase;
    interp_t interpolation;
    delay_line_t<double> lines[k_max_channels];
    size_t delay_buf_length;
    // Each channel's delayed sample from the previous frame, kept for the feedback.
    double delay_last[k_max_channels];
    // One full sweep, one entry per frame; the entries are delays in samples, with fractions.
    float* lfo;
    size_t lfo_length, lfo_pos;
    double in_gain;
};

const char* const s_usage_lines[] = {
    "[delay depth regen width speed shape phase interp]",
    "                  .",
    "                 /|regen",
    "                / |",
    "            +--(  |------------+",
    "            |   \\ |            |   .",
    "           _V_   \\|  _______   |   |\\ width   ___",
    "          |   |   ' |       |  |   | \\       |   |",
    "      +-->| + |---->| DELAY |--+-->|  )----->|   |",
    "      |   |___|     |_______|      | /       |   |",
    "      |           delay : depth    |/        |   |",
    "  In  |                 : interp   '         |   | Out",
    "  --->+               __:__                  | + |--->",
    "      |              |     |speed            |   |",
    "      |              |  ~  |shape            |   |",
    "      |              |_____|phase            |   |",
    "      +------------------------------------->|   |",
    "                                             |___|",
    "       RANGE DEFAULT DESCRIPTION",
    "delay   0 30    0    base delay in milliseconds",
    "depth   0 10    2    added swept delay in milliseconds",
    "regen -95 +95   0    percentage regeneration (delayed signal feedback)",
    "width   0 100   71   percentage of delayed signal mixed with original",
    "speed  0.1 10  0.5   sweeps per second (Hz) ",
    "shape    --    sin   swept wave shape: sine|triangle",
    "phase   0 100   25   swept wave percentage phase-shift for multi-channel",
    "                     (e.g. stereo) flange; 0 = 100 = same phase on each channel",
    "interp   --    lin   delay-line interpolation: linear|quadratic",
};

// The pointer to member lets one table drive the parsing of several fields, each with its own
// range.
struct numeric_t {
    const char* name;
    double lo, hi;
    double flanger_priv_t::*field;
};

// Offers the next word to a numeric parameter; false after a failure.
bool take_number(zuv_effect_t* effp, flanger_priv_t& p, const numeric_t& n, int& argc, char**& argv)
{
    // Running out of words is no failure: the remaining parameters keep their defaults.
    if (!argc)
        return true;
    const kwo_param_t r = kwo_optional_number(effp, *argv, n.name, n.lo, n.hi, &(p.*n.field));
    if (r == kwo_param_bad)
        return false;
    // Any result but bad or taken leaves the word in place for the next parameter, which is how
    // numbers can be left out before a named shape.
    if (r == kwo_param_taken)
        --argc, ++argv;
    return true;
}

// Offers the next word to a named parameter: taken when the table has it.
void take_name(const kwo_enum_item* table, unsigned* value, int& argc, char**& argv)
{
    if (!argc)
        return;
    // An unknown name is not reported here; it stays in argv, and if no later parameter takes it,
    // the final argc check in getopts fails.
    if (const kwo_enum_item* e = kwo_find_enum_text(*argv, table, kwo_find_enum_item_none)) {
        *value = e->value;
        --argc, ++argv;
    }
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    flanger_priv_t& p = kwo_priv<flanger_priv_t>(effp);
    --argc, ++argv;
    p.delay_min = 0;
    p.delay_depth = 2;
    p.feedback_gain = 0;
    p.delay_gain = 71;
    p.speed = 0.5;
    p.channel_phase = 25;
    unsigned shape = ZUV_WAVE_SINE, interp = INTERP_LINEAR;

    // The order of this table is the order of the words on the command line.
    static const numeric_t before_shape[] = {
        {"delay_min", 0, 30, &flanger_priv_t::delay_min},
        {"delay_depth", 0, 10, &flanger_priv_t::delay_depth},
        {"feedback_gain", -95, 95, &flanger_priv_t::feedback_gain},
        {"delay_gain", 0, 100, &flanger_priv_t::delay_gain},
        {"speed", 0.1, 10, &flanger_priv_t::speed},
    };
    static const numeric_t phase = {"channel_phase", 0, 100, &flanger_priv_t::channel_phase};
    for (const numeric_t& n : before_shape)
        if (!take_number(effp, p, n, argc, argv))
            return kwo_usage(effp);
    take_name(kwo_get_wave_enum(), &shape, argc, argv);
    if (!take_number(effp, p, phase, argc, argv))
        return kwo_usage(effp);
    take_name(interp_enum, &interp, argc, argv);
    if (argc)
        return kwo_usage(effp);
    p.wave_shape = static_cast<kwo_wave_t>(shape);
    p.interpolation = static_cast<interp_t>(interp);

    // Reported before the conversion below, so that the figures match the units the user typed.
    kwo_effect_report(effp)("parameters:\ndelay = %gms\ndepth = %gms\nregen = %g%%\nwidth = %g%%\n"
                            "speed = %gHz\nshape = %s\nphase = %g%%\ninterp= %s",
                            p.delay_min, p.delay_depth, p.feedback_gain, p.delay_gain, p.speed,
                            kwo_find_enum_value(shape, kwo_get_wave_enum())->text,
                            p.channel_phase, kwo_find_enum_value(interp, interp_enum)->text);
    p.feedback_gain /= 100;
    p.delay_gain /= 100;
    p.channel_phase /= 100;
    p.delay_min /= 1000;
    p.delay_depth /= 1000;
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    flanger_priv_t& p = kwo_priv<flanger_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    if (channels > k_max_channels) {
        kwo_effect_fail(effp)("Can not operate with more than %i channels", k_max_channels);
        return ZUV_EOF;
    }
    // The longest delay in whole samples, plus two cells for the neighbours that interpolation
    // reads. At 44100 Hz the default 2 ms gives 88 + 2 = 90 cells: a delay with a fraction is at
    // most 87 and a bit, so the quadratic case reaches back to 89.
    const double line = std::trunc((p.delay_min + p.delay_depth) * rate + 0.5) + 2;
    // Frames per sweep: 44100 Hz at 0.5 sweeps per second gives 88200 entries.
    const double lfo_length = std::trunc(rate / p.speed);
    // Written as a negated test so that an infinite or NaN length is refused too. It has to come
    // before the conversions to size_t, which are undefined for values out of range.
    if (!(line <= k_max_table_length && lfo_length <= k_max_table_length)) {
        kwo_effect_fail(effp)("sample rate too high for a sweep of %g Hz", p.speed);
        return ZUV_EOF;
    }
    // An empty table would make flow take a remainder by zero.
    if (lfo_length < 1) {
        kwo_effect_fail(effp)("sample rate too low for a sweep of %g Hz", p.speed);
        return ZUV_EOF;
    }

    // The two gains add up to 1: width 0.71 gives about 0.585 for the input and 0.415 for the
    // delayed signal. in_gain comes first because it needs delay_gain before it is rescaled.
    p.in_gain = 1 / (1 + p.delay_gain);
    p.delay_gain /= 1 + p.delay_gain;
    // Feedback g can build the delayed signal up to 1 / (1 - |g|) times the input with linear
    // interpolation; this factor cancels that. At 50% regeneration 0.415 becomes about 0.208.
    p.delay_gain *= 1 - std::fabs(p.feedback_gain);
    kwo_effect_debug(effp)("in_gain=%g feedback_gain=%g delay_gain=%g\n", p.in_gain,
                           p.feedback_gain, p.delay_gain);

    p.delay_buf_length = static_cast<size_t>(line);
    for (unsigned c = 0; c < channels; ++c)
        p.lines[c].reset(kwo_valloc<double>(p.delay_buf_length), p.delay_buf_length);
    for (double& last : p.delay_last)
        last = 0;

    p.lfo_length = static_cast<size_t>(lfo_length);
    p.lfo = kwo_valloc<float>(p.lfo_length);
    // The sweep runs from the base delay to the longest delay, both in whole samples. For a sine,
    // the phase of 3/2 pi starts it at the lowest point, the shortest delay.
    kwo_generate_wave_table(p.wave_shape, ZUV_FLOAT, p.lfo, p.lfo_length,
                            std::floor(p.delay_min * rate + 0.5), p.delay_buf_length - 2.0,
                            3 * std::numbers::pi / 2);
    p.lfo_pos = 0;
    kwo_effect_debug(effp)("delay_buf_length=%lu lfo_length=%lu\n",
                           (unsigned long)p.delay_buf_length, (unsigned long)p.lfo_length);
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    flanger_priv_t& p = kwo_priv<flanger_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    // Only whole frames are handled: with 7 samples in, room for 10 and two channels, 3 frames are
    // done and 6 samples reported as used.
    const size_t frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    zuv_uint64_t clips = effp->clips;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            // With the default phase and 88200 entries, channel 1 reads 22050 entries ahead of
            // channel 0. The remainder below wraps the sum, so a phase of 100% equals 0.
            const size_t shift =
                static_cast<size_t>(c * p.channel_phase * p.lfo_length + 0.5);
            const double d = p.lfo[(shift + p.lfo_pos) % p.lfo_length];
            // Splits the delay into whole samples and a fraction: 12.25 reads from 12 and moves a
            // quarter of the way towards 13.
            const size_t n = static_cast<size_t>(d);
            const double frac = d - n;
            delay_line_t<double>& line = p.lines[c];
            const double in = *ibuf++;
            line.push(p.delay_last[c] * p.feedback_gain + in);
            const auto back = static_cast<ptrdiff_t>(n);
            const double y0 = line.ago(back);
            const double y1 = line.ago(back + 1);
            double delayed;
            if (p.interpolation == INTERP_LINEAR) {
                delayed = y0 + frac * (y1 - y0);
            } else {
                const double y2 = line.ago(back + 2);
                // The parabola through y0, y1 and y2 at 0, 1 and 2: a fraction of 0 gives y0, and
                // 1 would give y0 + a = y1.
                const double a = y1 - y0, b = (y2 - y0) * 0.5;
                delayed = y0 + frac * (2 * a - b + (b - a) * frac);
            }
            // Stored before delay_gain is applied, so width changes the mix but not the feedback.
            p.delay_last[c] = delayed;
            *obuf++ = ZUV_ROUND_CLIP_COUNT(in * p.in_gain + delayed * p.delay_gain, clips);
        }
        // Moves on only after the whole frame, so that the channels differ by their shift alone.
        p.lfo_pos = (p.lfo_pos + 1) % p.lfo_length;
    }
    effp->clips = clips;
    *isamp = *osamp = frames * channels;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    flanger_priv_t& p = kwo_priv<flanger_priv_t>(effp);
    for (delay_line_t<double>& line : p.lines)
        free(line.cells);
    free(p.lfo);
    p = flanger_priv_t{};
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_flanger_effect_fn(void)
{
    static char* usage;
    // Built once, on the first call. The multichannel flag fits flow, which walks the interleaved
    // channels itself and needs each one's index for the phase shift.
    static const zuv_effect_handler_t handler = {
        .name = "flanger",
        .usage = kwo_usage_lines(&usage, s_usage_lines, sizeof s_usage_lines / sizeof *s_usage_lines),
        .flags = ZUV_EFFECT_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .priv_size = sizeof(flanger_priv_t),
    };
    return &handler;
}
