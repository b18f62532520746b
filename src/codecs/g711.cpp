// ITU-T G.711 companding. The tables are the standard coder and decoder
// evaluated once per input at compile time, so coding a sample costs one
// look-up instead of a segment search.
#include "codecs/g711.h"

namespace {

// mu-law: a 14-bit magnitude plus a bias of 33 falls in one of eight
// segments; the code holds the segment and four bits of the value within
// it, all bits inverted.
constexpr int k_ulaw_clip = 8159;
constexpr int k_ulaw_bias = 33;
constexpr int k_ulaw_segment_ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// A-law: a 13-bit magnitude, two linear segments at the bottom; even bits
// of the code are inverted.
constexpr int k_alaw_segment_ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

constexpr int segment_of(int magnitude, const int (&ends)[8])
{
    int segment = 0;
    while (segment < 8 && magnitude > ends[segment])
        ++segment;
    return segment;
}

constexpr uint8_t ulaw_from_linear14(int value)
{
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > k_ulaw_clip)
        value = k_ulaw_clip;
    value += k_ulaw_bias;
    const int segment = segment_of(value, k_ulaw_segment_ends);
    if (segment >= 8)
        return (uint8_t)(0x7F ^ mask);
    return (uint8_t)(((segment << 4) | ((value >> (segment + 1)) & 0xF)) ^ mask);
}

constexpr uint8_t alaw_from_linear13(int value)
{
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    const int segment = segment_of(value, k_alaw_segment_ends);
    if (segment >= 8)
        return (uint8_t)(0x7F ^ mask);
    const int quantised = segment < 2 ? (value >> 1) & 0xF : (value >> segment) & 0xF;
    return (uint8_t)(((segment << 4) | quantised) ^ mask);
}

constexpr int16_t linear16_from_ulaw(uint8_t code)
{
    const int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (int16_t)((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

constexpr int16_t linear16_from_alaw(uint8_t code)
{
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else if (segment == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (segment - 1);
    return (int16_t)((a & 0x80) ? t : -t);
}

template <class T, std::size_t N, class F>
constexpr std::array<T, N> tabulate(F f, int first_input)
{
    std::array<T, N> table{};
    for (std::size_t i = 0; i < N; ++i)
        table[i] = f((int)i + first_input);
    return table;
}

}  // namespace

constinit const std::array<int16_t, 256> kwo_ulaw2linear16 =
    tabulate<int16_t, 256>([](int code) { return linear16_from_ulaw((uint8_t)code); }, 0);
constinit const std::array<int16_t, 256> kwo_alaw2linear16 =
    tabulate<int16_t, 256>([](int code) { return linear16_from_alaw((uint8_t)code); }, 0);
constinit const std::array<uint8_t, 16384> kwo_14linear2ulaw =
    tabulate<uint8_t, 16384>(ulaw_from_linear14, -8192);
constinit const std::array<uint8_t, 8192> kwo_13linear2alaw =
    tabulate<uint8_t, 8192>(alaw_from_linear13, -4096);
