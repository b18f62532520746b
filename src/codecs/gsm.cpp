// GSM 06.10 frame coding over libgsm.
#include "codecs/gsm.h"

#include <gsm.h>

static_assert(sizeof(gsm_signal) == sizeof(int16_t), "libgsm samples are 16-bit");

namespace {

// libgsm's interface takes no const pointers, though it never writes
// through its input.
gsm_byte* bytes_in(const uint8_t* bytes)
{
    return const_cast<gsm_byte*>(bytes);
}

gsm_signal* samples_in(const int16_t* samples)
{
    return const_cast<gsm_signal*>(reinterpret_cast<const gsm_signal*>(samples));
}

}  // namespace

kwo_gsm_t kwo_gsm_create(void)
{
    return gsm_create();
}

bool kwo_gsm_use_wav49(kwo_gsm_t coder)
{
    int on = 1;
    return gsm_option(coder, GSM_OPT_WAV49, &on) != -1;
}

void kwo_gsm_destroy(kwo_gsm_t coder)
{
    if (coder)
        gsm_destroy(coder);
}

int kwo_gsm_decode_frame(kwo_gsm_t coder, const uint8_t frame[kwo_gsm_frame_bytes],
                         int16_t samples[kwo_gsm_frame_samples])
{
    return gsm_decode(coder, bytes_in(frame), reinterpret_cast<gsm_signal*>(samples)) < 0 ? ZUV_EOF
                                                                                        : ZUV_SUCCESS;
}

void kwo_gsm_encode_frame(kwo_gsm_t coder, const int16_t samples[kwo_gsm_frame_samples],
                          uint8_t frame[kwo_gsm_frame_bytes])
{
    gsm_encode(coder, samples_in(samples), frame);
}

// In the WAV layout the two halves of a double frame share its 33rd byte and
// the coder alternates between them: decoding takes the first 33 bytes and
// then the 32 after them; encoding writes the second half from the shared
// byte on, completing it with what the first half left there.
int kwo_gsm_decode_wav49(kwo_gsm_t coder, const uint8_t block[kwo_gsm_wav49_bytes],
                         int16_t samples[kwo_gsm_wav49_samples])
{
    gsm_signal* out = reinterpret_cast<gsm_signal*>(samples);
    if (gsm_decode(coder, bytes_in(block), out) < 0 ||
        gsm_decode(coder, bytes_in(block + kwo_gsm_frame_bytes), out + kwo_gsm_frame_samples) < 0)
        return ZUV_EOF;
    return ZUV_SUCCESS;
}

void kwo_gsm_encode_wav49(kwo_gsm_t coder, const int16_t samples[kwo_gsm_wav49_samples],
                          uint8_t block[kwo_gsm_wav49_bytes])
{
    gsm_encode(coder, samples_in(samples), block);
    gsm_encode(coder, samples_in(samples + kwo_gsm_frame_samples), block + kwo_gsm_frame_bytes - 1);
}
