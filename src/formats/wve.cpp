// Psion 3 sound files: a 32-byte big-endian header (identifier, sample
// count, fixed bytes), then 8000 Hz mono A-law. The count is rewritten at close.
#include "zuv_i.h"

#include <cerrno>
#include <cstring>

namespace {

// Checks and writes the header itself and leaves the sample data to the shared raw routines named
// in the handler. startread passes the stored count on with the fixed mono 8-bit A-law parameters.
// write_header serves both the start of writing and the rewrite, and header_written tells the two
// passes apart.
constexpr char k_identifier[] = "ALawSoundFile**\0\x0f\x10";
// 15 printable characters and three binary bytes; the literal's own closing NUL is left out.
constexpr size_t k_identifier_bytes = 18;
constexpr uint8_t k_trailer[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

struct wve_priv_t {
    bool header_written;  // the next header written is the rewrite at close
};

int startread(zuv_format_t* ft)
{
    char id[k_identifier_bytes];
    uint32_t count;
    if (kwo_readchars(ft, id, sizeof id) || kwo_readdw(ft, &count) || kwo_skipbytes(ft, sizeof k_trailer))
        return ZUV_EOF;
    if (memcmp(id, k_identifier, k_identifier_bytes))
        return kwo_fail_eof(ft, ZUV_EHDR, "wve: can't find Psion identifier");
    return kwo_check_read_params(ft, 1, 8000, ZUV_ENCODING_ALAW, 8, count, zuv_true);
}

int write_header(zuv_format_t* ft)
{
    wve_priv_t& p = kwo_priv<wve_priv_t>(ft);
    // The first pass has just the expected length to go by; the rewrite takes the count in
    // olength.
    const zuv_uint64_t length = p.header_written ? ft->olength : ft->signal.length;
    p.header_written = true;
    kwo_writebuf(ft, k_identifier, k_identifier_bytes);
    // The field holds 32 bits, so a longer length is stored as 0 rather than cut to its low bits.
    kwo_writedw(ft, length > 0xFFFFFFFF ? 0 : unsigned(length));
    kwo_writebuf(ft, k_trailer, sizeof k_trailer);
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write Psion header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_wve_format_fn(void)
{
    static const char* const names[] = {"wve", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_ALAW, 8, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Psion 3 audio format",
        .names = names,
        .flags = ZUV_FMT_REWIND | ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = write_header,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(wve_priv_t),
    };
    return &handler;
}
