// The raw codec on its own: blocks of stereo 16-bit audio read from memory
// and written, converted, to /dev/null, beside copying the same bytes with
// the stream library alone (the floor any conversion stands on).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "formats/raw.h"

namespace {

constexpr size_t k_block = 8192;                  // samples per call, as in the effects chain
constexpr size_t k_input_bytes = 16u << 20;       // 16 MiB of 16-bit samples

const std::vector<char>& input_bytes()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(k_input_bytes);
        std::mt19937 gen(7);
        for (auto& c : b)
            c = (char)gen();
        return b;
    }();
    return bytes;
}

// A stream instance over a FILE, set up as the open functions would.
zuv_format_t stream_over(FILE* fp, zuv_encoding_t encoding, unsigned bits, bool reversed)
{
    zuv_format_t ft{};
    ft.fp = fp;
    ft.mode = 'r';
    ft.signal.channels = 2;
    ft.encoding.encoding = encoding;
    ft.encoding.bits_per_sample = bits;
    ft.encoding.reverse_bytes = reversed ? zuv_option_yes : zuv_option_no;
    ft.encoding.reverse_bits = ft.encoding.reverse_nibbles = zuv_option_no;
    return ft;
}

FILE* buffered(FILE* fp)
{
    setvbuf(fp, nullptr, _IOFBF, 8192);
    return fp;
}

// Reads the 16-bit input and writes it in the given form, block by block.
void convert(benchmark::State& state, zuv_encoding_t encoding, unsigned bits, bool swap_output)
{
    std::vector<char> input = input_bytes();
    std::vector<zuv_sample_t> block(k_block);
    FILE* sink = buffered(fopen("/dev/null", "wb"));
    for (auto _ : state) {
        FILE* source = buffered(fmemopen(input.data(), input.size(), "rb"));
        zuv_format_t in = stream_over(source, ZUV_ENCODING_SIGN2, 16, false);
        zuv_format_t out = stream_over(sink, encoding, bits, swap_output);
        out.mode = 'w';
        for (size_t got; (got = kwo_rawread(&in, block.data(), k_block)) != 0;)
            kwo_rawwrite(&out, block.data(), got);
        fclose(source);
    }
    fclose(sink);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)input.size());
}

// The same bytes in, and as many bytes out as the conversion writes.
void copy_floor(benchmark::State& state, unsigned out_bytes_per_in_byte)
{
    std::vector<char> input = input_bytes();
    std::vector<char> block(k_block * 2);
    FILE* sink = buffered(fopen("/dev/null", "wb"));
    for (auto _ : state) {
        FILE* source = buffered(fmemopen(input.data(), input.size(), "rb"));
        for (size_t got; (got = fread(block.data(), 1, block.size(), source)) != 0;)
            for (unsigned i = 0; i < out_bytes_per_in_byte; ++i)
                fwrite(block.data(), 1, got, sink);
        fclose(source);
    }
    fclose(sink);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)input.size());
}

void BM_copy_same_size(benchmark::State& state) { copy_floor(state, 1); }
void BM_copy_double_size(benchmark::State& state) { copy_floor(state, 2); }
void BM_s16_to_swapped_s16(benchmark::State& state) { convert(state, ZUV_ENCODING_SIGN2, 16, true); }
void BM_s16_to_s32(benchmark::State& state) { convert(state, ZUV_ENCODING_SIGN2, 32, false); }
void BM_s16_to_f32(benchmark::State& state) { convert(state, ZUV_ENCODING_FLOAT, 32, false); }
void BM_s16_to_s24(benchmark::State& state) { convert(state, ZUV_ENCODING_SIGN2, 24, false); }
void BM_s16_to_ulaw(benchmark::State& state) { convert(state, ZUV_ENCODING_ULAW, 8, false); }
void BM_s16_to_f64(benchmark::State& state) { convert(state, ZUV_ENCODING_FLOAT, 64, false); }

}  // namespace

BENCHMARK(BM_copy_same_size);
BENCHMARK(BM_s16_to_swapped_s16);
BENCHMARK(BM_copy_double_size);
BENCHMARK(BM_s16_to_s32);
BENCHMARK(BM_s16_to_f32);
BENCHMARK(BM_s16_to_s24);
BENCHMARK(BM_s16_to_ulaw);
BENCHMARK(BM_s16_to_f64);

BENCHMARK_MAIN();
