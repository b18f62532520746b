// Sound Designer II files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Gets its handler from the shared libsndfile helper, which is given static storage, one name and
// signed 24, 16 or 8-bit output.
const zuv_format_handler_t* kwo_sd2_format_fn(void)
{
    static const char* const names[] = {"sd2", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 24, 16, 8, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Sound Designer II", names, write_formats);
}
