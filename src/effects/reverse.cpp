// reverse: plays each channel backwards. The audio goes to a temporary file
// and is read back from its end one block at a time, so memory stays flat.
// One instance handles all channels, frame by frame, so that however many
// channels there are they need only one file.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>

namespace {

struct reverse_priv_t {
    zuv_uint64_t pos;  // samples still to output, from the file's start
    bool draining;
    FILE* tmp_file;
};

int start(zuv_effect_t* effp)
{
    reverse_priv_t& p = kwo_priv<reverse_priv_t>(effp);
    effp->flows = 1;
    p.pos = 0;
    p.draining = false;
    p.tmp_file = kwo_tmpfile();
    if (!p.tmp_file) {
        kwo_effect_fail(effp)("can't create temporary file: %s", strerror(errno));
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp,
         size_t* osamp)
{
    reverse_priv_t& p = kwo_priv<reverse_priv_t>(effp);
    *osamp = 0;
    if (*isamp && fwrite(ibuf, sizeof *ibuf, *isamp, p.tmp_file) != *isamp) {
        kwo_effect_fail(effp)("error writing temporary file: %s", strerror(errno));
        *isamp = 0;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Takes the size of what was written; false (reported) when it is no whole
// number of samples.
bool begin_draining(zuv_effect_t* effp, reverse_priv_t& p)
{
    p.draining = true;
    if (fflush(p.tmp_file) != 0 || fseeko(p.tmp_file, 0, SEEK_END) != 0) {
        kwo_effect_fail(effp)("error writing temporary file: %s", strerror(errno));
        return false;
    }
    const off_t size = ftello(p.tmp_file);
    const off_t frame_size = static_cast<off_t>(sizeof(zuv_sample_t) * effp->in_signal.channels);
    if (size < 0 || size % frame_size != 0) {
        kwo_effect_fail(effp)("temporary file has incorrect size");
        return false;
    }
    p.pos = static_cast<zuv_uint64_t>(size) / sizeof(zuv_sample_t);
    return true;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    reverse_priv_t& p = kwo_priv<reverse_priv_t>(effp);
    if (!p.draining && !begin_draining(effp, p)) {
        *osamp = 0;
        return ZUV_EOF;
    }
    const size_t channels = effp->in_signal.channels;
    const size_t n = static_cast<size_t>(std::min<zuv_uint64_t>(*osamp - *osamp % channels, p.pos));
    p.pos -= n;
    if (n && (fseeko(p.tmp_file, static_cast<off_t>(p.pos * sizeof(zuv_sample_t)), SEEK_SET) != 0 ||
              fread(obuf, sizeof *obuf, n, p.tmp_file) != n)) {
        kwo_effect_fail(effp)("error reading temporary file: %s",
                              ferror(p.tmp_file) ? strerror(errno) : "premature EOF");
        *osamp = 0;
        return ZUV_EOF;
    }
    // The frames in reverse order, each keeping its channels in order.
    std::reverse(obuf, obuf + n);
    if (channels > 1)
        for (size_t f = 0; f < n; f += channels)
            std::reverse(obuf + f, obuf + f + channels);
    *osamp = n;
    return p.pos == 0 ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    reverse_priv_t& p = kwo_priv<reverse_priv_t>(effp);
    if (p.tmp_file)
        fclose(p.tmp_file);
    p.tmp_file = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_reverse_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "reverse",
        .usage = nullptr,
        .flags = ZUV_EFFECT_NO_MODIFY,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(reverse_priv_t),
    };
    return &handler;
}
