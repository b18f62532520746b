// The library's sink effect: writes to an already open output stream.
#include "zuv_i.h"

namespace {

struct output_priv_t {
    // Borrowed from the caller: this effect does not open it, and no handler set below closes it.
    zuv_format_t* file;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    if (argc != 2 || !argv[1])
        return ZUV_EOF;
    // The argument is not text but the address of an open stream passed as a char pointer.
    zuv_format_t* file = reinterpret_cast<zuv_format_t*>(argv[1]);
    if (file->mode != 'w')
        return ZUV_EOF;
    kwo_priv<output_priv_t>(effp).file = file;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp, size_t* osamp)
{
    zuv_format_t* file = kwo_priv<output_priv_t>(effp).file;
    // A sink hands nothing on, so *osamp becomes 0. All input must be written at once; a short
    // write ends the effect with the stream's own error text.
    const size_t written = zuv_write(file, ibuf, *isamp);
    *osamp = 0;
    if (written != *isamp) {
        kwo_effect_fail(effp)("%s: %s", file->filename, file->zuv_errstr);
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_output_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "output",
        .flags = ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_INTERNAL,
        .getopts = getopts,
        .flow = flow,
        .priv_size = sizeof(output_priv_t),
    };
    return &handler;
}
