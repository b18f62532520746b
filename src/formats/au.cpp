// Sun/NeXT/DEC audio files: six 32-bit header fields, an optional annotation
// text, then the samples, PCM and G.711 through the raw codec, G.721 and
// G.723 ADPCM through the G.72x decoders. The header holds the data size, so
// the format layer writes it again at close when the length turned out
// different.
#include "zuv_i.h"

#include "codecs/g72x.h"

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t k_unknown_size = 0xFFFFFFFF;
constexpr uint32_t k_fixed_header = 24;
// Between the fixed fields and this size there is some annotation but not
// even the four bytes writers give the shortest one.
constexpr uint32_t k_shortest_annotated_header = 28;

struct magic_t {
    char bytes[4];
    bool big_endian;  // of the fields and the data
    const char* description;
};

const magic_t k_magics[] = {
    {{'.', 's', 'n', 'd'}, true, "big-endian `.snd'"},
    {{'d', 'n', 's', '.'}, false, "little-endian `.snd'"},
    {{'\0', 'd', 's', '.'}, false, "little-endian `\\0ds.' (for DEC)"},
    {{'.', 's', 'd', '\0'}, true, "big-endian `\\0ds.'"},
};

// Names of the encoding codes, for messages; codes past the end use the last.
const char* const k_code_names[] = {
    "Unspecified",
    "8-bit mu-law",
    "8-bit signed linear",
    "16-bit signed linear",
    "24-bit signed linear",
    "32-bit signed linear",
    "Floating-point",
    "Double precision float",
    "Fragmented sampled data",
    "Unknown",
    "DSP program",
    "8-bit fixed-point",
    "16-bit fixed-point",
    "24-bit fixed-point",
    "32-bit fixed-point",
    "Unknown",
    "Non-audio data",
    "Mu-law squelch",
    "16-bit linear with emphasis",
    "16-bit linear with compression",
    "16-bit linear with emphasis and compression",
    "Music Kit DSP commands",
    "Music Kit DSP samples",
    "4-bit G.721 ADPCM",
    "G.722 ADPCM",
    "3-bit G.723 ADPCM",
    "5-bit G.723 ADPCM",
    "8-bit a-law",
    "Unknown",
};
constexpr uint32_t k_code_name_count = sizeof k_code_names / sizeof k_code_names[0];

const char* code_name(uint32_t code)
{
    return k_code_names[std::min(code, k_code_name_count - 1)];
}

// The encodings this type holds, by code; all others are refused on reading
// and written as code 0.
struct coding_t {
    uint32_t code;
    zuv_encoding_t encoding;
    unsigned bits;
};

const coding_t k_codings[] = {
    {1, ZUV_ENCODING_ULAW, 8},   {2, ZUV_ENCODING_SIGN2, 8},  {3, ZUV_ENCODING_SIGN2, 16},
    {4, ZUV_ENCODING_SIGN2, 24}, {5, ZUV_ENCODING_SIGN2, 32}, {6, ZUV_ENCODING_FLOAT, 32},
    {7, ZUV_ENCODING_FLOAT, 64}, {23, ZUV_ENCODING_G721, 4},  {25, ZUV_ENCODING_G723, 3},
    {26, ZUV_ENCODING_G723, 5},  {27, ZUV_ENCODING_ALAW, 8},
};

const coding_t* coding_of_code(uint32_t code)
{
    for (const coding_t& c : k_codings)
        if (c.code == code)
            return &c;
    return nullptr;
}

uint32_t code_of_encoding(zuv_encoding_t encoding, unsigned bits)
{
    for (const coding_t& c : k_codings)
        if (c.encoding == encoding && c.bits == bits)
            return c.code;
    return 0;
}

bool is_g72x(zuv_encoding_t encoding)
{
    return encoding == ZUV_ENCODING_G721 || encoding == ZUV_ENCODING_G723;
}

struct au_priv_t {
    // Reading G.72x data: the decoder's state and the bits of the code
    // stream not yet used.
    g72x_state state;
    uint32_t in_buffer;  // codes are packed least significant bit first
    unsigned in_bits;
    // Writing: the header is being written again, at close.
    bool header_written;
};

