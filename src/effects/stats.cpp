// stats: time-domain level statistics per channel and overall, printed as a
// table when the run ends. The audio passes through unchanged. Each channel
// has its own instance; the first one prints the table for all of them.
#include "zuv_i.h"

#include "core/json.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

struct stats_priv_t {
    int scale_bits;  // levels as integers of this many bits; 0: as fractions
    int hex_bits;    // the same, printed in hexadecimal
    double time_constant;  // seconds of the windowed RMS
    double scale;          // multiplier of fractional levels
    double last;
    double sigma_x, sigma_x2;
    double avg_sigma_x2, min_sigma_x2, max_sigma_x2;
    double min, max;
    double mult;  // window decay per sample
    double min_run, min_runs, max_run, max_runs;
    std::int64_t num_samples, tc_samples, min_count, max_count;
    zuv_uint32_t mask;  // OR of all raw samples
    bool json;          // the report as JSON on standard output
};

constexpr double sample_to_fraction = 1.0 / 2147483648.0;

// Reads a whole number text within [lo, hi]; says which setting was wrong.
bool numeric_parameter(zuv_effect_t* effp, const char* text, const char* name, double lo,
                       double hi, double* value)
{
    char* end;
    const double d = strtod(text, &end);
    if (end == text || *end || !(d >= lo && d <= hi)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
        return false;
    }
    *value = d;
    return true;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    stats_priv_t& p = kwo_priv<stats_priv_t>(effp);
    p.time_constant = 0.05;
    p.scale = 1;
    enum { json_option = 256 };
    static const kwo_option_t long_options[] = {
        {"json", kwo_option_arg_none, nullptr, json_option},
        {nullptr, kwo_option_arg_none, nullptr, 0},
    };
    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+x:b:w:s:", long_options, kwo_getopt_flag_none, 1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        double value;
        switch (c) {
        case json_option: p.json = true; break;
        case 'x':
            if (!numeric_parameter(effp, optstate.arg, "p->hex_bits", 2, 32, &value))
                return kwo_usage(effp);
            p.hex_bits = (int)value;
            break;
        case 'b':
            if (!numeric_parameter(effp, optstate.arg, "p->scale_bits", 2, 32, &value))
                return kwo_usage(effp);
            p.scale_bits = (int)value;
            break;
        case 'w':
            if (!numeric_parameter(effp, optstate.arg, "p->time_constant", .01, 10, &value))
                return kwo_usage(effp);
            p.time_constant = value;
            break;
        case 's':
            if (!numeric_parameter(effp, optstate.arg, "p->scale", -99, 99, &value))
                return kwo_usage(effp);
            p.scale = value;
            break;
        default:
            if (optstate.opt)
                kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt);
            else  // a long option: name it as written
                kwo_effect_fail(effp)("invalid option `%s'", argv[optstate.ind - 1]);
            return kwo_usage(effp);
        }
    }
    if (p.hex_bits)
        p.scale_bits = p.hex_bits;
    if (optstate.ind < argc)
        return kwo_usage(effp);
    // Claimed before any output opens, so that audio on `-' is refused
    // before its header reaches standard output.
    if (p.json)
        return kwo_claim_stdout_for_json(effp);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    stats_priv_t& p = kwo_priv<stats_priv_t>(effp);
    const double rate = effp->in_signal.rate;
    p.last = 0;
    p.mult = exp(-1 / p.time_constant / rate);
    // Saturated: a rate from a header can make the warm-up longer than any count.
    const double warm_up = floor(5 * p.time_constant * rate + .5);
    p.tc_samples = warm_up < 9.2e18 ? (std::int64_t)warm_up : INT64_MAX;
    p.sigma_x = p.sigma_x2 = p.avg_sigma_x2 = p.max_sigma_x2 = 0;
    p.min = p.min_sigma_x2 = 2;
    p.max = -2;
    p.num_samples = 0;
    p.mask = 0;
    return ZUV_SUCCESS;
}

