// chorus: one to seven voices added to the input, each a copy delayed by an
// amount a low-frequency sine or triangle sweeps. The voices' sweep tables
// depend only on the arguments and the rate, so every channel shares one set.
#include "zuv_i.h"
#include "dsp/delay_line.h"
#include "effects/delay_effects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

constexpr int k_max_voices = 7;
enum modulation_t { MOD_SINE, MOD_TRIANGLE };

// Sweep tables beyond this many entries are refused (the slowest sweep at
// a rate of several megahertz) rather than allocated.
constexpr double k_max_table_length = 1 << 26;

struct chorus_tables_t {
    int* lookup_tab[k_max_voices];
};

struct chorus_priv_t {
    int num_chorus;
    int modulation[k_max_voices];
    long phase[k_max_voices];
    delay_line_t<float> line;  // as long as the longest voice's delay
    float in_gain, out_gain;
    float delay[k_max_voices], decay[k_max_voices], speed[k_max_voices], depth[k_max_voices];
    long length[k_max_voices];
    chorus_tables_t* tables;  // made by the first channel, shared by all
    int depth_samples[k_max_voices], samples[k_max_voices];
    int maxsamples;
    unsigned fade_out;
};

void free_tables(chorus_priv_t& p)
{
    if (!p.tables)
        return;
    for (int i = 0; i < k_max_voices; ++i) {
        free(p.tables->lookup_tab[i]);
        p.tables->lookup_tab[i] = nullptr;
    }
}

int kill(zuv_effect_t* effp)
{
    chorus_priv_t& p = kwo_priv<chorus_priv_t>(effp);
    free_tables(p);
    free(p.tables);
    p.tables = nullptr;
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    chorus_priv_t& p = kwo_priv<chorus_priv_t>(effp);
    --argc, ++argv;
    if (argc < 7 || (argc - 2) % 5)
        return kwo_usage(effp);
    int i = 0;
    sscanf(argv[i++], "%f", &p.in_gain);
    sscanf(argv[i++], "%f", &p.out_gain);
    while (i < argc) {
        if (p.num_chorus >= k_max_voices) {
            kwo_effect_fail(effp)("chorus: to many delays, use less than %i delays", k_max_voices);
            return ZUV_EOF;
        }
        const int v = p.num_chorus;
        sscanf(argv[i++], "%f", &p.delay[v]);
        sscanf(argv[i++], "%f", &p.decay[v]);
        sscanf(argv[i++], "%f", &p.speed[v]);
        sscanf(argv[i++], "%f", &p.depth[v]);
        if (!strcmp(argv[i], "-s"))
            p.modulation[v] = MOD_SINE;
        else if (!strcmp(argv[i], "-t"))
            p.modulation[v] = MOD_TRIANGLE;
        else
            return kwo_usage(effp);
        ++i;
        ++p.num_chorus;
    }
    p.tables = kwo_valloc<chorus_tables_t>(1);
    return ZUV_SUCCESS;
}

// The argument checks, in the order they are reported.
const char* voice_fault(const chorus_priv_t& p, int i)
{
    if (!(p.delay[i] >= 20))
        return "chorus: delay must be more than 20.0 msec!";
    if (p.delay[i] > 100)
        return "chorus: delay must be less than 100.0 msec!";
    if (!(p.speed[i] >= 0.1f))
        return "chorus: speed must be more than 0.1 Hz!";
    if (p.speed[i] > 5)
        return "chorus: speed must be less than 5.0 Hz!";
    if (!(p.depth[i] >= 0))
        return "chorus: delay must be more positive!";
    if (p.depth[i] > 10)
        return "chorus: delay must be less than 10.0 msec!";
    if (!(p.decay[i] >= 0))
        return "chorus: decay must be positive!";
    if (p.decay[i] > 1)
        return "chorus: decay must be less that 1.0!";
    return nullptr;
}

