// The file types that only libsndfile provides share the operations of the
// `sndfile` pseudo type, which take the container from the instance's type
// name. Each one's getter copies the pseudo type's record into its own and
// replaces what tells the type apart.
#ifndef ZUV_FORMATS_SNDFILE_H
#define ZUV_FORMATS_SNDFILE_H

#include "zuv_i.h"

inline const zuv_format_handler_t* kwo_sndfile_derived_handler(zuv_format_handler_t* record,
                                                               const char* description,
                                                               const char* const* names,
                                                               const unsigned* write_formats)
{
    *record = *kwo_sndfile_format_fn();
    record->description = description;
    record->names = names;
    record->write_formats = write_formats;
    record->write_rates = nullptr;
    return record;
}

#endif
