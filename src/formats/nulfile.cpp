// The null file: reads as endless silence, swallows whatever is written.
#include "zuv_i.h"

#include <algorithm>

namespace {

int startread(zuv_format_t* ft)
{
    // A rate already set is kept; only zero is replaced, before the report so that it prints the
    // rate in use.
    if (!ft->signal.rate) {
        ft->signal.rate = 48000;
        kwo_report("sample rate not specified; using %g", ft->signal.rate);
    }
    // A stated sample size of 16 gives precision 16; zero, meaning none given, gives 32.
    ft->signal.precision = ft->encoding.bits_per_sample ? ft->encoding.bits_per_sample : 32;
    return ZUV_SUCCESS;
}

// Never returns less than asked, so the data has no end of its own and the caller must decide when
// to stop.
size_t read_samples(zuv_format_t*, zuv_sample_t* buf, size_t len)
{
    std::fill_n(buf, len, 0);
    return len;
}

// Reports the full count without looking at the samples, so a write never comes up short.
size_t write_samples(zuv_format_t*, const zuv_sample_t*, size_t len)
{
    return len;
}

}  // namespace

const zuv_format_handler_t* kwo_nul_format_fn(void)
{
    static const char* const names[] = {"null", nullptr};
    // Static, because the returned pointer must outlive this call.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .names = names,
        .flags = ZUV_FMT_NO_STDIO | ZUV_FMT_DEVICE | ZUV_FMT_PHONY,
        .startread = startread,
        .read = read_samples,
        .write = write_samples,
    };
    return &handler;
}
