// synth: per channel a tone, a frequency sweep, a noise or a plucked string
// that replaces the input, is mixed with it or modulates it; tremolo is a
// sine that multiplies the input.
#include "zuv_i.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a command line into a list of parameter sets, then generates a waveform per channel from a
// shared frame counter and merges it with the input. getopts fills the sets and keeps the length
// as text; start, which knows the rate and channel count, copies the sets into running channels
// and derives their coefficients; flow takes a value from raw_value and passes it to combined.
// stop releases what start built and kill what getopts built, so the sets outlive a stop. tremolo
// only rewrites its arguments and shares the rest.
enum type_t {
    synth_sine,
    synth_square,
    synth_sawtooth,
    synth_triangle,
    synth_trapezium,
    // Last of the periodic types. read_frequencies and raw_value compare with this value, so a new
    // periodic type must go before it and a noise type after it.
    synth_exp,
    synth_whitenoise,
    synth_tpdfnoise,
    synth_pinknoise,
    synth_brownnoise,
    synth_pluck
};

enum combine_t { synth_create, synth_mix, synth_amod, synth_fmod };

enum sweep_t { Linear, Square, Exp, Exp_cycle };

const kwo_enum_item synth_type[] = {
    {"sine", synth_sine},
    {"square", synth_square},
    {"sawtooth", synth_sawtooth},
    {"triangle", synth_triangle},
    {"trapezium", synth_trapezium},
    {"trapetz", synth_trapezium},
    {"exp", synth_exp},
    {"whitenoise", synth_whitenoise},
    {"noise", synth_whitenoise},
    {"tpdfnoise", synth_tpdfnoise},
    {"pinknoise", synth_pinknoise},
    {"brownnoise", synth_brownnoise},
    {"pluck", synth_pluck},
    {nullptr, 0},
};

const kwo_enum_item combine_type[] = {
    {"create", synth_create},
    {"mix", synth_mix},
    {"amod", synth_amod},
    {"fmod", synth_fmod},
    {nullptr, 0},
};

// The characters that join two frequencies, in sweep_t order.
const char s_sweep_chars[] = ":+/-";

// Given shape parameters lie between 0 and 1, so a test for less than zero is enough to find a
// missing one.
constexpr double not_given = -1;
constexpr double two_pi = 6.283185307179586476925286766559;
constexpr double full_scale = 2147483647.;
constexpr double draw_scale = 1. / 2147483648.;  // a draw of the generator to [-1, 1)

// One parameter set and its running state.
struct channel_t {
    type_t type;
    combine_t combine;
    double freq, freq2, mult;  // Hz, Hz, sweep coefficient
    sweep_t sweep;
    double offset;  // DC offset, -1 to 1
    double phase;   // start position in the cycle, 0 to 1
    double p1, p2, p3;  // shape parameters, 0 to 1, or not_given
    // Filter memory of the plucked string, in which each output depends on the one before. Brown
    // noise keeps its current level in lp_last_out.
    double lp_last_out, hp_last_out, hp_last_in, ap_last_out, ap_last_in;
    // Used by the Exp_cycle sweep alone: the time in seconds at which the current cycle began.
    double cycle_start_time_s;
    double c0, c1, c2, c3, c4, c5, c6;  // pluck's filter coefficients, pinknoise's states
    double* buffer;                     // pluck's delay line
    size_t buffer_len, pos;
};

// Holds the sets twice: getopts_channels as parsed, and channels as the running copies, one per
// audio channel, which start makes and flow changes.
struct synth_priv_t {
    char* length_str;
    channel_t* getopts_channels;
    size_t getopts_nchannels;
    zuv_uint64_t samples_done, samples_to_do;  // frames; 0 to do = no limit
    channel_t* channels;
    size_t number_of_channels;
    zuv_bool no_headroom;
    double gain;  // lowered by later effects that need headroom
};

