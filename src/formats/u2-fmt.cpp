// Headerless unsigned 16-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(u2, 0, ZUV_ENCODING_UNSIGNED, 16, "u2", "u16", "uw")
