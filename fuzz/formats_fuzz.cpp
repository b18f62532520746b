// Every file reader, through memory and through a file, forced and detected.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::read_formats(data, size);
}
