// GSM 06.10 full-rate speech frames, coded by libgsm: plain 33-byte frames of
// 160 samples, as headerless GSM files hold them, and the 65-byte double
// frames of 320 samples that WAV files use (the "WAV49" bit layout).
#ifndef ZUV_GSM_H
#define ZUV_GSM_H

#include "zuv_i.h"

constexpr unsigned kwo_gsm_frame_samples = 160;
constexpr unsigned kwo_gsm_frame_bytes = 33;
constexpr unsigned kwo_gsm_wav49_samples = 2 * kwo_gsm_frame_samples;
constexpr unsigned kwo_gsm_wav49_bytes = 65;

// One channel's coder state (libgsm's handle); a plain pointer, so that it
// can live in a handler's private record.
typedef struct gsm_state* kwo_gsm_t;

// A coder for plain frames; null when libgsm can't make one.
kwo_gsm_t kwo_gsm_create(void);
// Switches a new coder to the WAV double-frame layout; false when this
// build of libgsm lacks it.
bool kwo_gsm_use_wav49(kwo_gsm_t coder);
// Null is accepted.
void kwo_gsm_destroy(kwo_gsm_t coder);

// ZUV_SUCCESS, or ZUV_EOF for a frame the decoder refuses (a plain frame
// whose signature nibble is wrong).
int kwo_gsm_decode_frame(kwo_gsm_t coder, const uint8_t frame[kwo_gsm_frame_bytes],
                         int16_t samples[kwo_gsm_frame_samples]);
void kwo_gsm_encode_frame(kwo_gsm_t coder, const int16_t samples[kwo_gsm_frame_samples],
                          uint8_t frame[kwo_gsm_frame_bytes]);

// The same for a double frame of a coder switched to the WAV layout.
int kwo_gsm_decode_wav49(kwo_gsm_t coder, const uint8_t block[kwo_gsm_wav49_bytes],
                         int16_t samples[kwo_gsm_wav49_samples]);
void kwo_gsm_encode_wav49(kwo_gsm_t coder, const int16_t samples[kwo_gsm_wav49_samples],
                          uint8_t block[kwo_gsm_wav49_bytes]);

#endif
