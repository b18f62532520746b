// Headerless GSM 06.10 files: nothing but 33-byte frames, one per channel in
// turn (channel 0 first), each coding 160 samples of its channel. A group of
// one frame per channel so carries 160 sample frames.
#include "zuv_i.h"

#include "codecs/gsm.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr unsigned k_max_channels = 16;

struct gsm_priv_t {
    unsigned channels;
    int16_t* samples;    // channels x 160 interleaved samples, then one scratch frame
    int16_t* samplePtr;  // the next sample to hand out or to fill
    int16_t* sampleTop;  // end of the interleaved part, start of the scratch frame
    uint8_t* frames;     // one group of coded frames: channels x 33 bytes
    kwo_gsm_t handle[k_max_channels];
    bool warned_partial_group;
};

gsm_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<gsm_priv_t>(ft);
}

void release(gsm_priv_t& p)
{
    for (unsigned c = 0; c < p.channels; ++c) {
        kwo_gsm_destroy(p.handle[c]);
        p.handle[c] = nullptr;
    }
    free(p.frames);
    free(p.samples);
    p.frames = nullptr;
    p.samples = p.samplePtr = p.sampleTop = nullptr;
}

// Common to reading and writing: the signal's defaults, a coder per channel
// and the buffers of one group.
int start(zuv_format_t* ft, bool reading)
{
    gsm_priv_t& p = priv(ft);
    ft->encoding.encoding = ZUV_ENCODING_GSM;
    ft->encoding.bits_per_sample = 0;
    if (!ft->signal.rate)
        ft->signal.rate = 8000;
    if (!ft->signal.channels)
        ft->signal.channels = 1;
    if (ft->signal.channels > k_max_channels)
        return kwo_fail_eof(ft, ZUV_EFMT, "gsm: channels(%d) must be in 1-16", (int)ft->signal.channels);

    p.channels = ft->signal.channels;
    for (unsigned c = 0; c < p.channels; ++c) {
        p.handle[c] = kwo_gsm_create();
        if (!p.handle[c]) {
            const int code = errno ? errno : ZUV_ENOMEM;
            release(p);
            return kwo_fail_eof(ft, code, "unable to create GSM stream");
        }
    }
    p.frames = kwo_valloc<uint8_t>(p.channels * kwo_gsm_frame_bytes);
    p.samples = kwo_valloc<int16_t>((p.channels + 1) * kwo_gsm_frame_samples);
    p.sampleTop = p.samples + p.channels * kwo_gsm_frame_samples;
    p.samplePtr = reading ? p.sampleTop : p.samples;
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    return start(ft, true);
}

int startwrite(zuv_format_t* ft)
{
    return start(ft, false);
}

// Decodes the next group into the interleaved buffer; false at the end of
// the data or after a decoding failure (which is recorded).
bool decode_group(zuv_format_t* ft)
{
    gsm_priv_t& p = priv(ft);
    const size_t group_bytes = size_t{p.channels} * kwo_gsm_frame_bytes;
    const size_t got = kwo_readbuf(ft, p.frames, group_bytes);
    if (got < group_bytes) {
        // Frames cut short cannot be decoded; say so rather than lose them unseen.
        if (got && !p.warned_partial_group) {
            kwo_warn("`%s': %lu bytes at the end are less than a GSM frame for each channel; dropped",
                     ft->filename, (unsigned long)got);
            p.warned_partial_group = true;
        }
        return false;
    }
    int16_t* scratch = p.sampleTop;
    for (unsigned c = 0; c < p.channels; ++c) {
        if (kwo_gsm_decode_frame(p.handle[c], p.frames + c * kwo_gsm_frame_bytes, scratch)) {
            kwo_fail_errno(ft, ZUV_EFMT, "error during GSM decode");
            return false;
        }
        int16_t* out = p.samples + c;
        for (unsigned i = 0; i < kwo_gsm_frame_samples; ++i, out += p.channels)
            *out = scratch[i];
    }
    p.samplePtr = p.samples;
    return true;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    gsm_priv_t& p = priv(ft);
    size_t done = 0;
    while (done < len) {
        if (p.samplePtr == p.sampleTop) {
            if (!decode_group(ft))
                return ft->zuv_errno ? 0 : done;
        }
        const size_t take = std::min(len - done, (size_t)(p.sampleTop - p.samplePtr));
        for (size_t i = 0; i < take; ++i)
            buf[done + i] = ZUV_SIGNED_TO_SAMPLE(16, p.samplePtr[i]);
        p.samplePtr += take;
        done += take;
    }
    return done;
}

// Codes the buffered group, silence after what was given, and writes it.
int flush(zuv_format_t* ft)
{
    gsm_priv_t& p = priv(ft);
    std::fill(p.samplePtr, p.sampleTop, (int16_t)0);
    int16_t* scratch = p.sampleTop;
    for (unsigned c = 0; c < p.channels; ++c) {
        const int16_t* in = p.samples + c;
        for (unsigned i = 0; i < kwo_gsm_frame_samples; ++i, in += p.channels)
            scratch[i] = *in;
        uint8_t* frame = p.frames + c * kwo_gsm_frame_bytes;
        kwo_gsm_encode_frame(p.handle[c], scratch, frame);
        errno = 0;
        if (kwo_writebuf(ft, frame, kwo_gsm_frame_bytes) != kwo_gsm_frame_bytes)
            return kwo_fail_eof(ft, errno ? errno : EIO, "write error");
    }
    p.samplePtr = p.samples;
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    gsm_priv_t& p = priv(ft);
    for (size_t done = 0; done < len;) {
        const size_t take = std::min(len - done, (size_t)(p.sampleTop - p.samplePtr));
        for (size_t i = 0; i < take; ++i)
            p.samplePtr[i] = (int16_t)ZUV_SAMPLE_TO_SIGNED(16, buf[done + i], ft->clips);
        p.samplePtr += take;
        done += take;
        if (p.samplePtr == p.sampleTop && flush(ft))
            return 0;
    }
    return len;
}

int stopread(zuv_format_t* ft)
{
    release(priv(ft));
    return ZUV_SUCCESS;
}

int stopwrite(zuv_format_t* ft)
{
    gsm_priv_t& p = priv(ft);
    const int result = p.samplePtr > p.samples ? flush(ft) : ZUV_SUCCESS;
    release(p);
    return result;
}

}  // namespace

const zuv_format_handler_t* kwo_gsm_format_fn(void)
{
    static const char* const names[] = {"gsm", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_GSM, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "GSM 06.10 (full-rate) lossy speech compression",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(gsm_priv_t),
    };
    return &handler;
}
