// noiseprof: passes the audio through unchanged while measuring, per channel,
// the mean log power of every frequency bin over 2048-sample blocks, and
// writes that noise profile as text (for noisered) when it stops.
#include "zuv_i.h"

#include "dsp/dsp.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Must equal the k_window of noisered, whose reader insists on exactly 1025 values per channel.
constexpr int k_window = 2048;
constexpr int k_bins = k_window / 2 + 1;

// Counts are kept per bin because collect_data() skips bins without power. The sums grow by += and
// start() clears nothing itself, so the memory must arrive zeroed.
struct chandata_t {
    float sum[k_bins];
    int profilecount[k_bins];
    float window[k_window];
};

struct noiseprof_priv_t {
    char* output_filename;
    FILE* output_file;
    chandata_t* chandata;
    // Frames gathered so far in every channel's window; below 2048 between calls, since flow()
    // resets it on a full block.
    size_t bufdata;
    float* power;  // one block's spectrum
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    --argc, ++argv;
    if (argc > 1)
        return kwo_usage(effp);
    // No argument, or "-", leaves the name unset, which start() takes to mean stdout.
    if (argc == 1 && std::strcmp(argv[0], "-") != 0)
        p.output_filename = kwo_strdup(argv[0]);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    if (p.output_filename) {
        p.output_file = std::fopen(p.output_filename, "wb");
        if (!p.output_file) {
            // Saved at once, since building the message could change errno before strerror() reads
            // it.
            const int error = errno;
            kwo_effect_fail(effp)("Couldn't open profile file %s: %s", p.output_filename,
                                  std::strerror(error));
            return ZUV_EOF;
        }
    } else {
        if (zuv_globals.stdout_in_use_by) {
            kwo_effect_fail(effp)("stdout already in use by `%s'", zuv_globals.stdout_in_use_by);
            return ZUV_EOF;
        }
        // Claims stdout, so that another user checking this field does not mix its output into the
        // profile.
        zuv_globals.stdout_in_use_by = effp->handler.name;
        p.output_file = stdout;
    }
    p.chandata = kwo_valloc<chandata_t>(effp->in_signal.channels);
    p.power = kwo_valloc<float>(k_bins);
    p.bufdata = 0;
    return ZUV_SUCCESS;
}

void collect_data(noiseprof_priv_t& p, chandata_t& c)
{
    // p.power is scratch shared by all channels, so it has to be added up before the next call
    // overwrites it.
    kwo_power_spectrum_f(k_window, c.window, p.power);
    for (int i = 0; i < k_bins; ++i)
        if (p.power[i] > 0) {
            // The log of zero is minus infinity and would spoil the sum for good, hence the test
            // above and a count per bin.
            c.sum[i] += std::log(p.power[i]);
            ++c.profilecount[i];
        }
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    const size_t ch = effp->in_signal.channels;
    size_t n = std::min(*isamp, *osamp) / ch;
    // Stops at the end of the block: with 2000 frames held and 256 offered, 48 are taken and the
    // caller is told so through *isamp.
    if (n > k_window - p.bufdata)
        n = k_window - p.bufdata;
    std::memcpy(obuf, ibuf, n * ch * sizeof *obuf);
    *isamp = *osamp = n * ch;
    zuv_uint64_t uncounted = 0;  // the audio itself goes out unchanged
    for (size_t c = 0; c < ch; ++c) {
        float* window = p.chandata[c].window + p.bufdata;
        for (size_t i = 0; i < n; ++i)
            window[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(ibuf[i * ch + c], uncounted);
    }
    p.bufdata += n;
    if (p.bufdata == k_window) {
        for (size_t c = 0; c < ch; ++c)
            collect_data(p, p.chandata[c]);
        p.bufdata = 0;
    }
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t*, size_t* osamp)
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    *osamp = 0;
    if (p.bufdata == 0)
        return ZUV_EOF;
    for (size_t c = 0; c < effp->in_signal.channels; ++c) {
        chandata_t& data = p.chandata[c];
        // The rest of the window may still hold samples of the previous block, so it is silenced;
        // 100 held frames get 1948 zeros.
        std::memset(data.window + p.bufdata, 0, (k_window - p.bufdata) * sizeof *data.window);
        collect_data(p, data);
    }
    p.bufdata = 0;
    return ZUV_EOF;
}

int stop(zuv_effect_t* effp)
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    if (p.output_file && p.chandata) {
        for (size_t c = 0; c < effp->in_signal.channels; ++c) {
            const chandata_t& data = p.chandata[c];
            std::fprintf(p.output_file, "Channel %lu: ", static_cast<unsigned long>(c));
            for (int i = 0; i < k_bins; ++i) {
                // A bin that had no power in any block has a count of 0 and is written as 0
                // instead of dividing by zero.
                const float value =
                    data.profilecount[i] ? data.sum[i] / static_cast<float>(data.profilecount[i]) : 0;
                std::fprintf(p.output_file, "%s%f", i ? ", " : "", value);
            }
            std::fprintf(p.output_file, "\n");
        }
    }
    // stdout belongs to the whole process, so it is flushed but left open.
    if (p.output_file && p.output_file != stdout)
        std::fclose(p.output_file);
    else if (p.output_file)
        std::fflush(p.output_file);
    p.output_file = nullptr;
    free(p.chandata);
    free(p.power);
    p.chandata = nullptr;
    p.power = nullptr;
    return ZUV_SUCCESS;
}

int kill(zuv_effect_t* effp)
{
    noiseprof_priv_t& p = kwo_priv<noiseprof_priv_t>(effp);
    // The name is freed here and not in stop(), because start() needs it again if the effect is
    // restarted.
    free(p.output_filename);
    p.output_filename = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_noiseprof_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "noiseprof",
        .usage = "[profile-file]",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(noiseprof_priv_t),
    };
    return &handler;
}
