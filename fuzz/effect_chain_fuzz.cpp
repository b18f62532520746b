// Each effect run in a chain with small buffers and many channels.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::run_effect_chain(data, size);
}
