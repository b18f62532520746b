// Ogg Vorbis: decoded with libvorbisfile (chained streams included), encoded
// with libvorbisenc into Ogg pages.
#include "zuv_i.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
// The library's ready-made callbacks on stdio streams are not used.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Decodes Vorbis to 32-bit samples and encodes them back, behind one handler table. When reading,
// startread opens the decoder on four callbacks that route its I/O through the kwo_ stream
// functions, and read_samples hands out 16-bit values from a byte buffer that refill tops up. When
// writing, startwrite sets up the encoder and sends the headers, write_samples feeds it floats,
// drain_encoder moves finished pages out, and stopwrite signals the end before the encoder is
// released. Both directions keep their state in the same private struct, but in separate fields.
struct vorbis_enc_t {
    ogg_stream_state os;
    ogg_page og;
    ogg_packet op;
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_info vi;
};

// Must arrive zeroed: eos is tested without ever being set to false, and stopread may free buf
// before startread has allocated it.
struct vorbis_priv_t {
    OggVorbis_File* vf;
    char* buf;
    size_t buf_len;
    // Bytes from start up to end are decoded but not yet handed out; equal values mean the buffer
    // is empty.
    size_t start;
    size_t end;
    // Chain link that section_fits looked at last; -1 makes it check the first one too.
    int current_section;
    // Set at the end of data, on a decoder error or at a link that does not fit; only a seek
    // clears it again.
    bool eof;
    vorbis_enc_t* vorbis_enc_data;
    // Reading: the layout of the first section, which later ones must keep.
    long first_rate;
    int first_channels;
    // Writing: the end-of-stream page is out.
    bool eos;
};

constexpr size_t decode_buffer_bytes = 4096;

// ----------------------------------------------------- decoder callbacks

size_t callback_read(void* ptr, size_t size, size_t nmemb, void* datasource)
{
    auto* ft = static_cast<zuv_format_t*>(datasource);
    if (size == 0)
        return 0;
    // The library expects fread's result, whole items rather than bytes: 10 bytes read with a size
    // of 4 count as 2.
    return kwo_readbuf(ft, ptr, size * nmemb) / size;
}

int callback_seek(void* datasource, ogg_int64_t offset, int whence)
{
    auto* ft = static_cast<zuv_format_t*>(datasource);
    // A failing seek callback makes libvorbisfile treat the source as a plain forward stream.
    if (!ft->seekable)
        return -1;
    const int result = kwo_seeki(ft, offset, whence);
    // EBADF is a positive number, while the library recognises a failed seek by -1.
    return result == EBADF ? -1 : result;
}

// ov_clear calls this; doing nothing leaves the underlying stream open for its owner.
int callback_close(void*)
{
    return 0;
}

long callback_tell(void* datasource)
{
    return static_cast<long>(kwo_tell(static_cast<zuv_format_t*>(datasource)));
}

// --------------------------------------------------------------- reading

int stopread(zuv_format_t* ft)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    free(p.buf);
    p.buf = nullptr;
    if (p.vf) {
        ov_clear(p.vf);
        free(p.vf);
        p.vf = nullptr;
    }
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    const ov_callbacks callbacks = {callback_read, callback_seek, callback_close, callback_tell};
    p.vf = kwo_valloc<OggVorbis_File>(1);
    if (ov_open_callbacks(ft, p.vf, nullptr, 0, callbacks) < 0) {
        // A failed open leaves nothing to clear.
        free(p.vf);
        p.vf = nullptr;
        return kwo_fail_eof(ft, ZUV_EHDR, "Input not an Ogg Vorbis audio stream");
    }
    const vorbis_info* vi = ov_info(p.vf, -1);
    const vorbis_comment* vc = ov_comment(p.vf, -1);
    if (!vi || vi->channels < 1 || vi->rate < 1) {
        stopread(ft);
        return kwo_fail_eof(ft, ZUV_EHDR, "Input not an Ogg Vorbis audio stream");
    }
    ft->encoding.encoding = ZUV_ENCODING_VORBIS;
    ft->signal.rate = static_cast<double>(vi->rate);
    ft->signal.channels = static_cast<unsigned>(vi->channels);
    p.first_rate = vi->rate;
    p.first_channels = vi->channels;
    // The total counts frames over the whole chain, the length counts samples over all channels:
    // 44100 stereo frames give 88200.
    if (ft->seekable) {
        const ogg_int64_t total = ov_pcm_total(p.vf, -1);
        if (total > 0)
            ft->signal.length = static_cast<zuv_uint64_t>(total) * ft->signal.channels;
    }
    for (int i = 0; vc && i < vc->comments; ++i) {
        // Entries are counted bytes.
        const std::string text(vc->user_comments[i], static_cast<size_t>(vc->comment_lengths[i]));
        zuv_append_comment(&ft->oob.comments, text.c_str());
    }
    const size_t frame_bytes = 2 * ft->signal.channels;
    // Rounds down to whole frames: six channels take 12 bytes a frame, so 4096 becomes 4092.
    p.buf_len = decode_buffer_bytes - decode_buffer_bytes % frame_bytes;
    // A frame wider than the default buffer would round to zero, and refill's loop would then
    // never run.
    if (p.buf_len == 0)
        p.buf_len = frame_bytes;
    p.buf = static_cast<char*>(kwo_malloc(p.buf_len));
    p.start = p.end = 0;
    p.eof = false;
    p.current_section = -1;
    return ZUV_SUCCESS;
}