// The byte layer's reversal option that gives a file of this byte order.
zuv_option_t reversal_for(bool big_endian)
{
    return big_endian == (std::endian::native == std::endian::big) ? zuv_option_no : zuv_option_yes;
}

bool writes_big_endian(const zuv_format_t* ft)
{
    return (ft->encoding.reverse_bytes == zuv_option_yes) != (std::endian::native == std::endian::big);
}

// ------------------------------------------------------------ reading

// Decodes codes of `bits` bits until len samples or the end of the data.
template <int (*decode)(int, int, g72x_state*)>
size_t decode_codes(zuv_format_t* ft, au_priv_t& p, unsigned bits, zuv_sample_t* buf, size_t len)
{
    uint8_t bytes[4096];
    const uint32_t mask = (1u << bits) - 1;
    size_t done = 0;
    while (done < len) {
        // Only the bytes these samples need, so nothing is read ahead.
        const zuv_uint64_t bits_needed = zuv_uint64_t(len - done) * bits;
        const zuv_uint64_t bytes_needed = bits_needed > p.in_bits ? (bits_needed - p.in_bits + 7) / 8 : 0;
        const size_t want = size_t(std::min<zuv_uint64_t>(bytes_needed, sizeof bytes));
        const size_t got = want ? kwo_read_b_buf(ft, bytes, want) : 0;
        for (size_t k = 0; k < got; ++k) {
            p.in_buffer |= uint32_t(bytes[k]) << p.in_bits;
            p.in_bits += 8;
            while (p.in_bits >= bits && done < len) {
                const int code = int(p.in_buffer & mask);
                p.in_buffer >>= bits;
                p.in_bits -= bits;
                const int value = decode(code, KWO_G72X_LINEAR, &p.state);
                const int clamped = std::clamp(value, -32768, 32767);
                ft->clips += clamped != value;
                buf[done++] = ZUV_SIGNED_TO_SAMPLE(16, clamped);
            }
        }
        if (got < want || !want)
            break;
    }
    return done;
}

size_t dec_read(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    au_priv_t& p = kwo_priv<au_priv_t>(ft);
    const unsigned bits = ft->encoding.bits_per_sample;
    if (ft->encoding.encoding == ZUV_ENCODING_G721)
        return decode_codes<kwo_g721_decoder>(ft, p, bits, buf, len);
    if (bits == 3)
        return decode_codes<kwo_g723_24_decoder>(ft, p, bits, buf, len);
    return decode_codes<kwo_g723_40_decoder>(ft, p, bits, buf, len);
}

