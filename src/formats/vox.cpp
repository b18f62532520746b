// Headerless OKI/Dialogic ADPCM: 4-bit codes, two to a byte, high nibble first.
#include "codecs/adpcms.h"

namespace {

// Connects a format handler to the shared ADPCM codec: the entry points pass on the adpcm_io_t
// held in the format's private storage, and one start function serves both reading and writing.
adpcm_io_t* state(zuv_format_t* ft)
{
    return &kwo_priv<adpcm_io_t>(ft);
}

int kwo_vox_start(zuv_format_t* ft)
{
    return kwo_adpcm_oki_start(ft, state(ft));
}

}  // namespace

size_t kwo_vox_read(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    return kwo_adpcm_read(ft, state(ft), buf, len);
}

size_t kwo_vox_write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    return kwo_adpcm_write(ft, state(ft), buf, len);
}

int kwo_vox_stopread(zuv_format_t* ft)
{
    return kwo_adpcm_stopread(ft, state(ft));
}

int kwo_vox_stopwrite(zuv_format_t* ft)
{
    return kwo_adpcm_stopwrite(ft, state(ft));
}

int kwo_vox_seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    // The position moves first and the flag is cleared only on success, so a failed seek leaves
    // the codec state as it was.
    const int result = kwo_rawseek(ft, offset);
    if (result == ZUV_SUCCESS)
        state(ft)->store.flag = 0;
    return result;
}

const zuv_format_handler_t* kwo_vox_format_fn(void)
{
    static const char* const names[] = {"vox", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_OKI_ADPCM, 4, 0, 0};
    // priv_size has to match the type that state() fetches, or the codec would run past its
    // storage.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Raw OKI/Dialogic ADPCM",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = kwo_vox_start,
        .read = kwo_vox_read,
        .stopread = kwo_vox_stopread,
        .startwrite = kwo_vox_start,
        .write = kwo_vox_write,
        .stopwrite = kwo_vox_stopwrite,
        .seek = kwo_vox_seek,
        .write_formats = write_formats,
        .priv_size = sizeof(adpcm_io_t),
    };
    return &handler;
}
