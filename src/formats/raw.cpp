// The raw sample codec: converters between the internal sample and every
// plain stored form, the read/write/seek operations that pick one by the
// stream's encoding and size, and the defaults for headerless files.
#include "formats/raw.h"

#include "codecs/g711.h"

#include <algorithm>
#include <bit>

namespace {

// Stored values are staged in a stack buffer of this size, one chunk at a
// time: no allocation on the sample path, and the chunk stays in cache
// between the byte layer's reordering and the conversion.
constexpr size_t k_chunk_bytes = 65536;

// Clips are counted per chunk in 32 bits, which a chunk cannot overflow and
// which keeps the counter in the same vector lanes as the samples.
using chunk_clips_t = zuv_uint32_t;

// Reads up to len values of type Stored through the array reader and widens
// each into buf.
template <class Stored, auto read_array, class Widen>
size_t read_converted(zuv_format_t* ft, zuv_sample_t* buf, size_t len, Widen widen)
{
    Stored stored[k_chunk_bytes / sizeof(Stored)];
    constexpr size_t chunk = sizeof stored / sizeof stored[0];
    size_t done = 0;
    while (done < len) {
        const size_t want = std::min(len - done, chunk);
        const size_t got = read_array(ft, stored, want);
        zuv_sample_t* out = buf + done;
        chunk_clips_t clips = 0;
#pragma omp simd reduction(+ : clips)
        for (size_t i = 0; i < got; ++i)
            out[i] = widen(stored[i], clips);
        ft->clips += clips;
        done += got;
        if (got < want)
            break;
    }
    return done;
}

// Narrows len samples chunk by chunk into stored values and writes them;
// stops at the first short write.
template <class Stored, auto write_array, class Narrow>
size_t write_converted(zuv_format_t* ft, const zuv_sample_t* buf, size_t len, Narrow narrow)
{
    Stored stored[k_chunk_bytes / sizeof(Stored)];
    constexpr size_t chunk = sizeof stored / sizeof stored[0];
    size_t done = 0;
    while (done < len) {
        const size_t want = std::min(len - done, chunk);
        const zuv_sample_t* in = buf + done;
        chunk_clips_t clips = 0;
#pragma omp simd reduction(+ : clips)
        for (size_t i = 0; i < want; ++i)
            stored[i] = narrow(in[i], clips);
        ft->clips += clips;
        const size_t put = write_array(ft, stored, want);
        done += put;
        if (put < want)
            break;
    }
    return done;
}

// The conversions below give the results of the shared sample conversions
// (round to nearest with ties upward, saturate at the top only; floats by
// their own rules), written as minimum and select so that the loops above
// become vector code rather than a branch per sample.

template <unsigned bits>
zuv_int32_t narrowed_signed(zuv_sample_t s, chunk_clips_t& clips)
{
    constexpr zuv_sample_t half = (zuv_sample_t)1 << (31 - bits);
    constexpr zuv_sample_t last_unclipped = ZUV_SAMPLE_MAX - half;
    clips += s > last_unclipped;
    return (std::min(s, last_unclipped) + half) >> (32 - bits);
}

template <unsigned bits>
zuv_uint32_t narrowed_unsigned(zuv_sample_t s, chunk_clips_t& clips)
{
    return ((zuv_uint32_t)narrowed_signed<bits>(s, clips) ^ (1u << (bits - 1))) & ((1u << bits) - 1);
}

// Chooses between two values through bit masks. A plain ?: around float
// arithmetic is turned into a branch the compiler cannot make vector code of,
// because the arithmetic might raise a floating-point exception.
template <class T>
T pick(bool condition, T if_true, T if_false)
{
    static_assert(sizeof(T) == 4);
    const zuv_uint32_t mask = 0u - (zuv_uint32_t)condition;
    return std::bit_cast<T>((std::bit_cast<zuv_uint32_t>(if_true) & mask) |
                            (std::bit_cast<zuv_uint32_t>(if_false) & ~mask));
}

// Scaled to samples, a float below -1 or above +1 clips; +1 itself gives the
// largest sample without counting. Reading truncates toward zero.
zuv_sample_t sample_from_float(float f, chunk_clips_t& clips)
{
    const float scaled = f * 2147483648.0f;
    const float x = pick(scaled == scaled, scaled, 0.0f);  // not a number reads as 0
    clips += (x < -2147483648.0f) + (x > 2147483648.0f);
    // The largest float below 2^31 is 2^31 - 128, so the bounds lose nothing.
    const zuv_sample_t truncated = (zuv_sample_t)std::min(std::max(x, -2147483648.0f), 2147483520.0f);
    return pick(x >= 2147483648.0f, ZUV_SAMPLE_MAX, truncated);
}

// Rounding a multiple of 128, which a float holds exactly; above the last
// one below +1 the result is +1 and a clip.
float float_from_sample(zuv_sample_t s, chunk_clips_t& clips)
{
    constexpr zuv_sample_t last_unclipped = 0x7FFFFFBF;
    clips += s > last_unclipped;
    const float rounded = (float)((std::min(s, last_unclipped) + 64) & ~127) * (1.0f / 2147483648.0f);
    return pick(s > last_unclipped, 1.0f, rounded);
}

// Doubles round halves away from zero; -1 and +1 exactly do not count as clips.
zuv_sample_t sample_from_double(double d, chunk_clips_t& clips)
{
    const double scaled = d * 2147483648.0;
    const double x = scaled == scaled ? scaled : 0.0;  // not a number reads as 0
    clips += (x <= -2147483648.5) + (x > 2147483648.0);
    const double rounded = x < 0 ? x - 0.5 : x + 0.5;
    return (zuv_sample_t)std::clamp(rounded, -2147483648.0, 2147483647.0);
}

// G.711 works on 14-bit (mu-law) and 13-bit (A-law) linear values: the
// sample is rounded to that many bits, ties upward, in unsigned arithmetic
// so that nothing overflows; only the top end can clip.
uint8_t ulaw_from_sample(zuv_sample_t s, chunk_clips_t& clips)
{
    constexpr zuv_sample_t last_unclipped = 0x7FFDFFFF;
    clips += s > last_unclipped;
    return kwo_14linear2ulaw[((zuv_uint32_t)std::min(s, last_unclipped) + 0x80000000u + 0x20000u) >> 18];
}

uint8_t alaw_from_sample(zuv_sample_t s, chunk_clips_t& clips)
{
    constexpr zuv_sample_t last_unclipped = 0x7FFBFFFF;
    clips += s > last_unclipped;
    return kwo_13linear2alaw[((zuv_uint32_t)std::min(s, last_unclipped) + 0x80000000u + 0x40000u) >> 19];
}

zuv_sample_t sample_from_linear16(int16_t v)
{
    return (zuv_sample_t)((zuv_uint32_t)(zuv_int32_t)v << 16);
}

}  // namespace

