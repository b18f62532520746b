// Headerless unsigned 8-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(u1, 0, ZUV_ENCODING_UNSIGNED, 8, "u1", "u8", "ub", "sou", "fssd")
