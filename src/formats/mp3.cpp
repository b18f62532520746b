// MPEG audio: layers I, II and III decoded with libmad, layer III encoded
// with libmp3lame; ID3 tags become comments and back.
//
// An encoder's information frame (a frame at the start of the audio whose
// data begins with one of two marks) carries the frame count but no sound:
// it sets the length and is never decoded as audio, so that the length and
// the samples agree.
#include "formats/id3.h"
#include "zuv_i.h"

#include <lame/lame.h>
#include <mad.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct mp3_priv_t {
    unsigned char* mp3_buffer;
    size_t mp3_buffer_size;
    mad_stream Stream;
    mad_frame Frame;
    mad_synth Synth;
    mad_timer_t Timer;
    size_t cursamp;
    unsigned long FrameCount;

    // Reading: where mp3_buffer[0] lies in the file, whether the end of the
    // input was reached (the decoder's guard bytes then follow the data),
    // and whether the first frame is an information frame.
    zuv_uint64_t buffer_pos;
    bool input_done;
    bool info_frame;
    bool decoder_ready;

    // Writing.
    float* pcm_buffer;
    size_t pcm_buffer_size;
    bool mp2;
    lame_global_flags* gfp;
    unsigned long num_samples;
    bool vbr_tag;
};

constexpr size_t min_input_buffer = 8192;
constexpr unsigned preroll_frames = 10;
constexpr unsigned cbr_probe_frames = 64;
constexpr unsigned cbr_extrapolate_frames = 25;

unsigned samples_per_frame(const mad_header& header)
{
    return 32 * MAD_NSBSAMPLES(&header);
}

// ------------------------------------------------------------ the input

// Moves what the decoder has not used to the start of the buffer and reads
// after it. At the end of the input the decoder's guard bytes are added once,
// so that it can finish the last frame; false when there is nothing more.
bool refill(zuv_format_t* ft, mp3_priv_t& p, mad_stream& stream)
{
    size_t kept = 0;
    if (stream.buffer) {
        const unsigned char* from = stream.next_frame ? stream.next_frame : stream.bufend;
        kept = static_cast<size_t>(stream.bufend - from);
        p.buffer_pos += static_cast<size_t>(from - stream.buffer);
        memmove(p.mp3_buffer, from, kept);
    }
    if (p.input_done)
        return false;
    size_t got = kwo_readbuf(ft, p.mp3_buffer + kept, p.mp3_buffer_size - kept);
    if (got == 0) {
        if (kwo_error(ft) || kept + MAD_BUFFER_GUARD > p.mp3_buffer_size)
            return false;
        memset(p.mp3_buffer + kept, 0, MAD_BUFFER_GUARD);
        got = MAD_BUFFER_GUARD;
        p.input_done = true;
    }
    mad_stream_buffer(&stream, p.mp3_buffer, kept + got);
    stream.error = MAD_ERROR_NONE;
    return true;
}

// After a decoding error: skips a tag that starts where the error was found,
// or looks for the next frame. True when a tag was skipped. A tag that
// claims more bytes than the input still has is damage, not a tag.
bool skip_tag_or_sync(zuv_format_t* ft, mad_stream& stream)
{
    if (stream.this_frame && stream.this_frame < stream.bufend) {
        const auto in_buffer = static_cast<size_t>(stream.bufend - stream.this_frame);
        const size_t tag = kwo_id3_tag_size(stream.this_frame, in_buffer);
        const zuv_uint64_t left = kwo_bytes_left(ft);
        if (tag && (left == UINT64_MAX || tag <= in_buffer + left)) {
            mad_stream_skip(&stream, tag);
            return true;
        }
    }
    mad_stream_sync(&stream);
    return false;
}

// Whether the decoder is looking at the guard bytes after the last frame:
// the end of the input, not damage.
bool in_guard(const mp3_priv_t& p, const mad_stream& stream)
{
    return p.input_done && stream.this_frame &&
           stream.bufend - stream.this_frame <= MAD_BUFFER_GUARD;
}

