// Ensoniq PARIS files in big-endian order, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Hands the shared libsndfile layer a static handler, which outlives the call, with signed 24, 16
// and 8-bit samples as the writable forms.
const zuv_format_handler_t* kwo_paf_format_fn(void)
{
    static const char* const names[] = {"paf", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 24, 16, 8, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Ensoniq PARIS digitial audio editing system (big endian)", names, write_formats);
}
