// IMA ADPCM block codec: a 4-byte header per channel (first sample, step
// index), then groups of 4 bytes holding 8 codes of one channel. Pure
// functions over caller-owned buffers; no I/O.
#ifndef ZUV_IMA_RW_H
#define ZUV_IMA_RW_H

#include <cstddef>

// Fills the step-index adaptation table; must run before any block coding.
void kwo_ima_init_table(void);

// Decodes one block of `chans` channels into n interleaved frames at obuff
// (chans x n values). ibuff must hold kwo_ima_bytes_per_block(chans, n)
// bytes. An out-of-range step index in a header is warned about and read as 0.
void kwo_ima_block_expand_i(unsigned chans, const unsigned char* ibuff, short* obuff, int n);

// The same, channel k's n samples going to obuffs[k].
void kwo_ima_block_expand_m(unsigned chans, const unsigned char* ibuff, short** obuffs, int n);

// Encodes n interleaved frames at ip into one block at obuff, which must hold
// kwo_ima_bytes_per_block(chans, n) bytes. st holds one step index per
// channel, carried from block to block. opt is the depth of the search for a
// better starting index (0: none).
void kwo_ima_block_mash_i(unsigned chans, const short* ip, int n, int* st, unsigned char* obuff,
                          int opt);

// Frames held by dataLen bytes of blocks of blockAlign bytes and
// samplesPerBlock frames; with samplesPerBlock 0, the frames one block of
// blockAlign bytes can hold (dataLen unused).
size_t kwo_ima_samples_in(size_t dataLen, size_t chans, size_t blockAlign, size_t samplesPerBlock);

// Bytes one block of samplesPerBlock frames needs.
size_t kwo_ima_bytes_per_block(size_t chans, size_t samplesPerBlock);

// The 89 step sizes of the IMA ADPCM coder.
extern const int imaStepSizeTable[89];

#endif
