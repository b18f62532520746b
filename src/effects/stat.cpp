// stat: a summary of all channels together (levels, deltas, a rough
// frequency and the gain that would reach full scale), optionally a power
// spectrum of every 4096 samples, and a guess at what a raw input really held.
// The audio passes through unchanged.
#include "zuv_i.h"

#include "core/json.h"
#include "dsp/dsp.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int fft_size = 4096;

struct stat_priv_t {
    double min, max, mid;
    double asum;        // sum of |x|
    double sum1, sum2;  // sums of x and x squared
    double dmin, dmax, dsum1, dsum2;  // the same for |x - last|
    double scale;
    double last;
    zuv_uint64_t read;  // samples of all channels
    int volume;         // 1: only the volume adjustment; 2: also dump the samples
    bool srms;
    bool fft;
    bool json;  // the report as JSON on standard output
    unsigned long bin[4];  // counts by the top two bits of the samples
    float* re_in;
    float* re_out;
    int fft_size;
    int fft_offset;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    stat_priv_t& p = kwo_priv<stat_priv_t>(effp);
    p.scale = ZUV_SAMPLE_MAX;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!strcmp(arg, "-v")) {
            p.volume = 1;
        } else if (!strcmp(arg, "-s")) {
            char* end = nullptr;
            if (i + 1 < argc)
                p.scale = strtod(argv[i + 1], &end);
            if (i + 1 >= argc || end == argv[i + 1]) {
                kwo_effect_fail(effp)("-s option: invalid argument");
                return ZUV_EOF;
            }
            ++i;
        } else if (!strcmp(arg, "-rms")) {
            p.srms = true;
        } else if (!strcmp(arg, "-freq")) {
            p.fft = true;
        } else if (!strcmp(arg, "-d")) {
            p.volume = 2;
        } else if (!strcmp(arg, "--json")) {
            p.json = true;
        } else {
            kwo_effect_fail(effp)("Summary effect: unknown option");
            return ZUV_EOF;
        }
    }
    // Claimed before any output opens, so that audio on `-' is refused
    // before its header reaches standard output.
    if (p.json)
        return kwo_claim_stdout_for_json(effp);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    stat_priv_t& p = kwo_priv<stat_priv_t>(effp);
    p.min = p.max = p.mid = p.asum = p.sum1 = p.sum2 = 0;
    p.dmin = p.dmax = p.dsum1 = p.dsum2 = p.last = 0;
    p.read = 0;
    memset(p.bin, 0, sizeof p.bin);
    p.fft_size = fft_size;
    p.fft_offset = 0;
    p.re_in = p.re_out = nullptr;
    if (p.fft) {
        p.re_in = (float*)kwo_calloc(fft_size, sizeof(float));
        p.re_out = (float*)kwo_calloc(fft_size / 2 + 1, sizeof(float));
    }
    return ZUV_SUCCESS;
}

void print_spectrum(zuv_effect_t* effp, stat_priv_t& p)
{
    kwo_power_spectrum_f(p.fft_size, p.re_in, p.re_out);
    const float step = (float)effp->in_signal.rate / (float)p.fft_size;
    for (int i = 0; i < p.fft_size / 2; ++i)
        fprintf(stderr, "%f  %f\n", (double)(step * (float)i), (double)p.re_out[i]);
}