// ------------------------------------------------------------ 8-bit forms

size_t zuv_read_sb_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint8_t, kwo_read_b_buf>(
        ft, buf, len, [](uint8_t b, chunk_clips_t&) { return ZUV_SIGNED_TO_SAMPLE(8, (int8_t)b); });
}

size_t zuv_write_sb_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint8_t, kwo_write_b_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return (uint8_t)narrowed_signed<8>(s, clips); });
}

size_t zuv_read_ub_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint8_t, kwo_read_b_buf>(
        ft, buf, len, [](uint8_t b, chunk_clips_t&) { return ZUV_UNSIGNED_TO_SAMPLE(8, b); });
}

size_t zuv_write_ub_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint8_t, kwo_write_b_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return (uint8_t)narrowed_unsigned<8>(s, clips); });
}

size_t zuv_read_ulawb_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint8_t, kwo_read_b_buf>(
        ft, buf, len, [](uint8_t b, chunk_clips_t&) { return sample_from_linear16(kwo_ulaw2linear16[b]); });
}

size_t zuv_write_ulawb_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint8_t, kwo_write_b_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return ulaw_from_sample(s, clips); });
}

size_t zuv_read_alawb_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint8_t, kwo_read_b_buf>(
        ft, buf, len, [](uint8_t b, chunk_clips_t&) { return sample_from_linear16(kwo_alaw2linear16[b]); });
}

