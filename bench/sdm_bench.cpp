// The sigma-delta modulator at DSD64 (2822400 Hz): blocks of a -6 dBFS tone
// through the plain loop with the default filter and with each order, and
// through the trellis. The counter "x_realtime_stereo" is how many times
// faster than real time one core modulates a stereo stream (two modulators,
// one per channel); "rss_growth_kb" is how much the peak resident memory grew
// while it ran, which stays at zero: each modulator is one fixed record.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/sdm.h"

namespace {

constexpr size_t k_block = 4096;
constexpr double k_rate = 2822400;

long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void modulate(benchmark::State& state, const char* filter, unsigned order)
{
    sdm_t* channels[2] = {sdm_init(filter, unsigned(k_rate), order, 0, 0),
                          sdm_init(filter, unsigned(k_rate), order, 0, 0)};
    if (!channels[0] || !channels[1]) {
        sdm_close(channels[0]);
        sdm_close(channels[1]);
        state.SkipWithError("no modulator");
        return;
    }
    std::vector<zuv_sample_t> in(k_block), out(k_block);
    for (size_t i = 0; i < k_block; ++i)
        in[i] = zuv_sample_t(std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * 1000 * double(i) / k_rate)));
    const long rss_before = peak_rss_kb();
    for (auto _ : state) {
        for (sdm_t* p : channels) {
            size_t isamp = k_block, osamp = k_block;
            sdm_process(p, in.data(), out.data(), &isamp, &osamp);
            benchmark::DoNotOptimize(out.data());
        }
    }
    const long rss_growth = peak_rss_kb() - rss_before;
    sdm_close(channels[0]);
    sdm_close(channels[1]);
    const double frames = double(state.iterations()) * k_block;
    state.SetItemsProcessed(int64_t(2 * frames));
    state.counters["x_realtime_stereo"] = benchmark::Counter(frames / k_rate, benchmark::Counter::kIsRate);
    state.counters["rss_growth_kb"] = double(rss_growth);
}

BENCHMARK_CAPTURE(modulate, plain_default, nullptr, 0);
BENCHMARK_CAPTURE(modulate, plain_sdm4, "sdm-4", 0);
BENCHMARK_CAPTURE(modulate, plain_sdm5, "sdm-5", 0);
BENCHMARK_CAPTURE(modulate, plain_sdm6, "sdm-6", 0);
BENCHMARK_CAPTURE(modulate, plain_sdm7, "sdm-7", 0);
BENCHMARK_CAPTURE(modulate, plain_sdm8, "sdm-8", 0);
BENCHMARK_CAPTURE(modulate, trellis_order16_default, nullptr, 16);
BENCHMARK_CAPTURE(modulate, trellis_order32_sdm8, "sdm-8", 32);

}  // namespace

BENCHMARK_MAIN();
