// Microsoft ADPCM block codec: one block of interleaved 4-bit codes with a
// per-channel header (predictor choice, delta, two whole samples). Pure
// functions over caller-owned buffers; no I/O.
#ifndef ZUV_ADPCM_H
#define ZUV_ADPCM_H

#include <cstddef>
#include <cstdint>

// The seven standard predictor coefficient pairs (coef1, coef2).
extern const short kwo_ms_adpcm_i_coef[7][2];

// Decodes one block of `chans` interleaved channels into n frames of
// interleaved 16-bit samples at obuff (chans x n values). coef holds nCoef
// pairs. ibuff must hold kwo_ms_adpcm_bytes_per_block(chans, n) bytes.
// Returns a message ending in a newline, or null: a predictor index >= nCoef
// is decoded with pair 0 and reported; n < 2 (a block always starts with two
// whole frames) or an empty coefficient table decodes nothing and is reported.
const char* kwo_ms_adpcm_block_expand_i(unsigned chans, int nCoef, const short* coef,
                                        const unsigned char* ibuff, short* obuff, int n);

// Encodes n interleaved frames at ip into one blockAlign-byte block at obuff;
// st holds one delta per channel, carried from block to block. Returns null,
// or a message (ending in a newline) when n < 2 or the block can't hold n
// frames; obuff is then left untouched.
const char* kwo_ms_adpcm_block_mash_i(unsigned chans, const short* ip, int n, int* st,
                                      unsigned char* obuff, int blockAlign);

// Frames held by dataLen bytes of blocks of blockAlign bytes and
// samplesPerBlock frames; with samplesPerBlock 0, the frames one block of
// blockAlign bytes can hold (dataLen unused).
size_t kwo_ms_adpcm_samples_in(size_t dataLen, size_t chans, size_t blockAlign,
                               size_t samplesPerBlock);

// Bytes one block of samplesPerBlock frames needs.
size_t kwo_ms_adpcm_bytes_per_block(size_t chans, size_t samplesPerBlock);

// Frames in dataLen bytes of blocks of blockAlign bytes holding samplesPerBlock
// frames each, a short last block included; frames_in(bytes) tells how many
// frames a block of that many bytes holds. SIZE_MAX when the count overflows.
template <class FramesIn>
size_t kwo_block_frames(size_t dataLen, size_t blockAlign, size_t samplesPerBlock, FramesIn frames_in)
{
    if (!blockAlign)
        return 0;
    const size_t blocks = dataLen / blockAlign;
    if (blocks > (SIZE_MAX - samplesPerBlock) / samplesPerBlock)
        return SIZE_MAX;
    const size_t short_block = frames_in(dataLen % blockAlign);
    return samplesPerBlock * blocks + (short_block < samplesPerBlock ? short_block : samplesPerBlock);
}

#endif
