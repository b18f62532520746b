// Headerless unsigned 32-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(u4, 0, ZUV_ENCODING_UNSIGNED, 32, "u4", "u32")
