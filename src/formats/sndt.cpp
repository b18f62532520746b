// SoundTool files: a 124-byte little-endian header (identifier, sample
// count, rate, a 96-byte text), then unsigned 8-bit mono samples. The count
// is rewritten at close.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char k_identifier[] = "SOUND\x1a";
constexpr size_t k_identifier_bytes = 6;
constexpr size_t k_text_bytes = 96;

// Private state that lets write_header serve both as the first write and as the rewrite at close.
struct sndt_priv_t {
    bool header_written;  // the next header written is the rewrite at close
};

// Reads 6 + 10 + 4 + 2 + 6 + 96 = 124 bytes, which leaves the stream at the first sample. The 10
// skipped bytes hold the first copy of the count, and the second copy is the one used.
int startread(zuv_format_t* ft)
{
    char id[k_identifier_bytes];
    uint32_t count;
    uint16_t rate;
    // The extra zero byte ends the string even when the file fills the whole text field.
    char text[k_text_bytes + 1] = {};
    if (kwo_readchars(ft, id, sizeof id) || kwo_skipbytes(ft, 10) || kwo_readdw(ft, &count) ||
        kwo_readw(ft, &rate) || kwo_skipbytes(ft, 6) || kwo_readchars(ft, text, k_text_bytes))
        return ZUV_EOF;
    if (memcmp(id, k_identifier, k_identifier_bytes))
        return kwo_fail_eof(ft, ZUV_EHDR, "soundtool: can't find SoundTool identifier");
    // Added after the identifier check, so a rejected file leaves no comment behind.
    zuv_append_comments(&ft->oob.comments, text);
    return kwo_check_read_params(ft, 1, rate, ZUV_ENCODING_UNSIGNED, 8, count, zuv_true);
}

int write_header(zuv_format_t* ft)
{
    sndt_priv_t& p = kwo_priv<sndt_priv_t>(ft);
    // The first pass can use just the length announced for the signal; the rewrite uses the count
    // of samples written.
    const zuv_uint64_t length = p.header_written ? ft->olength : ft->signal.length;
    p.header_written = true;
    char text[k_text_bytes] = {};
    // The joined string belongs to this function and must be freed. Without comments the field
    // stays zero, and a longer text is cut to 95 bytes so that a final zero remains.
    if (char* joined = kwo_cat_comments(ft->oob.comments)) {
        strncpy(text, joined, k_text_bytes - 1);
        free(joined);
    }
    const unsigned count = unsigned(length & 0xFFFFFFFF);
    const double rate = std::min(std::floor(ft->signal.rate + 0.5), 65535.0);
    // The results of these writes are not tested one by one; the kwo_error call after them catches
    // a failure. The order and widths must add up to startread's 124 bytes.
    kwo_writebuf(ft, k_identifier, k_identifier_bytes);
    kwo_writew(ft, 0);
    kwo_writedw(ft, count);
    kwo_writedw(ft, 0);
    kwo_writedw(ft, count);
    kwo_writew(ft, unsigned(rate));
    kwo_writew(ft, 0);
    kwo_writew(ft, 10);
    kwo_writew(ft, 4);
    kwo_writebuf(ft, text, sizeof text);
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write SoundTool header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_soundtool_format_fn(void)
{
    static const char* const names[] = {"sndt", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_UNSIGNED, 8, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "8-bit linear audio with a text header, of an early-1990s sound program",
        .names = names,
        .flags = ZUV_FMT_REWIND | ZUV_FMT_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = write_header,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .priv_size = sizeof(sndt_priv_t),
    };
    return &handler;
}
