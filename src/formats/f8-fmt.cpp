// Headerless 64-bit floating-point samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(f8, 0, ZUV_ENCODING_FLOAT, 64, "f8", "f64")
