// Microsoft ADPCM block codec.
#include "codecs/adpcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zuv_i.h"

const short kwo_ms_adpcm_i_coef[7][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232},
};

namespace {

const int stepAdjustTable[16] = {
    230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230,
};

// A delta never goes below this, so a run of small codes can't stall the coder.
constexpr int64_t k_min_delta = 16;
// Nor above this: it keeps every product in range whatever the bytes say.
// Decoding a real stream never gets near it.
constexpr int64_t k_max_delta = 1 << 24;
// Block headers store the starting delta as a signed 16-bit value.
constexpr int k_max_header_delta = 32767;

const char k_bad_predictor[] = "MSADPCM bpred >= nCoef, arbitrarily using 0\n";
const char k_short_block[] = "MSADPCM block of fewer than 2 frames\n";
const char k_no_coefs[] = "MSADPCM has no predictor coefficients\n";
const char k_small_block[] = "MSADPCM block too small for its frames\n";

struct MsState_t {
    int64_t step;   // the delta the next code is scaled by
    short coef[2];  // predictor coefficients for the latest and the one before
};

int16_t read_le16(const unsigned char* p)
{
    return (int16_t)(uint16_t)(p[0] | p[1] << 8);
}

void write_le16(unsigned char* p, int v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

int clamp16(int64_t v)
{
    return (int)std::clamp<int64_t>(v, -32768, 32767);
}

int64_t predict(const MsState_t& state, int s1, int s2)
{
    return ((int64_t)s1 * state.coef[0] + (int64_t)s2 * state.coef[1]) >> 8;
}

int64_t adapt_delta(int64_t delta, int code)
{
    return std::clamp<int64_t>((delta * stepAdjustTable[code]) >> 8, k_min_delta, k_max_delta);
}

// Channel ch's code for frame i >= 2: nibbles run frame by frame with the
// channels interleaved, the earlier one of each byte in the high nibble.
size_t code_nibble(unsigned chans, unsigned ch, int i)
{
    return (size_t)(i - 2) * chans + ch;
}

int read_code(const unsigned char* codes, size_t nibble)
{
    const unsigned char byte = codes[nibble / 2];
    return nibble % 2 ? byte & 0x0F : byte >> 4;
}

void write_code(unsigned char* codes, size_t nibble, int code)
{
    codes[nibble / 2] |= (unsigned char)(nibble % 2 ? code : code << 4);
}

// Codes (or, without obuff, only measures) one channel of a block from the
// starting delta *st with the history (second sample, first sample). Returns
// the truncated root-mean-square error over all n samples; *st ends as the
// delta after the last code. With obuff, the codes go into the code area of
// a block of `chans` channels.
int AdpcmMashS(unsigned ch, unsigned chans, const short v0[2], const short coef[2], const short* ip,
               int n, int64_t* st, unsigned char* obuff)
{
    MsState_t state{*st, {coef[0], coef[1]}};
    int s1 = v0[0];
    int s2 = v0[1];
    // The first two samples are carried whole: no error.
    double squared_errors = 0;
    unsigned char* codes = obuff ? obuff + 7 * chans : nullptr;
    for (int i = 2; i < n; ++i) {
        const int sample = ip[(size_t)i * chans + ch];
        const int64_t predictor = predict(state, s1, s2);
        const int64_t delta = state.step;
        const int64_t dp = (sample - predictor) + 8 * delta + delta / 2;
        int code = -8;
        if (dp > 0)
            code = (int)std::min<int64_t>(dp / delta, 15) - 8;
        // A delta the block header could not carry is one that decoders
        // keeping it in 16 bits lose: settle for a smaller code instead.
        while (adapt_delta(delta, code & 0x0F) > k_max_header_delta)
            code += code > 0 ? -1 : 1;
        const int reconstructed = clamp16(predictor + code * delta);
        const double error = sample - reconstructed;
        squared_errors += error * error;
        state.step = adapt_delta(delta, code & 0x0F);
        s2 = s1;
        s1 = reconstructed;
        if (codes)
            write_code(codes, code_nibble(chans, ch, i), code & 0x0F);
    }
    *st = state.step;
    return (int)std::sqrt(squared_errors / n);
}

// Picks the coefficient pair and starting delta with the smallest error for
// channel ch, then codes the channel into the block.
void mash_channel(unsigned ch, unsigned chans, const short* ip, int n, int* st, unsigned char* obuff)
{
    const short v[2] = {ip[chans + ch], ip[ch]};
    const int64_t s0 = std::clamp<int64_t>(st[ch], k_min_delta, k_max_header_delta);
    const int prefix = std::min(n / 2, 32);

    int best_pair = 0;
    int best_error = 0;
    int64_t best_start = s0;
    for (int k = 0; k < 7; ++k) {
        const short* coef = kwo_ms_adpcm_i_coef[k];
        int64_t end = s0;
        const int d0 = AdpcmMashS(ch, chans, v, coef, ip, n, &end, nullptr);
        int64_t s1q = s0;
        AdpcmMashS(ch, chans, v, coef, ip, prefix, &s1q, nullptr);
        const int64_t s1 = std::clamp<int64_t>((3 * s0 + s1q) / 4, k_min_delta, k_max_header_delta);
        end = s1;
        const int d1 = AdpcmMashS(ch, chans, v, coef, ip, n, &end, nullptr);
        if (k == 0 || d0 < best_error || d1 < best_error) {
            best_pair = k;
            if (d0 <= d1) {
                best_error = d0;
                best_start = s0;
            } else {
                best_error = d1;
                best_start = s1;
            }
        }
    }

    obuff[ch] = (unsigned char)best_pair;
    write_le16(obuff + chans + 2 * ch, (int)best_start);
    write_le16(obuff + 3 * chans + 2 * ch, v[0]);
    write_le16(obuff + 5 * chans + 2 * ch, v[1]);
    int64_t step = best_start;
    const int d = AdpcmMashS(ch, chans, v, kwo_ms_adpcm_i_coef[best_pair], ip, n, &step, obuff);
    kwo_debug_more("ch%d: st %d->%d, d %d, kmin %d", (int)ch, st[ch], (int)best_start, d, best_pair);
    st[ch] = (int)step;
}

}  // namespace

const char* kwo_ms_adpcm_block_expand_i(unsigned chans, int nCoef, const short* coef,
                                        const unsigned char* ibuff, short* obuff, int n)
{
    if (n < 2)
        return k_short_block;
    if (nCoef < 1 || !coef)
        return k_no_coefs;
    const char* message = nullptr;
    const unsigned char* codes = ibuff + 7 * chans;
    for (unsigned ch = 0; ch < chans; ++ch) {
        int bpred = ibuff[ch];
        if (bpred >= nCoef) {
            message = k_bad_predictor;
            bpred = 0;
        }
        MsState_t state{read_le16(ibuff + chans + 2 * ch), {coef[2 * bpred], coef[2 * bpred + 1]}};
        int s1 = read_le16(ibuff + 3 * chans + 2 * ch);
        int s2 = read_le16(ibuff + 5 * chans + 2 * ch);
        obuff[ch] = (short)s2;
        obuff[chans + ch] = (short)s1;
        for (int i = 2; i < n; ++i) {
            const int code = read_code(codes, code_nibble(chans, ch, i));
            const int64_t predictor = predict(state, s1, s2);
            const int signed_code = code >= 8 ? code - 16 : code;
            const int sample = clamp16(predictor + state.step * signed_code);
            state.step = adapt_delta(state.step, code);
            s2 = s1;
            s1 = sample;
            obuff[(size_t)i * chans + ch] = (short)sample;
        }
    }
    return message;
}

const char* kwo_ms_adpcm_block_mash_i(unsigned chans, const short* ip, int n, int* st,
                                      unsigned char* obuff, int blockAlign)
{
    kwo_debug_more("AdpcmMashI(chans %d, ip %p, n %d, st %p, obuff %p, bA %d)", (int)chans,
                   (const void*)ip, n, (void*)st, (void*)obuff, blockAlign);
    if (n < 2)
        return k_short_block;
    if (blockAlign < 0 || (size_t)blockAlign < kwo_ms_adpcm_bytes_per_block(chans, (size_t)n))
        return k_small_block;
    memset(obuff + 7 * chans, 0, (size_t)blockAlign - 7 * chans);
    for (unsigned ch = 0; ch < chans; ++ch)
        mash_channel(ch, chans, ip, n, st, obuff);
    return nullptr;
}

size_t kwo_ms_adpcm_samples_in(size_t dataLen, size_t chans, size_t blockAlign,
                               size_t samplesPerBlock)
{
    if (!chans)
        return 0;
    auto frames_in = [chans](size_t bytes) -> size_t {
        return bytes < 7 * chans ? 0 : (2 * bytes - 14 * chans) / chans + 2;
    };
    if (!samplesPerBlock)
        return frames_in(blockAlign);
    return kwo_block_frames(dataLen, blockAlign, samplesPerBlock, frames_in);
}

size_t kwo_ms_adpcm_bytes_per_block(size_t chans, size_t samplesPerBlock)
{
    size_t bytes = 7 * chans;
    if (samplesPerBlock >= 3)
        bytes += (chans * (samplesPerBlock - 2) + 1) / 2;
    return bytes;
}
