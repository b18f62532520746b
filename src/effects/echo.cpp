// echo and echos: up to seven echoes added to the input. echo's echoes are
// independent delayed copies of the input; echos (sequential echoes) feeds
// each delay line from the one before it. Both work on the input scaled to
// 24 bits.
#include "zuv_i.h"
#include "dsp/delay_line.h"
#include "effects/delay_effects.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int k_max_echoes = 7;
constexpr double k_max_delay_samples = 2560000;

// What echo and echos read from their arguments.
struct echo_args_t {
    int num_delays;
    float in_gain, out_gain;
    float delay[k_max_echoes];  // milliseconds
    float decay[k_max_echoes];
};

struct echo_priv_t {
    echo_args_t a;
    delay_line_t<double> line;  // as long as the longest delay
    ptrdiff_t samples[k_max_echoes];
    size_t fade_out;  // the samples of the tail still to come
};

struct echos_priv_t {
    echo_args_t a;
    double* delay_buf;                        // every line, one after another
    delay_line_t<double> lines[k_max_echoes];  // each as long as its delay
    ptrdiff_t samples[k_max_echoes];
    size_t fade_out;  // the samples of the tail still to come
};

// "gain-in gain-out delay decay [delay decay ...]"; each word as "%f" reads it.
int read_args(zuv_effect_t* effp, echo_args_t& a, int argc, char* argv[])
{
    --argc, ++argv;
    if (argc < 4 || argc % 2)
        return kwo_usage(effp);
    a = echo_args_t{};
    int i = 0;
    sscanf(argv[i++], "%f", &a.in_gain);
    sscanf(argv[i++], "%f", &a.out_gain);
    while (i < argc) {
        if (a.num_delays >= k_max_echoes) {
            kwo_effect_fail(effp)("%s: to many delays, use less than %i delays", effp->handler.name,
                                  k_max_echoes);
            return ZUV_EOF;
        }
        sscanf(argv[i++], "%f", &a.delay[a.num_delays]);
        sscanf(argv[i++], "%f", &a.decay[a.num_delays]);
        ++a.num_delays;
    }
    return ZUV_SUCCESS;
}

// The checks both share; each delay's length in samples goes to samples[].
int check_args(zuv_effect_t* effp, const echo_args_t& a, ptrdiff_t samples[])
{
    const char* name = effp->handler.name;
    const double rate = effp->in_signal.rate;
    if (!(a.in_gain >= 0)) {
        kwo_effect_fail(effp)("%s: gain-in must be positive!", name);
        return ZUV_EOF;
    }
    if (a.in_gain > 1) {
        kwo_effect_fail(effp)("%s: gain-in must be less than 1.0!", name);
        return ZUV_EOF;
    }
    if (!(a.out_gain >= 0)) {
        kwo_effect_fail(effp)("%s: gain-out must be positive!", name);
        return ZUV_EOF;
    }
    for (int i = 0; i < a.num_delays; ++i) {
        const double length = std::trunc(a.delay[i] * rate / 1000);
        if (!(length >= 1)) {
            kwo_effect_fail(effp)("%s: delay must be positive!", name);
            return ZUV_EOF;
        }
        if (length > k_max_delay_samples) {
            kwo_effect_fail(effp)("%s: delay must be less than %g seconds!", name,
                                  k_max_delay_samples / rate);
            return ZUV_EOF;
        }
        samples[i] = static_cast<ptrdiff_t>(length);
        if (!(a.decay[i] >= 0)) {
            kwo_effect_fail(effp)("%s: decay must be positive!", name);
            return ZUV_EOF;
        }
        if (a.decay[i] > 1) {
            kwo_effect_fail(effp)("%s: decay must be less than 1.0!", name);
            return ZUV_EOF;
        }
    }
    double sum = 1;
    for (int i = 0; i < a.num_delays; ++i)
        sum += a.decay[i];
    if (effp->flow == 0 && sum * a.in_gain > 1.0 / a.out_gain)
        kwo_effect_warn(effp)("%s: warning >>> gain-out can cause saturation of output <<<", name);
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// ---------------------------------------------------------------- echo

int echo_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return read_args(effp, kwo_priv<echo_priv_t>(effp).a, argc, argv);
}

