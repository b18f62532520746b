// The library's source effect: reads an already open input stream.
#include "zuv_i.h"

namespace {

// Feeds a chain from a stream that was opened elsewhere: getopts stores its pointer, and drain
// reads from it until a read brings nothing.
struct input_priv_t {
    zuv_format_t* file;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    if (argc != 2 || !argv[1])
        return ZUV_EOF;
    // The argument slot carries the stream's address, not text, so it must point to a live stream
    // for as long as drain may run.
    zuv_format_t* file = reinterpret_cast<zuv_format_t*>(argv[1]);
    if (file->mode != 'r')
        return ZUV_EOF;
    kwo_priv<input_priv_t>(effp).file = file;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    zuv_format_t* file = kwo_priv<input_priv_t>(effp).file;
    // An unset channel count is taken as 1 to avoid a remainder by zero.
    const unsigned channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    *osamp -= *osamp % channels;
    *osamp = zuv_read(file, obuf, *osamp);
    // An empty read is an error only if the stream recorded one.
    if (!*osamp && file->zuv_errno)
        kwo_effect_fail(effp)("%s: %s", file->filename, file->zuv_errstr);
    return *osamp ? ZUV_SUCCESS : ZUV_EOF;
}

}  // namespace

const zuv_effect_handler_t* kwo_input_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "input",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_INTERNAL,
        .getopts = getopts,
        .drain = drain,
        .priv_size = sizeof(input_priv_t),
    };
    return &handler;
}
