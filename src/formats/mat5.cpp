// MATLAB level 5 (GNU Octave 2.1) data files, through libsndfile.
#include "zuv_i.h"

#include "formats/sndfile.h"

// Supplies only the name, description and encodings offered for writing; the shared libsndfile
// helper completes the static handler, which is therefore not const.
const zuv_format_handler_t* kwo_mat5_format_fn(void)
{
    static const char* const names[] = {"mat5", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 32, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        0};
    static zuv_format_handler_t handler;
    return kwo_sndfile_derived_handler(&handler, "Gnu Octave 2.1 format", names, write_formats);
}