int echo_start(zuv_effect_t* effp)
{
    echo_priv_t& p = kwo_priv<echo_priv_t>(effp);
    if (check_args(effp, p.a, p.samples) != ZUV_SUCCESS)
        return ZUV_EOF;
    ptrdiff_t longest = 0;
    for (int i = 0; i < p.a.num_delays; ++i)
        if (p.samples[i] > longest)
            longest = p.samples[i];
    p.fade_out = static_cast<size_t>(longest);
    p.line.reset(kwo_valloc<double>(p.fade_out), p.fade_out);
    return ZUV_SUCCESS;
}

// One sample through the delay line; each echo is read before the sample
// goes in, so a delay of d samples is d - 1 back from the latest.
zuv_sample_t echo_step(zuv_effect_t* effp, echo_priv_t& p, double in)
{
    double out = in * p.a.in_gain;
    for (int j = 0; j < p.a.num_delays; ++j)
        out += p.line.ago(p.samples[j] - 1) * p.a.decay[j];
    p.line.push(in);
    return kwo_24bit_to_sample(out * p.a.out_gain, effp->clips);
}

int echo_stop(zuv_effect_t* effp)
{
    echo_priv_t& p = kwo_priv<echo_priv_t>(effp);
    free(p.line.cells);
    p.line.cells = nullptr;
    return ZUV_SUCCESS;
}

// --------------------------------------------------------------- echos

int echos_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    return read_args(effp, kwo_priv<echos_priv_t>(effp).a, argc, argv);
}

int echos_start(zuv_effect_t* effp)
{
    echos_priv_t& p = kwo_priv<echos_priv_t>(effp);
    if (check_args(effp, p.a, p.samples) != ZUV_SUCCESS)
        return ZUV_EOF;
    p.fade_out = 0;
    for (int i = 0; i < p.a.num_delays; ++i)
        p.fade_out += static_cast<size_t>(p.samples[i]);
    p.delay_buf = kwo_valloc<double>(p.fade_out);
    double* next = p.delay_buf;
    for (int i = 0; i < p.a.num_delays; ++i) {
        p.lines[i].reset(next, static_cast<size_t>(p.samples[i]));
        next += p.samples[i];
    }
    return ZUV_SUCCESS;
}

// Each line after the first takes in what leaves the line before it
// together with the input, so that the echoes of a line are echoed again by
// the next: an impulse comes back after each line's delay and after the sums
// of consecutive ones.
zuv_sample_t echos_step(zuv_effect_t* effp, echos_priv_t& p, double in)
{
    double out = in * p.a.in_gain;
    double leaving = 0;  // the value leaving the previous line
    for (int j = 0; j < p.a.num_delays; ++j) {
        const double delayed = p.lines[j].exchange(j == 0 ? in : leaving + in);
        out += delayed * p.a.decay[j];
        leaving = delayed;
    }
    return kwo_24bit_to_sample(out * p.a.out_gain, effp->clips);
}

int echos_stop(zuv_effect_t* effp)
{
    echos_priv_t& p = kwo_priv<echos_priv_t>(effp);
    free(p.delay_buf);
    p.delay_buf = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_echo_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "echo",
        .usage = "gain-in gain-out delay decay [ delay decay ... ]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_GAIN,
        .getopts = echo_getopts,
        .start = echo_start,
        .flow = kwo_delayed_mix_flow<echo_priv_t, double, echo_step>,
        .drain = kwo_delayed_mix_drain<echo_priv_t, double, echo_step>,
        .stop = echo_stop,
        .priv_size = sizeof(echo_priv_t),
    };
    return &handler;
}

const zuv_effect_handler_t* kwo_echos_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "echos",
        .usage = "gain-in gain-out delay decay [ delay decay ... ]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_GAIN,
        .getopts = echos_getopts,
        .start = echos_start,
        .flow = kwo_delayed_mix_flow<echos_priv_t, double, echos_step>,
        .drain = kwo_delayed_mix_drain<echos_priv_t, double, echos_step>,
        .stop = echos_stop,
        .priv_size = sizeof(echos_priv_t),
    };
    return &handler;
}
