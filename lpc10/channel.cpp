// The order of the 54 bits on the channel: the parameters' bits interleaved,
// each parameter's lowest bit first, so that the bits that matter most are
// spread over the frame; the alternating sync bit comes last.
#include "coder.h"

namespace lpc10 {

namespace {

// Parameter numbers: 1 pitch word, 2 RMS, 4 to 13 the coefficients from the
// tenth down to the first (3 is not used).
constexpr int bit_owners[frame_bits - 1] = {13, 12, 11, 1, 2, 13, 12, 11, 1, 2, 13, 10, 11, 2, 1, 10, 13, 12,
                                            11, 10, 2, 13, 12, 11, 10, 2,  1,  12, 7,  6, 1, 10, 9, 8, 7, 4,
                                            6,  9,  8, 7,  5,  1,  9,  8,  4,  6,  1,  5,  9, 8,  7, 5, 6};
constexpr int parameter_slots = 14;

int* slot(std::array<int, parameter_slots>& slots, int owner)
{
    return &slots[owner];
}

void codes_to_slots(const frame_codes& codes, std::array<int, parameter_slots>& slots)
{
    slots = {};
    slots[1] = codes.pitch;
    slots[2] = codes.rms;
    for (int i = 0; i < order; ++i)
        slots[13 - i] = codes.rc[i];
}

}  // namespace

void pack_frame(const frame_codes& codes, int sync, int* bits)
{
    std::array<int, parameter_slots> slots;
    codes_to_slots(codes, slots);
    for (int i = 0; i < frame_bits - 1; ++i) {
        int* value = slot(slots, bit_owners[i]);
        bits[i] = *value & 1;
        *value >>= 1;
    }
    bits[frame_bits - 1] = sync & 1;
}

void unpack_frame(const int* bits, frame_codes& codes)
{
    std::array<int, parameter_slots> slots{};
    std::array<int, parameter_slots> filled{};
    for (int i = 0; i < frame_bits - 1; ++i) {
        const int owner = bit_owners[i];
        slots[owner] |= (bits[i] ? 1 : 0) << filled[owner]++;
    }
    codes.pitch = slots[1];
    codes.rms = slots[2];
    for (int i = 0; i < order; ++i)
        codes.rc[i] = slots[13 - i];
}

}  // namespace lpc10
