// Sounder files: an 8-byte little-endian header (type 0, rate, two fixed
// words), then unsigned 8-bit mono samples.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// Reads the fields in file order. The last four bytes are skipped unread, and a nonzero type word
// rejects the file. The header has no sample count, so 0 goes in as the length.
int startread(zuv_format_t* ft)
{
    uint16_t type, rate;
    if (kwo_readw(ft, &type) || kwo_readw(ft, &rate) || kwo_skipbytes(ft, 4))
        return ZUV_EOF;
    if (type)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid Sounder header");
    return kwo_check_read_params(ft, 1, rate, ZUV_ENCODING_UNSIGNED, 8, 0, zuv_true);
}

int startwrite(zuv_format_t* ft)
{
    // The rate field has 16 bits, so the rate is rounded to the nearest integer and capped:
    // 11025.4 is stored as 11025 and 96000 as 65535.
    const double rate = std::min(std::floor(ft->signal.rate + 0.5), 65535.0);
    // Four 2-byte words make up the 8 bytes startread consumes. If the failed write left errno at
    // 0, ZUV_EOF is reported instead.
    if (kwo_writew(ft, 0) || kwo_writew(ft, unsigned(rate)) || kwo_writew(ft, 10) || kwo_writew(ft, 4))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write Sounder header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_sounder_format_fn(void)
{
    static const char* const names[] = {"sndr", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_UNSIGNED, 8, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "8-bit linear audio of an early-1990s sound program",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}
