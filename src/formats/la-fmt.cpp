// Headerless A-law bytes with the bits of each byte in reverse order.
#include "formats/raw.h"

KWO_RAW_VARIANT(la, ZUV_FMT_BIT_REV, ZUV_ENCODING_ALAW, 8, "la")
