// Headerless telephony audio: 8000 Hz mono, 16-bit signed little-endian.
#include "formats/raw.h"

namespace {

// The values are fixed; the length stays unknown, as nothing states it.
int startread(zuv_format_t* ft)
{
    return kwo_check_read_params(ft, 1, 8000, ZUV_ENCODING_SIGN2, 16, 0, zuv_false);
}

}  // namespace

// Writing needs no start: opening the output has already settled the one
// encoding, rate and channel count the type can hold.
const zuv_format_handler_t* kwo_sln_format_fn(void)
{
    static const char* const names[] = {"sln", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 16, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Asterisk PBX headerless format",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .write_rates = write_rates,
    };
    return &handler;
}