// A later link of a chain with another rate or channel count cannot be
// carried on in this stream.
bool section_fits(zuv_format_t* ft, vorbis_priv_t& p, int section)
{
    if (section == p.current_section)
        return true;
    p.current_section = section;
    const vorbis_info* vi = ov_info(p.vf, section);
    // Rate and channel count were announced once, in startread, so samples in another layout would
    // be misread by the caller.
    if (vi && vi->rate == p.first_rate && vi->channels == p.first_channels)
        return true;
    kwo_warn("`%s': a chained stream changes to %ld Hz, %d channels; the rest is left out",
             ft->filename, vi ? vi->rate : 0L, vi ? vi->channels : 0);
    return false;
}

// Fills the byte buffer from the decoder; false when nothing came.
bool refill(zuv_format_t* ft, vorbis_priv_t& p)
{
    p.start = p.end = 0;
    while (p.end < p.buf_len) {
        int section = 0;
        // Asks for little-endian, 2-byte, signed samples, the layout read_samples takes apart. One
        // call may return far less than requested, hence the loop.
        const long got =
            ov_read(p.vf, p.buf + p.end, static_cast<int>(p.buf_len - p.end), 0, 2, 1, &section);
        // OV_HOLE is negative, so it has to be caught before the test below, which would end the
        // stream; decoding resumes after the gap.
        if (got == OV_HOLE) {
            kwo_warn("Warning: hole in stream; probably harmless");
            continue;
        }
        // Zero is the end and negative values are errors. Because end has not moved yet, data from
        // a link that does not fit is dropped, while bytes gathered earlier are still delivered.
        if (got <= 0 || !section_fits(ft, p, section)) {
            p.eof = true;
            break;
        }
        p.end += static_cast<size_t>(got);
    }
    // Only whole frames are kept, so a damaged stream never shifts channels.
    const size_t frame_bytes = 2 * ft->signal.channels;
    p.end -= p.end % frame_bytes;
    return p.end > 0;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    size_t done = 0;
    while (done < len) {
        if (p.start == p.end) {
            // eof matters only once the buffer is empty, since refill can set it and still leave a
            // last batch to hand out.
            if (p.eof || !refill(ft, p))
                break;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.buf + p.start);
        // Joined low byte first whatever the host's byte order: 0x34, 0x12 give 0x1234, and 0xFF,
        // 0xFF give -1.
        const auto value = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
        // Puts the 16 bits in the upper half of the sample. Shifting as unsigned keeps negative
        // values well defined: -1 becomes 0xFFFF0000, which is -65536.
        buf[done++] = static_cast<zuv_sample_t>(static_cast<zuv_uint32_t>(value) << 16);
        p.start += 2;
    }
    return done;
}

int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    // The offset counts samples over all channels, the library counts frames: 88200 in stereo is
    // frame 44100.
    if (ov_pcm_seek(p.vf, static_cast<ogg_int64_t>(offset / ft->signal.channels)) != 0)
        return ZUV_EOF;
    // What was decoded before the seek is not what follows the new position.
    p.start = p.end = 0;
    p.eof = false;
    return ZUV_SUCCESS;
}

// --------------------------------------------------------------- writing

// Writes a page; false when none of it could be written.
bool write_page(zuv_format_t* ft, const ogg_page& page)
{
    const size_t header = kwo_writebuf(ft, page.header, static_cast<size_t>(page.header_len));
    const size_t body = kwo_writebuf(ft, page.body, static_cast<size_t>(page.body_len));
    return header + body > 0 || page.header_len + page.body_len == 0;
}

void release_encoder(vorbis_priv_t& p)
{
    vorbis_enc_t* ve = p.vorbis_enc_data;
    if (!ve)
        return;
    // The block and the analysis state refer to the vorbis_info, so that one is cleared last.
    ogg_stream_clear(&ve->os);
    vorbis_block_clear(&ve->vb);
    vorbis_dsp_clear(&ve->vd);
    vorbis_info_clear(&ve->vi);
    free(ve);
    p.vorbis_enc_data = nullptr;
}