// The annotation: text up to its NUL, the rest of the area skipped.
int read_annotation(zuv_format_t* ft, zuv_uint64_t size)
{
    if (!kwo_fits_in_file(ft, size, 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "header size %llu is larger than the file",
                            (unsigned long long)(size + k_fixed_header));
    std::string text;
    bool ended = false;
    char chunk[4096];
    while (size) {
        const size_t want = size_t(std::min<zuv_uint64_t>(size, sizeof chunk));
        if (kwo_readbuf(ft, chunk, want) != want)
            return kwo_fail_eof(ft, ZUV_EHDR, "premature EOF in the header's annotation");
        if (!ended) {
            const char* nul = static_cast<const char*>(memchr(chunk, '\0', want));
            text.append(chunk, nul ? size_t(nul - chunk) : want);
            ended = nul != nullptr;
        }
        size -= want;
    }
    zuv_append_comments(&ft->oob.comments, text.c_str());
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    char magic[4];
    if (kwo_readchars(ft, magic, sizeof magic))
        return ZUV_EOF;
    const magic_t* found = nullptr;
    for (const magic_t& m : k_magics)
        if (!memcmp(m.bytes, magic, sizeof magic))
            found = &m;
    if (!found)
        return kwo_fail_eof(ft, ZUV_EHDR, "au: can't find Sun/NeXT/DEC identifier");
    kwo_report("found %s identifier", found->description);
    ft->encoding.reverse_bytes = reversal_for(found->big_endian);

    uint32_t header_size, data_size, code, rate, channels;
    if (kwo_readdw(ft, &header_size) || kwo_readdw(ft, &data_size) || kwo_readdw(ft, &code) ||
        kwo_readdw(ft, &rate) || kwo_readdw(ft, &channels))
        return ZUV_EOF;

    if (header_size < k_fixed_header)
        return kwo_fail_eof(ft, ZUV_EHDR, "header size %u is too small", unsigned(header_size));
    if (header_size > k_fixed_header && header_size < k_shortest_annotated_header)
        kwo_warn("header size %u is too small", unsigned(header_size));

    const coding_t* coding = coding_of_code(code);
    if (!coding)
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported encoding `%s' (%#x)", code_name(code), unsigned(code));

    if (header_size > k_fixed_header && read_annotation(ft, zuv_uint64_t(header_size) - k_fixed_header))
        return ZUV_EOF;

    const zuv_uint64_t samples = data_size == k_unknown_size ? 0 : kwo_samples_in_bytes(data_size, coding->bits);
    if (kwo_check_read_params(ft, channels, rate, coding->encoding, coding->bits, samples, zuv_true))
        return ZUV_EOF;

    if (is_g72x(ft->encoding.encoding)) {
        au_priv_t& p = kwo_priv<au_priv_t>(ft);
        kwo_g72x_init_state(&p.state);
        // The decoder's state depends on every code before: no seeking.
        ft->handler.seek = nullptr;
        ft->handler.read = dec_read;
    }
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------ writing

// Writes the header; the format layer runs it again at close when the
// length written differs from the one announced.
int startwrite(zuv_format_t* ft)
{
    char* joined = kwo_cat_comments(ft->oob.comments);
    const std::string text = joined;
    free(joined);
    const zuv_uint64_t text_area = (zuv_uint64_t(text.size()) + 1 + 3) / 4 * 4;
    const zuv_uint64_t header_size = k_fixed_header + text_area;
    if (header_size > 0xFFFFFFFFu)
        return kwo_fail_eof(ft, ZUV_EFMT, "comments too long for an AU header");

    // Written again at close, the header has the samples written; at the
    // start, the length announced (0 when unknown).
    au_priv_t& p = kwo_priv<au_priv_t>(ft);
    const bool rewriting = p.header_written;
    const zuv_uint64_t samples = rewriting ? ft->olength : ft->signal.length;
    const zuv_uint64_t bytes_per_sample = ft->encoding.bits_per_sample / 8;
    zuv_uint64_t data_size = samples * bytes_per_sample;
    if ((!rewriting && samples == 0) || (samples && data_size / samples != bytes_per_sample) ||
        data_size > 0xFFFFFFFFu)
        data_size = k_unknown_size;

    const bool big_endian = writes_big_endian(ft);
    const char* magic = big_endian ? ".snd" : "\0ds.";
    const double rate = std::clamp(ft->signal.rate + 0.5, 0.0, 4294967295.0);

    kwo_writebuf(ft, magic, 4);
    kwo_writedw(ft, unsigned(header_size));
    kwo_writedw(ft, unsigned(data_size));
    kwo_writedw(ft, code_of_encoding(ft->encoding.encoding, ft->encoding.bits_per_sample));
    kwo_writedw(ft, unsigned(rate));
    kwo_writedw(ft, ft->signal.channels);
    kwo_writebuf(ft, text.c_str(), text.size() + 1);
    kwo_padbytes(ft, size_t(text_area - text.size() - 1));
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write AU header");
    p.header_written = true;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_au_format_fn(void)
{
    static const char* const names[] = {"au", "snd", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_SIGN2, 8, 16, 24, 32, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "PCM file format used widely on Sun systems",
        .names = names,
        .flags = ZUV_FMT_REWIND | ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .priv_size = sizeof(au_priv_t),
    };
    return &handler;
}