void collect_spectrum(zuv_effect_t* effp, stat_priv_t& p, const zuv_sample_t* ibuf, size_t n)
{
    zuv_uint64_t clips = effp->clips;
    for (size_t i = 0; i < n; ++i) {
        p.re_in[p.fft_offset++] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[i], clips);
        if (p.fft_offset == p.fft_size) {
            p.fft_offset = 0;
            print_spectrum(effp, p);
        }
    }
    effp->clips = clips;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    stat_priv_t& p = kwo_priv<stat_priv_t>(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    if (n && p.read == 0)
        p.min = p.max = p.mid = p.last = ibuf[0] / p.scale;
    if (p.fft)
        collect_spectrum(effp, p, ibuf, n);

    for (size_t i = 0; i < n; ++i) {
        const zuv_sample_t s = ibuf[i];
        ++p.bin[(s >> 30) + 2];
        if (p.volume == 2) {
            fprintf(stderr, "%08lx ", (unsigned long)(long)s);
            if ((i + 1) % 6 == 0)
                fputc('\n', stderr);
        }
        const double x = s / p.scale;
        if (x < p.min)
            p.min = x;
        else if (x > p.max)
            p.max = x;
        p.mid = p.max / 2 + p.min / 2;
        p.sum1 += x;
        p.sum2 += x * x;
        p.asum += fabs(x);
        const double d = fabs(x - p.last);
        if (d < p.dmin)
            p.dmin = d;
        else if (d > p.dmax)
            p.dmax = d;
        p.dsum1 += d;
        p.dsum2 += d * d;
        p.last = x;
        obuf[i] = s;
    }
    p.read += n;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t*, size_t* osamp)
{
    stat_priv_t& p = kwo_priv<stat_priv_t>(effp);
    if (p.fft && p.fft_offset) {
        memset(p.re_in + p.fft_offset, 0, (size_t)(p.fft_size - p.fft_offset) * sizeof(float));
        print_spectrum(effp, p);
        p.fft_offset = 0;
    }
    *osamp = 0;
    return ZUV_EOF;
}

// The truncated value as the processor's conversion gives it: a value
// outside the int range (or not a number, as on silence) gives INT_MIN.
int truncated(double value)
{
    if (!(value > (double)INT_MIN - 1 && value < (double)INT_MAX + 1))
        return INT_MIN;
    return (int)value;
}

// What a raw input probably held, judged by how often the samples sit near
// the ends of the range; null when the audio looks ordinary. The texts keep
// the trailing space the report has always printed.
const char* encoding_guess(const zuv_effect_t* effp, const stat_priv_t& p)
{
    if (p.bin[2] == 0 && p.bin[3] == 0)
        return "Probably text, not sound";
    const zuv_encoding_t encoding =
        effp->in_encoding ? effp->in_encoding->encoding : ZUV_ENCODING_UNKNOWN;
    const float r = (float)(p.bin[0] + p.bin[3]) / (float)(p.bin[1] + p.bin[2]);
    if (r >= 3)
        return encoding == ZUV_ENCODING_UNSIGNED ? "Try: -t raw -e signed-integer -b 8 "
                                                 : "Try: -t raw -e unsigned-integer -b 8 ";
    if (r <= 1.0f / 3)
        return nullptr;
    if (r >= 0.5f && r <= 2)
        return encoding == ZUV_ENCODING_ULAW ? "Try: -t raw -e unsigned-integer -b 8 "
                                             : "Try: -t raw -e mu-law -b 8 ";
    return "Can't guess the type";
}

void release(stat_priv_t& p)
{
    free(p.re_in);
    free(p.re_out);
    p.re_in = p.re_out = nullptr;
}

void print_report(const zuv_effect_t* effp, const stat_priv_t& p, double ct, double rms)
{
    const double rate = effp->in_signal.rate;
    fprintf(stderr, "Samples read:      %12lu\n", (unsigned long)p.read);
    fprintf(stderr, "Length (seconds):  %12.6f\n", ct / rate / effp->in_signal.channels);
    if (p.srms)
        fprintf(stderr, "Scaled by rms:     %12.6f\n", rms);
    else
        fprintf(stderr, "Scaled by:         %12.1f\n", p.scale);
    fprintf(stderr, "Maximum amplitude: %12.6f\n", p.max);
    fprintf(stderr, "Minimum amplitude: %12.6f\n", p.min);
    fprintf(stderr, "Midline amplitude: %12.6f\n", p.mid);
    fprintf(stderr, "Mean    norm:      %12.6f\n", p.asum / ct);
    fprintf(stderr, "Mean    amplitude: %12.6f\n", p.sum1 / ct);
    fprintf(stderr, "RMS     amplitude: %12.6f\n", sqrt(p.sum2 / ct));
    fprintf(stderr, "Maximum delta:     %12.6f\n", p.dmax);
    fprintf(stderr, "Minimum delta:     %12.6f\n", p.dmin);
    fprintf(stderr, "Mean    delta:     %12.6f\n", p.dsum1 / (ct - 1));
    fprintf(stderr, "RMS     delta:     %12.6f\n", sqrt(p.dsum2 / (ct - 1)));
    fprintf(stderr, "Rough   frequency: %12d\n",
            truncated(sqrt(p.dsum2 / p.sum2) * rate / (M_PI * 2)));
}

