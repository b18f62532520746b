// The native format: internal samples unchanged behind a small header that
// keeps the exact rate, the channel count, the length and the comments.
#include "formats/raw.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t magic_value()
{
    // The bytes ".ZuV" as a value in this machine's (little-endian) order.
    return (uint32_t)'.' | (uint32_t)'Z' << 8 | (uint32_t)'u' << 16 | (uint32_t)'V' << 24;
}

constexpr uint32_t swapped(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

constexpr zuv_uint64_t fixed_header_bytes = 28;  // header bytes after the magic, without comments

int fail_header(zuv_format_t* ft, const char* text)
{
    return kwo_fail_eof(ft, ZUV_EHDR, "%s", text);
}

// Reads the comment text piece by piece, so that memory follows the bytes
// that really arrive rather than the size the header claims.
bool read_comments(zuv_format_t* ft, size_t size, std::string* text)
{
    char chunk[65536];
    while (text->size() < size) {
        const size_t want = std::min(sizeof chunk, size - text->size());
        if (kwo_readchars(ft, chunk, want))
            return false;
        text->append(chunk, want);
    }
    return true;
}

int startread(zuv_format_t* ft)
{
    uint32_t magic;
    if (kwo_readdw(ft, &magic))
        return ZUV_EOF;
    if (magic != magic_value()) {
        if (magic != swapped(magic_value()))
            return fail_header(ft, "can't find zuv file format identifier");
        ft->encoding.reverse_bytes = ft->encoding.reverse_bytes ? zuv_option_no : zuv_option_yes;
        kwo_report("file is opposite endian");
    }

    uint32_t header_size, channels, comments_size;
    uint64_t num_samples;
    double rate;
    if (kwo_readdw(ft, &header_size) || kwo_readqw(ft, &num_samples) || kwo_readdf(ft, &rate) ||
        kwo_readdw(ft, &channels) || kwo_readdw(ft, &comments_size))
        return ZUV_EOF;

    // Sums in 64 bits, so that no size field can wrap around the checks; the
    // rest of the header (comments and padding) must lie within the file.
    if (((zuv_uint64_t)header_size + 4) % 8 ||
        header_size < (zuv_uint64_t)comments_size + fixed_header_bytes || channels > 65535 ||
        !kwo_fits_in_file(ft, header_size - fixed_header_bytes, 1))
        return fail_header(ft, "invalid zuv file format header");

    if (comments_size) {
        std::string text;
        if (!read_comments(ft, comments_size, &text))
            return ZUV_EOF;
        zuv_append_comments(&ft->oob.comments, text.c_str());
    }
    kwo_seeki(ft, (int64_t)(header_size - comments_size - fixed_header_bytes), SEEK_CUR);
    return kwo_check_read_params(ft, channels, rate, ZUV_ENCODING_SIGN2, 32, num_samples, zuv_true);
}

int write_header(zuv_format_t* ft)
{
    char* text = kwo_cat_comments(ft->oob.comments);
    const size_t comments_size = strlen(text);
    const size_t padded = (comments_size + 7) & ~(size_t)7;
    const zuv_uint64_t count = ft->olength ? ft->olength : ft->signal.length;
    const bool failed = kwo_writedw(ft, magic_value()) ||
                        kwo_writedw(ft, (unsigned)(fixed_header_bytes + padded)) ||
                        kwo_writeqw(ft, count) || kwo_writedf(ft, ft->signal.rate) ||
                        kwo_writedw(ft, ft->signal.channels) || kwo_writedw(ft, (unsigned)comments_size) ||
                        kwo_writebuf(ft, text, comments_size) != comments_size ||
                        kwo_padbytes(ft, padded - comments_size);
    free(text);
    return failed ? ZUV_EOF : ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_zuv_format_fn(void)
{
    static const char* const names[] = {"zuv", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 32, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "ZuV native intermediate format",
        .names = names,
        .flags = ZUV_FMT_REWIND,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = write_header,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}