void update_extremes(stats_priv_t& p, double x)
{
    if (x < p.min) {
        p.min = x;
        p.min_count = 1;
        p.min_run = 1;
        p.min_runs = 0;
    } else if (x == p.min) {
        ++p.min_count;
        p.min_run = x == p.last ? p.min_run + 1 : 1;
    } else if (p.last == p.min) {
        p.min_runs += p.min_run * p.min_run;
    }

    if (x > p.max) {
        p.max = x;
        p.max_count = 1;
        p.max_run = 1;
        p.max_runs = 0;
    } else if (x == p.max) {
        ++p.max_count;
        p.max_run = x == p.last ? p.max_run + 1 : 1;
    } else if (p.last == p.max) {
        p.max_runs += p.max_run * p.max_run;
    }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    stats_priv_t& p = kwo_priv<stats_priv_t>(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    for (size_t i = 0; i < n; ++i) {
        const zuv_sample_t s = ibuf[i];
        const double x = s * sample_to_fraction;
        const double x2 = x * x;
        update_extremes(p, x);
        p.avg_sigma_x2 = p.avg_sigma_x2 * p.mult + x2 * (1 - p.mult);
        if (p.num_samples >= p.tc_samples) {
            if (p.avg_sigma_x2 > p.max_sigma_x2)
                p.max_sigma_x2 = p.avg_sigma_x2;
            if (p.avg_sigma_x2 < p.min_sigma_x2)
                p.min_sigma_x2 = p.avg_sigma_x2;
        }
        p.mask |= (zuv_uint32_t)s;
        ++p.num_samples;
        p.sigma_x2 += x2;
        p.sigma_x += x;
        p.last = x;
        obuf[i] = s;
    }
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t*, size_t* osamp)
{
    stats_priv_t& p = kwo_priv<stats_priv_t>(effp);
    if (p.last == p.min)
        p.min_runs += p.min_run * p.min_run;
    if (p.last == p.max)
        p.max_runs += p.max_run * p.max_run;
    *osamp = 0;
    return ZUV_SUCCESS;
}

// ----------------------------------------------------------------- report

// A level as an integer of scale_bits bits (clipped at the top of the range).
long long integer_level(const stats_priv_t& p, double value, double* unclipped)
{
    const double m = ldexp(1, p.scale_bits - 1);
    const double v = floor(value * m + .5);
    *unclipped = v;
    return (long long)(v < m - 1 ? v : m - 1);
}

void print_level(const stats_priv_t& p, double value)
{
    if (!p.scale_bits) {
        fprintf(stderr, " %9.*f", fabs(p.scale) < 10 ? 6 : 5, p.scale * value);
        return;
    }
    double v;
    const long long i = integer_level(p, value, &v);
    if (!p.hex_bits) {
        fprintf(stderr, " %9lli", i);
    } else if (v < 0) {
        char digits[24];
        snprintf(digits, sizeof digits, "%llx", -i);
        fprintf(stderr, " %*c%s", 9 - (int)strlen(digits), '-', digits);
    } else {
        fprintf(stderr, " %9llx", i);
    }
}

struct bit_depth_t {
    unsigned used, total;
};

// total: the lowest bit any sample set, counted from the top; used: total less
// the top bits that no sample of this range would need.
bit_depth_t bit_depth(zuv_uint32_t mask, double min, double max)
{
    const unsigned total = mask ? 32u - (unsigned)std::countr_zero(mask) : 0u;
    zuv_uint64_t clips = 0;
    zuv_uint32_t m = (zuv_uint32_t)ZUV_FLOAT_64BIT_TO_SAMPLE(max, clips);
    if (min < 0)
        m |= ~((zuv_uint32_t)ZUV_FLOAT_64BIT_TO_SAMPLE(min, clips) << 1);
    unsigned used = total;
    for (; used && !(m & 0x80000000u); m <<= 1)
        --used;
    return {used, total};
}

double db(double ratio)
{
    return 20 * log10(ratio);
}

double peak(const stats_priv_t& p)
{
    return -p.min > p.max ? -p.min : p.max;
}

double flat_factor(double runs, double counts)
{
    return db(runs / counts);
}

// The windowed trough, unless the window never saw anything below full
// scale (a mean square of exactly 1 is the untouched start value): NaN then.
double trough_db(double min_sigma_x2)
{
    return min_sigma_x2 != 1 ? db(sqrt(min_sigma_x2)) : NAN;
}

double crest_factor(const stats_priv_t& q)
{
    return q.sigma_x2 ? peak(q) / sqrt(q.sigma_x2 / (double)q.num_samples) : 1;
}

// What the overall column shows, gathered from every flow's instance.
struct overall_t {
    double min, max, min_sigma_x2, max_sigma_x2;
    double sigma_x;  // the channel sum of largest magnitude
    double sigma_x2, min_runs, max_runs, peaks;
    std::int64_t num_samples, min_count, max_count;
    zuv_uint32_t mask;
};

const stats_priv_t& flow_priv(zuv_effect_t* effp, size_t f)
{
    return kwo_priv<stats_priv_t>(&effp[f]);
}

overall_t gather(zuv_effect_t* effp)
{
    const stats_priv_t& p0 = flow_priv(effp, 0);
    overall_t o{};
    o.min = p0.min;
    o.max = p0.max;
    o.min_sigma_x2 = p0.min_sigma_x2;
    o.max_sigma_x2 = p0.max_sigma_x2;
    for (size_t f = 0; f < effp->flows; ++f) {
        const stats_priv_t& q = flow_priv(effp, f);
        o.min = std::min(o.min, q.min);
        o.max = std::max(o.max, q.max);
        o.min_sigma_x2 = std::min(o.min_sigma_x2, q.min_sigma_x2);
        o.max_sigma_x2 = std::max(o.max_sigma_x2, q.max_sigma_x2);
        o.sigma_x2 += q.sigma_x2;
        o.num_samples += q.num_samples;
        o.min_count += q.min_count;
        o.max_count += q.max_count;
        o.min_runs += q.min_runs;
        o.max_runs += q.max_runs;
        o.mask |= q.mask;
        if (fabs(q.sigma_x) > fabs(o.sigma_x))
            o.sigma_x = q.sigma_x;
        o.peaks += peak(q);
    }
    return o;
}

double overall_rms(const overall_t& o)
{
    return sqrt(o.sigma_x2 / (double)o.num_samples);
}

// The table covering every channel, read from the instances of all flows.
void print_table(zuv_effect_t* effp)
{
    const size_t n = effp->flows;
    const auto flows = [effp](size_t f) { return &flow_priv(effp, f); };
    const stats_priv_t& p0 = *flows(0);
    const overall_t o = gather(effp);
    const bool per_channel = n > 1;
    const size_t columns = per_channel ? n : 0;
    const double flow_count = (double)n;

    if (n == 2) {
        fputs("             Overall     Left      Right\n", stderr);
    } else if (n > 2) {
        fputs("             Overall", stderr);
        for (size_t f = 0; f < n; ++f)
            fprintf(stderr, "     Ch%-3i", (int)f + 1);
        fputc('\n', stderr);
    }

    fputs("DC offset ", stderr);
    print_level(p0, o.sigma_x / (double)p0.num_samples);
    for (size_t f = 0; f < columns; ++f)
        print_level(p0, flows(f)->sigma_x / (double)flows(f)->num_samples);

    fputs("\nMin level ", stderr);
    print_level(p0, o.min);
    for (size_t f = 0; f < columns; ++f)
        print_level(p0, flows(f)->min);

    fputs("\nMax level ", stderr);
    print_level(p0, o.max);
    for (size_t f = 0; f < columns; ++f)
        print_level(p0, flows(f)->max);

    fprintf(stderr, "\nPk lev dB %10.2f", db(std::max(-o.min, o.max)));
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, "%10.2f", db(peak(*flows(f))));

    const double rms = overall_rms(o);
    fprintf(stderr, "\nRMS lev dB%10.2f", db(rms));
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, "%10.2f", db(sqrt(flows(f)->sigma_x2 / (double)flows(f)->num_samples)));

    fprintf(stderr, "\nRMS Pk dB %10.2f", db(sqrt(o.max_sigma_x2)));
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, "%10.2f", db(sqrt(flows(f)->max_sigma_x2)));

    fputs("\nRMS Tr dB ", stderr);
    if (o.min_sigma_x2 != 1)
        fprintf(stderr, "%10.2f", trough_db(o.min_sigma_x2));
    else
        fputs("         -", stderr);
    for (size_t f = 0; f < columns; ++f) {
        if (flows(f)->min_sigma_x2 != 1)
            fprintf(stderr, "%10.2f", trough_db(flows(f)->min_sigma_x2));
        else
            fputs("         -", stderr);
    }

    if (!per_channel)
        fprintf(stderr, "\nCrest factor %7.2f", o.sigma_x2 ? o.peaks / flow_count / rms : 1);
    else
        fputs("\nCrest factor       -", stderr);
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, "%10.2f", crest_factor(*flows(f)));

    fprintf(stderr, "\nFlat factor%9.2f",
            flat_factor(o.min_runs + o.max_runs, (double)(o.min_count + o.max_count)));
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, " %9.2f",
                flat_factor(flows(f)->min_runs + flows(f)->max_runs,
                            (double)(flows(f)->min_count + flows(f)->max_count)));

    fprintf(stderr, "\nPk count   %9s",
            kwo_sigfigs3((double)(o.min_count + o.max_count) / flow_count));
    for (size_t f = 0; f < columns; ++f)
        fprintf(stderr, " %9s", kwo_sigfigs3((double)(flows(f)->min_count + flows(f)->max_count)));

    const bit_depth_t depth = bit_depth(o.mask, o.min, o.max);
    fprintf(stderr, "\nBit-depth      %2u/%-2u", depth.used, depth.total);
    for (size_t f = 0; f < columns; ++f) {
        const bit_depth_t d = bit_depth(flows(f)->mask, flows(f)->min, flows(f)->max);
        fprintf(stderr, "     %2u/%-2u", d.used, d.total);
    }

    fprintf(stderr, "\nNum samples%9s", kwo_sigfigs3((double)p0.num_samples));
    fprintf(stderr, "\nLength s   %9.3f", (double)p0.num_samples / effp->in_signal.rate);
    fputs("\nScale max ", stderr);
    print_level(p0, 1);
    fprintf(stderr, "\nWindow s   %9.3f", p0.time_constant);
    fputc('\n', stderr);
}