// The report as one JSON object, members named after the text's rows, at
// full precision (the rough frequency too, which the text truncates). With -v
// and some signal, only the volume adjustment, as the text gives only that.
int write_json(zuv_effect_t* effp, const stat_priv_t& p, double ct, double rms, double amp,
               double adjustment)
{
    const double rate = effp->in_signal.rate;
    kwo_json_writer json;
    json.begin_object();
    if (p.volume == 1 && amp > 0) {
        json.key("volume_adjustment").value(adjustment);
        json.end_object();
        return kwo_finish_json_report(effp, json);
    }
    json.key("samples_read").value(p.read);
    json.key("length_seconds").value(ct / rate / effp->in_signal.channels);
    if (p.srms)
        json.key("scaled_by_rms").value(rms);
    else
        json.key("scaled_by").value(p.scale);
    json.key("maximum_amplitude").value(p.max);
    json.key("minimum_amplitude").value(p.min);
    json.key("midline_amplitude").value(p.mid);
    json.key("mean_norm").value(p.asum / ct);
    json.key("mean_amplitude").value(p.sum1 / ct);
    json.key("rms_amplitude").value(sqrt(p.sum2 / ct));
    json.key("maximum_delta").value(p.dmax);
    json.key("minimum_delta").value(p.dmin);
    json.key("mean_delta").value(p.dsum1 / (ct - 1));
    json.key("rms_delta").value(sqrt(p.dsum2 / (ct - 1)));
    json.key("rough_frequency").value(sqrt(p.dsum2 / p.sum2) * rate / (M_PI * 2));
    if (amp > 0)
        json.key("volume_adjustment").value(adjustment);
    if (const char* guess = encoding_guess(effp, p)) {
        std::string_view text(guess);
        while (text.ends_with(' '))
            text.remove_suffix(1);
        json.key("encoding_guess").value(text);
    }
    json.end_object();
    return kwo_finish_json_report(effp, json);
}

int stop(zuv_effect_t* effp)
{
    stat_priv_t& p = kwo_priv<stat_priv_t>(effp);
    const double ct = (double)p.read;
    double rms = 0;
    if (p.srms) {
        rms = sqrt(p.sum2 / ct);
        p.max /= rms, p.min /= rms, p.mid /= rms;
        p.asum /= rms, p.sum1 /= rms;
        p.dmax /= rms, p.dmin /= rms, p.dsum1 /= rms;
        p.sum2 /= rms * rms, p.dsum2 /= rms * rms;
        p.scale *= rms;
    }
    const double amp = -p.min > p.max ? -p.min : p.max;
    const double adjustment = ZUV_SAMPLE_MAX / (p.scale * amp);
    if (p.json) {
        const int written = write_json(effp, p, ct, rms, amp, adjustment);
        release(p);
        return written;
    }
    if (p.volume == 1 && amp > 0) {
        fprintf(stderr, "%.3f\n", adjustment);
        release(p);
        return ZUV_SUCCESS;
    }
    if (p.volume == 2)
        fputs("\n\n", stderr);
    print_report(effp, p, ct, rms);
    if (amp > 0)
        fprintf(stderr, "Volume adjustment: %12.3f\n", adjustment);
    if (const char* guess = encoding_guess(effp, p))
        fprintf(stderr, "\n%s\n", guess);
    release(p);
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_stat_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "stat",
        .usage = "[ -s N ] [ -rms ] [-freq] [ -v ] [ -d ]",
        .flags = ZUV_EFFECT_NO_MODIFY | ZUV_EFFECT_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(stat_priv_t),
    };
    return &handler;
}