channel_t master_set()
{
    // The empty braces zero the filter memory and the buffer pointer, so free_channels can pass
    // the pointer of a channel without a delay line to free.
    channel_t chan{};
    chan.type = synth_sine;
    chan.combine = synth_create;
    chan.freq = chan.freq2 = 440;
    chan.sweep = Linear;
    chan.p1 = chan.p2 = chan.p3 = not_given;
    return chan;
}

bool looks_like_number(const char* word)
{
    char* end;
    strtod(word, &end);
    return end != word && !*end;
}

// Up to five percentages: offset, phase, p1, p2, p3. The list ends at the
// first word that is not a number.
int read_numbers(zuv_effect_t* effp, channel_t& chan, int& argc, char**& argv)
{
    double* const fields[] = {&chan.offset, &chan.phase, &chan.p1, &chan.p2, &chan.p3};
    for (int i = 0; i < 5 && argc; ++i) {
        char* end;
        const double value = strtod(*argv, &end);
        if (end == *argv)
            break;
        // The negated range test also refuses a NaN, which fails both comparisons. The offset may
        // run from -100 to 100, the other fields from 0 to 100; "12x" fails because of its tail.
        if (*end || !(value >= (i == 0 ? -100 : 0) && value <= 100)) {
            kwo_effect_fail(effp)("parameter error");
            return ZUV_EOF;
        }
        *fields[i] = value / 100;
        --argc, ++argv;
    }
    return ZUV_SUCCESS;
}

