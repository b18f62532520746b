// The sigma-delta modulator at DSD64 (2822400 Hz): blocks of a tone through
// the plain loop with each filter and through the trellis. The counter
// "x_realtime_stereo" is how many times faster than real time one core
// modulates a stereo stream; memory is the one fixed record per channel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/sdm.h"

namespace {

constexpr size_t k_block = 4096;
constexpr double k_rate = 2822400;

void modulate(benchmark::State& state, const char* filter, unsigned order)
{
    sdm_t* p = sdm_init(filter, unsigned(k_rate), order, 0, 0);
    if (!p) {
        state.SkipWithError("no modulator");
        return;
    }
    std::vector<zuv_sample_t> in(k_block), out(k_block);
    for (size_t i = 0; i < k_block; ++i)
        in[i] = zuv_sample_t(std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * 1000 * double(i) / k_rate)));
    for (auto _ : state) {
        size_t isamp = k_block, osamp = k_block;
        sdm_process(p, in.data(), out.data(), &isamp, &osamp);
        benchmark::DoNotOptimize(out.data());
    }
    sdm_close(p);
    const double samples = double(state.iterations()) * k_block;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["x_realtime_stereo"] =
        benchmark::Counter(samples / (2 * k_rate), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(modulate, plain_clans4_default, nullptr, 0);
BENCHMARK_CAPTURE(modulate, plain_sdm8, "sdm-8", 0);
BENCHMARK_CAPTURE(modulate, trellis_order16, nullptr, 16);
BENCHMARK_CAPTURE(modulate, trellis_order32, "sdm-8", 32);

}  // namespace

BENCHMARK_MAIN();
