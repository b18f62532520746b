// Samples between the internal form and the interleaved little-endian or
// native PCM layouts that sound servers and cards take: signed 16, 24 (packed
// in three bytes) and 32 bits, unsigned 8 bits and 32-bit float.
#ifndef ZUV_PCM_CONVERT_H
#define ZUV_PCM_CONVERT_H

#include "zuv_i.h"

#include <cstddef>
#include <cstdint>

enum kwo_pcm_layout { kwo_pcm_u8, kwo_pcm_s16, kwo_pcm_s24, kwo_pcm_s32, kwo_pcm_float };

// The layouts above as a handler's list of write formats, for the drivers
// that hand samples over in them.
extern const unsigned kwo_pcm_write_formats[];

// Bytes one sample takes in the layout.
size_t kwo_pcm_bytes(kwo_pcm_layout layout);

// The layout for an encoding and size, when a device can take it directly.
bool kwo_pcm_layout_of(const zuv_encodinginfo_t& encoding, kwo_pcm_layout* layout);

// Stores `len` samples in machine byte order; values that do not fit are
// clipped and counted in *clips.
void kwo_pcm_narrow(const zuv_sample_t* in, size_t len, kwo_pcm_layout layout, void* out,
                    zuv_uint64_t* clips);

// Widens `len` stored samples back to the internal form.
void kwo_pcm_widen(const void* in, size_t len, kwo_pcm_layout layout, zuv_sample_t* out,
                   zuv_uint64_t* clips);

#endif
