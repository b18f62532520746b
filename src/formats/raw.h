// The raw sample codec's converters and the record shared by the headerless
// file types.
#ifndef ZUV_RAW_H
#define ZUV_RAW_H

#include "zuv_i.h"

// One reader and one writer for each stored form. Readers return the number
// of whole values read; writers convert everything, count clips in
// ft->clips, and return the number of values written.
#define KWO_RAW_CONVERTERS(form)                                                     \
    size_t zuv_read_##form##_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len); \
    size_t zuv_write_##form##_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len);

KWO_RAW_CONVERTERS(sb)      // signed 8-bit
KWO_RAW_CONVERTERS(ub)      // unsigned 8-bit
KWO_RAW_CONVERTERS(ulawb)   // mu-law byte
KWO_RAW_CONVERTERS(alawb)   // A-law byte
KWO_RAW_CONVERTERS(sw)      // signed 16-bit
KWO_RAW_CONVERTERS(uw)      // unsigned 16-bit
KWO_RAW_CONVERTERS(s3)      // signed 24-bit
KWO_RAW_CONVERTERS(u3)      // unsigned 24-bit
KWO_RAW_CONVERTERS(sdw)     // signed 32-bit
KWO_RAW_CONVERTERS(udw)     // unsigned 32-bit
KWO_RAW_CONVERTERS(suf)     // 32-bit float
KWO_RAW_CONVERTERS(sudf)    // 64-bit float

#undef KWO_RAW_CONVERTERS

// Opens a headerless type that holds one encoding at one size (its only
// write format): 8000 Hz mono unless told otherwise, length from the file size.
int kwo_raw_variant_start(zuv_format_t* ft);

// Defines kwo_<type>_format_fn for such a type; the names follow, primary first.
#define KWO_RAW_VARIANT(type, type_flags, encoding, bits, ...)                           \
    const zuv_format_handler_t* kwo_##type##_format_fn(void)                            \
    {                                                                                  \
        static const char* const names[] = {__VA_ARGS__, nullptr};                     \
        static const unsigned write_formats[] = {encoding, bits, 0, 0};                \
        static const zuv_format_handler_t handler = {                                  \
            .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,                              \
            .description = "Raw audio",                                                \
            .names = names,                                                            \
            .flags = type_flags,                                                       \
            .startread = kwo_raw_variant_start,                                        \
            .read = kwo_rawread,                                                       \
            .startwrite = kwo_raw_variant_start,                                       \
            .write = kwo_rawwrite,                                                     \
            .write_formats = write_formats,                                            \
        };                                                                             \
        return &handler;                                                               \
    }

#endif
