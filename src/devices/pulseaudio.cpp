// PulseAudio sound server: playing to a sink and recording from a source.
// The stream's name is the sink or source; "default" (or nothing) leaves the
// choice to the server, and the server is the one the environment names
// (PULSE_SERVER) or the user's own.
#include "devices/pcm_convert.h"
#include "zuv_i.h"

#include <algorithm>
#include <cstdlib>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <strings.h>

namespace {

struct pulse_priv_t {
    pa_simple* stream;
    kwo_pcm_layout layout;
    unsigned char* buffer;  // conversion buffer of zuv_globals.bufsiz bytes
};

// How much sound the server holds ahead of us: short enough that a stop or a
// vanished server is noticed at once, long enough not to break up on a busy machine.
const pa_usec_t playback_latency_usec = 200000;
const pa_usec_t record_fragment_usec = 50000;

pa_sample_format_t server_format(kwo_pcm_layout layout)
{
    switch (layout) {
    case kwo_pcm_u8: return PA_SAMPLE_U8;
    case kwo_pcm_s16: return PA_SAMPLE_S16NE;
    case kwo_pcm_s24: return PA_SAMPLE_S24LE;  // stored low byte first on every host
    case kwo_pcm_s32: return PA_SAMPLE_S32NE;
    default: return PA_SAMPLE_FLOAT32NE;
    }
}

// The sink or source to use, or null for the server's default.
const char* device_of(const zuv_format_t* ft)
{
    const char* name = ft->filename;
    return !name || !*name || !strcasecmp(name, "default") ? nullptr : name;
}

// Settles the stream's encoding, rate and channels on what the server takes.
pa_sample_spec settle_spec(zuv_format_t* ft, pulse_priv_t& p)
{
    if (!kwo_pcm_layout_of(ft->encoding, &p.layout)) {
        if (ft->encoding.encoding != ZUV_ENCODING_UNKNOWN || ft->encoding.bits_per_sample)
            kwo_report("PulseAudio takes no %u-bit %s; using 16-bit signed",
                       ft->encoding.bits_per_sample, zuv_get_encodings_info()[ft->encoding.encoding].desc);
        p.layout = kwo_pcm_s16;
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
        ft->encoding.bits_per_sample = 16;
    }
    pa_sample_spec spec{};
    spec.format = server_format(p.layout);
    if (!ft->signal.channels || ft->signal.channels > PA_CHANNELS_MAX)
        ft->signal.channels = 2;
    spec.channels = (uint8_t)ft->signal.channels;
    if (!(ft->signal.rate >= 1 && ft->signal.rate <= PA_RATE_MAX))
        ft->signal.rate = 48000;
    spec.rate = (uint32_t)ft->signal.rate;
    ft->signal.rate = spec.rate;
    return spec;
}

int start(zuv_format_t* ft, pa_stream_direction_t direction)
{
    pulse_priv_t& p = kwo_priv<pulse_priv_t>(ft);
    const pa_sample_spec spec = settle_spec(ft, p);
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = direction == PA_STREAM_PLAYBACK ? (uint32_t)pa_usec_to_bytes(playback_latency_usec, &spec)
                                                   : (uint32_t)-1;
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)-1;
    attr.fragsize = direction == PA_STREAM_RECORD ? (uint32_t)pa_usec_to_bytes(record_fragment_usec, &spec)
                                                  : (uint32_t)-1;
    const char* device = device_of(ft);
    int error = 0;
    p.stream = pa_simple_new(nullptr, "ZuV", direction, device,
                             direction == PA_STREAM_PLAYBACK ? "playback" : "recording", &spec,
                             nullptr, &attr, &error);
    if (!p.stream)
        return kwo_fail_eof(ft, ZUV_EOF, "pulseaudio: can't open %s `%s': %s",
                            direction == PA_STREAM_PLAYBACK ? "sink" : "source",
                            device ? device : "default", pa_strerror(error));
    p.buffer = static_cast<unsigned char*>(kwo_malloc(zuv_globals.bufsiz));
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    return start(ft, PA_STREAM_RECORD);
}

int startwrite(zuv_format_t* ft)
{
    return start(ft, PA_STREAM_PLAYBACK);
}

size_t capacity(const pulse_priv_t& p)
{
    return std::max<size_t>(1, zuv_globals.bufsiz / kwo_pcm_bytes(p.layout));
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    pulse_priv_t& p = kwo_priv<pulse_priv_t>(ft);
    const size_t channels = ft->signal.channels;
    size_t done = 0;
    while (done < len) {
        // Whole frames only: the server hands out nothing smaller.
        size_t n = std::min(len - done, capacity(p)) / channels * channels;
        if (!n)
            break;
        int error = 0;
        if (pa_simple_read(p.stream, p.buffer, n * kwo_pcm_bytes(p.layout), &error) < 0) {
            kwo_fail_errno(ft, ZUV_EOF, "pulseaudio: recording failed: %s", pa_strerror(error));
            return done;
        }
        kwo_pcm_widen(p.buffer, n, p.layout, buf + done, &ft->clips);
        done += n;
    }
    return done;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    pulse_priv_t& p = kwo_priv<pulse_priv_t>(ft);
    size_t done = 0;
    while (done < len) {
        const size_t n = std::min(len - done, capacity(p));
        kwo_pcm_narrow(buf + done, n, p.layout, p.buffer, &ft->clips);
        int error = 0;
        if (pa_simple_write(p.stream, p.buffer, n * kwo_pcm_bytes(p.layout), &error) < 0) {
            kwo_fail_errno(ft, ZUV_EOF, "pulseaudio: playing failed: %s", pa_strerror(error));
            return 0;
        }
        done += n;
    }
    return done;
}

void release(pulse_priv_t& p)
{
    if (p.stream)
        pa_simple_free(p.stream);
    free(p.buffer);
    p = pulse_priv_t{};
}

int stopread(zuv_format_t* ft)
{
    release(kwo_priv<pulse_priv_t>(ft));
    return ZUV_SUCCESS;
}

int stopwrite(zuv_format_t* ft)
{
    pulse_priv_t& p = kwo_priv<pulse_priv_t>(ft);
    int error = 0;
    // What the server still holds is played out before the stream goes.
    const bool drained = !p.stream || pa_simple_drain(p.stream, &error) >= 0;
    release(p);
    if (!drained)
        return kwo_fail_eof(ft, ZUV_EOF, "pulseaudio: playing failed: %s", pa_strerror(error));
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_pulseaudio_format_fn(void)
{
    static const char* const names[] = {"pulseaudio", nullptr};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "PulseAudio sound server driver",
        .names = names,
        .flags = ZUV_FMT_NO_STDIO | ZUV_FMT_DEVICE,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = kwo_pcm_write_formats,
        .priv_size = sizeof(pulse_priv_t),
    };
    return &handler;
}