// ------------------------------------------------------------ JSON report
// The table's rows as members named after their labels, at full precision.
// Levels are the numbers the table shows: fractions times the scale, or the
// integers of -b and -x (as numbers, not hexadecimal text). A row the table
// shows as "-" is null; a row it leaves out of a column is left out.

void json_level(kwo_json_writer& json, const char* name, const stats_priv_t& p, double value)
{
    json.key(name);
    if (!p.scale_bits) {
        json.value(p.scale * value);
        return;
    }
    if (!std::isfinite(value)) {
        json.null();
        return;
    }
    double unclipped;
    json.value((std::int64_t)integer_level(p, value, &unclipped));
}

void json_bit_depth(kwo_json_writer& json, bit_depth_t depth)
{
    json.key("bit_depth").begin_object();
    json.key("used").value(depth.used);
    json.key("total").value(depth.total);
    json.end_object();
}

// The rows of one channel's column.
void json_channel(kwo_json_writer& json, const stats_priv_t& p0, const stats_priv_t& q)
{
    json.begin_object();
    json_level(json, "dc_offset", p0, q.sigma_x / (double)q.num_samples);
    json_level(json, "min_level", p0, q.min);
    json_level(json, "max_level", p0, q.max);
    json.key("pk_lev_db").value(db(peak(q)));
    json.key("rms_lev_db").value(db(sqrt(q.sigma_x2 / (double)q.num_samples)));
    json.key("rms_pk_db").value(db(sqrt(q.max_sigma_x2)));
    json.key("rms_tr_db").value(trough_db(q.min_sigma_x2));
    json.key("crest_factor").value(crest_factor(q));
    json.key("flat_factor")
        .value(flat_factor(q.min_runs + q.max_runs, (double)(q.min_count + q.max_count)));
    json.key("pk_count").value(q.min_count + q.max_count);
    json_bit_depth(json, bit_depth(q.mask, q.min, q.max));
    json.end_object();
}

