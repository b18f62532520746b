// Headerless 32-bit floating-point samples.
#include "formats/raw.h"

KWO_RAW_VARIANT(f4, 0, ZUV_ENCODING_FLOAT, 32, "f4", "f32")
