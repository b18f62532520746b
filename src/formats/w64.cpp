// Sound Forge Wave64 files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Passes the static handler and both tables to the libsndfile helper, whose result is returned;
// being static, they outlive the call.
const zuv_format_handler_t* kwo_w64_format_fn(void)
{
    static const char* const names[] = {"w64", nullptr};
    // Each group is an encoding, its sizes in bits and a 0.
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 24, 32, 0,
        ZUV_ENCODING_UNSIGNED, 8, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_IMA_ADPCM, 4, 0,
        ZUV_ENCODING_MS_ADPCM, 4, 0,
        ZUV_ENCODING_GSM, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Sound Forge Audio Format", names, write_formats);
}
