// Headerless IMA ADPCM: one continuous stream of 4-bit codes, no blocks.
#include "codecs/adpcms.h"

namespace {

// Handles bare IMA ADPCM by borrowing the vox read, write, seek and stop functions and replacing
// only the start. One start function serves both directions, passing the adpcm_io_t in the
// handler's private area, which priv_size reserves, to the shared IMA setup before samples move.
int kwo_ima_start(zuv_format_t* ft)
{
    return kwo_adpcm_ima_start(ft, &kwo_priv<adpcm_io_t>(ft));
}

}  // namespace

const zuv_format_handler_t* kwo_ima_format_fn(void)
{
    static const char* const names[] = {"ima", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_IMA_ADPCM, 4, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Raw IMA ADPCM",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = kwo_ima_start,
        .read = kwo_vox_read,
        .stopread = kwo_vox_stopread,
        .startwrite = kwo_ima_start,
        .write = kwo_vox_write,
        .stopwrite = kwo_vox_stopwrite,
        .seek = kwo_vox_seek,
        .write_formats = write_formats,
        .priv_size = sizeof(adpcm_io_t),
    };
    return &handler;
}
