// The option scanner, with option tables and arguments taken from the input.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::scan_options(data, size);
}
