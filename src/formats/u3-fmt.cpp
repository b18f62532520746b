// Headerless unsigned 24-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(u3, 0, ZUV_ENCODING_UNSIGNED, 24, "u3", "u24")
