// ALSA sound cards and PCMs: playing and recording through a PCM by name
// ("default", "hw:0", "plughw:1,0", or one the user's configuration defines).
#include "devices/alsa.h"
#include "devices/pcm_convert.h"
#include "zuv_i.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

struct alsa_priv_t {
    snd_pcm_t* pcm;
    kwo_pcm_layout layout;
    unsigned char* buffer;  // conversion buffer of zuv_globals.bufsiz bytes
};

const unsigned buffer_time_usec = 200000;
const unsigned period_time_usec = 50000;

snd_pcm_format_t card_format(kwo_pcm_layout layout)
{
    switch (layout) {
    case kwo_pcm_u8: return SND_PCM_FORMAT_U8;
    case kwo_pcm_s16: return SND_PCM_FORMAT_S16;
    case kwo_pcm_s24: return SND_PCM_FORMAT_S24_3LE;
    case kwo_pcm_s32: return SND_PCM_FORMAT_S32;
    default: return SND_PCM_FORMAT_FLOAT;
    }
}

void set_encoding(zuv_format_t* ft, kwo_pcm_layout layout)
{
    static const struct {
        zuv_encoding_t encoding;
        unsigned bits;
    } of[] = {{ZUV_ENCODING_UNSIGNED, 8}, {ZUV_ENCODING_SIGN2, 16}, {ZUV_ENCODING_SIGN2, 24},
              {ZUV_ENCODING_SIGN2, 32},   {ZUV_ENCODING_FLOAT, 32}};
    ft->encoding.encoding = of[layout].encoding;
    ft->encoding.bits_per_sample = of[layout].bits;
    // A narrower card narrows the stream; the chain sees it when it is built.
    const unsigned precision = zuv_precision(of[layout].encoding, of[layout].bits);
    if (ft->signal.precision > precision)
        ft->signal.precision = precision;
}

// The sample layout: the one asked for when the card takes it, else the
// first the card takes, widest first.
bool choose_layout(zuv_format_t* ft, snd_pcm_hw_params_t* hw, alsa_priv_t& p)
{
    kwo_pcm_layout wanted;
    if (kwo_pcm_layout_of(ft->encoding, &wanted) &&
        snd_pcm_hw_params_test_format(p.pcm, hw, card_format(wanted)) == 0) {
        p.layout = wanted;
        return true;
    }
    for (kwo_pcm_layout l : {kwo_pcm_s32, kwo_pcm_s24, kwo_pcm_s16, kwo_pcm_float, kwo_pcm_u8}) {
        if (snd_pcm_hw_params_test_format(p.pcm, hw, card_format(l)) == 0) {
            p.layout = l;
            set_encoding(ft, l);
            return true;
        }
    }
    return false;
}

int configure(zuv_format_t* ft, alsa_priv_t& p)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(p.pcm, hw);
    if (err < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return err;
    if (!choose_layout(ft, hw, p))
        return -EINVAL;
    if ((err = snd_pcm_hw_params_set_format(p.pcm, hw, card_format(p.layout))) < 0)
        return err;
    unsigned channels = ft->signal.channels ? ft->signal.channels : 2;
    if ((err = snd_pcm_hw_params_set_channels_near(p.pcm, hw, &channels)) < 0)
        return err;
    ft->signal.channels = channels;
    unsigned rate = ft->signal.rate >= 1 && ft->signal.rate < 4294967295.0 ? (unsigned)ft->signal.rate : 48000;
    if ((err = snd_pcm_hw_params_set_rate_near(p.pcm, hw, &rate, nullptr)) < 0)
        return err;
    ft->signal.rate = rate;
    unsigned buffer_time = buffer_time_usec, period_time = period_time_usec;
    // Cards that cannot take these keep their own sizes.
    snd_pcm_hw_params_set_buffer_time_near(p.pcm, hw, &buffer_time, nullptr);
    snd_pcm_hw_params_set_period_time_near(p.pcm, hw, &period_time, nullptr);
    return snd_pcm_hw_params(p.pcm, hw);
}

void library_message(const char* file, int line, const char* function, int, const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kwo_debug("ALSA lib %s:%d:(%s) %s", file, line, function, text);
}