// The overall column, which alone has the rows after the bit depth.
void json_overall(kwo_json_writer& json, zuv_effect_t* effp)
{
    const stats_priv_t& p0 = flow_priv(effp, 0);
    const overall_t o = gather(effp);
    const double flow_count = (double)effp->flows;
    const double rms = overall_rms(o);
    json.begin_object();
    json_level(json, "dc_offset", p0, o.sigma_x / (double)p0.num_samples);
    json_level(json, "min_level", p0, o.min);
    json_level(json, "max_level", p0, o.max);
    json.key("pk_lev_db").value(db(std::max(-o.min, o.max)));
    json.key("rms_lev_db").value(db(rms));
    json.key("rms_pk_db").value(db(sqrt(o.max_sigma_x2)));
    json.key("rms_tr_db").value(trough_db(o.min_sigma_x2));
    json.key("crest_factor");
    if (effp->flows == 1)
        json.value(o.sigma_x2 ? o.peaks / flow_count / rms : 1);
    else
        json.null();
    json.key("flat_factor")
        .value(flat_factor(o.min_runs + o.max_runs, (double)(o.min_count + o.max_count)));
    json.key("pk_count").value((double)(o.min_count + o.max_count) / flow_count);
    json_bit_depth(json, bit_depth(o.mask, o.min, o.max));
    json.key("num_samples").value(p0.num_samples);
    json.key("length_s").value((double)p0.num_samples / effp->in_signal.rate);
    json_level(json, "scale_max", p0, 1);
    json.key("window_s").value(p0.time_constant);
    json.end_object();
}

