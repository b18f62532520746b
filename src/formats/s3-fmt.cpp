// Headerless signed 24-bit samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(s3, 0, ZUV_ENCODING_SIGN2, 24, "s3", "s24")
