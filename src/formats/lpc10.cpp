// Headerless LPC-10 files: 2400 bit/s speech, a plain run of frames of 180
// samples, each frame's 54 bits packed into 7 bytes, first bit in the top
// bit of the first byte, the last byte's two low bits zero.
#include "zuv_i.h"

#include "lpc10.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr unsigned k_frame_samples = kwo_lpc10_samples_per_frame;
constexpr size_t k_frame_bytes = 7;

struct lpc10_priv_t {
    lpc10_encoder_state* encst;
    float speech[k_frame_samples];
    unsigned samples;  // in the frame so far; on reading, the next one to hand out
    lpc10_decoder_state* decst;
};

lpc10_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<lpc10_priv_t>(ft);
}

void pack(const int* bits, uint8_t* bytes)
{
    std::fill(bytes, bytes + k_frame_bytes, 0);
    for (int i = 0; i < kwo_lpc10_bits_per_frame; ++i)
        if (bits[i])
            bytes[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

void unpack(const uint8_t* bytes, int* bits)
{
    for (int i = 0; i < kwo_lpc10_bits_per_frame; ++i)
        bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
}

int startread(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    p.decst = kwo_lpc10_create_decoder_state();
    if (!p.decst) {
        fputs("lpc10 could not allocate decoder state", stderr);
        return kwo_fail_eof(ft, ZUV_ENOMEM, "lpc10 could not allocate decoder state");
    }
    p.samples = k_frame_samples;
    // A refused open is never stopped: the state goes with it.
    if (kwo_check_read_params(ft, 1, 8000, ZUV_ENCODING_LPC10, 0, 0, zuv_false) != ZUV_SUCCESS) {
        kwo_lpc10_release(p.decst);
        p.decst = nullptr;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Decodes the next whole frame; false at the end of the data, where a frame
// cut short is dropped.
bool decode_frame(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    uint8_t bytes[k_frame_bytes];
    if (kwo_readbuf(ft, bytes, k_frame_bytes) != k_frame_bytes)
        return false;
    int bits[kwo_lpc10_bits_per_frame];
    unpack(bytes, bits);
    kwo_lpc10_decode(bits, p.speech, p.decst);
    p.samples = 0;
    return true;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    lpc10_priv_t& p = priv(ft);
    size_t done = 0;
    while (done < len) {
        if (p.samples == k_frame_samples && !decode_frame(ft))
            break;
        for (; done < len && p.samples < k_frame_samples; ++done)
            buf[done] = ZUV_FLOAT_32BIT_TO_SAMPLE(p.speech[p.samples++], ft->clips);
    }
    return done;
}

int stopread(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    kwo_lpc10_release(p.decst);
    p.decst = nullptr;
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    p.encst = kwo_lpc10_create_encoder_state();
    if (!p.encst) {
        fputs("lpc10 could not allocate encoder state", stderr);
        return kwo_fail_eof(ft, ZUV_ENOMEM, "lpc10 could not allocate encoder state");
    }
    p.samples = 0;
    return ZUV_SUCCESS;
}

int encode_frame(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    int bits[kwo_lpc10_bits_per_frame];
    kwo_lpc10_encode(p.speech, bits, p.encst);
    uint8_t bytes[k_frame_bytes];
    pack(bits, bytes);
    p.samples = 0;
    errno = 0;
    if (kwo_writebuf(ft, bytes, k_frame_bytes) != k_frame_bytes)
        return kwo_fail_eof(ft, errno ? errno : EIO, "write error");
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    lpc10_priv_t& p = priv(ft);
    for (size_t i = 0; i < len; ++i) {
        p.speech[p.samples++] = ZUV_SAMPLE_TO_FLOAT_32BIT(buf[i], ft->clips);
        if (p.samples == k_frame_samples && encode_frame(ft) != ZUV_SUCCESS)
            return i;
    }
    return len;
}

// The last frame, if begun, is completed with silence and written too, so
// that no sample given is lost.
int stopwrite(zuv_format_t* ft)
{
    lpc10_priv_t& p = priv(ft);
    int result = ZUV_SUCCESS;
    if (p.samples) {
        std::fill(p.speech + p.samples, p.speech + k_frame_samples, 0.0f);
        result = encode_frame(ft);
    }
    kwo_lpc10_release(p.encst);
    p.encst = nullptr;
    return result;
}

}  // namespace

const zuv_format_handler_t* kwo_lpc10_format_fn(void)
{
    static const char* const names[] = {"lpc10", "lpc", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_LPC10, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Low bandwidth, robotic sounding speech compression",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(lpc10_priv_t),
    };
    return &handler;
}