size_t zuv_write_alawb_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint8_t, kwo_write_b_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return alaw_from_sample(s, clips); });
}

// ----------------------------------------------------------- 16-bit forms

size_t zuv_read_sw_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint16_t, kwo_read_w_buf>(
        ft, buf, len, [](uint16_t w, chunk_clips_t&) { return ZUV_SIGNED_TO_SAMPLE(16, (int16_t)w); });
}

size_t zuv_write_sw_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint16_t, kwo_write_w_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return (uint16_t)narrowed_signed<16>(s, clips); });
}

size_t zuv_read_uw_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<uint16_t, kwo_read_w_buf>(
        ft, buf, len, [](uint16_t w, chunk_clips_t&) { return ZUV_UNSIGNED_TO_SAMPLE(16, w); });
}

size_t zuv_write_uw_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint16_t, kwo_write_w_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return (uint16_t)narrowed_unsigned<16>(s, clips); });
}

// ----------------------------------------------------------- 24-bit forms

size_t zuv_read_s3_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<zuv_uint24_t, kwo_read_3_buf>(
        ft, buf, len, [](zuv_uint24_t v, chunk_clips_t&) { return ZUV_SIGNED_TO_SAMPLE(24, (zuv_int32_t)v); });
}

size_t zuv_write_s3_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<zuv_uint24_t, kwo_write_3_buf>(ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) {
        return (zuv_uint24_t)narrowed_signed<24>(s, clips) & 0xFFFFFF;
    });
}

size_t zuv_read_u3_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<zuv_uint24_t, kwo_read_3_buf>(
        ft, buf, len, [](zuv_uint24_t v, chunk_clips_t&) { return ZUV_UNSIGNED_TO_SAMPLE(24, v); });
}

size_t zuv_write_u3_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<zuv_uint24_t, kwo_write_3_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return narrowed_unsigned<24>(s, clips); });
}

// ----------------------------------------------------------- 32-bit forms
// A 32-bit integer is already a sample: it is read straight into the
// caller's buffer (signed and unsigned words may alias each other).

size_t zuv_read_sdw_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return kwo_read_dw_buf(ft, reinterpret_cast<uint32_t*>(buf), len);
}

size_t zuv_write_sdw_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint32_t, kwo_write_dw_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t&) { return (uint32_t)s; });
}

size_t zuv_read_udw_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    uint32_t* words = reinterpret_cast<uint32_t*>(buf);
    const size_t got = kwo_read_dw_buf(ft, words, len);
#pragma omp simd
    for (size_t i = 0; i < got; ++i)
        words[i] ^= 0x80000000u;
    return got;
}

size_t zuv_write_udw_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<uint32_t, kwo_write_dw_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t&) { return (uint32_t)s ^ 0x80000000u; });
}

// ---------------------------------------------------------- floating point

size_t zuv_read_suf_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<float, kwo_read_f_buf>(
        ft, buf, len, [](float f, chunk_clips_t& clips) { return sample_from_float(f, clips); });
}

size_t zuv_write_suf_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<float, kwo_write_f_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t& clips) { return float_from_sample(s, clips); });
}

size_t zuv_read_sudf_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return read_converted<double, kwo_read_df_buf>(
        ft, buf, len, [](double d, chunk_clips_t& clips) { return sample_from_double(d, clips); });
}

size_t zuv_write_sudf_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return write_converted<double, kwo_write_df_buf>(
        ft, buf, len, [](zuv_sample_t s, chunk_clips_t&) { return ZUV_SAMPLE_TO_FLOAT_64BIT(s); });
}

// ------------------------------------------------------ choosing a converter

