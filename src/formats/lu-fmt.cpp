// Headerless mu-law bytes with the bits of each byte in reverse order.
#include "formats/raw.h"

KWO_RAW_VARIANT(lu, ZUV_FMT_BIT_REV, ZUV_ENCODING_ULAW, 8, "lu")
