// Ogg Opus: decoded with libopusfile (pre-skip and end trimming honoured,
// chained streams included), encoded with libopusenc; always 48000 Hz.
#include "zuv_i.h"

#include <opusenc.h>
#include <opusfile.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

struct opus_priv_t {
    OggOpusFile* of;
    float* buf;
    size_t buf_len;  // floats
    size_t start;
    size_t end;
    int current_link;
    bool eof;
    int first_channels;
    // Stream channel of each file channel, or all -1 for the order as is.
    signed char order[8];
    // Writing.
    OggOpusEnc* enc;
    float* pcm;  // one block of frames converted for the encoder
    size_t pcm_frames;
    bool write_failed;
    bool wrote;  // a sample has gone to the encoder
};

constexpr zuv_rate_t opus_rate = 48000;
// The longest Opus packet is 120 ms: 5760 frames at 48 kHz.
constexpr size_t decode_frames = 5760;
constexpr size_t encode_frames = 4096;

// Surround streams (mapping family 1, 3 to 8 channels) keep their channels
// in the order of Vorbis; files here and the reference tools use the order
// of WAV. Row n-1: the stream channel that carries each WAV channel.
constexpr signed char wav_from_stream[8][8] = {
    {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4}, {0, 2, 1, 7, 5, 6, 3, 4},
};

void set_order(opus_priv_t& p, int family, unsigned channels)
{
    memset(p.order, -1, sizeof p.order);
    if (family == 1 && channels >= 3 && channels <= 8)
        memcpy(p.order, wav_from_stream[channels - 1], channels);
}

// ----------------------------------------------------- decoder callbacks

int callback_read(void* stream, unsigned char* ptr, int nbytes)
{
    auto* ft = static_cast<zuv_format_t*>(stream);
    if (nbytes <= 0)
        return 0;
    return static_cast<int>(kwo_readbuf(ft, ptr, static_cast<size_t>(nbytes)));
}

int callback_seek(void* stream, opus_int64 offset, int whence)
{
    auto* ft = static_cast<zuv_format_t*>(stream);
    if (!ft->seekable)
        return -1;
    return kwo_seeki(ft, static_cast<off_t>(offset), whence) == ZUV_SUCCESS ? 0 : -1;
}

opus_int64 callback_tell(void* stream)
{
    return static_cast<opus_int64>(kwo_tell(static_cast<zuv_format_t*>(stream)));
}

// --------------------------------------------------------------- reading

int stopread(zuv_format_t* ft)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    free(p.buf);
    p.buf = nullptr;
    if (p.of) {
        op_free(p.of);
        p.of = nullptr;
    }
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    // Without a seek callback the library reads the stream straight through.
    const OpusFileCallbacks callbacks = {callback_read, ft->seekable ? callback_seek : nullptr,
                                         callback_tell, nullptr};
    int error = 0;
    p.of = op_open_callbacks(ft, &callbacks, nullptr, 0, &error);
    if (!p.of)
        return kwo_fail_eof(ft, ZUV_EHDR, "Input not an Ogg Opus audio stream");
    const OpusHead* head = op_head(p.of, -1);
    if (!head || head->channel_count < 1) {
        stopread(ft);
        return kwo_fail_eof(ft, ZUV_EHDR, "Input not an Ogg Opus audio stream");
    }
    ft->encoding.encoding = ZUV_ENCODING_OPUS;
    ft->signal.rate = opus_rate;
    ft->signal.channels = static_cast<unsigned>(head->channel_count);
    p.first_channels = head->channel_count;
    set_order(p, head->mapping_family, ft->signal.channels);
    if (ft->seekable) {
        const ogg_int64_t total = op_pcm_total(p.of, -1);
        if (total > 0)
            ft->signal.length = static_cast<zuv_uint64_t>(total) * ft->signal.channels;
    }
    if (const OpusTags* tags = op_tags(p.of, -1)) {
        for (int i = 0; i < tags->comments; ++i) {
            // Entries are counted bytes.
            const std::string text(tags->user_comments[i],
                                   static_cast<size_t>(tags->comment_lengths[i]));
            zuv_append_comment(&ft->oob.comments, text.c_str());
        }
    }
    p.buf_len = decode_frames * ft->signal.channels;
    p.buf = kwo_valloc<float>(p.buf_len);
    p.start = p.end = 0;
    p.eof = false;
    p.current_link = op_current_link(p.of);
    return ZUV_SUCCESS;
}