// Mono: the overall object alone. Several channels: the overall object and
// one object per channel, in channel order.
int write_json(zuv_effect_t* effp)
{
    kwo_json_writer json;
    if (effp->flows == 1) {
        json_overall(json, effp);
    } else {
        json.begin_object();
        json.key("overall");
        json_overall(json, effp);
        json.key("channels").begin_array();
        for (size_t f = 0; f < effp->flows; ++f)
            json_channel(json, flow_priv(effp, 0), flow_priv(effp, f));
        json.end_array();
        json.end_object();
    }
    return kwo_finish_json_report(effp, json);
}

int stop(zuv_effect_t* effp)
{
    if (effp->flow != 0)
        return ZUV_SUCCESS;
    const size_t n = effp->flows;
    bool any_audio = false;
    for (size_t f = 0; f < n; ++f) {
        stats_priv_t& q = kwo_priv<stats_priv_t>(&effp[f]);
        // The window measure starts with the sample after the warm-up, so an
        // input of exactly the warm-up length has no windowed value either.
        if (q.num_samples <= q.tc_samples && q.num_samples)
            q.min_sigma_x2 = q.max_sigma_x2 = q.sigma_x2 / (double)q.num_samples;
        any_audio = any_audio || q.num_samples;
    }
    const bool json = kwo_priv<stats_priv_t>(effp).json;
    if (!n || !any_audio) {
        kwo_effect_warn(effp)("no audio");
        if (json) {  // still one document: there is nothing to report
            kwo_json_writer writer;
            writer.null();
            return kwo_finish_json_report(effp, writer);
        }
        return ZUV_SUCCESS;
    }
    if (json)
        return write_json(effp);
    print_table(effp);
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_stats_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "stats",
        .usage = "[-b bits|-x bits|-s scale] [-w window-time]",
        .flags = ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(stats_priv_t),
    };
    return &handler;
}
