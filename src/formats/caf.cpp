// Core Audio Format (CAF) files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Builds the handler through the sndfile helper; the handler object, names and encoding list
// passed to it are static, so pointers to them outlive the call.
const zuv_format_handler_t* kwo_caf_format_fn(void)
{
    static const char* const names[] = {"caf", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 24, 32, 8, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Apples's Core Audio Format", names, write_formats);
}
