// The biquad difference equation on its own: blocks of one channel through
// one filter's flow, as the effects chain gives them, beside copying the same
// block (the floor: every sample is read and written whatever is done to it).
// Noise at a quarter of full scale, whose sign changes at random, and the
// same noise boosted until every sample clips.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "effects/biquad.h"

namespace {

constexpr size_t k_block = 4096;  // one channel's share of the chain's 8192 samples

std::vector<zuv_sample_t> noise(double scale)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-scale, scale);
    std::vector<zuv_sample_t> block(k_block);
    for (auto& s : block)
        s = (zuv_sample_t)(value(gen) * 2147483647.);
    return block;
}

// A started instance of the named effect at 44100 Hz, one channel.
struct filter {
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_effect_t* effp = nullptr;

    explicit filter(std::vector<std::string> args)
    {
        effp = zuv_create_effect(zuv_find_effect(args[0].c_str()));
        std::vector<char*> argv;
        for (size_t i = 1; i < args.size(); ++i)
            argv.push_back(args[i].data());
        zuv_effect_options(effp, (int)argv.size(), argv.data());
        zuv_signalinfo_t signal = {44100, 1, 32, ZUV_UNKNOWN_LEN, nullptr};
        zuv_add_effect(chain, effp, &signal, &signal);
        free(effp);
        effp = chain->effects[0];
    }
    ~filter()
    {
        zuv_delete_effects_chain(chain);
    }
};

void flow(benchmark::State& state, std::vector<std::string> args, double scale)
{
    filter f(args);
    const std::vector<zuv_sample_t> in = noise(scale);
    std::vector<zuv_sample_t> out(k_block);
    for (auto _ : state) {
        size_t isamp = k_block, osamp = k_block;
        f.effp->handler.flow(f.effp, in.data(), out.data(), &isamp, &osamp);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * k_block));
}

void copy_floor(benchmark::State& state)
{
    const std::vector<zuv_sample_t> in = noise(0.25);
    std::vector<zuv_sample_t> out(k_block);
    for (auto _ : state) {
        size_t isamp = k_block, osamp = k_block;
        kwo_flow_copy(nullptr, in.data(), out.data(), &isamp, &osamp);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * k_block));
}

BENCHMARK(copy_floor);
BENCHMARK_CAPTURE(flow, lowpass, {"lowpass", "1000"}, 0.25);
BENCHMARK_CAPTURE(flow, equalizer, {"equalizer", "3000", "2q", "-6"}, 0.25);
BENCHMARK_CAPTURE(flow, clipping, {"biquad", "100", "0", "0", "1", "0", "0"}, 0.25);

}  // namespace

BENCHMARK_MAIN();
