// The coding of a frame's parameters: the pitch and voicing word, the RMS
// level, the reflection coefficients, and the Hamming protection unvoiced
// frames carry in place of their higher coefficients.
#include "coder.h"

#include <algorithm>
#include <cmath>

namespace lpc10 {

// Pitch periods in samples: steps of 1, 2 and 4 over three ranges, so that
// the relative resolution stays near even.
const std::array<int, pitch_count> pitch_lags = [] {
    std::array<int, pitch_count> lags{};
    for (int i = 0; i < 20; ++i) {
        lags[i] = 20 + i;
        lags[20 + i] = 40 + 2 * i;
        lags[40 + i] = 80 + 4 * i;
    }
    return lags;
}();

// The 7-bit words of the pitch periods above: each has three or four bits
// set, so that it lies at least three bits away from the all-unvoiced word 0
// and the transition word 127, and neighbouring periods differ in one bit, so
// that a single error moves the pitch by one step.
const std::array<int, pitch_count> pitch_words = {
    19, 11, 27, 25, 29, 21, 23, 22, 30, 14, 15, 7,  39, 38, 46,  42,  43,  41,  45,  37,
    53, 49, 51, 50, 54, 52, 60, 56, 58, 26, 90, 88, 92, 84, 86,  82,  83,  81,  85,  69,
    77, 73, 75, 74, 78, 70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};

namespace {

// RMS levels, quietest first: about 1.5 dB apart at the top, linear in the
// last steps.
constexpr std::array<float, 32> rms_table = {1,   3,   5,   7,   9,   11,  13,  15,  17,  20,  24,
                                             30,  34,  42,  50,  60,  70,  84,  102, 120, 144, 172,
                                             206, 246, 294, 352, 420, 502, 600, 718, 856, 1024};

// The first two coefficients are coded as log area ratios, the others as
// they are, each uniformly over the range where speech puts nearly all its
// values.
struct rc_range {
    float low, high;
};
constexpr std::array<rc_range, order> rc_ranges = {{{-2.6f, 2.8f},
                                                    {-3.0f, 1.6f},
                                                    {-0.75f, 0.65f},
                                                    {-0.9f, 0.55f},
                                                    {-0.5f, 0.7f},
                                                    {-0.9f, 0.5f},
                                                    {-0.75f, 0.7f},
                                                    {-0.9f, 0.3f},
                                                    {-0.8f, 0.5f},
                                                    {-0.6f, 0.6f}}};
constexpr int lar_coefficients = 2;

float to_coded_domain(int coefficient, float rc)
{
    if (coefficient >= lar_coefficients)
        return rc;
    rc = std::clamp(rc, -0.999f, 0.999f);
    return std::log((1 + rc) / (1 - rc));
}

int uniform_index(float value, const rc_range& range, int bits)
{
    const int levels = 1 << bits;
    const float step = (range.high - range.low) / (float)levels;
    return std::clamp((int)std::floor((value - range.low) / step), 0, levels - 1);
}

int bit_count(int v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

int high_nibble(int five_bits)
{
    return (five_bits >> 1) & 15;
}

}  // namespace

int nearest_pitch_index(float lag)
{
    int best = 0;
    float best_distance = 1e9f;
    for (int i = 0; i < pitch_count; ++i) {
        const float distance = std::fabs(std::log(lag / (float)pitch_lags[i]));
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

int encode_pitch_word(const std::array<bool, 2>& voiced, int lag)
{
    if (voiced[0] && voiced[1])
        return pitch_words[nearest_pitch_index((float)lag)];
    return voiced[0] || voiced[1] ? transition_word : unvoiced_word;
}

bool carries_all_coefficients(int pitch_word)
{
    return pitch_word != unvoiced_word;
}

float rms_level(int index)
{
    return rms_table[std::clamp(index, 0, 31)];
}

float rc_level(int coefficient, int index)
{
    const rc_range& range = rc_ranges[coefficient];
    const float step = (range.high - range.low) / (float)(1 << rc_bits[coefficient]);
    const float value = range.low + ((float)index + 0.5f) * step;
    return coefficient < lar_coefficients ? std::tanh(value / 2) : value;
}

void quantise(const frame_params& p, frame_codes& codes)
{
    // Nearest level on a log scale.
    const float rms = std::max(p.rms, 0.5f);
    int best = 0;
    for (int i = 1; i < 32; ++i)
        if (std::fabs(std::log(rms / rms_table[i])) < std::fabs(std::log(rms / rms_table[best])))
            best = i;
    codes.rms = best;

    const int coded = carries_all_coefficients(codes.pitch) ? order : 4;
    for (int i = 0; i < coded; ++i)
        codes.rc[i] = uniform_index(to_coded_domain(i, p.rc[i]), rc_ranges[i], rc_bits[i]);
    if (coded == order)
        return;
    // The bits of coefficients 5 to 10 protect the four high bits of the RMS
    // and of the first four coefficients; the last bit stays 0.
    codes.rc[4] = hamming_parity(high_nibble(codes.rc[0]));
    codes.rc[5] = hamming_parity(high_nibble(codes.rc[1]));
    codes.rc[6] = hamming_parity(high_nibble(codes.rc[2]));
    codes.rc[7] = hamming_parity(high_nibble(codes.rms));
    const int last = hamming_parity(high_nibble(codes.rc[3]));
    codes.rc[8] = last >> 1;
    codes.rc[9] = last & 1;
}

// Extended Hamming code: three parity bits over the nibble and one over all
// seven, so single errors are corrected and double errors detected.
int hamming_parity(int nibble)
{
    const int d0 = nibble & 1, d1 = (nibble >> 1) & 1, d2 = (nibble >> 2) & 1, d3 = (nibble >> 3) & 1;
    const int p0 = d0 ^ d1 ^ d3, p1 = d0 ^ d2 ^ d3, p2 = d1 ^ d2 ^ d3;
    const int p3 = d0 ^ d1 ^ d2 ^ d3 ^ p0 ^ p1 ^ p2;
    return p0 | p1 << 1 | p2 << 2 | p3 << 3;
}

bool hamming_correct(int& nibble, int parity)
{
    const int received = (nibble & 15) | (parity & 15) << 4;
    int best = 0, best_distance = 9, ties = 0;
    for (int candidate = 0; candidate < 16; ++candidate) {
        const int distance = bit_count(received ^ (candidate | hamming_parity(candidate) << 4));
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
            ties = 0;
        } else if (distance == best_distance) {
            ++ties;
        }
    }
    if (best_distance > 1 || ties)
        return false;
    nibble = best;
    return true;
}

}  // namespace lpc10