// The frame count of an information frame just decoded in full, 0 when it
// gives none; *is_info tells whether the frame is one at all.
unsigned long information_frame(const mad_stream& stream, bool* is_info)
{
    *is_info = false;
    if (stream.anc_bitlen < 64)
        return 0;
    mad_bitptr ptr = stream.anc_ptr;
    const unsigned long id = mad_bit_read(&ptr, 32);
    const bool vbr = id == ('X' << 24 | 'i' << 16 | 'n' << 8 | 'g');
    const bool info = id == ('I' << 24 | 'n' << 16 | 'f' << 8 | 'o');
    if (!vbr && !info)
        return 0;
    *is_info = true;
    const unsigned long flags = mad_bit_read(&ptr, 32);
    if (!(flags & 1) || stream.anc_bitlen < 96)
        return 0;
    return mad_bit_read(&ptr, 32);
}

// ----------------------------------------------------- the duration scan

// Frames per channel of the whole stream, from the start of the file: the
// information frame's count, an extrapolation over a constant bit rate, or
// every header counted. Leaves the file rewound.
zuv_uint64_t scan_duration(zuv_format_t* ft, mp3_priv_t& p)
{
    mad_stream stream;
    mad_header header;
    mad_frame frame;
    mad_stream_init(&stream);
    mad_header_init(&header);
    mad_frame_init(&frame);
    p.buffer_pos = 0;
    p.input_done = false;

    const zuv_uint64_t file_length = kwo_filelength(ft);
    zuv_uint64_t frames = 0, samples = 0, consumed = 0, first_offset = 0;
    unsigned long first_bitrate = 0;
    bool seen_first = false, constant = true, zeros_expected = true, estimated = false;
    for (;;) {
        if (!stream.buffer || stream.error == MAD_ERROR_BUFLEN) {
            if (!refill(ft, p, stream))
                break;
        }
        // The first frame is decoded in full, for its information frame.
        const bool full = !seen_first;
        const int status = full ? mad_frame_decode(&frame, &stream)
                                : mad_header_decode(&header, &stream);
        const bool data_error = status && (stream.error & 0xff00) == 0x0200;
        if (status && !(full && data_error)) {
            if (stream.error == MAD_ERROR_BUFLEN)
                continue;
            if (!MAD_RECOVERABLE(stream.error)) {
                kwo_warn("unrecoverable MAD error");
                break;
            }
            const bool zero = stream.this_frame && *stream.this_frame == 0;
            if (in_guard(p, stream))
                continue;
            if (skip_tag_or_sync(ft, stream))
                zeros_expected = true;
            else if (stream.error != MAD_ERROR_LOSTSYNC)
                kwo_warn("recoverable MAD error");
            else if (!(zero && zeros_expected))
                kwo_warn("MAD lost sync");
            continue;
        }
        zeros_expected = false;
        if (full) {
            seen_first = true;
            header = frame.header;
            bool is_info = false;
            unsigned long count = status ? 0 : information_frame(stream, &is_info);
            // No frame is as short as 16 bytes: a larger count is damage.
            if (count && file_length && count > file_length / 16) {
                kwo_warn("information frame counts %lu frames, more than the file can hold", count);
                count = 0;
            }
            if (count) {
                samples = zuv_uint64_t{count} * samples_per_frame(header);
                kwo_debug("got exact duration from XING frame count (%lu)", count);
                break;
            }
            if (is_info)
                continue;  // it holds no sound
        }
        if (frames == 0) {
            first_bitrate = header.bitrate;
            first_offset = p.buffer_pos + static_cast<size_t>(stream.this_frame - stream.buffer);
        }
        ++frames;
        samples += samples_per_frame(header);
        consumed += static_cast<size_t>(stream.next_frame - stream.this_frame);
        kwo_debug_more("bitrate=%lu", header.bitrate);
        constant = constant && header.bitrate == first_bitrate;
        if (frames == cbr_extrapolate_frames && constant && file_length > first_offset) {
            samples = static_cast<zuv_uint64_t>(
                std::llround(static_cast<double>(samples) *
                             static_cast<double>(file_length - first_offset) /
                             static_cast<double>(consumed)));
            kwo_debug("got approx. duration by CBR extrapolation");
            estimated = true;
            break;
        }
    }
    if (!estimated && frames)
        kwo_debug("got exact duration by scan to EOF (frames=%lu leftover=%lu)",
                  static_cast<unsigned long>(frames), 0ul);
    mad_frame_finish(&frame);
    mad_header_finish(&header);
    mad_stream_finish(&stream);
    kwo_rewind(ft);
    p.buffer_pos = 0;
    p.input_done = false;
    return samples;
}

