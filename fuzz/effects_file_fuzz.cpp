// Effects files: lines split into words, each effect given its arguments.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::read_effects_file(data, size);
}
