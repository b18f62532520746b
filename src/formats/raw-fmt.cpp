// Headerless samples of any plain encoding and size: everything comes from
// the user's options except the length, which is the file's size.
#include "formats/raw.h"

namespace {

int start(zuv_format_t* ft)
{
    return kwo_rawstart(ft, zuv_false, zuv_false, zuv_true, ZUV_ENCODING_UNKNOWN, 0);
}

}  // namespace

const zuv_format_handler_t* kwo_raw_format_fn(void)
{
    static const char* const names[] = {"raw", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2,    32, 24, 16, 8, 0,
        ZUV_ENCODING_UNSIGNED, 32, 24, 16, 8, 0,
        ZUV_ENCODING_ULAW,     8,  0,
        ZUV_ENCODING_ALAW,     8,  0,
        ZUV_ENCODING_FLOAT,    64, 32, 0,
        0,
    };
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Raw PCM, mu-law, or A-law",
        .names = names,
        .startread = start,
        .read = kwo_rawread,
        .startwrite = start,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}
