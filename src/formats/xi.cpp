// Fasttracker 2 instrument files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Offers 16-bit and 8-bit DPCM for writing; the handler is static because the sndfile helper gets
// its address to work on.
const zuv_format_handler_t* kwo_xi_format_fn(void)
{
    static const char* const names[] = {"xi", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_DPCM, 16, 8, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Fasttracker 2", names, write_formats);
}
