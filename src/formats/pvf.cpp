// Portable Voice Format files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Passes libsndfile's shared setup a static handler that outlives the call, offering signed 32, 16
// and 8-bit samples for writing.
const zuv_format_handler_t* kwo_pvf_format_fn(void)
{
    static const char* const names[] = {"pvf", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 32, 16, 8, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Portable Voice Format", names, write_formats);
}
