// Headerless A-law bytes.
#include "formats/raw.h"

KWO_RAW_VARIANT(al, 0, ZUV_ENCODING_ALAW, 8, "al")