// ------------------------------------------------------------- decoding

enum class decoded { frame, end, failed };

// Decodes the next frame in full, refilling the buffer and passing over tags
// and damage on the way.
decoded decode_frame(zuv_format_t* ft, mp3_priv_t& p)
{
    for (;;) {
        if (!p.Stream.buffer || p.Stream.error == MAD_ERROR_BUFLEN) {
            if (!refill(ft, p, p.Stream)) {
                kwo_debug("zuv_mp3_input EOF");
                return decoded::end;
            }
        }
        if (mad_frame_decode(&p.Frame, &p.Stream) == 0)
            return decoded::frame;
        if (p.Stream.error == MAD_ERROR_BUFLEN)
            continue;
        if (!MAD_RECOVERABLE(p.Stream.error)) {
            kwo_report("unrecoverable frame level error (%s).", mad_stream_errorstr(&p.Stream));
            return decoded::failed;
        }
        skip_tag_or_sync(ft, p.Stream);
    }
}

void count_and_synthesise(mp3_priv_t& p)
{
    ++p.FrameCount;
    mad_timer_add(&p.Timer, p.Frame.header.duration);
    mad_synth_frame(&p.Synth, &p.Frame);
    p.cursamp = 0;
}

void init_decoder(mp3_priv_t& p)
{
    mad_stream_init(&p.Stream);
    mad_frame_init(&p.Frame);
    mad_synth_init(&p.Synth);
    p.Timer = mad_timer_zero;
    p.FrameCount = 0;
    p.buffer_pos = 0;
    p.input_done = false;
    p.decoder_ready = true;
}

void finish_decoder(mp3_priv_t& p)
{
    if (!p.decoder_ready)
        return;
    mad_synth_finish(&p.Synth);
    mad_frame_finish(&p.Frame);
    mad_stream_finish(&p.Stream);
    p.decoder_ready = false;
}

int stopread(zuv_format_t* ft)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    finish_decoder(p);
    free(p.mp3_buffer);
    p.mp3_buffer = nullptr;
    return ZUV_SUCCESS;
}

int fail_startread(zuv_format_t* ft, int code, const char* text)
{
    kwo_fail_errno(ft, code, "%s", text);
    stopread(ft);
    return ZUV_EOF;
}

int startread(zuv_format_t* ft)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    p.mp3_buffer_size = std::max(zuv_globals.bufsiz, min_input_buffer);
    p.mp3_buffer = static_cast<unsigned char*>(kwo_malloc(p.mp3_buffer_size));
    const zuv_uint64_t requested_length = ft->signal.length;
    ft->signal.length = 0;

    zuv_uint64_t tlen_ms = 0, scanned_frames = 0;
    if (ft->seekable) {
        kwo_id3_read_tag(ft, zuv_true);
        tlen_ms = ft->signal.length;
        ft->signal.length = 0;
        kwo_rewind(ft);
        if (requested_length != ZUV_IGNORE_LENGTH)
            scanned_frames = scan_duration(ft, p);
    }

    init_decoder(p);
    ft->encoding.encoding = ZUV_ENCODING_MP3;
    if (!refill(ft, p, p.Stream) && kwo_error(ft))
        return fail_startread(ft, ZUV_EHDR, "read error");

    bool have_frame = false;
    for (int tries = 0; !have_frame; ++tries) {
        const decoded d = decode_frame(ft, p);
        if (d != decoded::frame)
            break;
        bool is_info = false;
        information_frame(p.Stream, &is_info);
        // The information frame is passed over once, as the first frame only.
        if (is_info && tries == 0) {
            p.info_frame = true;
            continue;
        }
        have_frame = true;
    }
    if (!have_frame)
        return fail_startread(ft, ZUV_EHDR, "No valid MP3 frame found");
    if (p.Frame.header.mode > MAD_MODE_STEREO)
        return fail_startread(ft, ZUV_EFMT, "Cannot determine number of channels");

    ft->signal.channels = p.Frame.header.mode == MAD_MODE_SINGLE_CHANNEL ? 1 : 2;
    count_and_synthesise(p);
    ft->signal.precision = 16;
    ft->signal.rate = p.Synth.pcm.samplerate;

    // An information frame's count is exact and is preferred to the whole
    // milliseconds of a tag; without one, a tag's length wins over the scan.
    if (requested_length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    else if (scanned_frames && (p.info_frame || !tlen_ms))
        ft->signal.length = scanned_frames * ft->signal.channels;
    else if (tlen_ms)
        ft->signal.length = static_cast<zuv_uint64_t>(std::floor(
                                static_cast<double>(tlen_ms) * 0.001 * ft->signal.rate + 0.5)) *
                            ft->signal.channels;
    p.cursamp = 0;
    return ZUV_SUCCESS;
}