// A later link of a chain with another channel count cannot be carried on
// in this stream.
bool link_fits(zuv_format_t* ft, opus_priv_t& p, int link)
{
    if (link == p.current_link)
        return true;
    p.current_link = link;
    const OpusHead* head = op_head(p.of, link);
    if (head && head->channel_count == p.first_channels) {
        set_order(p, head->mapping_family, ft->signal.channels);
        return true;
    }
    kwo_warn("`%s': a chained stream changes to %d channels; the rest is left out", ft->filename,
             head ? head->channel_count : 0);
    return false;
}

// Fills the buffer from the decoder; false when nothing came.
bool refill(zuv_format_t* ft, opus_priv_t& p)
{
    p.start = p.end = 0;
    for (;;) {
        int link = 0;
        const int got = op_read_float(p.of, p.buf, static_cast<int>(p.buf_len), &link);
        if (got == OP_HOLE) {
            kwo_warn("Warning: hole in stream; probably harmless");
            continue;
        }
        if (got <= 0 || !link_fits(ft, p, link)) {
            if (got < 0 && got != OP_EOF)
                kwo_warn("`%s': damaged Opus data; the rest is left out", ft->filename);
            p.eof = true;
            return false;
        }
        const unsigned channels = ft->signal.channels;
        p.end = static_cast<size_t>(got) * channels;
        if (p.order[0] >= 0) {
            for (size_t i = 0; i < p.end; i += channels) {
                float frame[8];
                for (unsigned c = 0; c < channels; ++c)
                    frame[c] = p.buf[i + static_cast<unsigned>(p.order[c])];
                memcpy(p.buf + i, frame, channels * sizeof *frame);
            }
        }
        return true;
    }
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    size_t done = 0;
    while (done < len) {
        if (p.start == p.end && (p.eof || !refill(ft, p)))
            break;
        const size_t take = std::min(len - done, p.end - p.start);
        for (size_t i = 0; i < take; ++i)
            buf[done + i] = ZUV_FLOAT_32BIT_TO_SAMPLE(p.buf[p.start + i], ft->clips);
        p.start += take;
        done += take;
    }
    return done;
}

int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    if (op_pcm_seek(p.of, static_cast<ogg_int64_t>(offset / ft->signal.channels)) != 0)
        return kwo_fail_eof(ft, ZUV_EOF, "Opus seek failed");
    // What was decoded before the seek is not what follows the new position.
    p.start = p.end = 0;
    p.eof = false;
    p.current_link = op_current_link(p.of);
    return ZUV_SUCCESS;
}

// --------------------------------------------------------------- writing

int callback_write(void* user_data, const unsigned char* ptr, opus_int32 len)
{
    auto* ft = static_cast<zuv_format_t*>(user_data);
    const auto want = static_cast<size_t>(len);
    if (kwo_writebuf(ft, ptr, want) == want)
        return 0;
    kwo_priv<opus_priv_t>(ft).write_failed = true;
    return 1;
}

int callback_close(void*)
{
    return 0;
}

void release_encoder(opus_priv_t& p)
{
    if (p.enc) {
        ope_encoder_destroy(p.enc);
        p.enc = nullptr;
    }
    free(p.pcm);
    p.pcm = nullptr;
}

// The bit rate from -C in kbit/s, or 0 for the library's own choice; -1
// when out of range.
opus_int32 bit_rate(double compression, unsigned channels)
{
    if (compression > DBL_MAX)
        return 0;
    const double most = 256.0 * channels;
    if (!(compression >= 6 && compression <= most))
        return -1;
    return static_cast<opus_int32>(std::lround(compression * 1000));
}

