// delay: delays each channel by its own amount, padding the others at the
// end so that every channel keeps the same length.
#include "zuv_i.h"
#include "dsp/delay_line.h"

#include <cstdlib>
#include <cstring>

namespace {

struct delay_arg_t {
    char* str;
    zuv_uint64_t delay;  // frames, once started
};

struct delay_priv_t {
    size_t argc;
    delay_arg_t* args;         // shared by every channel's instance
    zuv_uint64_t* max_delay;   // shared by every channel's instance
    zuv_uint64_t delay;        // samples held so far
    zuv_uint64_t pre_pad, pad;
    size_t buffer_size;        // this channel's delay
    size_t buffer_capacity;    // grows while the line fills, up to buffer_size
    // buffer_size long once full; until then its storage holds what came, in
    // order from the start.
    delay_line_t<zuv_sample_t> line;
    bool drain_started;
};

int kill(zuv_effect_t* effp)
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    for (size_t i = 0; i < p.argc; ++i)
        free(p.args[i].str);
    free(p.args);
    free(p.max_delay);
    p.args = nullptr;
    p.max_delay = nullptr;
    p.argc = 0;
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    p.argc = static_cast<size_t>(argc - 1);
    p.args = kwo_valloc<delay_arg_t>(p.argc);
    p.max_delay = kwo_valloc<zuv_uint64_t>(1);
    for (size_t i = 0; i < p.argc; ++i) {
        p.args[i].str = kwo_strdup(argv[i + 1]);
        const char* next = kwo_parseposition(0, p.args[i].str, nullptr, 0, 0, '=');
        if (!next || *next)
            return kwo_usage(effp);
    }
    return ZUV_SUCCESS;
}

// On the first channel: every channel's delay, and the longest of them.
int resolve_delays(zuv_effect_t* effp, delay_priv_t& p)
{
    const unsigned channels = effp->in_signal.channels;
    if (p.argc > channels) {
        kwo_effect_fail(effp)("too few input channels");
        return ZUV_EOF;
    }
    const zuv_uint64_t in_length = effp->in_signal.length;
    const zuv_uint64_t frames = in_length != ZUV_UNKNOWN_LEN ? in_length / channels : ZUV_UNKNOWN_LEN;
    zuv_uint64_t last_seen = 0, max_delay = 0;
    for (size_t i = 0; i < p.argc; ++i) {
        zuv_uint64_t delay;
        if (!kwo_parseposition(effp->in_signal.rate, p.args[i].str, &delay, last_seen, frames, '=') ||
            delay == ZUV_UNKNOWN_LEN) {
            kwo_effect_fail(effp)("Position relative to end of audio specified, but audio length is unknown");
            return ZUV_EOF;
        }
        p.args[i].delay = last_seen = delay;
        if (delay > max_delay)
            max_delay = delay;
    }
    if (max_delay > SIZE_MAX / sizeof(zuv_sample_t)) {
        kwo_effect_fail(effp)("delay too long");
        return ZUV_EOF;
    }
    *p.max_delay = max_delay;
    if (max_delay == 0)
        return ZUV_EFFECT_NULL;
    const zuv_uint64_t added = max_delay * channels;
    const bool fits = added / channels == max_delay && in_length != ZUV_UNKNOWN_LEN &&
                      in_length < ZUV_UNKNOWN_LEN - added;
    effp->out_signal.length = fits ? in_length + added : ZUV_UNKNOWN_LEN;
    kwo_effect_debug(effp)("extending audio by %lu samples", (unsigned long)added);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    if (effp->flow == 0) {
        if (p.argc == 0)
            return ZUV_EFFECT_NULL;
        const int resolved = resolve_delays(effp, p);
        if (resolved != ZUV_SUCCESS)
            return resolved;
    }
    p.buffer_size = effp->flow < p.argc ? static_cast<size_t>(p.args[effp->flow].delay) : 0;
    p.delay = p.pre_pad = 0;
    p.pad = *p.max_delay - p.buffer_size;
    p.line.reset(nullptr, p.buffer_size);
    p.buffer_capacity = 0;
    p.drain_started = false;
    return ZUV_SUCCESS;
}

// Room for one more sample while the line fills. The line grows with what
// it is given, so that a long delay on a short input costs only the input.
void reserve_one_more(delay_priv_t& p)
{
    if (p.delay < p.buffer_capacity)
        return;
    size_t capacity = p.buffer_capacity ? p.buffer_capacity * 2 : 4096;
    if (capacity > p.buffer_size)
        capacity = p.buffer_size;
    p.line.cells = static_cast<zuv_sample_t*>(kwo_realloc(p.line.cells, capacity * sizeof *p.line.cells));
    p.buffer_capacity = capacity;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    *isamp = *osamp = len;
    if (p.buffer_size == 0) {
        if (len)
            memcpy(obuf, ibuf, len * sizeof *obuf);
        return ZUV_SUCCESS;
    }
    size_t i = 0;
    while (i < len && p.delay < p.buffer_size) {
        reserve_one_more(p);
        size_t n = p.buffer_capacity - static_cast<size_t>(p.delay);
        if (n > len - i)
            n = len - i;
        memcpy(p.line.cells + p.delay, ibuf + i, n * sizeof *ibuf);
        memset(obuf + i, 0, n * sizeof *obuf);
        p.delay += n;
        i += n;
    }
    for (; i < len; ++i)
        obuf[i] = p.line.exchange(ibuf[i]);
    return ZUV_SUCCESS;
}

// The silence the input was too short to be delayed by, the line's
// contents in order, then the padding up to the longest delay.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    if (!p.drain_started) {
        p.drain_started = true;
        p.pre_pad = p.buffer_size - p.delay;
    }
    size_t len = *osamp;
    size_t done = 0;
    for (; p.pre_pad && done < len; --p.pre_pad)
        obuf[done++] = 0;
    for (; p.delay && done < len; --p.delay)
        obuf[done++] = p.line.exchange(0);
    for (; p.pad && done < len; --p.pad)
        obuf[done++] = 0;
    *osamp = done;
    return ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    delay_priv_t& p = kwo_priv<delay_priv_t>(effp);
    free(p.line.cells);
    p.line.cells = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_delay_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "delay",
        .usage = "{position}",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(delay_priv_t),
    };
    return &handler;
}