zuv_sample_t to_sample(mad_fixed_t x)
{
    constexpr mad_fixed_t largest = MAD_F_ONE - 1;
    x = std::clamp<mad_fixed_t>(x, -MAD_F_ONE, largest);
    return static_cast<zuv_sample_t>(static_cast<zuv_uint32_t>(x) << 3);
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    const size_t wanted = len / channels * channels;
    size_t done = 0;
    while (done < wanted) {
        const mad_pcm& pcm = p.Synth.pcm;
        // A frame of another channel count than the first repeats or drops
        // channels rather than shifting the interleaving.
        const unsigned last_channel = pcm.channels ? pcm.channels - 1u : 0u;
        while (p.cursamp < pcm.length && done < wanted) {
            for (unsigned c = 0; c < channels; ++c)
                buf[done++] = to_sample(pcm.samples[std::min(c, last_channel)][p.cursamp]);
            ++p.cursamp;
        }
        if (done >= wanted)
            break;
        if (decode_frame(ft, p) != decoded::frame)
            break;
        count_and_synthesise(p);
    }
    return done;
}

// --------------------------------------------------------------- seeking

// Positions the decoder so that the next sample handed out is frame
// `target` (per channel) of the stream. Frames are counted from the headers;
// the last few before the target are decoded in full so that the bit
// reservoir and the filter memories are what they would be in a straight
// decode. A constant bit rate lets the count jump ahead by file position.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    const zuv_uint64_t target = offset / ft->signal.channels;
    const unsigned long start_bitrate = p.Frame.header.bitrate;
    kwo_rewind(ft);
    finish_decoder(p);
    init_decoder(p);

    zuv_uint64_t left = target, consumed = 0, first_offset = 0;
    unsigned long counted = 0;
    unsigned spf = 1152;
    bool first = true, variable = false, jumped = false, quiet = false;
    for (;;) {
        if (!p.Stream.buffer || p.Stream.error == MAD_ERROR_BUFLEN) {
            if (!refill(ft, p, p.Stream)) {
                kwo_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", p.FrameCount,
                          static_cast<unsigned long>(left));
                return ZUV_EOF;
            }
        }
        const bool full = left < zuv_uint64_t{spf} * preroll_frames;
        const int status = full ? mad_frame_decode(&p.Frame, &p.Stream)
                                : mad_header_decode(&p.Frame.header, &p.Stream);
        // A header decoded alone is marked for its frame to be decoded next;
        // counting goes on to the next frame instead.
        if (!full)
            p.Frame.header.flags &= ~MAD_FLAG_INCOMPLETE;
        bool data_lost = false;
        if (status) {
            if (p.Stream.error == MAD_ERROR_BUFLEN)
                continue;
            if (!MAD_RECOVERABLE(p.Stream.error)) {
                kwo_warn("unrecoverable MAD error");
                return ZUV_EOF;
            }
            if (!full || (p.Stream.error & 0xff00) != 0x0200) {
                if (!skip_tag_or_sync(ft, p.Stream) && !quiet && !in_guard(p, p.Stream)) {
                    if (p.Stream.error == MAD_ERROR_LOSTSYNC)
                        kwo_warn("MAD lost sync");
                    else
                        kwo_warn("recoverable MAD error");
                }
                continue;
            }
            // A whole frame whose data could not be used (its reservoir lies
            // before the point decoding started): it still counts.
            data_lost = true;
        }
        quiet = false;
        if (first) {
            first = false;
            if (p.info_frame && !jumped)
                continue;
        }
        spf = samples_per_frame(p.Frame.header);
        if (counted == 0)
            first_offset = p.buffer_pos + static_cast<size_t>(p.Stream.this_frame - p.Stream.buffer);
        ++counted;
        ++p.FrameCount;
        mad_timer_add(&p.Timer, p.Frame.header.duration);
        if (full) {
            if (data_lost)
                mad_frame_mute(&p.Frame);
            mad_synth_frame(&p.Synth, &p.Frame);
        }
        if (left < spf && full) {
            p.cursamp = static_cast<size_t>(left);
            return ZUV_SUCCESS;
        }
        if (left < spf) {
            // Too close to the start for a preroll: decode this frame itself.
            mad_frame_mute(&p.Frame);
            mad_synth_frame(&p.Synth, &p.Frame);
            p.cursamp = static_cast<size_t>(left);
            return ZUV_SUCCESS;
        }
        left -= spf;
        consumed += static_cast<size_t>(p.Stream.next_frame - p.Stream.this_frame);
        variable = variable || p.Frame.header.bitrate != start_bitrate;

        const zuv_uint64_t jump_to = target / spf > preroll_frames ? target / spf - preroll_frames : 0;
        if (!jumped && !variable && counted == cbr_probe_frames && jump_to > counted) {
            // Frames of one bit rate differ in size by a padding byte at most:
            // aim half a frame early and let the decoder find the frame start.
            const double frame_bytes = static_cast<double>(consumed) / cbr_probe_frames;
            const double at = static_cast<double>(first_offset) +
                              frame_bytes * static_cast<double>(jump_to) - frame_bytes / 2;
            const mad_timer_t frame_duration = p.Frame.header.duration;
            left = target - jump_to * spf;
            jumped = true;
            quiet = true;
            finish_decoder(p);
            init_decoder(p);
            p.FrameCount = static_cast<unsigned long>(jump_to);
            p.Timer = frame_duration;
            mad_timer_multiply(&p.Timer, static_cast<signed long>(jump_to));
            p.buffer_pos = static_cast<zuv_uint64_t>(at);
            if (kwo_seeki(ft, static_cast<int64_t>(p.buffer_pos), SEEK_SET))
                return ZUV_EOF;
        }
    }
}