int write_header(zuv_format_t* ft, vorbis_enc_t* ve)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    for (char* const* comment = ft->oob.comments; comment && *comment; ++comment) {
        // A Vorbis comment has the form NAME=value, so a bare "Live take" is stored as
        // "Comment=Live take".
        const std::string text =
            strchr(*comment, '=') ? *comment : std::string("Comment=") + *comment;
        vorbis_comment_add(&vc, text.c_str());
    }
    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&ve->vd, &vc, &header, &header_comm, &header_code);
    // Decoders need these three packets first and in this order.
    ogg_stream_packetin(&ve->os, &header);
    ogg_stream_packetin(&ve->os, &header_comm);
    ogg_stream_packetin(&ve->os, &header_code);
    vorbis_comment_clear(&vc);
    // Flushing forces out partly filled pages too, so that audio starts on a fresh page, as Vorbis
    // in Ogg requires.
    while (ogg_stream_flush(&ve->os, &ve->og))
        if (!write_page(ft, ve->og))
            return kwo_fail_eof(ft, ZUV_EHDR, "Error writing header for Ogg Vorbis audio stream");
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    ft->encoding.encoding = ZUV_ENCODING_VORBIS;

    double quality = 3;
    // An infinite or NaN compression fails this test and keeps the default quality of 3.
    if (ft->encoding.compression <= DBL_MAX) {
        quality = ft->encoding.compression;
        if (!(quality >= -1 && quality <= 10))
            return kwo_fail_eof(ft, ZUV_EINVAL,
                                "Vorbis compression quality nust be between -1 and 10");
    }

    p.vorbis_enc_data = kwo_valloc<vorbis_enc_t>(1);
    vorbis_enc_t* ve = p.vorbis_enc_data;
    vorbis_info_init(&ve->vi);
    const double rate = std::floor(ft->signal.rate + 0.5);
    // Written as a negation so that a NaN rate is refused as well. The library's quality scale is
    // a tenth of ours: 3 becomes 0.3.
    if (!(rate >= 1 && rate <= LONG_MAX) || ft->signal.channels > 255 ||
        vorbis_encode_init_vbr(&ve->vi, static_cast<long>(ft->signal.channels),
                               static_cast<long>(rate), static_cast<float>(quality / 10))) {
        // Only the vorbis_info is set up at this point, so release_encoder, which clears the other
        // parts too, is not used.
        vorbis_info_clear(&ve->vi);
        free(ve);
        p.vorbis_enc_data = nullptr;
        return kwo_fail_eof(ft, ZUV_EFMT, "libVorbis cannot encode this sample-rate or # of channels");
    }
    // Each step builds on the one before: the analysis state on the info, the block on the
    // analysis state.
    vorbis_analysis_init(&ve->vd, &ve->vi);
    vorbis_block_init(&ve->vd, &ve->vb);
    // Each output gets its own serial number from the shared generator.
    const auto serial = static_cast<int>(static_cast<zuv_uint32_t>(kwo_ranqd1()) & 0x7FFFFFFFu);
    ogg_stream_init(&ve->os, serial);
    if (write_header(ft, ve) != ZUV_SUCCESS) {
        release_encoder(p);
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Hands the encoder what it has analysed and writes the pages it makes;
// false when a page could not be written.
bool drain_encoder(zuv_format_t* ft, vorbis_priv_t& p)
{
    vorbis_enc_t* ve = p.vorbis_enc_data;
    bool ok = true;
    while (vorbis_analysis_blockout(&ve->vd, &ve->vb) == 1) {
        // No packet is passed because packets come out of the bitrate manager below, and one block
        // need not yield exactly one.
        vorbis_analysis(&ve->vb, nullptr);
        vorbis_bitrate_addblock(&ve->vb);
        while (vorbis_bitrate_flushpacket(&ve->vd, &ve->op)) {
            ogg_stream_packetin(&ve->os, &ve->op);
            // pageout holds packets back until a page is worth sending; the rest waits in the
            // stream for later calls.
            while (!p.eos && ogg_stream_pageout(&ve->os, &ve->og)) {
                // The write comes first in the expression, so later pages are still attempted
                // after one has failed.
                ok = write_page(ft, ve->og) && ok;
                if (ogg_page_eos(&ve->og))
                    p.eos = true;
            }
        }
    }
    return ok;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    vorbis_enc_t* ve = p.vorbis_enc_data;
    const unsigned channels = ft->signal.channels;
    const size_t frames = len / channels;
    // Zero frames would tell the encoder that the stream ends.
    if (!frames)
        return len;
    // The library owns this buffer, one array per channel; it must be filled before
    // vorbis_analysis_wrote reports the same frame count.
    float** analysis = vorbis_analysis_buffer(&ve->vd, static_cast<int>(frames));
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            analysis[c][i] = static_cast<float>(buf[i * channels + c] * (1.0 / 2147483648.0));
    vorbis_analysis_wrote(&ve->vd, static_cast<int>(frames));
    return drain_encoder(ft, p) ? len : 0;
}

int stopwrite(zuv_format_t* ft)
{
    vorbis_priv_t& p = kwo_priv<vorbis_priv_t>(ft);
    if (p.vorbis_enc_data) {
        // Zero frames mark the end of the input, so the drain that follows brings out the
        // remaining blocks and the end-of-stream page.
        vorbis_analysis_wrote(&p.vorbis_enc_data->vd, 0);
        drain_encoder(ft, p);
    }
    release_encoder(p);
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_vorbis_format_fn(void)
{
    static const char* const names[] = {"vorbis", "ogg", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_VORBIS, 0, 0};
    // Static, like the tables it points to, so the returned pointer stays valid after the call.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Ogg Vorbis lossy compression",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(vorbis_priv_t),
    };
    return &handler;
}
