// Samples between the internal form and the PCM layouts devices take.
#include "devices/pcm_convert.h"

#include <cmath>
#include <cstring>

// Converts blocks of samples to and from the packed bytes of five PCM layouts. A driver turns its
// encoding into a layout with kwo_pcm_layout_of, then passes that layout to kwo_pcm_narrow when
// playing or kwo_pcm_widen when recording. Both keep no state and add to the caller's clip count
// without resetting it. The table here gives each encoding, its sizes and a 0, with one more 0 at
// the end.
const unsigned kwo_pcm_write_formats[] = {ZUV_ENCODING_SIGN2, 16, 24, 32, 0,
                                         ZUV_ENCODING_FLOAT, 32, 0,
                                         ZUV_ENCODING_UNSIGNED, 8, 0,
                                         0};

size_t kwo_pcm_bytes(kwo_pcm_layout layout)
{
    switch (layout) {
    case kwo_pcm_u8: return 1;
    case kwo_pcm_s16: return 2;
    case kwo_pcm_s24: return 3;
    default: return 4;
    }
}

// *layout is left untouched on failure, so the caller must choose a fallback itself.
bool kwo_pcm_layout_of(const zuv_encodinginfo_t& encoding, kwo_pcm_layout* layout)
{
    const unsigned bits = encoding.bits_per_sample;
    if (encoding.encoding == ZUV_ENCODING_SIGN2 && (bits == 16 || bits == 24 || bits == 32)) {
        *layout = bits == 16 ? kwo_pcm_s16 : bits == 24 ? kwo_pcm_s24 : kwo_pcm_s32;
        return true;
    }
    if (encoding.encoding == ZUV_ENCODING_UNSIGNED && bits == 8) {
        *layout = kwo_pcm_u8;
        return true;
    }
    if (encoding.encoding == ZUV_ENCODING_FLOAT && bits == 32) {
        *layout = kwo_pcm_float;
        return true;
    }
    return false;
}

namespace {

// Rounds away the low `shift` bits; the top of the range would round past
// the largest value and is clipped (and counted) instead.
int32_t round_down_bits(zuv_sample_t s, int shift, zuv_uint64_t* clips)
{
    // Adding half before the shift rounds to nearest, in 64 bits so that the sum cannot overflow.
    // With shift 16, 0x7fff8000 gives 32768, one above the largest 32767, and is clipped; the
    // lowest sample gives exactly -32768, so the bottom needs no test.
    const int64_t half = int64_t{1} << (shift - 1);
    const int64_t largest = (int64_t{1} << (31 - shift)) - 1;
    const int64_t v = ((int64_t)s + half) >> shift;
    if (v > largest) {
        ++*clips;
        return (int32_t)largest;
    }
    return (int32_t)v;
}
}  // namespace

void kwo_pcm_narrow(const zuv_sample_t* in, size_t len, kwo_pcm_layout layout, void* out,
                    zuv_uint64_t* clips)
{
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < len; ++i) {
        switch (layout) {
        case kwo_pcm_u8:
            bytes[i] = (unsigned char)(round_down_bits(in[i], 24, clips) + 128);
            break;
        case kwo_pcm_s16: {
            const int16_t v = (int16_t)round_down_bits(in[i], 16, clips);
            memcpy(bytes + 2 * i, &v, 2);
            break;
        }
        case kwo_pcm_s24: {
            const int32_t v = round_down_bits(in[i], 8, clips);
            // Stored byte by byte, low first whatever the host, while the memcpy layouts keep
            // machine order.
            bytes[3 * i] = (unsigned char)v;
            bytes[3 * i + 1] = (unsigned char)(v >> 8);
            bytes[3 * i + 2] = (unsigned char)(v >> 16);
            break;
        }
        case kwo_pcm_s32:
            memcpy(bytes + 4 * i, &in[i], 4);
            break;
        case kwo_pcm_float: {
            const float v = (float)(in[i] * (1.0 / 2147483648.0));
            memcpy(bytes + 4 * i, &v, 4);
            break;
        }
        }
    }
}

void kwo_pcm_widen(const void* in, size_t len, kwo_pcm_layout layout, zuv_sample_t* out,
                   zuv_uint64_t* clips)
{
    const auto* bytes = static_cast<const unsigned char*>(in);
    for (size_t i = 0; i < len; ++i) {
        switch (layout) {
        case kwo_pcm_u8:
            // Flipping the top bit undoes the offset of 128: 0x80 gives 0 and 0xff gives
            // 0x7f000000.
            out[i] = (zuv_sample_t)((uint32_t)(bytes[i] ^ 0x80) << 24);
            break;
        case kwo_pcm_s16: {
            int16_t v;
            memcpy(&v, bytes + 2 * i, 2);
            out[i] = (zuv_sample_t)((uint32_t)(uint16_t)v << 16);
            break;
        }
        case kwo_pcm_s24: {
            const uint32_t v = bytes[3 * i] | (uint32_t)bytes[3 * i + 1] << 8 |
                               (uint32_t)bytes[3 * i + 2] << 16;
            // Bit 23, the sign, lands in bit 31, so no separate sign extension is needed.
            out[i] = (zuv_sample_t)(v << 8);
            break;
        }
        case kwo_pcm_s32:
            memcpy(&out[i], bytes + 4 * i, 4);
            break;
        case kwo_pcm_float: {
            float v;
            memcpy(&v, bytes + 4 * i, 4);
            const double scaled = std::nearbyint((double)v * 2147483648.0);
            // A float of 1.0 scales to 2147483648, one too many, and is clipped. NaN fails both
            // comparisons, so it needs its own test; it becomes 0 and counts as a clip.
            if (scaled > 2147483647.0 || scaled < -2147483648.0 || std::isnan(scaled)) {
                ++*clips;
                out[i] = std::isnan(scaled) ? 0 : scaled > 0 ? ZUV_SAMPLE_MAX : ZUV_SAMPLE_MIN;
            } else {
                out[i] = (zuv_sample_t)scaled;
            }
            break;
        }
        }
    }
}
