// Red Book audio as written to a compact disc: no header, 16-bit big-endian
// stereo at 44100 Hz, padded at the end to a whole 2352-byte sector.
#include "zuv_i.h"

#include <cerrno>

namespace {

// Passes samples through the raw codec with fixed parameters, as there is no header to read them
// from, and adds silence at close. With 2 channels of 2 bytes, 588 frames make the 2352 bytes of a
// sector.
constexpr zuv_uint64_t k_frames_per_sector = 588;

int startread(zuv_format_t* ft)
{
    return kwo_check_read_params(ft, 2, 44100, ZUV_ENCODING_SIGN2, 16, 0, zuv_true);
}

int stopwrite(zuv_format_t* ft)
{
    const zuv_uint64_t sector = k_frames_per_sector * ft->signal.channels;
    // Counted in samples, 1176 to a stereo sector: after 3000 samples, 648 lie in the last sector
    // and 528 are missing. The outer remainder turns a full 1176 into 0, so a length already on a
    // sector boundary gets no extra sector.
    zuv_uint64_t padding = (sector - ft->olength % sector) % sector;
    static const zuv_sample_t zeros[1024] = {};
    while (padding) {
        const size_t n = size_t(padding < 1024 ? padding : 1024);
        if (kwo_rawwrite(ft, zeros, n) != n)
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't pad the last sector");
        padding -= n;
    }
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_cdr_format_fn(void)
{
    static const char* const names[] = {"cdda", "cdr", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 16, 0, 0};
    static const zuv_rate_t write_rates[] = {44100, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Red Book Compact Disc Digital Audio",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_STEREO,
        .startread = startread,
        .read = kwo_rawread,
        .write = kwo_rawwrite,
        .stopwrite = stopwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .write_rates = write_rates,
    };
    return &handler;
}
