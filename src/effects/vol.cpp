// vol: a gain given as an amplitude or power ratio or in dB, with an optional
// peak limiter that bends the top of the range instead of clipping it.
#include "zuv_i.h"

#include <cmath>
#include <cstdio>

namespace {

struct vol_priv_t {
    double gain;  // linear
    bool uselimiter;
    // Input level, on the scale of full-range samples, at which the straight gain ends and the
    // bent part starts.
    double limiterthreshhold;  // in sample units
    double limitergain;
    zuv_uint64_t limited;         // samples bent by the limiter
    zuv_uint64_t totalprocessed;  // samples seen while the limiter is on
};

enum vol_type { vol_amplitude, vol_power, vol_db };

const kwo_enum_item s_vol_types[] = {
    {"amplitude", vol_amplitude},
    {"power", vol_power},
    {"dB", vol_db},
    {nullptr, 0},
};

// Parses GAIN, an optional TYPE and an optional LIMITERGAIN. Whatever the type, p.gain ends up as
// a linear factor, so start and flow need not know how it was given.
int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    vol_priv_t& p = kwo_priv<vol_priv_t>(effp);
    p.gain = 1;
    --argc, ++argv;
    if (argc < 1 || argc > 3)
        return kwo_usage(effp);

    char type_word[11] = "amplitude";
    const char* type_text = type_word;
    char extra;
    // TYPE may share the word with the number: "3dB" reads two items, "3" reads one and leaves the
    // default type. The width 10 fits type_word with its NUL, and the final %c catches trailing
    // text, which makes the count 3 and is refused.
    const int read = sscanf(argv[0], "%lf %10s %c", &p.gain, type_word, &extra);
    if (read < 1 || read > 2 || !std::isfinite(p.gain))
        return kwo_usage(effp);
    --argc, ++argv;
    if (read == 1 && argc) {
        type_text = argv[0];
        --argc, ++argv;
    }

    const kwo_enum_item* type = kwo_find_enum_text(type_text, s_vol_types, kwo_find_enum_item_none);
    if (!type)
        return kwo_usage(effp);
    // 6 dB gives 10^(6/20), about 1.995. A power ratio of 4 gives an amplitude of 2, and -4 gives
    // -2: the root is taken of the magnitude so that the phase change survives.
    if (type->value == vol_db)
        p.gain = pow(10., p.gain / 20);
    else if (type->value == vol_power)
        p.gain = p.gain > 0 ? sqrt(p.gain) : -sqrt(-p.gain);

    if (argc) {
        // With a gain of at least 1 in size and a limiter gain strictly between 0 and 1, the
        // divisor below is positive and the threshold stays within full scale.
        if (fabs(p.gain) < 1)
            return kwo_usage(effp);
        if (sscanf(argv[0], "%lf %c", &p.limitergain, &extra) != 1 || p.limitergain <= 0 ||
            p.limitergain >= 1)
            return kwo_usage(effp);
        p.uselimiter = true;
        // This is where gain * s equals the bent curve. For gain 2 and limiter gain 0.05 it is
        // 0.95 / 1.95, about 0.487 of full scale, where both give about 0.974.
        p.limiterthreshhold =
            (1 - p.limitergain) * ZUV_SAMPLE_MAX / (fabs(p.gain) - p.limitergain);
        --argc, ++argv;
    }
    if (argc)
        return kwo_usage(effp);
    kwo_effect_debug(effp)("mult=%g limit=%g", p.gain, p.limitergain);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    vol_priv_t& p = kwo_priv<vol_priv_t>(effp);
    if (p.gain == 1)
        return ZUV_EFFECT_NULL;
    p.limited = p.totalprocessed = 0;
    return ZUV_SUCCESS;
}

// Above the threshold the curve runs straight from the linear part's end
// point to full scale, so it meets both.
double limited_sample(const vol_priv_t& p, zuv_sample_t s, zuv_uint64_t& limited)
{
    if (s > p.limiterthreshhold) {
        ++limited;
        return ZUV_SAMPLE_MAX - p.limitergain * (ZUV_SAMPLE_MAX - (double)s);
    }
    if (s < -p.limiterthreshhold) {
        ++limited;
        const double y = -(ZUV_SAMPLE_MAX - p.limitergain * (ZUV_SAMPLE_MAX + (double)s));
        return y < ZUV_SAMPLE_MIN ? ZUV_SAMPLE_MIN : y;
    }
    return p.gain * s;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    vol_priv_t& p = kwo_priv<vol_priv_t>(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    // Counts are kept in locals during the loop and stored back afterwards, so clips adds to what
    // earlier calls found.
    zuv_uint64_t clips = effp->clips;
    if (p.uselimiter) {
        zuv_uint64_t limited = p.limited;
        for (size_t i = 0; i < n; ++i)
            obuf[i] = ZUV_ROUND_CLIP_COUNT(limited_sample(p, ibuf[i], limited), clips);
        p.limited = limited;
        p.totalprocessed += n;
    } else {
        const double gain = p.gain;
        for (size_t i = 0; i < n; ++i)
            obuf[i] = ZUV_ROUND_CLIP_COUNT(gain * ibuf[i], clips);
    }
    effp->clips = clips;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    const vol_priv_t& p = kwo_priv<vol_priv_t>(effp);
    // A nonzero count means flow has also added to totalprocessed, so the percentage never divides
    // by zero.
    if (p.limited)
        kwo_effect_warn(effp)("limited %lu values (%d percent).", (unsigned long)p.limited,
                              (int)(p.limited * 100. / (double)p.totalprocessed));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_vol_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "vol",
        .usage = "GAIN [TYPE [LIMITERGAIN]]\n\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n" "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n" "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n" "\tis only used on peaks (to prevent clipping); default is no limiter.",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .stop = stop,
        .priv_size = sizeof(vol_priv_t),
    };
    return &handler;
}
