// The parsers of effect arguments: durations, positions, frequencies, notes.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::parse_effect_arguments(data, size);
}
