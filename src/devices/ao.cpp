// Playing through libao's live drivers; the stream's name is the driver's
// ("default" lets libao choose, as its configuration says), or a file
// driver's with the file to write ("wav:/tmp/out.wav").
#include "devices/alsa.h"
#include "zuv_i.h"

#include <algorithm>
#include <ao/ao.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ao_priv_t {
    int driver_id;
    ao_device* device;
    ao_sample_format format;
    char* buf;
    size_t buf_size;
};

// A fail-level message, also kept as the stream's error.
int fail(zuv_format_t* ft, const char* text)
{
    kwo_fail("%s", text);
    return kwo_fail_eof(ft, ZUV_EOF, "%s", text);
}

// A name "DRIVER:PATH" whose driver writes files (wav, au, raw) plays into
// the file at PATH: the live drivers cannot be heard in a test, these can be checked.
bool open_file_driver(zuv_format_t* ft, ao_priv_t& p)
{
    const char* colon = strchr(ft->filename, ':');
    if (!colon || colon == ft->filename || !colon[1])
        return false;
    const std::string driver(ft->filename, (size_t)(colon - ft->filename));
    const int id = ao_driver_id(driver.c_str());
    const ao_info* info = id >= 0 ? ao_driver_info(id) : nullptr;
    if (!info || info->type != AO_TYPE_FILE)
        return false;
    p.driver_id = id;
    p.device = ao_open_file(id, colon + 1, 1, &p.format, nullptr);
    return true;
}

int open_device(zuv_format_t* ft, ao_priv_t& p)
{
    char text[300];
    p.format.bits = (int)ft->encoding.bits_per_sample;
    p.format.rate = (int)ft->signal.rate;
    p.format.channels = (int)ft->signal.channels;
    p.format.byte_format = AO_FMT_NATIVE;
    p.format.matrix = nullptr;
    if (open_file_driver(ft, p)) {
        if (!p.device) {
            snprintf(text, sizeof text, "Could not open device: error %d", errno);
            return fail(ft, text);
        }
        return ZUV_SUCCESS;
    }
    if (!strcmp(ft->filename, "default")) {
        if ((p.driver_id = ao_default_driver_id()) < 0)
            return fail(ft, "Could not find a default ao driver");
    } else if ((p.driver_id = ao_driver_id(ft->filename)) < 0) {
        snprintf(text, sizeof text, "Could not find a ao driver %s", ft->filename);
        return fail(ft, text);
    }
    if (!(p.device = ao_open_live(p.driver_id, &p.format, nullptr))) {
        snprintf(text, sizeof text, "Could not open device: error %d", errno);
        return fail(ft, text);
    }
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    ao_priv_t& p = kwo_priv<ao_priv_t>(ft);
    const size_t b = ft->encoding.bits_per_sample / 8;
    if (!b)
        return fail(ft, "libao needs whole bytes per sample");
    p.buf_size = b * (zuv_globals.bufsiz - zuv_globals.bufsiz % b);
    p.buf = static_cast<char*>(kwo_malloc(p.buf_size));
    kwo_alsa_quiet_library();  // libao's own ALSA plugin speaks through the same library
    ao_initialize();
    if (open_device(ft, p) != ZUV_SUCCESS) {
        // Nobody stops a start that failed: give back what it took.
        free(p.buf);
        p.buf = nullptr;
        ao_shutdown();
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    ao_priv_t& p = kwo_priv<ao_priv_t>(ft);
    const size_t b = ft->encoding.bits_per_sample / 8;
    const size_t count = std::min(len, p.buf_size / b);
    auto* out = reinterpret_cast<unsigned char*>(p.buf);
    for (size_t i = 0; i < count; ++i) {
        int16_t v;
        if (buf[i] > 0x7FFF7FFF) {
            v = 0x7FFF;
            ++ft->clips;
        } else {
            v = (int16_t)((buf[i] + 0x8000) >> 16);
        }
        if (ft->encoding.reverse_bytes)
            v = (int16_t)(((uint16_t)v >> 8) | ((uint16_t)v << 8));
        memcpy(out + 2 * i, &v, 2);
    }
    if (ao_play(p.device, p.buf, (uint_32)(b * count)) == 0)
        return 0;
    return count;
}

int stopwrite(zuv_format_t* ft)
{
    ao_priv_t& p = kwo_priv<ao_priv_t>(ft);
    free(p.buf);
    p.buf = nullptr;
    // A start that failed has no device, and libao is only shut down after a
    // close that worked.
    if (p.device && ao_close(p.device) != 0) {
        p.device = nullptr;
        ao_shutdown();
        return ZUV_SUCCESS;
    }
    p.device = nullptr;
    kwo_fail("Error closing libao output");
    return ZUV_EOF;
}

}  // namespace

const zuv_format_handler_t* kwo_ao_format_fn(void)
{
    static const char* const names[] = {"ao", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 16, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Xiph's libao device driver",
        .names = names,
        .flags = ZUV_FMT_NO_STDIO | ZUV_FMT_DEVICE,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(ao_priv_t),
    };
    return &handler;
}
