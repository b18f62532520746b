// Headerless signed 32-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(s4, 0, ZUV_ENCODING_SIGN2, 32, "s4", "s32", "sl")