// ------------------------------------------------------------- encoding

void vreport(unsigned level, const char* fmt, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    // The library ends its lines itself.
    size_t n = strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    if (!n)
        return;
    if (level == 1)
        kwo_fail("%s", text);
    else if (level == 3)
        kwo_report("%s", text);
    else
        kwo_debug("%s", text);
}

void lame_error(const char* fmt, va_list ap)
{
    vreport(1, fmt, ap);
}

void lame_debug(const char* fmt, va_list ap)
{
    vreport(4, fmt, ap);
}

void lame_message(const char* fmt, va_list ap)
{
    vreport(3, fmt, ap);
}

size_t encoder_buffer_bytes(size_t frames)
{
    return (frames + 3) / 4 * 5 + 7200;
}

void release_encoder(mp3_priv_t& p)
{
    free(p.mp3_buffer);
    p.mp3_buffer = nullptr;
    free(p.pcm_buffer);
    p.pcm_buffer = nullptr;
    if (p.gfp) {
        lame_close(p.gfp);
        p.gfp = nullptr;
    }
}

int fail_startwrite(zuv_format_t* ft, const char* fmt, ...) KWO_PRINTF(2, 3);
int fail_startwrite(zuv_format_t* ft, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kwo_fail_errno(ft, -1, "%s", text);
    release_encoder(kwo_priv<mp3_priv_t>(ft));
    return ZUV_EOF;
}

