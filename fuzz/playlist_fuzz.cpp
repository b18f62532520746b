// Playlists, read as m3u and as pls.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return zuv_fuzz::read_playlist(data, size);
}