// The voice's lengths at this rate; false (reported) when a sweep would
// hold no sample or more than can sensibly be made.
bool size_voice(zuv_effect_t* effp, chorus_priv_t& p, int i)
{
    const double rate = effp->in_signal.rate;
    const double samples = std::trunc((p.delay[i] + p.depth[i]) * rate / 1000);
    const double length = std::trunc(rate / p.speed[i]);
    if (!(length <= k_max_table_length)) {
        kwo_effect_fail(effp)("chorus: sample rate too high for a sweep of %g Hz", p.speed[i]);
        return false;
    }
    if (length < 1) {
        kwo_effect_fail(effp)("chorus: sample rate too low for a sweep of %g Hz", p.speed[i]);
        return false;
    }
    p.samples[i] = static_cast<int>(samples);
    p.depth_samples[i] = static_cast<int>(std::trunc(p.depth[i] * rate / 1000));
    p.length[i] = static_cast<long>(length);
    return true;
}

// A table value v reads the cell written v samples ago, so both shapes
// sweep the voice's delay over depth on either side of its delay.
void make_table(chorus_priv_t& p, int i)
{
    int*& table = p.tables->lookup_tab[i];
    table = kwo_valloc<int>(static_cast<size_t>(p.length[i]));
    const double shortest = p.samples[i] - 1 - 2 * p.depth_samples[i], longest = p.samples[i] - 1;
    if (p.modulation[i] == MOD_SINE)
        kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_INT, table, static_cast<size_t>(p.length[i]),
                                shortest, longest, 0.);
    else
        kwo_generate_wave_table(ZUV_WAVE_TRIANGLE, ZUV_INT, table, static_cast<size_t>(p.length[i]),
                                shortest, longest, 3 * std::numbers::pi / 2);
}

int start(zuv_effect_t* effp)
{
    chorus_priv_t& p = kwo_priv<chorus_priv_t>(effp);
    p.maxsamples = 0;
    if (!(p.in_gain >= 0)) {
        kwo_effect_fail(effp)("chorus: gain-in must be positive!");
        return ZUV_EOF;
    }
    if (p.in_gain > 1) {
        kwo_effect_fail(effp)("chorus: gain-in must be less than 1.0!");
        return ZUV_EOF;
    }
    if (!(p.out_gain >= 0)) {
        kwo_effect_fail(effp)("chorus: gain-out must be positive!");
        return ZUV_EOF;
    }
    const bool first = effp->flow == 0;
    if (first)
        free_tables(p);
    for (int i = 0; i < p.num_chorus; ++i) {
        if (const char* fault = voice_fault(p, i)) {
            kwo_effect_fail(effp)("%s", fault);
            return ZUV_EOF;
        }
        if (!size_voice(effp, p, i))
            return ZUV_EOF;
        if (first)
            make_table(p, i);
        p.phase[i] = 0;
        if (p.samples[i] > p.maxsamples)
            p.maxsamples = p.samples[i];
    }
    if (p.maxsamples < 1) {
        kwo_effect_fail(effp)("chorus: delay too short to hold a sample at this rate");
        return ZUV_EOF;
    }
    double sum = 1;
    for (int i = 0; i < p.num_chorus; ++i)
        sum += p.decay[i];
    if (first && sum * p.in_gain > 1.0 / p.out_gain)
        kwo_effect_warn(effp)("chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
    p.line.reset(kwo_valloc<float>(static_cast<size_t>(p.maxsamples)), static_cast<size_t>(p.maxsamples));
    p.fade_out = static_cast<unsigned>(p.maxsamples);
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// The voices are read before the sample goes in: a delay of d samples is
// d - 1 back from the latest.
zuv_sample_t step(zuv_effect_t* effp, chorus_priv_t& p, float in)
{
    float out = in * p.in_gain;
    for (int i = 0; i < p.num_chorus; ++i) {
        const int delay = p.tables->lookup_tab[i][p.phase[i]];
        out += p.line.ago(delay - 1) * p.decay[i];
    }
    const float scaled = out * p.out_gain;
    p.line.push(in);
    for (int i = 0; i < p.num_chorus; ++i)
        p.phase[i] = (p.phase[i] + 1) % p.length[i];
    return kwo_24bit_to_sample(scaled, effp->clips);
}

int stop(zuv_effect_t* effp)
{
    chorus_priv_t& p = kwo_priv<chorus_priv_t>(effp);
    free(p.line.cells);
    p.line.cells = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_chorus_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "chorus",
        .usage = "gain-in gain-out delay decay speed depth [ -s | -t ]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = kwo_delayed_mix_flow<chorus_priv_t, float, step>,
        .drain = kwo_delayed_mix_drain<chorus_priv_t, float, step>,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(chorus_priv_t),
    };
    return &handler;
}
