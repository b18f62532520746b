// Headerless mu-law bytes.
#include "formats/raw.h"

KWO_RAW_VARIANT(ul, 0, ZUV_ENCODING_ULAW, 8, "ul")
