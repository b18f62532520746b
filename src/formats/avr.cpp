// Audio Visual Research files: a 128-byte big-endian header, then 8- or
// 16-bit samples, mono or stereo. The frame count is patched in at the end.
#include "zuv_i.h"

#include <cerrno>
#include <cmath>
#include <string_view>

namespace {

// Reads and writes the header here and leaves the samples to the raw codec. startwrite puts zeros
// in the size and loop end fields, write_samples counts what passes through, and stopwrite seeks
// back to fill both in. The offsets follow from the header layout: 4 magic bytes, 8 skipped bytes,
// five 16-bit words and the 32-bit rate put the size at 26, and the size and loop begin put the
// loop end at 34.
constexpr int64_t k_size_offset = 26;
constexpr int64_t k_loop_end_offset = 34;

struct avr_priv_t {
    zuv_uint64_t size;  // samples written
};

int startread(zuv_format_t* ft)
{
    // The fifth byte stays zero and ends the text for the string_view comparison.
    char magic[5] = {};
    uint16_t mono, rez, sign, loop, midi, reserved;
    uint32_t rate, size, loop_begin, loop_end;
    if (kwo_readchars(ft, magic, 4))
        return ZUV_EOF;
    if (std::string_view(magic) != "2BIT")
        return kwo_fail_eof(ft, ZUV_EHDR, "AVR: unknown header");
    if (kwo_skipbytes(ft, 8) || kwo_readw(ft, &mono) || kwo_readw(ft, &rez) || kwo_readw(ft, &sign) ||
        kwo_readw(ft, &loop) || kwo_readw(ft, &midi) || kwo_readdw(ft, &rate) || kwo_readdw(ft, &size) ||
        kwo_readdw(ft, &loop_begin) || kwo_readdw(ft, &loop_end) || kwo_readw(ft, &reserved) ||
        kwo_readw(ft, &reserved) || kwo_readw(ft, &reserved) || kwo_skipbytes(ft, 20 + 64))
        return ZUV_EOF;
    if (rez != 8 && rez != 16)
        return kwo_fail_eof(ft, ZUV_EFMT, "AVR: unsupported sample resolution");
    // Despite its name, the field is nonzero for stereo, and startwrite fills it in the same way.
    ft->signal.channels = mono ? 2 : 1;
    ft->encoding.bits_per_sample = rez;
    ft->encoding.encoding = sign ? ZUV_ENCODING_SIGN2 : ZUV_ENCODING_UNSIGNED;
    // Only the low 24 bits are taken as the rate: 0xFF00AC44 gives 0xAC44, which is 44100.
    ft->signal.rate = rate & 0x00FFFFFF;
    if (ft->signal.length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    ft->data_start = kwo_tell(ft);
    return kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
}

int startwrite(zuv_format_t* ft)
{
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    // stopwrite has to go back into the header, so output that can't seek is refused before the
    // header is written.
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "AVR: file is not seekable");
    if (kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0))
        return ZUV_EOF;
    const unsigned bits = ft->encoding.bits_per_sample;
    if (bits != 8 && bits != 16)
        return kwo_fail_eof(ft, ZUV_EFMT, "AVR: unsupported sample resolution");
    unsigned sign;
    if (ft->encoding.encoding == ZUV_ENCODING_SIGN2)
        sign = 0xFFFF;
    else if (ft->encoding.encoding == ZUV_ENCODING_UNSIGNED)
        sign = 0;
    else
        return kwo_fail_eof(ft, ZUV_EFMT, "AVR: unsupported encoding");

    kwo_writes(ft, "2BIT");
    kwo_padbytes(ft, 8);
    kwo_writew(ft, ft->signal.channels == 2 ? 0xFFFF : 0);
    kwo_writew(ft, bits);
    kwo_writew(ft, sign);
    kwo_writew(ft, 0xFFFF);  // loop
    kwo_writew(ft, 0xFFFF);  // midi
    // Rounds to the nearest whole rate, so 44099.6 is stored as 44100.
    kwo_writedw(ft, unsigned(std::floor(ft->signal.rate + 0.5)));
    kwo_writedw(ft, 0);  // size
    kwo_writedw(ft, 0);  // loop begin
    kwo_writedw(ft, 0);  // loop end
    // Three reserved words, then 20 and 64 bytes, take the header from 38 bytes to 128, where the
    // samples start.
    kwo_padbytes(ft, 6 + 20 + 64);
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "AVR: can't write header");
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    kwo_priv<avr_priv_t>(ft).size += len;
    return kwo_rawwrite(ft, buf, len);
}

int stopwrite(zuv_format_t* ft)
{
    // The count covers all channels, so 88200 stereo samples make 44100 frames. A count too large
    // for the 32-bit field is stored as its maximum instead of wrapping.
    const zuv_uint64_t frames = kwo_priv<avr_priv_t>(ft).size / ft->signal.channels;
    const unsigned field = unsigned(frames > 0xFFFFFFFF ? 0xFFFFFFFF : frames);
    // The loop begin stays 0, so giving both fields the frame count makes the loop span the whole
    // sound.
    if (kwo_seeki(ft, k_size_offset, SEEK_SET) || kwo_writedw(ft, field) ||
        kwo_seeki(ft, k_loop_end_offset, SEEK_SET) || kwo_writedw(ft, field))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "AVR: can't rewrite the frame count");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_avr_format_fn(void)
{
    static const char* const names[] = {"avr", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 8, 0,
        ZUV_ENCODING_UNSIGNED, 16, 8, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Audio Visual Research format; used on the Mac",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO | ZUV_FMT_STEREO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(avr_priv_t),
    };
    return &handler;
}