int startwrite(zuv_format_t* ft)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    ft->encoding.encoding = ZUV_ENCODING_OPUS;
    const unsigned channels = ft->signal.channels;
    if (channels < 1 || channels > 255)
        return kwo_fail_eof(ft, ZUV_EFMT, "Opus cannot encode %u channels", channels);
    const opus_int32 bits_per_second = bit_rate(ft->encoding.compression, channels);
    if (bits_per_second < 0)
        return kwo_fail_eof(ft, ZUV_EINVAL, "Opus bit rate must be between 6 and %u kbit/s",
                            256 * channels);
    if (ft->signal.rate != opus_rate)
        return kwo_fail_eof(ft, ZUV_EFMT, "Opus is written at %g Hz only", opus_rate);

    OggOpusComments* comments = ope_comments_create();
    for (char* const* comment = ft->oob.comments; comment && *comment; ++comment) {
        // A comment without a key still needs one to be a valid entry.
        const std::string text =
            strchr(*comment, '=') ? *comment : std::string("Comment=") + *comment;
        if (ope_comments_add_string(comments, text.c_str()) != OPE_OK)
            kwo_debug("comment `%s' is no valid Opus comment; left out", text.c_str());
    }
    const OpusEncCallbacks callbacks = {callback_write, callback_close};
    // Up to two channels need no mapping table; up to eight take the
    // surround order of Vorbis, beyond that the channels are unrelated.
    const int family = channels <= 2 ? 0 : channels <= 8 ? 1 : 255;
    int error = 0;
    p.enc = ope_encoder_create_callbacks(&callbacks, ft, comments,
                                         static_cast<opus_int32>(opus_rate),
                                         static_cast<int>(channels), family, &error);
    ope_comments_destroy(comments);
    if (!p.enc)
        return kwo_fail_eof(ft, ZUV_EFMT, "Opus encoder cannot start: %s", ope_strerror(error));
    // Each output gets its own serial number from the shared generator.
    const auto serial = static_cast<opus_int32>(static_cast<zuv_uint32_t>(kwo_ranqd1()) & 0x7FFFFFFFu);
    ope_encoder_ctl(p.enc, OPE_SET_SERIALNO(serial));
    if (bits_per_second)
        ope_encoder_ctl(p.enc, OPUS_SET_BITRATE(bits_per_second));
    set_order(p, family, channels);
    p.pcm_frames = encode_frames;
    p.pcm = kwo_valloc<float>(p.pcm_frames * channels);
    p.write_failed = false;
    p.wrote = false;
    // The header pages go out now, as with the other types.
    if (ope_encoder_flush_header(p.enc) != OPE_OK || p.write_failed) {
        release_encoder(p);
        return kwo_fail_eof(ft, ZUV_EHDR, "Error writing header for Ogg Opus audio stream");
    }
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    const size_t frames = len / channels;
    for (size_t done = 0; done < frames;) {
        const size_t take = std::min(frames - done, p.pcm_frames);
        const zuv_sample_t* from = buf + done * channels;
        for (size_t i = 0; i < take * channels; i += channels)
            for (unsigned c = 0; c < channels; ++c)
                p.pcm[i + (p.order[0] < 0 ? c : static_cast<unsigned>(p.order[c]))] =
                    static_cast<float>(from[i + c] * (1.0 / 2147483648.0));
        if (ope_encoder_write_float(p.enc, p.pcm, static_cast<int>(take)) != OPE_OK || p.write_failed)
            return done * channels;
        done += take;
        p.wrote = true;
    }
    return len;
}

int stopwrite(zuv_format_t* ft)
{
    opus_priv_t& p = kwo_priv<opus_priv_t>(ft);
    int result = ZUV_SUCCESS;
    // Without a single sample the encoder's stream position stays unset and
    // the last page would get a wrong one; an empty write sets it.
    if (p.enc && !p.wrote)
        ope_encoder_write_float(p.enc, p.pcm, 0);
    if (p.enc && (ope_encoder_drain(p.enc) != OPE_OK || p.write_failed))
        result = kwo_fail_eof(ft, ZUV_EOF, "Error writing the end of the Ogg Opus stream");
    release_encoder(p);
    return result;
}

}  // namespace

const zuv_format_handler_t* kwo_opus_format_fn(void)
{
    static const char* const names[] = {"opus", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_OPUS, 0, 0};
    static const zuv_rate_t write_rates[] = {opus_rate, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Ogg Opus lossy compression",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(opus_priv_t),
    };
    return &handler;
}
