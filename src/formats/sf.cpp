// IRCAM (Berkeley/IRCAM/CARL) sound files: a 1024-byte header whose magic
// number also tells the byte order, with the rate, channels, an encoding
// code and tagged blocks (code 2: comment text), then plain samples.
#include "zuv_i.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Handles the fixed-size header itself and leaves the samples to the raw codec. On reading, the
// magic settles the byte order first, then the encoding code is looked up, the tagged blocks are
// walked up to the end block, and the rest of the header is skipped so that the samples come next.
// On writing, the same two tables serve in the other direction, and text plus padding bring the
// header to its full size.
constexpr zuv_uint64_t k_header_bytes = 1024;
constexpr uint16_t k_comment_block = 2;
constexpr uint16_t k_end_block = 0;

struct magic_t {
    uint8_t bytes[4];
    bool big_endian;
    const char* description;
};

// startwrite picks rows 0 and 2 by index, as its little-endian and big-endian magic, so those two
// must keep their places. startread compares the bytes in file order, before any byte order is
// known.
const magic_t k_magics[] = {
    {{0x64, 0xA3, 0x01, 0x00}, false, "little-endian VAX (native)"},
    {{0x00, 0x01, 0xA3, 0x64}, true, "big-endian VAX"},
    {{0x64, 0xA3, 0x02, 0x00}, true, "big-endian Sun (native)"},
    {{0x00, 0x02, 0xA3, 0x64}, false, "little-endian Sun"},
    {{0x64, 0xA3, 0x03, 0x00}, false, "little-endian MIPS (DEC)"},
    {{0x00, 0x03, 0xA3, 0x64}, true, "big-endian MIPS (SGI)"},
    {{0x64, 0xA3, 0x04, 0x00}, true, "big-endian NeXT"},
};

struct coding_t {
    uint32_t code;
    zuv_encoding_t encoding;
    unsigned bits;
};

const coding_t k_codings[] = {
    {1, ZUV_ENCODING_SIGN2, 8},        {2, ZUV_ENCODING_SIGN2, 16},      {3, ZUV_ENCODING_SIGN2, 24},
    {0x40004, ZUV_ENCODING_SIGN2, 32}, {4, ZUV_ENCODING_FLOAT, 32},      {8, ZUV_ENCODING_FLOAT, 64},
    {0x10001, ZUV_ENCODING_ALAW, 8},   {0x20001, ZUV_ENCODING_ULAW, 8},
};

constexpr bool k_machine_big_endian = std::endian::native == std::endian::big;

int startread(zuv_format_t* ft)
{
    uint8_t magic[4];
    if (kwo_readbuf(ft, magic, 4) != 4)
        return kwo_fail_eof(ft, ZUV_EHDR, "sf: can't find IRCAM identifier");
    const magic_t* found = nullptr;
    for (const magic_t& m : k_magics)
        if (!memcmp(m.bytes, magic, 4)) {
            found = &m;
            break;
        }
    if (!found)
        return kwo_fail_eof(ft, ZUV_EHDR, "sf: can't find IRCAM identifier");
    kwo_report("found %s identifier", found->description);
    // This comes before the rate, channels and code are read, so the file's byte order is already
    // on ft for them. A big-endian file on a little-endian machine gives yes.
    ft->encoding.reverse_bytes = found->big_endian != k_machine_big_endian ? zuv_option_yes : zuv_option_no;

    float rate;
    uint32_t channels, code;
    if (kwo_readf(ft, &rate) || kwo_readdw(ft, &channels) || kwo_readdw(ft, &code))
        return ZUV_EOF;
    const coding_t* coding = nullptr;
    for (const coding_t& c : k_codings)
        if (c.code == code)
            coding = &c;
    if (!coding)
        return kwo_fail_eof(ft, ZUV_EFMT, "sf: unsupported encoding %#x)", unsigned(code));

    for (;;) {
        uint16_t block, size;
        if (kwo_readw(ft, &block) || kwo_readw(ft, &size))
            return ZUV_EOF;
        if (block == k_comment_block) {
            // The size is a 16-bit field, at most 65535, so the text and its closing zero fit for
            // any value the file gives.
            char text[65536];
            if (kwo_readchars(ft, text, size))
                return ZUV_EOF;
            text[size] = '\0';
            zuv_append_comments(&ft->oob.comments, text);
        } else if (kwo_skipbytes(ft, size)) {
            return ZUV_EOF;
        }
        // This must stay ahead of the end-block test: once the loop ends, the position is known to
        // be at most 1024, and the subtraction below cannot wrap around.
        if (kwo_tell(ft) > k_header_bytes)
            return kwo_fail_eof(ft, ZUV_EHDR, "sf: header blocks run past the 1024-byte header");
        if (block == k_end_block)
            break;
    }
    const zuv_uint64_t position = kwo_tell(ft);
    if (kwo_skipbytes(ft, size_t(k_header_bytes - position)))
        return ZUV_EOF;
    return kwo_check_read_params(ft, channels, rate, coding->encoding, coding->bits, 0, zuv_true);
}

// Returns 0, which is no row's code, when nothing matches. Each pair offered in write_formats
// below has a row in k_codings, so a new one needs a row there too.
uint32_t code_for(const zuv_encodinginfo_t& e)
{
    for (const coding_t& c : k_codings)
        if (c.encoding == e.encoding && c.bits == e.bits_per_sample)
            return c.code;
    return 0;
}

int startwrite(zuv_format_t* ft)
{
    const bool big = (ft->encoding.reverse_bytes == zuv_option_yes) != k_machine_big_endian;
    const magic_t& magic = k_magics[big ? 2 : 0];
    char* joined = kwo_cat_comments(ft->oob.comments);
    const size_t length = joined ? strlen(joined) : 0;
    // Rounds the text and its closing zero up to a multiple of 4: length 3 gives 4, length 5 gives
    // 8, and no text gives 4. The cap of 1000 leaves four bytes of the header after the block, the
    // room an end block's code and size take.
    const unsigned size_field = length > 997 ? 1000 : unsigned(std::max<size_t>(4, (length + 4) & ~size_t(3)));
    const size_t text_bytes = std::min<size_t>(length + 1, 999);

    kwo_writebuf(ft, magic.bytes, 4);
    kwo_writef(ft, ft->signal.rate);
    kwo_writedw(ft, ft->signal.channels);
    kwo_writedw(ft, code_for(ft->encoding));
    kwo_writew(ft, k_comment_block);
    kwo_writew(ft, size_field);
    if (joined)
        kwo_writebuf(ft, joined, text_bytes);
    else
        kwo_padbytes(ft, 1);
    free(joined);
    // The fields so far take 20 bytes, so text and padding share the other 1004. Without comments,
    // text_bytes is 1, matching the single byte padded above.
    kwo_padbytes(ft, 1004 - text_bytes);
    // The writes above are not checked one by one; this test stands for them all.
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "sf: can't write header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_sf_format_fn(void)
{
    static const char* const names[] = {"sf", "ircam", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_SIGN2, 8, 16, 24, 32, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Institut de Recherche et Coordination Acoustique/Musique",
        .names = names,
        .flags = ZUV_FMT_ENDIAN,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}