int start(zuv_format_t* ft, snd_pcm_stream_t direction)
{
    kwo_alsa_quiet_library();
    alsa_priv_t& p = kwo_priv<alsa_priv_t>(ft);
    const char* name = ft->filename && *ft->filename ? ft->filename : "default";
    int err = snd_pcm_open(&p.pcm, name, direction, 0);
    if (err < 0) {
        p.pcm = nullptr;
        return kwo_fail_eof(ft, ZUV_EOF, "alsa: can't open PCM `%s': %s", name, snd_strerror(err));
    }
    if ((err = configure(ft, p)) < 0) {
        // Nobody stops a start that failed.
        snd_pcm_close(p.pcm);
        p.pcm = nullptr;
        return kwo_fail_eof(ft, ZUV_EOF, "alsa: can't set up PCM `%s': %s", name, snd_strerror(err));
    }
    p.buffer = static_cast<unsigned char*>(kwo_malloc(zuv_globals.bufsiz));
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    return start(ft, SND_PCM_STREAM_CAPTURE);
}

int startwrite(zuv_format_t* ft)
{
    return start(ft, SND_PCM_STREAM_PLAYBACK);
}

size_t capacity_frames(const zuv_format_t* ft, const alsa_priv_t& p)
{
    return std::max<size_t>(1, zuv_globals.bufsiz / (kwo_pcm_bytes(p.layout) * ft->signal.channels));
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    alsa_priv_t& p = kwo_priv<alsa_priv_t>(ft);
    const size_t channels = ft->signal.channels;
    size_t frames = std::min(len / channels, capacity_frames(ft, p));
    if (!frames)
        return 0;
    for (;;) {
        const snd_pcm_sframes_t got = snd_pcm_readi(p.pcm, p.buffer, frames);
        if (got > 0) {
            kwo_pcm_widen(p.buffer, (size_t)got * channels, p.layout, buf, &ft->clips);
            return (size_t)got * channels;
        }
        if (got == 0 || got == -EAGAIN)
            continue;
        // An overrun loses some sound but the recording goes on.
        if (snd_pcm_recover(p.pcm, (int)got, 1) < 0) {
            kwo_fail_errno(ft, ZUV_EOF, "alsa: recording failed: %s", snd_strerror((int)got));
            return 0;
        }
    }
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    alsa_priv_t& p = kwo_priv<alsa_priv_t>(ft);
    const size_t channels = ft->signal.channels;
    size_t done = 0;  // frames
    const size_t total = len / channels;
    while (done < total) {
        const size_t n = std::min(total - done, capacity_frames(ft, p));
        kwo_pcm_narrow(buf + done * channels, n * channels, p.layout, p.buffer, &ft->clips);
        size_t sent = 0;
        while (sent < n) {
            const snd_pcm_sframes_t put =
                snd_pcm_writei(p.pcm, p.buffer + sent * channels * kwo_pcm_bytes(p.layout), n - sent);
            if (put > 0) {
                sent += (size_t)put;
                continue;
            }
            if (put == -EAGAIN)
                continue;
            // An underrun is a gap in the sound, not the end of it.
            if (put == 0 || snd_pcm_recover(p.pcm, (int)put, 1) < 0) {
                kwo_fail_errno(ft, ZUV_EOF, "alsa: playing failed: %s", snd_strerror((int)put));
                return 0;
            }
        }
        done += n;
    }
    return done * channels;
}

void release(alsa_priv_t& p)
{
    if (p.pcm)
        snd_pcm_close(p.pcm);
    free(p.buffer);
    p = alsa_priv_t{};
}

int stopread(zuv_format_t* ft)
{
    release(kwo_priv<alsa_priv_t>(ft));
    return ZUV_SUCCESS;
}

int stopwrite(zuv_format_t* ft)
{
    alsa_priv_t& p = kwo_priv<alsa_priv_t>(ft);
    // What the card still holds is played out before it closes.
    if (p.pcm && p.buffer)
        snd_pcm_drain(p.pcm);
    release(p);
    return ZUV_SUCCESS;
}

}  // namespace

void kwo_alsa_quiet_library(void)
{
    snd_lib_error_set_handler(library_message);
}

const zuv_format_handler_t* kwo_alsa_format_fn(void)
{
    static const char* const names[] = {"alsa", nullptr};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Advanced Linux Sound Architecture device driver",
        .names = names,
        .flags = ZUV_FMT_NO_STDIO | ZUV_FMT_DEVICE,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = kwo_pcm_write_formats,
        .priv_size = sizeof(alsa_priv_t),
    };
    return &handler;
}
