// Headerless unfiltered CVSD: one sample per bit, bits from the least
// significant up; the step decays and grows by a tenth of full scale's
// share while three equal bits follow each other.
#define KWO_MESSAGE_TAG "cvsd-fmt"
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

struct cvu_priv_t {
    double sample, step, step_mult, step_add;
    unsigned last_n_bits;
    unsigned char byte;
    zuv_uint64_t bit_count;
};

cvu_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<cvu_priv_t>(ft);
}

int start(zuv_format_t* ft)
{
    cvu_priv_t& p = priv(ft);
    ft->signal.channels = 1;
    if (kwo_rawstart(ft, zuv_true, zuv_false, zuv_true, ZUV_ENCODING_CVSD, 1) != ZUV_SUCCESS)
        return ZUV_EOF;
    p.last_n_bits = 5;
    p.step_mult = exp(-200.0 / ft->signal.rate);
    p.step_add = (1 - p.step_mult) * (0.1 * ZUV_SAMPLE_MAX);
    kwo_debug("step_mult=%g step_add=%f", p.step_mult, p.step_add);
    return ZUV_SUCCESS;
}

void decode(cvu_priv_t& p, unsigned b)
{
    p.last_n_bits = ((p.last_n_bits << 1) | b) & 7;
    p.step *= p.step_mult;
    if (p.last_n_bits == 0 || p.last_n_bits == 7)
        p.step += p.step_add;
    if (b)
        p.sample = std::min(p.sample * p.step_mult + p.step, double(ZUV_SAMPLE_MAX));
    else
        p.sample = std::max(p.sample * p.step_mult - p.step, double(ZUV_SAMPLE_MIN));
}

// A seek goes to the byte that holds the sample (a multiple of 8) and
// decodes on from the state a fresh read starts in, beginning with that
// byte's first bit rather than with what is left of the byte read before.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    if (kwo_rawseek(ft, offset) != ZUV_SUCCESS)
        return ZUV_EOF;
    cvu_priv_t& p = priv(ft);
    p.sample = p.step = 0;
    p.last_n_bits = 5;
    p.bit_count = 0;
    return ZUV_SUCCESS;
}

size_t read(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    cvu_priv_t& p = priv(ft);
    size_t i = 0;
    for (; i < len; ++i) {
        if (!(p.bit_count & 7) && kwo_read_b_buf(ft, &p.byte, 1) != 1)
            break;
        ++p.bit_count;
        decode(p, p.byte & 1);
        p.byte >>= 1;
        buf[i] = zuv_sample_t(std::floor(0.5 + p.sample));
    }
    return i;
}

size_t write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    cvu_priv_t& p = priv(ft);
    size_t i = 0;
    for (; i < len; ++i) {
        decode(p, buf[i] > p.sample ? 1 : 0);
        p.byte = (unsigned char)((p.byte >> 1) | ((p.last_n_bits & 1) << 7));
        if (!(++p.bit_count & 7) && kwo_writebuf(ft, &p.byte, 1) != 1)
            break;
    }
    return i;
}

// A last partial byte is written too, its bits moved down to where a reader
// takes them first and the rest zero; else up to 7 samples would be lost.
int stopwrite(zuv_format_t* ft)
{
    cvu_priv_t& p = priv(ft);
    const unsigned pending = unsigned(p.bit_count & 7);
    if (pending) {
        const unsigned char last = (unsigned char)(p.byte >> (8 - pending));
        if (kwo_writebuf(ft, &last, 1) != 1)
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "%s", strerror(errno));
    }
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_cvu_format_fn(void)
{
    static const char* const names[] = {"cvu", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_CVSD, 1, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Headerless Continuously Variable Slope Delta modulation (unfiltered)",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = start,
        .read = read,
        .startwrite = start,
        .write = write,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(cvu_priv_t),
    };
    return &handler;
}