namespace {

struct converter_pair {
    unsigned bits;
    zuv_encoding_t encoding;
    zuv_format_handler_read read;
    zuv_format_handler_write write;
};

constexpr converter_pair s_converters[] = {
    {8, ZUV_ENCODING_SIGN2, zuv_read_sb_samples, zuv_write_sb_samples},
    {8, ZUV_ENCODING_UNSIGNED, zuv_read_ub_samples, zuv_write_ub_samples},
    {8, ZUV_ENCODING_ULAW, zuv_read_ulawb_samples, zuv_write_ulawb_samples},
    {8, ZUV_ENCODING_ALAW, zuv_read_alawb_samples, zuv_write_alawb_samples},
    {16, ZUV_ENCODING_SIGN2, zuv_read_sw_samples, zuv_write_sw_samples},
    {16, ZUV_ENCODING_UNSIGNED, zuv_read_uw_samples, zuv_write_uw_samples},
    {24, ZUV_ENCODING_SIGN2, zuv_read_s3_samples, zuv_write_s3_samples},
    {24, ZUV_ENCODING_UNSIGNED, zuv_read_u3_samples, zuv_write_u3_samples},
    {32, ZUV_ENCODING_SIGN2, zuv_read_sdw_samples, zuv_write_sdw_samples},
    {32, ZUV_ENCODING_UNSIGNED, zuv_read_udw_samples, zuv_write_udw_samples},
    {32, ZUV_ENCODING_FLOAT, zuv_read_suf_samples, zuv_write_suf_samples},
    {64, ZUV_ENCODING_FLOAT, zuv_read_sudf_samples, zuv_write_sudf_samples},
};

// The converters for the stream's size and encoding, or none after
// recording why. Checked on every call: a container may change either.
const converter_pair* find_converters(zuv_format_t* ft)
{
    bool size_supported = false;
    for (const converter_pair& c : s_converters) {
        if (c.bits != ft->encoding.bits_per_sample)
            continue;
        size_supported = true;
        if (c.encoding == ft->encoding.encoding)
            return &c;
    }
    kwo_fail_errno(ft, ZUV_EFMT,
                   size_supported ? "this encoding is not supported for this data size"
                                  : "this handler does not support this data size");
    return nullptr;
}

}  // namespace

size_t kwo_rawread(zuv_format_t* ft, zuv_sample_t* buf, size_t nsamp)
{
    const converter_pair* c = find_converters(ft);
    return c && nsamp ? c->read(ft, buf, nsamp) : 0;
}

size_t kwo_rawwrite(zuv_format_t* ft, const zuv_sample_t* buf, size_t nsamp)
{
    const converter_pair* c = find_converters(ft);
    return c && nsamp ? c->write(ft, buf, nsamp) : 0;
}

int kwo_rawseek(zuv_format_t* ft, zuv_uint64_t offset)
{
    return kwo_offset_seek(ft, ft->data_start, offset);
}

// ---------------------------------------------------------- headerless data

int kwo_rawstart(zuv_format_t* ft, zuv_bool default_rate, zuv_bool default_channels,
                 zuv_bool default_length, zuv_encoding_t encoding, unsigned size)
{
    const bool reading = ft->mode == 'r';

    if (default_rate && ft->signal.rate == 0) {
        kwo_warn("`%s': sample rate not specified; trying 8kHz", ft->filename);
        ft->signal.rate = 8000;
    }
    if (default_channels && ft->signal.channels == 0) {
        kwo_warn("`%s': # channels not specified; trying mono", ft->filename);
        ft->signal.channels = 1;
    }
    if (encoding) {
        if (reading && ft->encoding.encoding && ft->encoding.encoding != encoding)
            kwo_report("`%s': Format options overriding file-type encoding", ft->filename);
        else
            ft->encoding.encoding = encoding;
    }
    if (size) {
        if (reading && ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != size)
            kwo_report("`%s': Format options overriding file-type sample-size", ft->filename);
        else
            ft->encoding.bits_per_sample = size;
    }
    // Without a header there is no length to ignore: the file's size is it.
    if (reading && ft->signal.length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    if (reading && default_length && !ft->signal.length && ft->encoding.bits_per_sample)
        ft->signal.length = kwo_samples_in_bytes(kwo_filelength(ft), ft->encoding.bits_per_sample);
    return ZUV_SUCCESS;
}

int kwo_raw_variant_start(zuv_format_t* ft)
{
    const unsigned* own_format = ft->handler.write_formats;
    return kwo_rawstart(ft, zuv_true, zuv_true, zuv_true, (zuv_encoding_t)own_format[0], own_format[1]);
}
