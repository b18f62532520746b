// Headerless signed 16-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(s2, 0, ZUV_ENCODING_SIGN2, 16, "s2", "s16", "sw")