void set_tags(zuv_format_t* ft, mp3_priv_t& p)
{
    id3tag_init(p.gfp);
    id3tag_set_pad(p.gfp, 128);
    const zuv_comments_t comments = ft->oob.comments;
    if (const char* v = zuv_find_comment(comments, "Title"))
        id3tag_set_title(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Artist"))
        id3tag_set_artist(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Album"))
        id3tag_set_album(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Tracknumber"))
        id3tag_set_track(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Year"))
        id3tag_set_year(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Comment"))
        id3tag_set_comment(p.gfp, v);
    if (const char* v = zuv_find_comment(comments, "Genre"))
        if (id3tag_set_genre(p.gfp, v))
            kwo_warn("\"%s\" is not a recognized ID3v1 genre.", v);
    if (const char* v = zuv_find_comment(comments, "Discnumber")) {
        char field[256];
        snprintf(field, sizeof field, "TPOS=%s", v);
        id3tag_set_fieldvalue(p.gfp, field);
    }
}

// -C: unset keeps the library's defaults; below 0.5 asks for variable bit
// rate of quality |c| (0 best); otherwise a constant bit rate of c kbit/s.
// A fraction sets the algorithm's quality (0.2 gives quality 2).
int set_compression(zuv_format_t* ft, mp3_priv_t& p)
{
    const double c = ft->encoding.compression;
    if (c > DBL_MAX) {
        kwo_report("using %s encoding defaults", "MP3");
        return ZUV_SUCCESS;
    }
    kwo_debug("-C option is %f", c);
    const double magnitude = std::fabs(c);
    if (!(magnitude <= INT_MAX))
        return fail_startwrite(ft, "%slame_set_brate(%d) failed", "", INT_MAX);
    const int n = static_cast<int>(std::floor(magnitude));
    const double fraction = magnitude - n;
    const int quality = fraction != 0 ? static_cast<int>(std::floor(fraction * 10 + 0.5)) : -1;
    if (c < 0.5) {
        if (lame_get_VBR(p.gfp) == vbr_off)
            lame_set_VBR(p.gfp, vbr_default);
        if (ft->seekable)
            p.vbr_tag = true;
        else
            kwo_warn("unable to write VBR tag because we can't seek");
        if (lame_set_VBR_q(p.gfp, n) < 0 || n > 9)
            return fail_startwrite(ft, "lame_set_VBR_q(%d) failed (should be between 0 and 9)", n);
        kwo_report("lame_set_VBR_q(%d)", n);
    } else {
        if (lame_set_brate(p.gfp, n) < 0)
            return fail_startwrite(ft, "%slame_set_brate(%d) failed", "", n);
        kwo_report("(two)lame_set_brate(%d)", n);
    }
    if (quality < 0) {
        kwo_report("using %s default quality", "MP3");
    } else {
        if (lame_set_quality(p.gfp, quality) < 0)
            return fail_startwrite(ft, "lame_set_quality(%d) failed", quality);
        kwo_report("lame_set_quality(%d)", quality);
    }
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    if (ft->encoding.encoding != ZUV_ENCODING_MP3) {
        if (ft->encoding.encoding)
            kwo_report("Encoding forced to MP2/MP3");
        ft->encoding.encoding = ZUV_ENCODING_MP3;
    }
    if (strchr(ft->filetype, '2')) {
        p.mp2 = true;
        return kwo_fail_eof(ft, -1, "ZuV was compiled without MP2 encoding support");
    }

    const size_t channels = ft->signal.channels ? ft->signal.channels : 1;
    p.mp3_buffer_size = encoder_buffer_bytes(zuv_globals.bufsiz / channels);
    p.mp3_buffer = static_cast<unsigned char*>(kwo_malloc(p.mp3_buffer_size));
    p.pcm_buffer_size = 4 * zuv_globals.bufsiz;
    p.pcm_buffer = static_cast<float*>(kwo_malloc(p.pcm_buffer_size));

    p.gfp = lame_init();
    if (!p.gfp)
        return fail_startwrite(ft, "Initialization of LAME library failed");
    lame_set_errorf(p.gfp, lame_error);
    lame_set_debugf(p.gfp, lame_debug);
    lame_set_msgf(p.gfp, lame_message);

    p.num_samples = ft->signal.length == ZUV_IGNORE_LENGTH
                        ? 0
                        : static_cast<unsigned long>(ft->signal.length / channels);
    lame_set_num_samples(p.gfp, p.num_samples);

    ft->signal.precision = 24;
    if (ft->signal.channels) {
        if (ft->signal.channels > 2 || lame_set_num_channels(p.gfp, static_cast<int>(ft->signal.channels)) < 0)
            return fail_startwrite(ft, "Unsupported number of channels");
    } else {
        ft->signal.channels = static_cast<unsigned>(lame_get_num_channels(p.gfp));
    }
    const int rate = static_cast<int>(ft->signal.rate);
    lame_set_in_samplerate(p.gfp, rate);
    lame_set_out_samplerate(p.gfp, rate);

    set_tags(ft, p);
    if (set_compression(ft, p) != ZUV_SUCCESS)
        return ZUV_EOF;

    lame_set_bWriteVbrTag(p.gfp, p.vbr_tag);
    if (lame_init_params(p.gfp) < 0)
        return fail_startwrite(ft, "%s initialization failed", "LAME");
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    const size_t frames = len / channels;
    if (4 * len > p.pcm_buffer_size) {
        p.pcm_buffer_size = 4 * len;
        p.pcm_buffer = static_cast<float*>(kwo_realloc(p.pcm_buffer, p.pcm_buffer_size));
    }
    float* left = p.pcm_buffer;
    float* right = channels == 2 ? p.pcm_buffer + frames : nullptr;
    zuv_uint64_t ignored_clips = 0;
    for (size_t i = 0; i < frames; ++i) {
        left[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(buf[i * channels], ignored_clips) * 32768;
        if (right)
            right[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(buf[i * channels + 1], ignored_clips) * 32768;
    }
    if (encoder_buffer_bytes(frames) > p.mp3_buffer_size) {
        p.mp3_buffer_size = encoder_buffer_bytes(frames);
        p.mp3_buffer = static_cast<unsigned char*>(kwo_realloc(p.mp3_buffer, p.mp3_buffer_size));
    }
    const int written = lame_encode_buffer_float(p.gfp, left, right ? right : left,
                                                 static_cast<int>(frames), p.mp3_buffer,
                                                 static_cast<int>(p.mp3_buffer_size));
    if (written < 0) {
        kwo_fail_errno(ft, ZUV_EOF, "Encoding failed");
        return 0;
    }
    if (kwo_writebuf(ft, p.mp3_buffer, static_cast<size_t>(written)) != static_cast<size_t>(written)) {
        kwo_fail_errno(ft, ZUV_EOF, "File write failed");
        return 0;
    }
    return len;
}

// The size of the ID3v2 tag at the start of the output, 0 when none.
size_t written_id3v2_size(zuv_format_t* ft)
{
    if (kwo_seeki(ft, 0, SEEK_SET)) {
        kwo_warn("cannot update id3 tag - failed to seek to beginning");
        return 0;
    }
    unsigned char header[10];
    if (kwo_readbuf(ft, header, sizeof header) != sizeof header) {
        kwo_warn("cannot update id3 tag - failed to read id3 header");
        return 0;
    }
    if (memcmp(header, "ID3", 3) != 0)
        return 0;
    return 10 + (size_t{header[6] & 0x7fu} << 21 | size_t{header[7] & 0x7fu} << 14 |
                 size_t{header[8] & 0x7fu} << 7 | size_t{header[9] & 0x7fu});
}

// The tag at the start was written before the length was known: render it
// again with the real length and the same size, padding taking up the
// difference.
void rewrite_id3v2(zuv_format_t* ft, mp3_priv_t& p, size_t old_size, unsigned long frames)
{
    lame_set_num_samples(p.gfp, frames);
    kwo_debug("updated MP3 TLEN to %lu samples", frames);
    auto* tag = static_cast<unsigned char*>(kwo_malloc(old_size));
    size_t new_size = lame_get_id3v2_tag(p.gfp, tag, old_size);
    if (new_size != old_size && new_size <= old_size + 128 && old_size <= new_size + 128) {
        id3tag_set_pad(p.gfp, old_size + 128 - new_size);
        new_size = lame_get_id3v2_tag(p.gfp, tag, old_size);
    }
    if (new_size == old_size) {
        if (kwo_seeki(ft, 0, SEEK_SET) == 0 && kwo_writebuf(ft, tag, old_size) == old_size)
            kwo_debug("Rewrote Id3v2 tag (%lu bytes)", static_cast<unsigned long>(old_size));
    } else {
        kwo_warn("cannot update track length info - failed to adjust tag size");
    }
    free(tag);
}

void write_vbr_frame(zuv_format_t* ft, mp3_priv_t& p, size_t id3v2_size)
{
    if (kwo_seeki(ft, static_cast<int64_t>(id3v2_size), SEEK_SET)) {
        kwo_warn("cannot write VBR tag - seek to tag block failed");
        return;
    }
    unsigned char frame[2880];
    const size_t bytes = lame_get_lametag_frame(p.gfp, frame, sizeof frame);
    if (bytes > sizeof frame) {
        kwo_warn("cannot write VBR tag - VBR tag too large for buffer");
        return;
    }
    if (bytes == 0)
        return;
    if (kwo_writebuf(ft, frame, bytes) != bytes)
        kwo_warn("cannot write VBR tag - VBR tag write failed");
    else
        kwo_debug("rewrote VBR tag (%lu bytes)", static_cast<unsigned long>(bytes));
}

void update_tags(zuv_format_t* ft, mp3_priv_t& p, unsigned long frames)
{
    if (kwo_seeki(ft, 0, SEEK_END)) {
        kwo_warn("cannot update tags - seek to end failed");
        return;
    }
    if (kwo_tell(ft) == 0) {
        kwo_warn("cannot update tags - file size is 0");
        return;
    }
    const size_t id3v2_size = written_id3v2_size(ft);
    if (id3v2_size && frames != p.num_samples)
        rewrite_id3v2(ft, p, id3v2_size, frames);
    if (p.vbr_tag)
        write_vbr_frame(ft, p, id3v2_size);
}

int stopwrite(zuv_format_t* ft)
{
    mp3_priv_t& p = kwo_priv<mp3_priv_t>(ft);
    if (!p.gfp) {
        release_encoder(p);
        return ZUV_SUCCESS;
    }
    const auto frames = static_cast<unsigned long>(ft->olength / ft->signal.channels);
    const int written = lame_encode_flush(p.gfp, p.mp3_buffer, static_cast<int>(p.mp3_buffer_size));
    int result = ZUV_SUCCESS;
    if (written < 0) {
        kwo_fail_errno(ft, ZUV_EOF, "Encoding failed");
        result = ZUV_EOF;
    } else if (kwo_writebuf(ft, p.mp3_buffer, static_cast<size_t>(written)) !=
               static_cast<size_t>(written)) {
        kwo_fail_errno(ft, ZUV_EOF, "File write failed");
        result = ZUV_EOF;
    } else if (ft->seekable && (frames != p.num_samples || p.vbr_tag)) {
        update_tags(ft, p, frames);
    }
    release_encoder(p);
    return result;
}

}  // namespace

const zuv_format_handler_t* kwo_mp3_format_fn(void)
{
    static const char* const names[] = {"mp3", "mp2", "audio/mpeg", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_MP3, 0, 0};
    static const zuv_rate_t write_rates[] = {8000,  11025, 12000, 16000, 22050,
                                             24000, 32000, 44100, 48000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "MPEG Layer 2/3 lossy audio compression",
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
        .priv_size = sizeof(mp3_priv_t),
    };
    return &handler;
}