int read_frequencies(zuv_effect_t* effp, const synth_priv_t& p, channel_t& chan, int key,
                     const char* word)
{
    const char* end;
    // Both ends get the same frequency, so without a second one the default linear sweep has a
    // coefficient of zero and the pitch stays fixed.
    chan.freq = chan.freq2 = kwo_parse_frequency_k(word, &end, key);
    if (chan.freq < 0 || (chan.type == synth_pluck && (chan.freq < 27.5 || chan.freq > 4220))) {
        kwo_effect_fail(effp)("invalid freq");
        return ZUV_EOF;
    }
    // The test of *end must come first: strchr also finds the terminating zero, which would make a
    // plain frequency look like a sweep.
    if (*end && strchr(s_sweep_chars, *end)) {
        if (chan.type > synth_exp) {
            kwo_effect_fail(effp)("can't sweep this type");
            return ZUV_EOF;
        }
        // The position in the string is the enum value: "/" is at index 2 and gives Exp.
        chan.sweep = (sweep_t)(strchr(s_sweep_chars, *end) - s_sweep_chars);
        chan.freq2 = kwo_parse_frequency_k(end + 1, &end, key);
        if (chan.freq2 < 0) {
            kwo_effect_fail(effp)("invalid freq2");
            return ZUV_EOF;
        }
        // set_sweep spreads the change of frequency over the length, so a sweep is accepted only
        // when one was given.
        if (!p.length_str) {
            kwo_effect_fail(effp)("duration must be given when using freq2");
            return ZUV_EOF;
        }
    }
    if (*end) {
        kwo_effect_fail(effp)("frequency: invalid trailing character");
        return ZUV_EOF;
    }
    // Both exponential sweeps take logarithms of the frequencies, which zero does not have.
    if ((chan.sweep == Exp || chan.sweep == Exp_cycle) && chan.freq * chan.freq2 == 0) {
        kwo_effect_fail(effp)("invalid frequency for exponential sweep");
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// A key for just intonation: an integer or a note name, as the whole word.
bool read_key(const char* word, int& key)
{
    int number;
    char extra;
    // A result of 1 means the number was followed by nothing but white space; "3x" also fills
    // extra, returns 2 and goes on to be tried as a note. On failure key is left as it was.
    if (sscanf(word, "%i %c", &number, &extra) == 1) {
        key = number;
        return true;
    }
    const char* end;
    const int note = kwo_parse_note(word, &end);
    if (note == INT_MAX || *end)
        return false;
    key = note;
    return true;
}

// Appends a copy of the set. The array may move when it grows, so no pointer into it may be kept
// across a call.
void add_set(synth_priv_t& p, const channel_t& chan)
{
    p.getopts_channels = static_cast<channel_t*>(
        kwo_realloc(p.getopts_channels, (p.getopts_nchannels + 1) * sizeof(channel_t)));
    p.getopts_channels[p.getopts_nchannels++] = chan;
}

const kwo_enum_item* find_type(const char* word)
{
    return kwo_find_enum_text(word, synth_type, kwo_find_enum_item_case_sensitive);
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    synth_priv_t& p = kwo_priv<synth_priv_t>(effp);
    int key = INT_MAX;
    --argc, ++argv;

    if (argc && !strcmp(*argv, "-n")) {
        p.no_headroom = zuv_true;
        --argc, ++argv;
    }
    // The two words are consumed only if the second is a valid key. Otherwise they stay in the
    // list, where "-j" is later refused because it names no type.
    if (argc > 1 && !strcmp(*argv, "-j") && read_key(argv[1], key))
        argc -= 2, argv += 2;
    // Lets -n follow the key as well as precede it, but takes it only once.
    if (!p.no_headroom && argc && !strcmp(*argv, "-n")) {
        p.no_headroom = zuv_true;
        --argc, ++argv;
    }

    // Where the length goes, a number that is not one (negative, not a
    // number, infinite) is refused rather than taken for the next field.
    if (argc && !isdigit((unsigned char)**argv) && **argv != '.' && looks_like_number(*argv))
        return kwo_usage(effp);
    if (argc && (isdigit((unsigned char)**argv) || **argv == '.')) {
        // The rate is not settled yet, so the text is kept for start to convert. The parse below,
        // with a rate of 0, only checks that the whole word is a length.
        p.length_str = kwo_strdup(*argv);
        zuv_uint64_t samples;
        const char* end = kwo_parsesamples(0, p.length_str, &samples, 't');
        if (!end || *end)
            return kwo_usage(effp);
        --argc, ++argv;
    }

    // Numbers before the first type become defaults that later sets inherit: after a length, "10
    // 25 sine" gives an offset of .1 and a phase of .25 to each set that does not override them.
    channel_t master = master_set();
    if (read_numbers(effp, master, argc, argv) != ZUV_SUCCESS)
        return ZUV_EOF;

    while (argc) {
        const kwo_enum_item* type = find_type(*argv);
        if (!type) {
            kwo_effect_fail(effp)("no type given");
            return ZUV_EOF;
        }
        channel_t chan = master;
        chan.type = (type_t)type->value;
        --argc, ++argv;
        if (argc) {
            const kwo_enum_item* combine =
                kwo_find_enum_text(*argv, combine_type, kwo_find_enum_item_case_sensitive);
            if (combine) {
                chan.combine = (combine_t)combine->value;
                --argc, ++argv;
            }
        }
        // A word that starts with a minus sign or names a type is not a frequency. So "sine -10"
        // keeps 440 Hz and takes -10 as the offset, and "sine square" makes two sets.
        if (argc && **argv != '-' && !find_type(*argv)) {
            if (read_frequencies(effp, p, chan, key, *argv) != ZUV_SUCCESS)
                return ZUV_EOF;
            --argc, ++argv;
        }
        if (read_numbers(effp, chan, argc, argv) != ZUV_SUCCESS)
            return ZUV_EOF;
        add_set(p, chan);
    }
    // At least one set must exist, because start divides by their number to share them out among
    // the channels.
    if (!p.getopts_nchannels)
        add_set(p, master);
    // With no channel count from the input, there is one output channel per set.
    if (!effp->in_signal.channels)
        effp->in_signal.channels = (unsigned)p.getopts_nchannels;
    return ZUV_SUCCESS;
}

void set_shape_defaults(channel_t& chan)
{
    switch (chan.type) {
    case synth_square:
    case synth_triangle:
        if (chan.p1 < 0)
            chan.p1 = .5;
        break;
    case synth_trapezium:
        if (chan.p1 < 0) {
            chan.p1 = .1;
            chan.p2 = .5;
            chan.p3 = .6;
        } else if (chan.p2 < 0) {
            // The plateau is fitted so that rise plus plateau fill half the cycle, and the fall
            // lasts as long as the rise: p1 = .1 gives p2 = .4 and p3 = .5. A rise beyond half
            // leaves no plateau, so p1 = .7 gives p2 = .7 and p3 = 1.
            if (chan.p1 <= .5) {
                chan.p2 = (1 - 2 * chan.p1) / 2;
                chan.p3 = chan.p2 + chan.p1;
            } else {
                chan.p2 = chan.p1;
                chan.p3 = 1;
            }
        } else if (chan.p3 < 0) {
            chan.p3 = 1;
        }
        break;
    case synth_exp:
        if (chan.p1 < 0)
            chan.p1 = .5;
        if (chan.p2 < 0)
            chan.p2 = .5;
        break;
    case synth_pluck:
        if (chan.p1 < 0)
            chan.p1 = .4;
        if (chan.p2 < 0) {
            chan.p2 = .2;
            chan.p3 = .9;
        }
        break;
    default:
        break;
    }
}

// One pass of coloured noise into the string: a random walk whose steps
// shrink as the colour darkens (colour 1 is white noise). With phase 0 the
// pass has its own generator seeded from its parameter, so the same pluck
// sounds the same on every run.
void add_colour_noise(channel_t& chan, double parameter, double amplitude)
{
    // A parameter of 1 gives a step size of 1 and a parameter of 0 gives 1/16.
    const double colour = pow(2., 4 * (parameter - 1));
    const bool shared_generator = chan.phase != 0;
    // The seed is the parameter in per cent, so the default passes of .2 and .9 start from 20 and
    // 90 and differ from each other.
    zuv_uint32_t state = (zuv_uint32_t)(long)std::lround(parameter * 100);
    double previous = 0;
    for (size_t i = 0; i < chan.buffer_len; ++i) {
        double v;
        // A step that would leave the range is drawn again rather than clipped. The previous value
        // is within the range, so a step back towards zero is accepted.
        do {
            zuv_int32_t draw;
            if (shared_generator) {
                draw = kwo_ranqd1();
            } else {
                state = state * 1664525u + 1013904223u;
                draw = (zuv_int32_t)state;
            }
            v = draw * draw_scale * colour + previous;
        } while (fabs(v) > 1);
        chan.buffer[i] += amplitude * v;
        previous = colour != 1 ? v : 0;
    }
}

int set_up_pluck(zuv_effect_t* effp, channel_t& chan)
{
    const double rate = effp->in_signal.rate;
    const double decay_freq = fmin(912, 266 + 106 * log(chan.freq));
    // The squared gain wanted at decay_freq for one trip round the delay line. The line makes freq
    // trips a second, so -2 / freq dB each adds up to 2 dB a second.
    const double a = pow(pow(10., -2 / chan.freq / 20), 2);
    const double d = (a * cos(two_pi * decay_freq / rate) - 1) / (a - 1);
    // Solves the one-pole low-pass for the pole that gives this gain. Of the two roots, whose
    // product is 1, the smaller is taken because a pole above 1 would make the filter grow without
    // bound.
    chan.c0 = d - sqrt(d * d - 1);
    chan.c1 = 1 - chan.c0;
    if (rate < 44100 || rate > 48000) {
        kwo_effect_fail(effp)(
            "sample rate for pluck must be 44100-48000; use `rate' to resample");
        return ZUV_EOF;
    }
    // Brings the loop gain below 1 so that the string dies away; a larger p1 makes it last longer.
    // With p1 = .4, 440 Hz and a rate of 44100 the factor is about .9977 per trip.
    chan.c1 *= exp(-20000 / (.05 + chan.p1) / chan.freq / rate);
    chan.c2 = exp(-two_pi * 10 / rate);
    chan.c3 = (1 + chan.c2) / 2;
    // One trip should last one period, so the low-pass filter's own delay is taken off. The line
    // holds the whole frames and the all-pass filter supplies the rest: a delay of 100.25 gives
    // 100 frames and c4 = .75 / 1.25 = .6.
    const double delay = rate / chan.freq - chan.c0 / (chan.c0 + chan.c1);
    chan.buffer_len = (size_t)delay;
    const double fraction = delay - (double)chan.buffer_len;
    chan.c4 = (1 - fraction) / (1 + fraction);
    chan.pos = 0;
    chan.buffer = kwo_valloc<double>(chan.buffer_len ? chan.buffer_len : 1);

    add_colour_noise(chan, chan.p2, 1);
    if (chan.p3 >= 0)
        add_colour_noise(chan, chan.p3, .7);

    // Soften the excitation more towards the end of the line, so the string
    // starts from a shape it would settle into anyway.
    const double len = (double)chan.buffer_len;
    for (size_t j = 0; j < chan.buffer_len; ++j) {
        const double x = chan.buffer[j];
        // The same low-pass and all-pass steps as in pluck_value; their memory is left in place,
        // so playback continues from it.
        chan.lp_last_out = x * chan.c1 + chan.lp_last_out * chan.c0;
        const double lp = chan.lp_last_out;
        const double y = chan.c4 * lp + chan.ap_last_in - chan.c4 * chan.ap_last_out;
        chan.ap_last_in = lp;
        chan.ap_last_out = y;
        chan.buffer[j] = (1 - j / len) * x + (j / len) * y;
    }

    double lo = chan.buffer[0], hi = chan.buffer[0];
    for (size_t j = 1; j < chan.buffer_len; ++j) {
        lo = fmin(lo, chan.buffer[j]);
        hi = fmax(hi, chan.buffer[j]);
    }
    const double span = hi - lo;
    // Stretches the line to fill -1 to 1: with lo = -.5 and hi = 1.5, a value of .5 becomes 0. A
    // flat line has no span to divide by and becomes silence.
    for (size_t j = 0; j < chan.buffer_len; ++j)
        chan.buffer[j] = span > 0 ? (chan.buffer[j] - lo) / span * 2 - 1 : 0;
    kwo_effect_debug(effp)("pluck: level=%g c0=%g c1=%g c2=%g c3=%g c4=%g length=%lu", span / 2,
                           chan.c0, chan.c1, chan.c2, chan.c3, chan.c4,
                           (unsigned long)chan.buffer_len);
    return ZUV_SUCCESS;
}

void set_sweep(const zuv_effect_t* effp, channel_t& chan, zuv_uint64_t samples_to_do)
{
    const double T = (double)samples_to_do;
    switch (chan.sweep) {
    case Linear:
        // Half the slope, because cycle_position multiplies by t twice and the resulting frequency
        // is freq + 2 * mult * t, which reaches freq2 at t = T.
        chan.mult = samples_to_do ? (chan.freq2 - chan.freq) / T / 2 : 0;
        break;
    case Square:
        // The cycle count grows with the cube of t, so the frequency moves by 3 * mult² * t². The
        // root of 3 cancels that factor, and the sign, lost in squaring, is carried by mult
        // itself.
        chan.mult = samples_to_do ? sqrt(fabs(chan.freq2 - chan.freq)) / T / sqrt(3.) : 0;
        if (chan.freq2 < chan.freq)
            chan.mult = -chan.mult;
        break;
    case Exp:
        chan.mult = samples_to_do ? log(chan.freq2 / chan.freq) / T * effp->in_signal.rate : 1;
        // The cycle count is the integral of the frequency, freq / mult * exp(mult * time).
        // Dividing here saves it per frame, but from now on freq is no longer in Hz.
        chan.freq /= chan.mult;
        break;
    case Exp_cycle:
        // Per frame, while the Exp coefficient is per second; cycle_position accordingly uses t
        // here and t / rate there.
        chan.mult = samples_to_do ? (log(chan.freq2) - log(chan.freq)) / T : 1;
        break;
    }
}

// Serves both stop and the failure path in start. Clearing the pointer and the count leaves
// nothing for a second call to free.
void free_channels(synth_priv_t& p)
{
    for (size_t c = 0; c < p.number_of_channels; ++c)
        free(p.channels[c].buffer);
    free(p.channels);
    p.channels = nullptr;
    p.number_of_channels = 0;
}

int start(zuv_effect_t* effp)
{
    synth_priv_t& p = kwo_priv<synth_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    p.samples_done = 0;
    if (p.length_str) {
        if (!kwo_parsesamples(effp->in_signal.rate, p.length_str, &p.samples_to_do, 't'))
            return kwo_usage(effp);
    } else {
        const zuv_uint64_t length = effp->in_signal.length;
        // The signal length counts samples over all channels, the limit counts frames: 88200
        // samples of stereo are 44100 frames. An unknown length becomes 0, no limit.
        p.samples_to_do = length != ZUV_UNKNOWN_LEN && channels ? length / channels : 0;
    }

    p.number_of_channels = channels;
    p.channels = kwo_valloc<channel_t>(channels ? channels : 1);
    for (unsigned c = 0; c < channels; ++c) {
        channel_t& chan = p.channels[c];
        // Sets are reused in turn when there are more channels: two sets over five channels go 1,
        // 2, 1, 2, 1. Copying afresh also matters because set_sweep may change freq.
        chan = p.getopts_channels[c % p.getopts_nchannels];
        set_shape_defaults(chan);
        if (chan.type == synth_pluck && set_up_pluck(effp, chan) != ZUV_SUCCESS) {
            free_channels(p);
            return ZUV_EOF;
        }
        set_sweep(effp, chan, p.samples_to_do);
        kwo_effect_debug(effp)(
            "type=%s, combine=%s, samples_to_do=%lu, f1=%g, f2=%g, offset=%g, phase=%g, "
            "p1=%g, p2=%g, p3=%g mult=%g",
            kwo_find_enum_value(chan.type, synth_type)->text,
            kwo_find_enum_value(chan.combine, combine_type)->text,
            (unsigned long)p.samples_to_do, chan.freq, chan.freq2, chan.offset, chan.phase,
            chan.p1, chan.p2, chan.p3, chan.mult);
    }

    p.gain = 1;
    if (!p.no_headroom)
        effp->out_signal.mult = &p.gain;
    effp->out_signal.length = p.samples_to_do ? p.samples_to_do * channels : ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// Where in its cycle the channel is at frame t, 0 to 1.
double cycle_position(channel_t& chan, double t, double rate)
{
    double count = 0;
    switch (chan.sweep) {
    case Linear:
        count = (chan.mult * t + chan.freq) * t / rate;
        break;
    case Square: {
        const double m = chan.mult * t;
        count = t * (m * m * (chan.mult < 0 ? -1 : chan.mult > 0 ? 1 : 0) + chan.freq) / rate;
        break;
    }
    case Exp:
        count = chan.freq * exp(chan.mult * t / rate);
        break;
    case Exp_cycle: {
        // The whole cycle so far is measured at the current frequency. Once it is complete, its
        // start moves on by one period, so this sweep has memory and needs its frames in order.
        double f = chan.freq * exp(chan.mult * t);
        count = (t / rate - chan.cycle_start_time_s) * f;
        if (count >= 1) {
            chan.cycle_start_time_s += 1 / f;
            count = (t / rate - chan.cycle_start_time_s) * f;
        }
        break;
    }
    }
    // Adds the start position and drops the whole cycles: 2.9 cycles with a phase of .25 give
    // 3.15, so the position is .15.
    const double position = count + chan.phase;
    return position - floor(position);
}

double draw(void)
{
    return kwo_ranqd1() * draw_scale;
}

double pluck_value(channel_t& chan)
{
    const double m = chan.buffer[chan.pos];
    // The high-pass result is what is heard, but it is not fed back; the string itself circulates
    // only through the low-pass and all-pass filters below.
    const double h = (m - chan.hp_last_in) * chan.c3 + chan.hp_last_out * chan.c2;
    chan.hp_last_in = m;
    chan.hp_last_out = h;
    const double l = chan.lp_last_out = chan.lp_last_out * chan.c0 + m * chan.c1;
    const double y = (l - chan.ap_last_out) * chan.c4 + chan.ap_last_in;
    // The filtered value replaces the one just read and comes round again after a full trip.
    // ap_last_out must not change before y has been worked out from its old value.
    chan.buffer[chan.pos] = chan.ap_last_out = y;
    chan.ap_last_in = l;
    if (++chan.pos == chan.buffer_len)
        chan.pos = 0;
    return fmax(-1, fmin(1, h));
}

// The raw value of the channel at frame t, -1 to 1.
double raw_value(channel_t& chan, double t, double rate)
{
    // These types follow from the position in the cycle. The others draw random numbers or advance
    // their own memory, so each call moves them on and there must be exactly one per frame.
    if (chan.type <= synth_exp) {
        const double x = cycle_position(chan, t, rate);
        switch (chan.type) {
        case synth_sine:
            return sin(two_pi * x);
        case synth_square:
            return x < chan.p1 ? 1 : -1;
        case synth_sawtooth:
            return 2 * x - 1;
        case synth_triangle:
            // The comparison also keeps the divisions valid: with p1 = 0 the first branch is never
            // taken, and with p1 = 1 positions below 1 never reach the second.
            return x < chan.p1 ? 2 * x / chan.p1 - 1 : 1 - 2 * (x - chan.p1) / (1 - chan.p1);
        case synth_trapezium:
            if (x < chan.p1)
                return 2 * x / chan.p1 - 1;
            if (x < chan.p2)
                return 1;
            if (x < chan.p3)
                return 1 - 2 * (x - chan.p2) / (chan.p3 - chan.p2);
            return -1;
        default: {
            // p2 = 1 spans 200 dB from the peak down to the trough.
            const double A = pow(10., -200 * chan.p2 / 20);
            if (x < chan.p1)
                return 2 * A * exp(log(1 / A) * x / chan.p1) - 1;
            return 2 * A * exp(log(1 / A) * (1 - x) / (1 - chan.p1)) - 1;
        }
        }
    }
    switch (chan.type) {
    case synth_whitenoise:
        return draw();
    case synth_tpdfnoise: {
        const double first = draw();
        // The mean of two even draws favours values near zero and stays within the range of a
        // single one.
        return (first + draw()) / 2;
    }
    case synth_pinknoise: {
        const double w = draw() / 8;
        chan.c0 = .99886 * chan.c0 + w * .0555179;
        chan.c1 = .99332 * chan.c1 + w * .0750759;
        chan.c2 = .96900 * chan.c2 + w * .1538520;
        chan.c3 = .86650 * chan.c3 + w * .3104856;
        chan.c4 = .55000 * chan.c4 + w * .5329522;
        chan.c5 = -.7616 * chan.c5 - w * .0168980;
        const double s = chan.c0 + chan.c1 + chan.c2 + chan.c3 + chan.c4 + chan.c5 + chan.c6 +
                         w * .5362;
        // Set after the sum, so that each output includes a share of the draw before it.
        chan.c6 = w * .115926;
        return s;
    }
    case synth_brownnoise: {
        double v;
        // A step that would leave -1 to 1 is drawn again, so the walk turns back at the limits
        // instead of sticking to them.
        do
            v = chan.lp_last_out + draw() / 16;
        while (fabs(v) > 1);
        return chan.lp_last_out = v;
    }
    default:
        return pluck_value(chan);
    }
}

double combined(const channel_t& chan, double e, zuv_sample_t in)
{
    // e runs from -1 to 1. For amod, 1 leaves the input as it is, 0 halves it and -1 silences it;
    // fmod multiplies directly, so a negative e also inverts the input. mix halves the sum to stay
    // in range.
    switch (chan.combine) {
    case synth_create:
        return e * full_scale;
    case synth_mix:
        return (e * full_scale + in) / 2;
    case synth_amod:
        return (e + 1) * in / 2;
    default:
        return e * in;
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    synth_priv_t& p = kwo_priv<synth_priv_t>(effp);
    const size_t channels = p.number_of_channels;
    const double rate = effp->in_signal.rate;
    const size_t frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    zuv_uint64_t clips = effp->clips;
    bool finished = false;
    size_t done = 0;
    while (done < frames && !finished) {
        const double t = (double)p.samples_done;
        for (size_t c = 0; c < channels; ++c) {
            channel_t& chan = p.channels[c];
            const double s = raw_value(chan, t, rate);
            // The swing shrinks by as much as the centre is moved, so the result stays within -1
            // to 1: an offset of .8 leaves a swing of .2, from .6 to 1.
            const double e = chan.offset + s * (1 - fabs(chan.offset));
            const size_t i = done * channels + c;
            obuf[i] = ZUV_ROUND_CLIP_COUNT(combined(chan, e, ibuf[i]) * p.gain, clips);
        }
        ++done;
        // The count is raised before the comparison, so it is at least 1 here and a limit of 0
        // does not match at the start.
        finished = ++p.samples_done == p.samples_to_do;
    }
    effp->clips = clips;
    *isamp = *osamp = done * channels;
    return finished ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    // The parsed sets and the length text are kept, as start needs them to build the channels
    // again; kill frees those.
    free_channels(kwo_priv<synth_priv_t>(effp));
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    synth_priv_t& p = kwo_priv<synth_priv_t>(effp);
    free(p.getopts_channels);
    p.getopts_channels = nullptr;
    p.getopts_nchannels = 0;
    free(p.length_str);
    p.length_str = nullptr;
    return ZUV_SUCCESS;
}

// tremolo SPEED [DEPTH]: a sine that swings the level between 1 and
// 1 - DEPTH %, starting at the top.
int tremolo_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    double speed, depth = 40;
    char extra;
    if (argc < 2 || argc > 3 || sscanf(argv[1], "%lf %c", &speed, &extra) != 1 || speed < 0 ||
        (argc == 3 && sscanf(argv[2], "%lf %c", &depth, &extra) != 1) || depth <= 0 ||
        depth > 100)
        return kwo_usage(effp);
    // A phase of 25 % puts the sine at its peak on the first frame. The words are arrays because
    // getopts takes pointers to writable text.
    char sine[] = "sine", fmod_word[] = "fmod", phase[] = "25";
    char offset[32];
    // Centres the swing so that its top is 1: a depth of 40 gives an offset of 80 %, and flow then
    // moves the level between 1 and .6.
    snprintf(offset, sizeof offset, "%g", 100 - depth / 2);
    char* synth_args[] = {argv[0], sine, fmod_word, argv[1], offset, phase};
    return getopts(effp, 6, synth_args);
}

}  // namespace

const zuv_effect_handler_t* kwo_synth_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "synth",
        .usage = "[-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] " "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(synth_priv_t),
    };
    return &handler;
}

const zuv_effect_handler_t* kwo_tremolo_effect_fn(void)
{
    // The lambda runs once, on the first call, and copies synth's handler. Replacing only the
    // name, usage and getopts keeps start, flow, stop, kill and the size of the private state in
    // step with synth.
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_synth_effect_fn();
        h.name = "tremolo";
        h.usage = "speed_Hz [depth_percent]";
        h.getopts = tremolo_getopts;
        return h;
    }();
    return &handler;
}
