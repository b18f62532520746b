// Hidden Markov Model Toolkit files: a 12-byte big-endian header (sample
// count, sample period in 100 ns units, bytes per sample, parameter kind),
// then 16-bit samples. Only sampled waveforms (kind 0) hold audio.
#include "zuv_i.h"

#include <cerrno>
#include <cmath>

namespace {

constexpr double k_period_units_per_second = 1e7;  // the period counts 100 ns steps
constexpr zuv_uint64_t k_max32 = 0xFFFFFFFF;

struct htk_priv_t {
    bool header_written;  // the next header written is the rewrite at close
};

const char* kind_name(unsigned kind)
{
    static const char* const names[] = {
        "Sampled waveform",        "Linear prediction filter", "Linear prediction",
        "LPC cepstral",            "LPC cepstra plus delta",   "LPC reflection coef in",
        "Mel-frequency cepstral",  "Log mel-filter bank",      "Linear mel-filter bank",
        "User defined sample",     "Vector quantised data",    "Unknown"};
    const unsigned base = kind & 077;
    return names[base > 11 ? 11 : base];
}

int startread(zuv_format_t* ft)
{
    uint32_t count, period;
    uint16_t bytes, kind;
    if (kwo_readdw(ft, &count) || kwo_readdw(ft, &period) || kwo_readw(ft, &bytes) || kwo_readw(ft, &kind))
        return ZUV_EOF;
    if (kind)
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported HTK type `%s' (0%o)", kind_name(kind), unsigned(kind));
    if (!period)
        return kwo_fail_eof(ft, ZUV_EHDR, "HTK header has a sample period of 0");
    return kwo_check_read_params(ft, 1, k_period_units_per_second / period, ZUV_ENCODING_SIGN2, bytes * 8u,
                                 count, zuv_true);
}

// The header at open, and again at close with the samples actually written.
int write_header(zuv_format_t* ft)
{
    htk_priv_t& p = kwo_priv<htk_priv_t>(ft);
    const bool at_close = p.header_written;
    zuv_uint64_t length = at_close ? ft->olength : ft->signal.length;
    if (length > k_max32) {
        kwo_warn("length greater than 32 bits - cannot fit actual length in header");
        length = k_max32;
    }
    const double period = k_period_units_per_second / ft->signal.rate;
    // The period is a 32-bit count of 100 ns units, 1 at the least.
    if (!(period >= 0.5 && period < 4294967295.5))
        return kwo_fail_eof(ft, ZUV_EINVAL, "HTK files can't hold a sample rate of %gHz", ft->signal.rate);
    if (!at_close && period != std::floor(period))
        kwo_warn("rounding sample period %f (x 100ns) to nearest integer", period);
    p.header_written = true;
    if (kwo_writedw(ft, unsigned(length)) || kwo_writedw(ft, unsigned(std::floor(period + 0.5))) ||
        kwo_writew(ft, ft->encoding.bits_per_sample / 8) || kwo_writew(ft, 0))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write HTK header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_htk_format_fn(void)
{
    static const char* const names[] = {"htk", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 16, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "PCM format used for Hidden Markov Model speech processing",
        .names = names,
        .flags = ZUV_FMT_REWIND | ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = write_header,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .priv_size = sizeof(htk_priv_t),
    };
    return &handler;
}
