// Open Sound System digital-audio devices (/dev/dsp and the like): playing
// and recording through read and write on the device's descriptor.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

// Linux's header stops at 16 bits; these are the OSS values of the 32-bit formats.
#ifndef AFMT_S32_LE
#define AFMT_S32_LE 0x00001000
#endif
#ifndef AFMT_S32_BE
#define AFMT_S32_BE 0x00002000
#endif

namespace {

struct oss_priv_t {
    char* pOutput;
    unsigned cOutput;
    int device;
    unsigned sample_shift;
};

const bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

int format_16(bool reversed)
{
    return host_is_little_endian != reversed ? AFMT_S16_LE : AFMT_S16_BE;
}

int format_32(bool reversed)
{
    return host_is_little_endian != reversed ? AFMT_S32_LE : AFMT_S32_BE;
}

const char* device_path(const zuv_format_t* ft)
{
    const char* name = ft->filename;
    if (name && *name && strcasecmp(name, "default")) {
        kwo_report("Using user-specified device name: %s", name);
        return name;
    }
    if (const char* env = getenv("OSS_AUDIODEV")) {
        kwo_report("Using device name from OSS_AUDIODEV environment variable: %s", env);
        return env;
    }
    kwo_report("Using default OSS device name: %s", "/dev/dsp");
    return "/dev/dsp";
}

void force_signed(zuv_format_t* ft, const char* size_text)
{
    if (ft->encoding.encoding == ZUV_ENCODING_UNKNOWN) {
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    } else if (ft->encoding.encoding != ZUV_ENCODING_SIGN2) {
        kwo_report("OSS driver only supports signed with %s", size_text);
        kwo_report("Forcing to signed linear");
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    }
}

// Step 3: the sample format the request asks for.
int requested_format(zuv_format_t* ft, oss_priv_t& p)
{
    const bool reversed = ft->encoding.reverse_bytes == zuv_option_yes;
    switch (ft->encoding.bits_per_sample) {
    case 8:
        p.sample_shift = 0;
        if (ft->encoding.encoding == ZUV_ENCODING_UNKNOWN) {
            ft->encoding.encoding = ZUV_ENCODING_UNSIGNED;
        } else if (ft->encoding.encoding != ZUV_ENCODING_UNSIGNED) {
            kwo_report("OSS driver only supports unsigned with bytes");
            kwo_report("Forcing to unsigned");
            ft->encoding.encoding = ZUV_ENCODING_UNSIGNED;
        }
        return AFMT_U8;
    case 16:
        p.sample_shift = 1;
        force_signed(ft, "words");
        return format_16(reversed);
    case 32:
        p.sample_shift = 2;
        force_signed(ft, "words");
        return format_32(reversed);
    default:
        p.sample_shift = 1;
        ft->encoding.bits_per_sample = 16;
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
        kwo_report("OSS driver only supports bytes and words");
        kwo_report("Forcing to signed linear word");
        return format_16(reversed);
    }
}

void invert_byte_reversal(zuv_format_t* ft)
{
    ft->encoding.reverse_bytes = ft->encoding.reverse_bytes == zuv_option_yes ? zuv_option_no : zuv_option_yes;
}

// Step 6: a format the device does not offer falls back to one it does.
int offered_format(zuv_format_t* ft, oss_priv_t& p, int format, int mask)
{
    if (mask & format)
        return format;
    if (ft->encoding.bits_per_sample == 16) {
        if (mask & (AFMT_S16_LE | AFMT_S16_BE)) {
            invert_byte_reversal(ft);
            return format == AFMT_S16_LE ? AFMT_S16_BE : AFMT_S16_LE;
        }
        kwo_report("OSS driver doesn't like signed words");
        kwo_report("Forcing to unsigned bytes");
        ft->encoding.bits_per_sample = 8;
        ft->encoding.encoding = ZUV_ENCODING_UNSIGNED;
        p.sample_shift = 0;
        return AFMT_U8;
    }
    if (ft->encoding.bits_per_sample == 8) {
        kwo_report("OSS driver doesn't like unsigned bytes");
        kwo_report("Forcing to signed words");
        ft->encoding.bits_per_sample = 16;
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
        p.sample_shift = 1;
        if (mask & AFMT_S16_LE)
            return AFMT_S16_LE;
        invert_byte_reversal(ft);
        return AFMT_S16_BE;
    }
    return format;
}

int configure(zuv_format_t* ft, oss_priv_t& p, const char* path)
{
    int format = requested_format(ft, p);
    if (ft->signal.channels > 2)
        ft->signal.channels = 2;

    if (ioctl(p.device, SNDCTL_DSP_RESET, 0) < 0)
        return kwo_fail_eof(ft, ZUV_EOF, "Unable to reset OSS device %s. Possibly accessing an invalid file/device",
                            path);
    int mask = 0;
    if (ioctl(p.device, SNDCTL_DSP_GETFMTS, &mask) < 0)
        return kwo_fail_eof(ft, ZUV_EOF, "Unable to set the sample size to %d", ft->encoding.bits_per_sample);
    format = offered_format(ft, p, format, mask);
    int answer = format;
    if (ioctl(p.device, SNDCTL_DSP_SETFMT, &answer) < 0 || answer != format)
        return kwo_fail_eof(ft, ZUV_EOF, "Unable to set the sample size to %d", ft->encoding.bits_per_sample);

    const int stereo = ft->signal.channels == 2 ? 1 : 0;
    int stereo_answer = stereo;
    if (ioctl(p.device, SNDCTL_DSP_STEREO, &stereo_answer) < 0)
        kwo_warn("Couldn't set to %s", stereo ? "stereo" : "mono");
    else if (stereo_answer != stereo)
        ft->signal.channels = (unsigned)stereo_answer + 1;

    const int requested = ft->signal.rate >= 0 && ft->signal.rate < 2147483647.0 ? (int)ft->signal.rate : 0;
    int rate = requested;
    ioctl(p.device, SNDCTL_DSP_SPEED, &rate);
    if (std::abs(requested - rate) > rate / 100.0)
        ft->signal.rate = rate;

    if (ioctl(p.device, SNDCTL_DSP_SYNC, 0) < 0)
        return kwo_fail_eof(ft, ZUV_EOF, "Unable to sync dsp");
    return ZUV_SUCCESS;
}

int start(zuv_format_t* ft)
{
    oss_priv_t& p = kwo_priv<oss_priv_t>(ft);
    const char* path = device_path(ft);
    p.device = open(path, ft->mode == 'r' ? O_RDONLY : O_WRONLY);
    if (p.device < 0) {
        p.device = -1;
        return kwo_fail_eof(ft, errno, "open failed for device: %s", path);
    }
    if (configure(ft, p, path) != ZUV_SUCCESS) {
        // Nobody stops a start that failed.
        close(p.device);
        p.device = -1;
        return ZUV_EOF;
    }
    if (ft->mode != 'r') {
        p.pOutput = static_cast<char*>(kwo_malloc(zuv_globals.bufsiz));
        p.cOutput = (unsigned)(zuv_globals.bufsiz >> p.sample_shift);
    }
    return ZUV_SUCCESS;
}

uint16_t swap16(uint16_t v)
{
    return (uint16_t)(v >> 8 | v << 8);
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    oss_priv_t& p = kwo_priv<oss_priv_t>(ft);
    const size_t wanted = len << p.sample_shift;
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(p.device, bytes + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;  // an interrupt key stops the run at the next step, not here
        if (n < 0) {
            kwo_fail_errno(ft, errno, "Error reading from device");
            return 0;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    const size_t samples = got >> p.sample_shift;
    const bool reversed = ft->encoding.reverse_bytes == zuv_option_yes;
    // Widened in place, last first, so no stored sample is overwritten before it is read.
    for (size_t i = samples; i-- > 0;) {
        if (p.sample_shift == 0) {
            buf[i] = (zuv_sample_t)((uint32_t)(bytes[i] ^ 0x80) << 24);
        } else if (p.sample_shift == 1) {
            uint16_t v;
            memcpy(&v, bytes + 2 * i, 2);
            buf[i] = (zuv_sample_t)((uint32_t)(reversed ? swap16(v) : v) << 16);
        } else if (reversed) {
            buf[i] = (zuv_sample_t)__builtin_bswap32((uint32_t)buf[i]);
        }
    }
    return samples;
}

void convert(const oss_priv_t& p, const zuv_sample_t* in, size_t n, bool reversed)
{
    for (size_t i = 0; i < n; ++i) {
        const zuv_sample_t s = in[i];
        if (p.sample_shift == 0) {
            p.pOutput[i] = (char)(s > 0x7F7FFFFF ? 255 : (((uint32_t)s + 0x800000) >> 24) - 128);
        } else if (p.sample_shift == 1) {
            uint16_t v = s > 0x7FFF7FFF ? 0x7FFF : (uint16_t)((s + 0x8000) >> 16);
            if (reversed)
                v = swap16(v);
            memcpy(p.pOutput + 2 * i, &v, 2);
        } else {
            const uint32_t v = reversed ? __builtin_bswap32((uint32_t)s) : (uint32_t)s;
            memcpy(p.pOutput + 4 * i, &v, 4);
        }
    }
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    oss_priv_t& p = kwo_priv<oss_priv_t>(ft);
    const bool reversed = ft->encoding.reverse_bytes == zuv_option_yes;
    for (size_t done = 0; done < len;) {
        const size_t n = std::min<size_t>(len - done, p.cOutput);
        convert(p, buf + done, n, reversed);
        const size_t bytes = n << p.sample_shift;
        for (size_t sent = 0; sent < bytes;) {
            const ssize_t put = write(p.device, p.pOutput + sent, bytes - sent);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                kwo_fail_errno(ft, errno, "Error writing to device");
                return 0;
            }
            sent += (size_t)put;
        }
        done += n;
    }
    return len;
}

int stop(zuv_format_t* ft)
{
    oss_priv_t& p = kwo_priv<oss_priv_t>(ft);
    if (p.device >= 0)
        close(p.device);
    free(p.pOutput);
    p = oss_priv_t{};
    p.device = -1;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_oss_format_fn(void)
{
    static const char* const names[] = {"ossdsp", "oss", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 32, 16, 0, ZUV_ENCODING_UNSIGNED, 8, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Open Sound System device driver for unix-like systems",
        .names = names,
        .flags = ZUV_FMT_NO_STDIO | ZUV_FMT_DEVICE,
        .startread = start,
        .read = read_samples,
        .stopread = stop,
        .startwrite = start,
        .write = write_samples,
        .stopwrite = stop,
        .write_formats = write_formats,
        .priv_size = sizeof(oss_priv_t),
    };
    return &handler;
}
