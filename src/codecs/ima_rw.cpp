// IMA (DVI) ADPCM block codec.
#include "codecs/ima_rw.h"
#include "codecs/adpcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zuv_i.h"

// The step sizes of the IMA coder, shared by the block codec and the nibble coder.
const int imaStepSizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

namespace {

constexpr int k_max_index = 88;


int clamp_index(int index)
{
    return std::clamp(index, 0, k_max_index);
}

// The next step index for each index and 3-bit code magnitude.
unsigned char imaStateAdjustTable[k_max_index + 1][8];

void fill_state_table()
{
    static const int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    for (int i = 0; i <= k_max_index; ++i)
        for (int c = 0; c < 8; ++c)
            imaStateAdjustTable[i][c] = (unsigned char)clamp_index(i + adjust[c]);
}

// Filled before main as well, so coding never meets an empty table.
const bool s_table_filled = (fill_state_table(), true);

// Channel ch's code for frame i >= 1: each channel has 4 bytes (8 codes) per
// group, groups follow the channels' headers, the earlier code of a byte is
// in its low nibble.
size_t code_byte(unsigned chans, unsigned ch, int i)
{
    const size_t j = (size_t)(i - 1);
    return 4 * (size_t)chans * (1 + j / 8) + 4 * ch + (j % 8) / 2;
}

bool low_nibble(int i)
{
    return (i - 1) % 2 == 0;
}

// The sample a code reconstructs from v at a step index.
int reconstruct(int v, int index, int code)
{
    const int step = imaStepSizeTable[index];
    int difference = step >> 3;
    if (code & 4)
        difference += step;
    if (code & 2)
        difference += step >> 1;
    if (code & 1)
        difference += step >> 2;
    v += code & 8 ? -difference : difference;
    return std::clamp(v, -32768, 32767);
}

// Decodes channel ch of a block; sample i goes to out[i * stride].
void expand_channel(unsigned chans, unsigned ch, const unsigned char* ibuff, short* out, size_t stride,
                    int n)
{
    if (n < 1)
        return;
    const unsigned char* header = ibuff + 4 * ch;
    int v = (int16_t)(uint16_t)(header[0] | header[1] << 8);
    int index = header[2];
    if (index > k_max_index) {
        kwo_warn("IMA_ADPCM block ch%d initial-state (%d) out of range", (int)ch, index);
        index = 0;
    }
    out[0] = (short)v;
    for (int i = 1; i < n; ++i) {
        const unsigned char byte = ibuff[code_byte(chans, ch, i)];
        const int code = low_nibble(i) ? byte & 0x0F : byte >> 4;
        v = reconstruct(v, index, code);
        index = imaStateAdjustTable[index][code & 7];
        out[(size_t)i * stride] = (short)v;
    }
}

// Codes (or, without obuff, only measures) channel ch of a block from step
// index *st. Returns the truncated root-mean-square error; *st ends as the
// index after the last code.
int ImaMashS(unsigned ch, unsigned chans, const short* ip, int n, int* st, unsigned char* obuff)
{
    int v = ip[ch];
    int index = *st;
    if (obuff) {
        unsigned char* header = obuff + 4 * ch;
        header[0] = (unsigned char)(v & 0xFF);
        header[1] = (unsigned char)((v >> 8) & 0xFF);
        header[2] = (unsigned char)index;
        header[3] = 0;
    }
    double squared_errors = 0;
    for (int i = 1; i < n; ++i) {
        const int sample = ip[(size_t)i * chans + ch];
        const int d = sample - v;
        const int step = imaStepSizeTable[index];
        const int magnitude = std::min(std::abs(d) * 4 / step, 7);
        const int code = magnitude | (d < 0 ? 8 : 0);
        if (obuff)
            obuff[code_byte(chans, ch, i)] |= (unsigned char)(low_nibble(i) ? code : code << 4);
        v = reconstruct(v, index, code);
        index = imaStateAdjustTable[index][magnitude];
        const double error = sample - v;
        squared_errors += error * error;
    }
    *st = index;
    return n > 0 ? (int)std::sqrt(squared_errors / n) : 0;
}

int trial_error(unsigned ch, unsigned chans, const short* ip, int n, int index)
{
    return ImaMashS(ch, chans, ip, n, &index, nullptr);
}

// The starting index near `start` (within opt of the best found so far)
// that gives the smallest error.
int search_index(unsigned ch, unsigned chans, const short* ip, int n, int start, int opt)
{
    int best = start;
    int best_error = trial_error(ch, chans, ip, n, start);
    int low = start, hi = start;
    int low0 = std::max(0, start - opt);
    int hi0 = std::min(k_max_index, start + opt);
    for (int w = 0; low > low0 || hi < hi0; w ^= 1) {
        int tried = -1;
        if (w == 0 && low > low0)
            tried = --low;
        else if (w == 1 && hi < hi0)
            tried = ++hi;
        if (tried < 0)
            continue;
        const int error = trial_error(ch, chans, ip, n, tried);
        if (error < best_error) {
            best_error = error;
            best = tried;
            low0 = std::max(0, best - opt);
            hi0 = std::min(k_max_index, best + opt);
        }
    }
    return best;
}

}  // namespace

void kwo_ima_init_table(void)
{
    fill_state_table();
}

void kwo_ima_block_expand_i(unsigned chans, const unsigned char* ibuff, short* obuff, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        expand_channel(chans, ch, ibuff, obuff + ch, chans, n);
}

void kwo_ima_block_expand_m(unsigned chans, const unsigned char* ibuff, short** obuffs, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        expand_channel(chans, ch, ibuff, obuffs[ch], 1, n);
}

void kwo_ima_block_mash_i(unsigned chans, const short* ip, int n, int* st, unsigned char* obuff,
                          int opt)
{
    if (n < 1)
        return;
    memset(obuff, 0, kwo_ima_bytes_per_block(chans, (size_t)n));
    for (unsigned ch = 0; ch < chans; ++ch) {
        int index = clamp_index(st[ch]);
        if (opt > 0)
            index = search_index(ch, chans, ip, n, index, opt);
        st[ch] = index;
        ImaMashS(ch, chans, ip, n, &st[ch], obuff);
    }
}

size_t kwo_ima_samples_in(size_t dataLen, size_t chans, size_t blockAlign, size_t samplesPerBlock)
{
    if (!chans)
        return 0;
    auto frames_in = [chans](size_t bytes) -> size_t {
        return bytes < 4 * chans ? 0 : (bytes - 4 * chans) / (4 * chans) * 8 + 1;
    };
    if (!samplesPerBlock)
        return frames_in(blockAlign);
    return kwo_block_frames(dataLen, blockAlign, samplesPerBlock, frames_in);
}

size_t kwo_ima_bytes_per_block(size_t chans, size_t samplesPerBlock)
{
    return 4 * chans * ((samplesPerBlock + 14) / 8);
}
