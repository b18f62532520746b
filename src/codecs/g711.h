// ITU-T G.711 A-law and mu-law companding, as lookup tables.
#ifndef ZUV_G711_H
#define ZUV_G711_H

#include <array>
#include <cstdint>

// Expansion of every code into the 16-bit linear scale.
extern const std::array<int16_t, 256> kwo_ulaw2linear16;
extern const std::array<int16_t, 256> kwo_alaw2linear16;

// Compression of every linear value: 14-bit v at index v + 8192 for mu-law,
// 13-bit v at index v + 4096 for A-law.
extern const std::array<uint8_t, 16384> kwo_14linear2ulaw;
extern const std::array<uint8_t, 8192> kwo_13linear2alaw;

#endif
