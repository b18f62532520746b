// Headerless signed 8-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(s1, 0, ZUV_ENCODING_SIGN2, 8, "s1", "s8", "sb")
